#include "App/SessionBus.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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

// The machine's id, by which dbus-launch finds the bus an X session registered
// (where libdbus reads it).
QByteArray machineId()
{
    for (const char *path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray id = file.readAll().trimmed();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

// The search libdbus and GLib make without an address: dbus-launch, asked for
// the X session's bus, prints its address. Empty when it finds none. Runs
// dbus-launch as both libraries do, through a child of this process (here,
// before the process holds anything large, and without a thread).
QByteArray searchXSessionBus()
{
    // Both libraries search only with an X display.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return {};
    const QByteArray id = machineId();
    if (id.isEmpty())
        return {};
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    QByteArray autolaunch = "--autolaunch=" + id;
    char program[] = "dbus-launch";
    char binary[] = "--binary-syntax";
    char closeStderr[] = "--close-stderr";
    char *arguments[] = {program, autolaunch.data(), binary, closeStderr, nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return {};
    }
    // The address ends at the first NUL (--binary-syntax); the bus daemon it
    // may have started keeps no end of the pipe open, but a time limit guards the start.
    QByteArray printed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!printed.contains('\0')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{output[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char chunk[512];
        const ssize_t got = ::read(output[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        printed.append(chunk, got);
    }
    ::close(output[0]);
    const bool finishedInTime = printed.contains('\0') || std::chrono::steady_clock::now() < deadline;
    if (!finishedInTime)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finishedInTime || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const qsizetype end = printed.indexOf('\0');
    return (end < 0 ? printed : printed.left(end)).trimmed();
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
    // The libraries' own search, once, while the fork it takes is still
    // cheap; what it finds is named, so neither library searches again.
    const QByteArray found = searchXSessionBus();
    qputenv("DBUS_SESSION_BUS_ADDRESS", found.isEmpty() ? QByteArray(noBusAddress) : found);
}

} // namespace SessionBus
