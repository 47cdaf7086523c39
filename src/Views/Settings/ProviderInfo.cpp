#include "Views/Settings/ProviderInfo.h"

#include "Services/KeyStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace ProviderFields {

QString keyPlaceholder(Provider provider)
{
    switch (provider) {
    case Provider::openrouter: return QStringLiteral("sk-or-…");
    case Provider::anthropic: return QStringLiteral("sk-ant-…");
    case Provider::openai: return QStringLiteral("sk-…");
    case Provider::gemini: return QStringLiteral("AIza…");
    default: return {};
    }
}

QVariantList pickerOptions()
{
    QVariantList options;
    for (const Provider provider : Provider::selectable())
        options.append(QVariantMap{{QStringLiteral("value"), provider.rawValue()},
                                   {QStringLiteral("label"), provider.displayName()}});
    return options;
}

Provider fromRaw(const QString &raw)
{
    const auto provider = Provider::fromRawValue(raw);
    if (provider && Provider::selectable().contains(*provider))
        return *provider;
    return Provider::current();
}

bool secretServiceAvailable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString secrets = QString::fromLatin1(KeyStore::secretServiceBusName);
    if (const QDBusReply<QStringList> running = bus.interface()->registeredServiceNames();
        running.isValid() && KeyStore::keyringServiceAmong(running.value()))
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(secrets);
}

QString noKeyStorageMessage()
{
    return QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save a key here.");
}

} // namespace ProviderFields
