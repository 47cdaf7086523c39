#pragma once

#include "Views/Settings/SettingsViewModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>

// The feedback form: one text, sent to the managed backend.
class FeedbackSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString feedbackText READ feedbackText WRITE setFeedbackText NOTIFY stateChanged)
    Q_PROPERTY(bool feedbackSending READ feedbackSending NOTIFY stateChanged)
    Q_PROPERTY(QString feedbackError READ feedbackError NOTIFY stateChanged)
    Q_PROPERTY(bool showThanks READ showThanks NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)
    Q_PROPERTY(SettingsViewModel *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    // Read as the section opens: without a backend address nothing can be sent.
    Q_PROPERTY(bool hasBackend READ hasBackend CONSTANT)
    Q_PROPERTY(QString noBackendText READ noBackendText CONSTANT)

public:
    explicit FeedbackSectionModel(QObject *parent = nullptr);

    static std::chrono::milliseconds &closeDelay();

    QString feedbackText() const { return m_text; }
    void setFeedbackText(const QString &text);
    bool feedbackSending() const { return m_sending; }
    QString feedbackError() const { return m_error; }
    bool showThanks() const { return m_showThanks; }
    bool canSend() const;
    static bool hasBackend();
    static QString noBackendText();
    SettingsViewModel *settings() const { return m_settings; }
    void setSettings(SettingsViewModel *settings);

    Q_INVOKABLE void send();

signals:
    void stateChanged();
    void settingsChanged();
    // The send ended (thanked or failed).
    void sendFinished();

private:
    QCoro::Task<void> sendFeedback();

    QString m_text;
    bool m_sending = false;
    QString m_error;
    bool m_showThanks = false;
    QPointer<SettingsViewModel> m_settings;
};
