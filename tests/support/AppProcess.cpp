/*
 * Runs the application as a child process for a test, gathers its output and ends it, and sends
 * raw HTTP requests to its fixed port on the loopback. Before main, a static initializer tries to
 * move the test process into a network namespace of its own, which child processes inherit. The
 * constructors delegate to the one that takes a program, which writes the settings before it
 * starts the child. Output piles up in one string that the waiting methods search or top up.
 */
#include "support/AppProcess.h"

#include "Platform/Settings.h"
#include "support/HttpTestServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>

// Reads until the server closes the connection, or for about 10 seconds if it stays open. An empty
// result can mean that no connection was made.
QByteArray captureServerExchange(const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 7434);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
        socket.waitForReadyRead(200);
        reply += socket.readAll();
    }
    // The server may have closed the connection before the loop began, while the request was being
    // written; the buffered reply is then read only here.
    reply += socket.readAll();
    return reply;
}

QByteArray postCapture(const QJsonObject &body, const QByteArray &extraHeaders)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // Content-Length counts bytes, so {"a":1} gives 7. Each line in extraHeaders must end with
    // \r\n, because the next header follows directly.
    return captureServerExchange("POST /capture HTTP/1.1\r\nHost: 127.0.0.1:7434\r\nContent-Type: application/json\r\n"
                                 + extraHeaders + "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json);
}

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that IFF_UP is added to them and does not replace them.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

bool writeFile(const char *path, const std::string &text)
{
    std::ofstream file(path);
    file << text;
    // Closing flushes the buffer, so a write the kernel refuses shows in the stream's state only
    // after this.
    file.close();
    return bool(file);
}

// The application's capture port is fixed: a test process that starts it moves
// to a network of its own first, so parallel tests and a copy of the application
// the user runs never meet on it. As root a network namespace is enough; without
// root a user namespace that maps only this user gives the right to make one.
bool enterOwnNetwork()
{
    if (::unshare(CLONE_NEWNET) == 0)
        return bringLoopbackUp();
    // Read before unshare: inside a new user namespace without a map, both calls return the
    // overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // Without root, the kernel accepts gid_map only after setgroups is denied. For user 1000 the
    // map reads "1000 1000 1": id inside, id outside, and how many.
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1")
           && writeFile("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1") && bringLoopbackUp();
}

// Before main, while the process still has one thread (a user namespace can
// only be entered then).
const bool ownNetwork = [] {
    const bool entered = enterOwnNetwork();
    if (!entered)
        std::fprintf(stderr, "Note: no network namespace could be made; this test shares the host's loopback "
                             "and may meet another copy of the application on its port.\n");
    return entered;
}();

} // namespace

void keepPicture(const QImage &image, const QString &name)
{
    const QString folder = QStringLiteral(QUENLO_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    image.save(folder + u'/' + name + QStringLiteral(".png"));
}

void AppProcess::keepModelFilesLocal()
{
    // Static, so the server outlives each AppProcess and its URLs stay valid until the test
    // process ends.
    static HttpTestServer nothingHere;
    Settings::setValue(QLatin1String(SettingKey::modelURL), nothingHere.url(QStringLiteral("/model.onnx")));
    Settings::setValue(QLatin1String(SettingKey::vocabularyURL), nothingHere.url(QStringLiteral("/vocab.txt")));
    Settings::sync();
}

AppProcess::AppProcess()
    : AppProcess([] {
          QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
          env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
          return env;
      }())
{
}

AppProcess::AppProcess(const QProcessEnvironment &environment)
    : AppProcess(environment, QStringLiteral(QUENLO_BINARY_DIR "/quenlo"))
{
}

AppProcess::AppProcess(const QProcessEnvironment &environment, const QString &program)
{
    keepModelFilesLocal();
    m_process.setProgram(program);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start();
    // A failed start is recorded as a test failure, but the object is still built and the test
    // goes on.
    EXPECT_TRUE(m_process.waitForStarted(10000));
}

AppProcess::~AppProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AppProcess::waitFor(const QString &text, int timeoutMs)
{
    // Searches everything printed since the start, so text that came before this call counts too.
    return waitUntil([&] { return output().contains(text); }, timeoutMs);
}

const QString &AppProcess::output()
{
    m_output += QString::fromUtf8(m_process.readAll());
    return m_output;
}

bool AppProcess::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first. The output() call after it collects the last lines.
    const bool done = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    output();
    return done;
}

// Call it while the process still runs: if it has already ended, the wait returns false and the
// test is marked as failed.
int AppProcess::terminate()
{
    m_process.terminate();
    EXPECT_TRUE(m_process.waitForFinished(15000));
    output();
    return m_process.exitCode();
}
