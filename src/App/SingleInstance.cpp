#include "App/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr char reopenMessage[] = "reopen\n";

QString runtimeFolder()
{
    // $XDG_RUNTIME_DIR: private to the user (mode 0700), emptied at logout.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/quenlo-") + QString::number(::getuid());
    QDir().mkpath(folder);
    return folder;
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
    // Only a lock held by a live instance means another one runs. Any other
    // failure stops the start: running without the lock could put two
    // instances on one database.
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
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(1000)) {
            socket.write(reopenMessage);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        return Outcome::anotherRuns;
    }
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
    return Outcome::acquired;
}
