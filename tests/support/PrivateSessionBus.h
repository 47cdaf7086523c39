#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <csignal>

// Children that end with the test process, also when it is never torn down.
inline void endWithThisProcess(QProcess &process)
{
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// A session bus for this process alone; set before anything connects to the
// session bus. Stand-in services on it are seen by no other test process.
// The secret store's client library (GDBus) ends the process when its bus goes
// away: tests that reach the Secret Service keep the bus until the process ends
// (`new` it and never delete it; the daemon ends with the process).
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        endWithThisProcess(m_daemon);
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return;
        const QByteArray address = m_daemon.readLine().trimmed();
        if (!address.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~PrivateSessionBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }

private:
    QProcess m_daemon;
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
        m_keyring.write("private-keyring");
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

private:
    QTemporaryDir m_runtime;
    QProcess m_keyring;
    bool m_ready = false;
};
