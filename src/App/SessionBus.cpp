#include "App/SessionBus.h"

#include <QDBusConnection>
#include <QFile>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace SessionBus {

namespace {

// The socket a systemd user session keeps its bus on, when it is ours.
QString runtimeBus()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString path = runtime + QStringLiteral("/bus");
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid())
        return {};
    return path;
}

} // namespace

void settle()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    if (const QString bus = runtimeBus(); !bus.isEmpty()) {
        // Where both libraries would look first; named, so neither goes on to search.
        // A D-Bus address leaves only letters, digits and -_/.* unescaped.
        const QByteArray escaped = QUrl::toPercentEncoding(bus, "/", "~");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + escaped);
        return;
    }
    // libdbus searches here (dbus-launch finds the bus of an X session that
    // registered one), while the fork it takes is still cheap.
    if (QDBusConnection::sessionBus().isConnected())
        return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", noBusAddress);
}

} // namespace SessionBus
