#include "App/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char reopenMessage[] = "reopen\n";

QString runtimeFolder()
{
    // $XDG_RUNTIME_DIR: private to the user (mode 0700), emptied at logout.
    // Without one Qt offers its own folder in /tmp, and none when that is not
    // private; ours in /tmp is then checked the same way before it is used.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/quenlo-") + QString::number(::getuid());
    return folder;
}

// Makes the folder when it is missing; then why it may not hold the lock, or
// nothing when it is this user's own folder that no one else may enter. In a
// shared /tmp anyone can make a folder of that name first: one that another
// user owns, a link or an open mode would let that user hold the lock (and
// keep Quenlo from starting) or swap the files in it.
std::optional<QString> whyNotPrivate(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) == 0) {
        // Ours and new: the mode the umask left is set right.
        ::chmod(path.constData(), 0700);
    } else if (errno != EEXIST) {
        return QString::fromLocal8Bit(::strerror(errno));
    }
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return QString::fromLocal8Bit(::strerror(errno));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    if ((info.st_mode & 07777) != 0700)
        return QStringLiteral("others may use it (mode %1, not 0700)").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return std::nullopt;
}

} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::lockPath()
{
    return runtimeFolder() + QStringLiteral("/quenlo.lock");
}

QString SingleInstance::socketPath()
{
    return runtimeFolder() + QStringLiteral("/quenlo.socket");
}

SingleInstance::Outcome SingleInstance::acquire()
{
    const Outcome outcome = takeLock();
    answerOthers(outcome);
    return outcome;
}

SingleInstance::Outcome SingleInstance::takeLock()
{
    // Only a lock held by a live instance means another one runs. Any other
    // failure stops the start: running without the lock could put two
    // instances on one database. So does a folder that is not private: a
    // fresh folder elsewhere would be a lock the next start does not find.
    const QString folder = runtimeFolder();
    if (const std::optional<QString> why = whyNotPrivate(folder)) {
        m_failure = QStringLiteral("the folder %1 cannot hold the lock: %2").arg(folder, *why);
        return Outcome::failed;
    }
    const QString path = lockPath();
    const auto failed = [&](int error) {
        m_failure = QStringLiteral("the lock file %1 cannot be used: %2").arg(path, QString::fromLocal8Bit(::strerror(error)));
        return Outcome::failed;
    };
    const QByteArray lock = QFile::encodeName(path);
    m_lockFd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0)
        return failed(errno);
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(m_lockFd);
        m_lockFd = -1;
        if (error != EWOULDBLOCK)
            return failed(error);
        return Outcome::anotherRuns;
    }
    return Outcome::acquired;
}

void SingleInstance::answerOthers(Outcome outcome)
{
    if (outcome == Outcome::anotherRuns) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(1000)) {
            socket.write(reopenMessage);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        return;
    }
    if (outcome != Outcome::acquired || m_server)
        return;
    // The lock is ours, so a socket file left there is stale.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->listen(socketPath());
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Only the one known request; anything else is dropped.
                const QByteArray line = peer->readLine(64);
                if (line == reopenMessage)
                    emit reopenRequested();
                peer->disconnectFromServer();
            });
        }
    });
}
