#pragma once

#include "Services/Provider.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// What the settings and onboarding screens share about providers.
namespace ProviderFields {
// The beginning every key of the provider has, followed by "…"; empty for providers without keys.
QString keyPlaceholder(Provider provider);
// The provider options of the pickers: [{value, label}], in picker order.
QVariantList pickerOptions();
// The provider whose raw value is given; the current provider when the text names none.
Provider fromRaw(const QString &raw);
// Whether a keyring service can be reached on the session bus: a Secret
// Service (running or activatable) or KWallet.
bool secretServiceAvailable();
// The line shown under the key field when no keyring service runs: a key can
// neither be saved nor read.
QString noKeyStorageMessage();
} // namespace ProviderFields

// The same for QML (singleton ProviderInfo of Quenlo.SettingsModels).
class ProviderInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList options READ options CONSTANT)
    Q_PROPERTY(QString defaultOllamaHost READ defaultOllamaHost CONSTANT)

public:
    using QObject::QObject;
    QVariantList options() const { return ProviderFields::pickerOptions(); }
    QString defaultOllamaHost() const { return Provider::defaultOllamaHost(); }
    Q_INVOKABLE QString keyPlaceholder(const QString &raw) const
    {
        return ProviderFields::keyPlaceholder(ProviderFields::fromRaw(raw));
    }
    Q_INVOKABLE QString defaultModel(const QString &raw) const { return ProviderFields::fromRaw(raw).defaultModel(); }
    Q_INVOKABLE bool needsKey(const QString &raw) const { return ProviderFields::fromRaw(raw).needsKey(); }
    Q_INVOKABLE QString displayName(const QString &raw) const { return ProviderFields::fromRaw(raw).displayName(); }
};
