#pragma once

#include "Services/Provider.h"
#include "Views/Settings/ProviderForm.h"
#include "Views/Settings/ProviderInfo.h"

#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

// The first-run guide's steps and its connect form, which stores every edit at once.
class OnboardingModel : public ProviderForm {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int step READ step NOTIFY stepChanged)
    Q_PROPERTY(QStringList steps READ steps CONSTANT)
    Q_PROPERTY(bool needsKey READ needsKey NOTIFY providerChanged)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY canContinueChanged)
    Q_PROPERTY(QString currentOllamaHost READ currentOllamaHost NOTIFY ollamaHostChanged)

public:
    explicit OnboardingModel(QObject *parent = nullptr);

    int step() const { return m_step; }
    QStringList steps() const;
    bool needsKey() const;
    bool canContinue() const;
    QString currentOllamaHost() const { return Provider::ollamaHost(); }

    Q_INVOKABLE void goNext();
    Q_INVOKABLE void loadProviderFields();
    Q_INVOKABLE void finishOnboarding();

signals:
    void stepChanged();
    void canContinueChanged();
    // The guide is finished: the shell takes over.
    void done();

protected:
    void edited(Field field) override;

private:
    int m_step = 0;
};
