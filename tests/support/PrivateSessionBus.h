#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <ostream>
#include <string>

// Children that end with the test process, also when it is never torn down.
inline void endWithThisProcess(QProcess &process)
{
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// A dbus-daemon of a test's own with no service folders: nothing on it is
// started on demand (no keyring, no desktop services), so whoever connects to
// it sees only what the test offers, and parallel tests never see each other.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Where to connect; empty when the daemon did not start.
    const QString &address() const { return m_address; }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

// Such a bus as this test process's own session bus (DBUS_SESSION_BUS_ADDRESS):
// create it before anything in the process connects to the session bus, in a
// test that has the process to itself (handedToAProcessOfItsOwn, ChildTest.h).
class PrivateSessionBus : public PrivateBus {
public:
    PrivateSessionBus();
    bool isRunning() const { return !address().isEmpty(); }
};

// Secret Service calls taken and never answered, as from a keyring stuck behind
// an unlock prompt: each read waits until the key store gives up on it. Offer
// it on a private session bus only (registerOn), never on the shared one.
class UnansweredSecretService : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++calls;
        return true;
    }
    // Owns org.freedesktop.secrets on a connection of its own to this process's
    // session bus; false when there is none.
    bool registerOn(const QString &connectionName)
    {
        QDBusConnection standIn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        return standIn.isConnected()
               && standIn.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), this, QDBusConnection::SubPath)
               && standIn.registerService(QStringLiteral("org.freedesktop.secrets"));
    }
    std::atomic<int> calls = 0;
};

// A real Secret Service (gnome-keyring, unlocked) on this process's private
// bus, so keys written here meet no other test's keys. Kept, like the bus, until the process ends.
class PrivateSecretService {
public:
    PrivateSecretService()
    {
        // A runtime folder of its own: the shared one holds the test session's keyring.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        m_keyring.setProcessEnvironment(env);
        endWithThisProcess(m_keyring);
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted(5000))
            return;
        m_keyring.write(password);
        m_keyring.closeWriteChannel();
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        m_ready = bus && QTest::qWaitFor([&] { return bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")); }, 10000);
    }
    ~PrivateSecretService()
    {
        m_keyring.kill();
        m_keyring.waitForFinished(5000);
    }
    bool isReady() const { return m_ready; }

    // Locks the keyring, as a screen lock or the user does. With no prompter on
    // this bus nothing can unlock it again but unlock(): every program's
    // request to unlock is dismissed.
    bool lock() const;
    // Unlocks it with its password, as the user typing it into a prompt.
    bool unlock() const;

    static constexpr auto password = "private-keyring";

private:
    QTemporaryDir m_runtime;
    QProcess m_keyring;
    bool m_ready = false;
};

// What a keyring of the test's own needs and this machine lacks ("" when
// nothing): dbus-daemon and gnome-keyring-daemon.
QString ownKeyringMissing();

// This test process's own session bus with a keyring of its own on it
// (PrivateSessionBus and PrivateSecretService), made at the first call and
// kept until the process ends, so keys written here meet no other test's,
// whatever runs beside (ctest runs each test in a process of its own). Call
// it before anything in the process uses the session bus. False when either
// did not start.
bool useOwnKeyring();

// No session bus at all for this test process, as on a machine without one:
// no address, a runtime folder without a bus and no X display (so neither
// libdbus nor GLib looks further). Call it before anything in the process
// uses the session bus, in a test that has the process to itself.
void useNoSessionBus();

// The two ways a machine has no keyring service, for tests of what each
// screen then says (each test process takes one, before anything in it uses
// the session bus: the test has the process to itself).
enum class NoKeyringService {
    busWithoutOne, // a session bus (PrivateSessionBus, kept until the process ends) with no Secret Service on it
    noSessionBus,  // no session bus at all (useNoSessionBus)
};
// Sets this process up so; false when its bus did not start.
bool useNoKeyringService(NoKeyringService how);
// "BusWithoutOne", "NoSessionBus": names for parameterised tests.
std::string noKeyringServiceName(NoKeyringService how);
inline void PrintTo(NoKeyringService how, std::ostream *out)
{
    *out << noKeyringServiceName(how);
}
