#include "Platform/Paths.h"

#include "Platform/Settings.h"

#include <QDir>

namespace Paths {

QString xdgDirectory(const char *variable, const char *homeRelativeFallback)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + QLatin1String(homeRelativeFallback));
}

QString configDirectory()
{
    return xdgDirectory("XDG_CONFIG_HOME", ".config") + QStringLiteral("/Quenlo");
}

QString baseDirectory()
{
    const QString custom = Settings::string(SettingKey::basePath);
    if (!custom.trimmed().isEmpty())
        return QDir::cleanPath(custom);
    return xdgDirectory("XDG_DATA_HOME", ".local/share") + QStringLiteral("/Quenlo");
}

QString dataDirectory()
{
    return baseDirectory() + QStringLiteral("/data");
}

QString modelsDirectory()
{
    return baseDirectory() + QStringLiteral("/models");
}

QString screenshotsDirectory()
{
    return dataDirectory() + QStringLiteral("/screenshots");
}

QString logDirectory()
{
    return xdgDirectory("XDG_STATE_HOME", ".local/state") + QStringLiteral("/Quenlo");
}

} // namespace Paths
