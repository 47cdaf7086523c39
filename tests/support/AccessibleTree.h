#pragma once
// The view tree of a running application as a screen reader reads it: the
// application's items published over AT-SPI. The application gets a private
// D-Bus (its own dbus-daemon, serving as its session bus and its
// accessibility bus), so parallel tests never see each other's trees; on that
// bus there is no Secret Service and nothing else of the desktop.
// Texts, roles, states and places of what is on screen, with no picture
// comparison and no hook inside the application.
#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Where the accessibility bus is, as the desktop's own org.a11y.Bus service
// tells it; here the private bus is both the session bus and the accessibility bus.
class AccessibilityBusService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")
public:
    explicit AccessibilityBusService(QString address) : m_address(std::move(address)) {}
public slots:
    Q_SCRIPTABLE QString GetAddress() { return m_address; }

private:
    QString m_address;
};

class AccessibleTree {
public:
    struct Node {
        QString name;
        QString role;  // AT-SPI's role name: "label", "push button", "menu item", "tool tip", "text"…
        QRect extents; // in screen coordinates
        bool showing = false;
        bool focused = false; // it has the keyboard focus
        QString text;         // what a text field holds (empty for anything else)
        int depth = 0;
        QPoint centre() const { return extents.center(); }
    };

    AccessibleTree();
    ~AccessibleTree();
    AccessibleTree(const AccessibleTree &) = delete;
    AccessibleTree &operator=(const AccessibleTree &) = delete;

    bool isRunning() const { return m_connected; }
    // The environment an application needs to publish its tree on this bus
    // (it becomes the application's session bus).
    QProcessEnvironment environment(QProcessEnvironment base) const;

    // Every node the process with this id publishes, depth first.
    std::vector<Node> nodes(qint64 pid) const;
    // The nodes on screen (showing) that match.
    std::vector<Node> showing(qint64 pid, const std::function<bool(const Node &)> &match) const;
    // The first showing node whose name is exactly `name` (and role, when given).
    std::optional<Node> find(qint64 pid, const QString &name, const QString &role = {}) const;
    // Waits until find() finds it.
    std::optional<Node> waitFor(qint64 pid, const QString &name, const QString &role = {}, int timeoutMs = 5000) const;
    // Every showing name, one a line: for failure messages.
    QString dump(qint64 pid) const;

private:
    QString serviceOf(qint64 pid) const;
    void walk(const QString &service, const QString &path, int depth, std::vector<Node> &out) const;

    PrivateBus m_bus; // the session and accessibility bus of the application
    std::unique_ptr<QThread> m_serviceThread;
    std::unique_ptr<QObject> m_service;
    QString m_address;
    QString m_connectionName;
    bool m_connected = false;
};
