#pragma once

#include "Services/Provider.h"
#include "Views/Settings/ProviderInfo.h"
#include "Views/Settings/SettingsViewModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <memory>

// The provider section's own behaviour while its row is open: it writes every
// edit of the window's fields through and checks the key with the provider
// 0.5 s after the last change, keeping only the newest check's outcome.
class ProviderSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SettingsViewModel *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    // "", "valid", "invalid", "noKey", "notNeeded"
    Q_PROPERTY(QString keyStatus READ keyStatus NOTIFY keyStatusChanged)
    Q_PROPERTY(QString keyMessage READ keyMessage NOTIFY keyStatusChanged)

public:
    explicit ProviderSectionModel(QObject *parent = nullptr);
    ~ProviderSectionModel() override;

    // The pause between the last change and the check (shortened by nothing; tests wait it out).
    static std::chrono::milliseconds &checkDelay();

    SettingsViewModel *settings() const { return m_settings; }
    void setSettings(SettingsViewModel *settings);
    QString keyStatus() const;
    QString keyMessage() const { return m_keyMessage; }

    // The section came on screen: a key the window could not read before is
    // read again, and the key is checked.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void validateKey();

    // Checks started so far (tests).
    int checksStarted() const { return m_checksStarted; }
    // Checks of every section not yet ended, those of closed sections too
    // (tests: one test's check must not reach the next test's provider).
    static int checksRunning();

signals:
    void settingsChanged();
    void keyStatusChanged();
    // A check ran to its end (shown or dropped).
    void checkFinished();

private:
    void onProviderChanged();
    void onApiKeyEdited();
    void onQualityModelChanged();
    void onOllamaHostChanged();
    void setStatus(int status, const QString &message);
    // The check a showing left waiting for the key's load, now that no load runs.
    void checkAfterLoad();
    QCoro::Task<void> runCheck(quint64 generation, Provider provider);

    QPointer<SettingsViewModel> m_settings;
    QString m_lastProvider;
    int m_status = -1; // -1: none, else Provider::KeyStatus::Case
    QString m_keyMessage;
    // Shared with checks still running after the section closed.
    std::shared_ptr<quint64> m_generation = std::make_shared<quint64>(0);
    // A showing waits for the key's load to check the key; any newer check
    // (an edit, a provider change) takes its place.
    bool m_checkAfterLoad = false;
    int m_checksStarted = 0;
};
