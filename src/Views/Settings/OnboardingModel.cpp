#include "Views/Settings/OnboardingModel.h"

#include "Models/Capture.h"
#include "Platform/Settings.h"
#include "Platform/Text.h"
#include "Services/Analytics.h"

OnboardingModel::OnboardingModel(QObject *parent)
    : ProviderForm(Provider::current().rawValue(), QString(), parent)
{
    // A loaded key counts for Continue as a typed one does.
    connect(this, &ProviderForm::apiKeyChanged, this, &OnboardingModel::canContinueChanged);
}

QStringList OnboardingModel::steps() const
{
    return {QStringLiteral("Welcome"), QStringLiteral("Connect"), QStringLiteral("Capture"), QStringLiteral("Import")};
}

void OnboardingModel::goNext()
{
    if (m_step >= 3)
        return;
    ++m_step;
    emit stepChanged();
}

bool OnboardingModel::needsKey() const
{
    return ProviderFields::fromRaw(provider()).needsKey();
}

bool OnboardingModel::canContinue() const
{
    return !needsKey() || !Text::trimSpacesAndTabs(apiKey()).isEmpty();
}

void OnboardingModel::edited(Field field)
{
    const Provider current = ProviderFields::fromRaw(provider());
    switch (field) {
    case Field::provider:
        emit canContinueChanged();
        Provider::setCurrent(current);
        loadProviderFields();
        setApiKeyVisible(false);
        break;
    case Field::apiKey:
        if (current.needsKey())
            storeKey(current, apiKey());
        break;
    case Field::qualityModel:
        current.setQualityModel(qualityModel());
        break;
    case Field::ollamaHost:
        // Only the host field on screen writes: loading the fields for a provider
        // with a key must not turn the default address into a stored one.
        if (!current.needsKey())
            Settings::setValue(QLatin1String(SettingKey::ollamaHost), ollamaHost());
        break;
    }
}

void OnboardingModel::loadProviderFields()
{
    const Provider current = ProviderFields::fromRaw(provider());
    setOllamaHost(Provider::ollamaHost());
    setQualityModel(current.qualityModel());
    loadKey();
}

void OnboardingModel::finishOnboarding()
{
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::sync();
    Analytics::trackOnboardingCompleted(Provider::current().rawValue());
    emit done();
}
