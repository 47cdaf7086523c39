/*
 * Keeps the state behind the settings window. The ProviderForm base starts from the current
 * provider and Ollama host, and one string names the open row, so opening a row closes the
 * previous one. Row taps and the application-wide showTagSettings event both go through
 * setExpanded.
 */
#include "Views/Settings/SettingsViewModel.h"

#include "Models/Capture.h"
#include "Platform/Console.h"
#include "Views/AppEvents.h"
#include "Views/Settings/ProviderInfo.h"

SettingsViewModel::SettingsViewModel(QObject *parent)
    : ProviderForm(Provider::current().rawValue(), Provider::ollamaHost(), parent)
{
    // With this as context, the connection ends when the model is destroyed.
    connect(&AppEvents::shared(), &AppEvents::showTagSettings, this, [this] { setExpanded(QStringLiteral("tags")); });
}

void SettingsViewModel::setExpanded(const QString &section)
{
    if (!assign(m_expanded, section))
        return;
    emit expandedChanged();
}

QString SettingsViewModel::providerSubtitle() const
{
    return ProviderFields::fromRaw(provider()).displayName();
}

QString SettingsViewModel::tagsSubtitle() const
{
    return QString::number(coreTags().size()) + QStringLiteral(" tags");
}

QString SettingsViewModel::versionText()
{
    const QString version = QStringLiteral(QUENLO_VERSION);
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

void SettingsViewModel::toggle(const QString &section)
{
    // With "tags" open, toggling "tags" passes an empty string and closes it, while toggling
    // "data" switches rows.
    setExpanded(m_expanded == section ? QString() : section);
}

void SettingsViewModel::loadProviderFields()
{
    // Follows the provider selected in the form, not Provider::current().
    const Provider current = ProviderFields::fromRaw(provider());
    setQualityModel(current.qualityModel());
    Console::print(QStringLiteral("📋 loadProviderFields: provider=") + current.rawValue()
                   + QStringLiteral(", qualityModel=") + qualityModel());
    loadKey();
}
