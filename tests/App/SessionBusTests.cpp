// Where the process finds its session bus, decided once at start: a set
// address kept, the runtime folder's bus named, a bus an X session registered
// named, and without any bus an address that keeps later D-Bus clients from
// forking the process to look for one. And in the real application, all of it
// before the application object is made, while the process has one thread.
#include "App/SessionBus.h"
#include "Platform/Settings.h"
#include "Services/KeyStore.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/PrivateSessionBus.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

namespace {

// A process of an X session without a session bus: no address, a runtime
// folder without a bus, and on the PATH a dbus-launch that only notes each
// time it is run (libdbus and GLib both run it to look for the X session's bus).
class SessionBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "PATH", "XDG_RUNTIME_DIR", "DISPLAY"})
            saved.emplace_back(name, qgetenv(name));
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("bin")));
        writeLauncher({});
        qputenv("PATH", QFile::encodeName(dir.filePath(QStringLiteral("bin"))) + ':' + qgetenv("PATH"));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Without an X display neither library looks for a bus at all; the widgets here stay offscreen.
        qputenv("DISPLAY", ":97");
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("run time")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
    }
    void TearDown() override
    {
        for (const auto &[name, value] : saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

    // The stand-in dbus-launch notes, each time it runs, how many threads the
    // process that ran it had and its arguments; then it gives `address` as
    // dbus-launch --binary-syntax does (the address, a NUL, the bus's process
    // id and X window), or, without one, fails as when no bus can be found.
    void writeLauncher(const QByteArray &address)
    {
        QFile launcher(dir.filePath(QStringLiteral("bin/dbus-launch")));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly | QIODevice::Truncate));
        launcher.write("#!/bin/sh\necho \"$(ls /proc/$PPID/task | wc -l) $*\" >> '" + QFile::encodeName(log()) + "'\n"
                       + (address.isEmpty() ? QByteArray("exit 1\n") : "printf '%s\\0\\1\\0\\0\\0\\0\\0\\0\\0' '" + address + "'\n"));
        launcher.close();
        launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString runtime() const { return dir.filePath(QStringLiteral("run time")); }
    QString log() const { return dir.filePath(QStringLiteral("launches.txt")); }
    // Each run: "<threads of the process that ran it> <arguments>".
    QStringList launches() const
    {
        QFile file(log());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    std::vector<std::pair<const char *, QByteArray>> saved;
};

} // namespace

TEST_F(SessionBusTest, ASetAddressIsKeptAndTheRuntimeFoldersBusIsNamed)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere/bus");
    SessionBus::settle();
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString(), "unix:path=/elsewhere/bus");

    // The folder's name holds a space, which an address escapes.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QLocalServer bus;
    ASSERT_TRUE(bus.listen(runtime() + QStringLiteral("/bus")));
    SessionBus::settle();
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString(), ("unix:path=" + QFile::encodeName(dir.path()) + "/run%20time/bus").toStdString());
    EXPECT_TRUE(launches().isEmpty());
}

TEST_F(SessionBusTest, WithoutABusLaterClientsNeverRunDbusLaunchToLookForOne)
{
    SessionBus::settle();
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString(), SessionBus::noBusAddress);
    // At most the one search of the start, while the process is small.
    const qsizetype atStart = launches().size();
    EXPECT_LE(atStart, 1);

    // The key store's reads (GLib under libsecret) each looked for a bus again, by
    // forking the process to run dbus-launch; Qt's bus (the accessibility bridge's,
    // the colour scheme's) is asked for once more.
    const std::unique_ptr<KeyStoreBackend> keys = makeSecretServiceBackend(std::chrono::seconds(5));
    for (int read = 0; read < 2; ++read)
        EXPECT_EQ(keys->read(QStringLiteral("openai")).status, KeyStoreBackend::Result::failed);
    EXPECT_FALSE(QDBusConnection::sessionBus().isConnected());
    EXPECT_EQ(launches().size(), atStart) << launches().join(QLatin1Char('\n')).toStdString();
}

// A bus the X session registered (dbus-launch finds it) is named, so no
// library searches again; the search asks for the bus of this machine.
TEST_F(SessionBusTest, ABusTheXSessionRegisteredIsNamed)
{
    writeLauncher("unix:abstract=/tmp/dbus-xsession,guid=0123456789abcdef0123456789abcdef");
    SessionBus::settle();
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString(), "unix:abstract=/tmp/dbus-xsession,guid=0123456789abcdef0123456789abcdef");
    ASSERT_EQ(launches().size(), 1);
    EXPECT_TRUE(launches()[0].contains(QStringLiteral(" --autolaunch="))) << launches()[0].toStdString();
    EXPECT_TRUE(launches()[0].endsWith(QStringLiteral(" --binary-syntax --close-stderr"))) << launches()[0].toStdString();
}

