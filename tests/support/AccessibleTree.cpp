/*
 * Reads what a running process publishes over AT-SPI and hands it back as a flat list of nodes.
 * The constructor opens a connection to the private bus and puts a service on it that answers with
 * that bus's own address; environment() then points the application there. Each query starts
 * afresh: a process id is turned into a bus name, the tree is walked from the root with blocking
 * calls, and the list is filtered. Nothing is cached between queries, so two of them may see
 * different trees.
 */
#include "support/AccessibleTree.h"

#include "support/HttpTestServer.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QThread>
#include <QUuid>

#include <algorithm>

namespace {

constexpr auto accessibleInterface = "org.a11y.atspi.Accessible";
constexpr auto componentInterface = "org.a11y.atspi.Component";
constexpr auto textInterface = "org.a11y.atspi.Text";
constexpr auto rootPath = "/org/a11y/atspi/accessible/root";
// AT-SPI state bits (AtspiStateType).
constexpr int stateFocused = 12;
constexpr int stateShowing = 25;
constexpr int stateVisible = 30;

// Editable text, whose content is read: asking every label would double the walk.
bool holdsText(const QString &role)
{
    return role == QLatin1String("text") || role == QLatin1String("entry");
}

// Blocks for up to 3 seconds. A timeout comes back as an error message, not an exception, so
// callers look at the reply's type before they use its arguments.
QDBusMessage call(const QDBusConnection &bus, const QString &service, const QString &path, const char *interface,
                  const char *method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(interface),
                                                          QString::fromLatin1(method));
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, 3000);
}

// An error reply can carry its error text as an argument; the type check keeps that text from
// being taken for a name or a role. The invalid QVariant returned instead converts to an empty
// string.
QVariant first(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().first()
                                                                                      : QVariant();
}

} // namespace

AccessibleTree::AccessibleTree()
{
    m_address = m_bus.address();
    if (m_address.isEmpty())
        return;
    // Connection names are shared by the whole process, so a random part keeps two trees in one
    // test apart. It is set before the connection is tried, so the destructor also drops one that
    // failed.
    m_connectionName = QStringLiteral("a11y-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!bus.isConnected())
        return;
    // The service answers on a thread of its own, so a test that sleeps or
    // waits never keeps the application's question waiting.
    m_serviceThread = std::make_unique<QThread>();
    m_serviceThread->start();
    m_service = std::make_unique<AccessibilityBusService>(m_address);
    // The move comes before registration, so that the first call to arrive already runs on the
    // service's thread.
    m_service->moveToThread(m_serviceThread.get());
    // The object goes first: once the name org.a11y.Bus appears on the bus, its path can already
    // answer.
    m_connected = bus.registerObject(QStringLiteral("/org/a11y/bus"), m_service.get(), QDBusConnection::ExportScriptableSlots)
                  && bus.registerService(QStringLiteral("org.a11y.Bus"));
}

AccessibleTree::~AccessibleTree()
{
    // The order matters: the connection is dropped first, then the thread's event loop is ended
    // and waited for. The members go after this body in reverse order of declaration, so the
    // service is deleted before its QThread.
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    if (m_serviceThread) {
        m_serviceThread->quit();
        m_serviceThread->wait(3000);
    }
}

QProcessEnvironment AccessibleTree::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    // Makes Qt publish its tree without waiting for a screen reader to announce itself.
    base.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // An inherited value would take precedence over the address the org.a11y.Bus service gives,
    // and lead the application to another bus.
    base.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    return base;
}

QString AccessibleTree::serviceOf(qint64 pid) const
{
    const QDBusConnection bus(m_connectionName);
    // Null when the constructor gave up before connecting; the empty name returned then makes
    // nodes() return an empty list.
    QDBusConnectionInterface *daemon = bus.interface();
    if (!daemon)
        return {};
    const QStringList names = daemon->registeredServiceNames().value();
    // The application is on this bus twice (its session connection and its
    // accessibility connection): the one that answers for the root is wanted.
    for (const QString &name : names) {
        // Only unique names such as ":1.5" are considered, since a well-known name would list the
        // same connection again. A failed pid query yields 0, which matches no real process.
        if (!name.startsWith(u':') || daemon->servicePid(name).value() != uint(pid))
            continue;
        const QDBusMessage role = call(bus, name, QString::fromLatin1(rootPath), accessibleInterface, "GetRoleName");
        if (role.type() == QDBusMessage::ReplyMessage)
            return name;
    }
    return {};
}

