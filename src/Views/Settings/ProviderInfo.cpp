#include "Views/Settings/ProviderInfo.h"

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
    const QString name = QStringLiteral("org.freedesktop.secrets");
    for (const QString &running : {name, QStringLiteral("org.kde.kwalletd6"), QStringLiteral("org.kde.kwalletd5")}) {
        if (bus.interface()->isServiceRegistered(running))
            return true;
    }
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}

QString noKeyStorageMessage()
{
    return QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save a key here.");
}

} // namespace ProviderFields
