// Where the process finds its session bus, decided once at start: a set
// address kept, the runtime folder's bus named, and without any bus an address
// that keeps later D-Bus clients from forking the process to look for one.
#include "App/SessionBus.h"
#include "Services/KeyStore.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>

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
        QFile launcher(dir.filePath(QStringLiteral("bin/dbus-launch")));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        launcher.write("#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(log()) + "'\nexit 1\n");
        launcher.close();
        launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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

    QString runtime() const { return dir.filePath(QStringLiteral("run time")); }
    QString log() const { return dir.filePath(QStringLiteral("launches.txt")); }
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