void AccessibleTree::walk(const QString &service, const QString &path, int depth, std::vector<Node> &out) const
{
    // The root has depth 0, so levels 0 to 80 are read. The limit also ends the recursion if nodes
    // refer to each other in a circle.
    if (depth > 80)
        return;
    const QDBusConnection bus(m_connectionName);
    Node node;
    node.depth = depth;
    // Name is a property, not a method, so the reply wraps it in a variant that has to be
    // unwrapped once more.
    const QDBusMessage name = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                                   {QString::fromLatin1(accessibleInterface), QStringLiteral("Name")});
    node.name = first(name).value<QDBusVariant>().variant().toString();
    node.role = first(call(bus, service, path, accessibleInterface, "GetRoleName")).toString();
    const QDBusMessage state = call(bus, service, path, accessibleInterface, "GetState");
    if (state.type() == QDBusMessage::ReplyMessage && !state.arguments().isEmpty()) {
        QList<uint> words;
        state.arguments().first().value<QDBusArgument>() >> words;
        // The states come as 32-bit words, lowest bits first. Bit 25 is in word 25 / 32 = 0 at
        // position 25; a bit beyond the words received counts as not set.
        const auto has = [&](int bit) { return words.size() > bit / 32 && (words[bit / 32] >> (bit % 32)) & 1u; };
        node.showing = has(stateShowing) && has(stateVisible);
        node.focused = has(stateFocused);
    }
    // An end offset of -1 asks for the text up to its end.
    if (holdsText(node.role))
        node.text = first(call(bus, service, path, textInterface, "GetText", {0, -1})).toString();
    const QDBusMessage extents = call(bus, service, path, componentInterface, "GetExtents", {QVariant::fromValue(0u)});
    if (extents.type() == QDBusMessage::ReplyMessage && !extents.arguments().isEmpty()) {
        // Const is needed here: on a const QDBusArgument, beginStructure() reads, while the
        // non-const overload starts writing. The same holds for the list of children below.
        const QDBusArgument box = extents.arguments().first().value<QDBusArgument>();
        int x = 0, y = 0, w = 0, h = 0;
        box.beginStructure();
        box >> x >> y >> w >> h;
        box.endStructure();
        node.extents = QRect(x, y, w, h);
    }
    // Added before its children, which gives the depth-first order that find() and the indentation
    // in dump() rely on. A node whose calls failed is still added, with those fields left at their
    // defaults.
    out.push_back(node);

    const QDBusMessage children = call(bus, service, path, accessibleInterface, "GetChildren");
    if (children.type() != QDBusMessage::ReplyMessage || children.arguments().isEmpty())
        return;
    const QDBusArgument list = children.arguments().first().value<QDBusArgument>();
    // The references are copied out first, so the array is read to its end before the recursion
    // makes further calls.
    std::vector<std::pair<QString, QString>> refs;
    list.beginArray();
    while (!list.atEnd()) {
        QString childService;
        QDBusObjectPath childPath;
        list.beginStructure();
        list >> childService >> childPath;
        list.endStructure();
        refs.emplace_back(childService, childPath.path());
    }
    list.endArray();
    for (const auto &[childService, childPath] : refs)
        walk(childService.isEmpty() ? service : childService, childPath, depth + 1, out);
}

std::vector<AccessibleTree::Node> AccessibleTree::nodes(qint64 pid) const
{
    std::vector<Node> out;
    const QString service = serviceOf(pid);
    if (!service.isEmpty())
        walk(service, QString::fromLatin1(rootPath), 0, out);
    return out;
}

std::vector<AccessibleTree::Node> AccessibleTree::showing(qint64 pid, const std::function<bool(const Node &)> &match) const
{
    std::vector<Node> out;
    // The loop keeps the temporary list alive and nothing else uses it, so a matching node can be
    // moved out. Hidden nodes never reach match.
    for (Node &node : nodes(pid)) {
        if (node.showing && match(node))
            out.push_back(std::move(node));
    }
    return out;
}

std::optional<AccessibleTree::Node> AccessibleTree::find(qint64 pid, const QString &name, const QString &role) const
{
    const std::vector<Node> found = showing(pid, [&](const Node &node) {
        return node.name == name && (role.isEmpty() || node.role == role);
    });
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::optional<AccessibleTree::Node> AccessibleTree::waitFor(qint64 pid, const QString &name, const QString &role,
                                                            int timeoutMs) const
{
    std::optional<Node> node;
    // The assignment inside the condition keeps the result of the last poll, so the node returned
    // is the one that ended the wait, or nullopt after a timeout. Each poll walks the whole tree.
    waitUntil([&] { return (node = find(pid, name, role)).has_value(); }, timeoutMs);
    return node;
}

QString AccessibleTree::dump(qint64 pid) const
{
    QString text;
    if (serviceOf(pid).isEmpty()) {
        const QDBusConnection bus(m_connectionName);
        return QStringLiteral("no accessible tree of process %1 on the bus (connected: %2; names: %3)\n")
            .arg(pid)
            .arg(bus.isConnected())
            .arg(bus.interface() ? bus.interface()->registeredServiceNames().value().join(u' ') : QString());
    }
    // nodes() looks the service up again, so an application that has left the bus since the check
    // above gives an empty list and the line "nothing of the 0 nodes is showing".
    const std::vector<Node> all = nodes(pid);
    const bool anyShowing = std::any_of(all.begin(), all.end(), [](const Node &n) { return n.showing; });
    if (!anyShowing)
        text += QStringLiteral("nothing of the %1 nodes is showing:\n").arg(all.size());
    for (const Node &node : all) {
        if (!node.showing && anyShowing)
            continue;
        // A focused button at depth 2 gives four spaces, then: push button "Save" focused 10,20
        // 80x24. The arg() calls apply to the last literal alone, so a "%1" inside a name or text
        // stays as it is.
        text += QString(node.depth * 2, u' ') + node.role + QStringLiteral(" \"") + node.name + QStringLiteral("\" ")
                + (holdsText(node.role) ? QStringLiteral("holding \"") + node.text + QStringLiteral("\" ") : QString())
                + (node.focused ? QStringLiteral("focused ") : QString())
                // clang-format off
                + QStringLiteral("%1,%2 %3x%4\n").arg(node.extents.x()).arg(node.extents.y()).arg(node.extents.width())
                      .arg(node.extents.height());
        // clang-format on
    }
    return text;
}