namespace {

// Two desktop services the application's Qt asks on the session bus: the
// portal, whose version the portal platform theme asks while the application
// object is made, and org.a11y.Bus, which Qt's accessibility bridge asks where
// the accessibility bus is (it answers with the bus it is on). Both count.
class DesktopStandIn : public QDBusVirtualObject {
public:
    explicit DesktopStandIn(QString address) : m_address(std::move(address)) {}
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.path() == QLatin1String("/org/a11y/bus") && message.member() == QLatin1String("GetAddress")) {
            ++accessibilityAsked;
            connection.send(message.createReply(m_address));
            return true;
        }
        if (message.path() == QLatin1String("/org/freedesktop/portal/desktop")) {
            ++portalAsked;
            connection.send(message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("no such portal here")));
            return true;
        }
        return false;
    }
    std::atomic<int> accessibilityAsked = 0;
    std::atomic<int> portalAsked = 0;

private:
    QString m_address;
};

// The real application on a private X display, with no session bus address,
// no bus in its runtime folder and the stand-in dbus-launch on its path.
class ApplicationSessionBusTest : public SessionBusTest {
protected:
    void SetUp() override
    {
        for (const char *program : {"Xvfb", "dbus-daemon"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                GTEST_SKIP() << program << " not installed";
        }
        SessionBusTest::SetUp();
        ASSERT_TRUE(x.isRunning());
        // The application keeps its single-instance lock there: a folder of the user's own.
        QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = x.environment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("PATH"), QString::fromLocal8Bit(qgetenv("PATH")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        // Qt's accessibility bridge then asks for the accessibility bus at once,
        // and the portal's theme asks for the portal as the application object is made.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), QStringLiteral("xdgdesktopportal"));
        return env;
    }
    // The one search of the start ran while the process had one thread: before
    // the application object (whose construction starts threads and already
    // uses the bus) and before any other thread that reads the environment.
    void expectOneSearchWithOneThread()
    {
        const QStringList runs = launches();
        ASSERT_EQ(runs.size(), 1) << runs.join(u'\n').toStdString();
        EXPECT_TRUE(runs[0].startsWith(QStringLiteral("1 --autolaunch="))) << runs[0].toStdString();
    }

    XSession x{XSession::Options{false, false, QSize(1280, 800)}};
};

} // namespace

// A bus found at start is the one the application object's construction
// sees: the portal's theme, made with it, asks the portal on that bus, and so,
// later, does Qt's accessibility bridge. (Settled after the application object
// was made, the bus came too late for Qt's D-Bus: its first use had found none,
// and it never looks again.)
TEST_F(ApplicationSessionBusTest, TheBusFoundAtStartIsTheOneTheApplicationObjectUses)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    writeLauncher(bus.address().toUtf8());
    DesktopStandIn desktop(bus.address());
    QDBusConnection standIn = QDBusConnection::connectToBus(bus.address(), QStringLiteral("desktop-stand-in"));
    ASSERT_TRUE(standIn.isConnected());
    ASSERT_TRUE(standIn.registerVirtualObject(QStringLiteral("/org"), &desktop, QDBusConnection::SubPath));
    ASSERT_TRUE(standIn.registerService(QStringLiteral("org.a11y.Bus")));
    ASSERT_TRUE(standIn.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    AppProcess app(environment());
    ASSERT_TRUE(x.waitForWindow(onboardingTitle, true, 20000)) << app.output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return desktop.portalAsked.load() > 0; }, 10000)) << app.output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return desktop.accessibilityAsked.load() > 0; }, 10000)) << app.output().toStdString();
    expectOneSearchWithOneThread();
    app.terminate();
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop-stand-in"));
}

// No bus to be found: the one search runs before any thread, and nothing
// searches again afterwards (not the application object, not the key store,
// not a second start).
// The library window's banner reads the key: the key store finds no keyring
// service and says so, with D-Bus's words only in the log.
TEST_F(ApplicationSessionBusTest, WithoutABusTheOneSearchRunsBeforeAnyThread)
{
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::setValue(QLatin1String(SettingKey::provider), QStringLiteral("openrouter"));
    Settings::setValue(QLatin1String(SettingKey::providerMigratedV1), true);
    Settings::sync();
    AppProcess app(environment());
    ASSERT_TRUE(x.waitForWindow(libraryTitle, true, 20000)) << app.output().toStdString();
    EXPECT_TRUE(app.waitFor(QStringLiteral("🔑 Key store: read of \"openrouter\" failed: no keyring service is running (no session bus: "),
                            10000))
        << app.output().toStdString();
    QThread::msleep(500);
    expectOneSearchWithOneThread();
    EXPECT_EQ(app.process().state(), QProcess::Running);

    // A second start only hands over to the one that runs: it looks for no
    // bus (which dbus-launch would start when it finds none). Without the
    // portal's theme, which asks for the portal as the application object is
    // made, as desktops without the portal start it.
    QProcessEnvironment withoutPortal = environment();
    withoutPortal.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    AppProcess second(withoutPortal);
    ASSERT_TRUE(second.waitForExit(10000)) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("already running"))) << second.output().toStdString();
    expectOneSearchWithOneThread();
    app.terminate();
}
