/*
 * Works out where the application keeps its files and creates owner-only directories and files.
 * The directory getters only build paths and create nothing. Data, models and screenshots hang off
 * baseDirectory and move with the basePath setting; configuration and logs follow their XDG
 * variables alone.
 */
#include "Platform/Paths.h"

#include "Platform/Settings.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Paths {

QString xdgDirectory(const char *variable, const char *homeRelativeFallback)
{
    const QString value = qEnvironmentVariable(variable);
    // A relative value is ignored, as the XDG specification asks, and the fallback under the home
    // directory is used.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + QLatin1String(homeRelativeFallback));
}

bool makePrivateDirectory(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    QString walked;
    for (const QString &part : parts) {
        walked += u'/' + part;
        const QByteArray name = QFile::encodeName(walked);
        // EEXIST is expected for the upper levels, which keep their mode; levels created here get
        // 0700. The check after the loop catches a final path that is not a directory.
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray name = QFile::encodeName(clean);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Drops group and other access but keeps the owner's bits: 0755 becomes 0700.
    if ((info.st_mode & 077) != 0)
        ::chmod(name.constData(), info.st_mode & 07700);
    return true;
}

bool makePrivateFile(const QString &path)
{
    // O_EXCL leaves an existing file's content alone; that case ends in EEXIST and counts as
    // success.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}

QString configDirectory()
{
    return xdgDirectory("XDG_CONFIG_HOME", ".config") + QStringLiteral("/Quenlo");
}

QString baseDirectory()
{
    const QString custom = Settings::text(SettingKey::basePath);
    // A custom path is used without adding /Quenlo; a blank one counts as unset.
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
