#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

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
// create it before anything in the process connects to the session bus (ctest
// runs each test in a process of its own).
class PrivateSessionBus : public PrivateBus {
public:
    PrivateSessionBus();
    bool isRunning() const { return !address().isEmpty(); }
};
