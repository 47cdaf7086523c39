/*
 * Gives a test process a D-Bus session bus of its own, with a gnome-keyring on it, without one, or
 * no bus at all. A bus is started from a generated configuration and its address put into the
 * environment, where the keyring and the client libraries then find it. Order matters: the
 * environment must be set before the first connection to the session bus, because that connection
 * is kept. Locking and unlocking go through blocking Secret Service calls on the same connection.
 */
#include "support/PrivateSessionBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <optional>

// Each step that fails returns early and leaves m_address empty, which is how callers learn that
// there is no bus.
PrivateBus::PrivateBus()
{
    const QString config = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!m_folder.isValid() || !file.open(QIODevice::WriteOnly))
        return;
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               // clang-format off
               "<busconfig><type>session</type><listen>unix:dir=" + m_folder.path().toUtf8() + "</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // clang-format on
    file.close();
    // --nofork keeps the daemon the very process that m_daemon started; if it went into the
    // background, neither terminate() nor the signal on the parent's death would reach it.
    // --print-address=1 writes the address to standard output, read below.
    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    m_daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                           QStringLiteral("--print-address=1")});
    m_daemon.setStandardErrorFile(QProcess::nullDevice());
    // A bus kept until the process ends (the secret store's client library
    // ends the process when its bus goes away) must not outlive it.
    endWithThisProcess(m_daemon);
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000))
        return;
    QElapsedTimer clock;
    clock.start();
    QByteArray line;
    // The address is complete only with its newline and may come in parts, so output is gathered
    // in short waits, for about 5 s at most.
    while (!line.contains('\n') && clock.elapsed() < 5000) {
        m_daemon.waitForReadyRead(100);
        line += m_daemon.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(line.trimmed());
}

PrivateBus::~PrivateBus()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    // The daemon is first asked to end, so that it can clean up, and is killed only if it is still
    // there after 3 s.
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(3000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(2000);
    }
}

PrivateSessionBus::PrivateSessionBus()
{
    // When the daemon did not start, the variable stays as it was, so check isRunning() before
    // relying on the bus.
    if (isRunning())
        qputenv("DBUS_SESSION_BUS_ADDRESS", address().toUtf8());
}

namespace {

// A secret as the Secret Service carries it: (session, parameters, value, content type).
struct TransferredSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument &operator<<(QDBusArgument &argument, const TransferredSecret &secret)
{
    // The four fields form one D-Bus structure with the signature (oayays). Their order is part of
    // the protocol and must be the same here and in the reading operator.
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, TransferredSecret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

// Blocks for up to 10 s. A failure comes back as a message of another type than ReplyMessage,
// which is what the callers test for.
QDBusMessage callSecrets(const QString &interface, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"), interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

// The collection keys are stored in when no other is named.
std::optional<QDBusObjectPath> defaultCollection()
{
    const QDBusMessage reply = callSecrets(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"),
                                           {QStringLiteral("default")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QDBusObjectPath path = reply.arguments().constFirst().value<QDBusObjectPath>();
    // The Secret Service answers "/" when no collection has the alias.
    if (path.path().isEmpty() || path.path() == QLatin1String("/"))
        return std::nullopt;
    return path;
}

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which has to
// be done at global scope.
Q_DECLARE_METATYPE(TransferredSecret)

bool PrivateSecretService::lock() const
{
    const std::optional<QDBusObjectPath> collection = defaultCollection();
    if (!collection)
        return false;
    // Lock takes an array of object paths, so even a single collection goes in a list.
    const QList<QDBusObjectPath> objects{*collection};
    const QDBusMessage reply = callSecrets(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                                           {QVariant::fromValue(objects)});
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool PrivateSecretService::unlock() const
{
    // Qt D-Bus can send the structure only after its streaming operators are registered; the
    // static does this once per process, at the first call.
    static const bool registered = [] {
        qDBusRegisterMetaType<TransferredSecret>();
        return true;
    }();
    Q_UNUSED(registered);
    const std::optional<QDBusObjectPath> collection = defaultCollection();
    if (!collection)
        return false;
    // The password travels in a plain session, the one kind that needs no key exchange.
    const QDBusMessage opened = callSecrets(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                                            {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    // OpenSession returns two values, the negotiation output and the path of the session; the
    // second is needed below, so a shorter reply is refused.
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
        return false;
    const TransferredSecret secret{opened.arguments().at(1).value<QDBusObjectPath>(), {}, QByteArray(password), QStringLiteral("text/plain")};
    // gnome-keyring's own way to unlock without a prompt.
    const QDBusMessage reply = callSecrets(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                           QStringLiteral("UnlockWithMasterPassword"),
                                           {QVariant::fromValue(*collection), QVariant::fromValue(secret)});
    return reply.type() == QDBusMessage::ReplyMessage;
}

QString ownKeyringMissing()
{
    QStringList missing;
    for (const QString &program : {QStringLiteral("dbus-daemon"), QStringLiteral("gnome-keyring-daemon")}) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            missing << program;
    }
    // With both programs absent this gives "dbus-daemon and gnome-keyring-daemon not installed".
    return missing.isEmpty() ? QString() : missing.join(QStringLiteral(" and ")) + QStringLiteral(" not installed");
}

bool useOwnKeyring()
{
    // Set up once; later calls return the first result, even if that was a failure.
    static const bool ready = [] {
        // Both kept until the process ends: the keyring's client library ends
        // the process when its bus goes, and the keyring goes with the bus.
        if (!(new PrivateSessionBus)->isRunning())
            return false;
        // Comes after the bus, since the keyring takes DBUS_SESSION_BUS_ADDRESS from this
        // process's environment and its constructor waits for the service name on that bus.
        return (new PrivateSecretService)->isReady();
    }();
    return ready;
}

void useNoSessionBus()
{
    // Static, so the folder stays in place while the process runs and XDG_RUNTIME_DIR goes on
    // naming it. It is new and empty, so no bus socket is found there.
    static QTemporaryDir runtime;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qunsetenv("DISPLAY");
}

bool useNoKeyringService(NoKeyringService how)
{
    if (how == NoKeyringService::noSessionBus) {
        useNoSessionBus();
        return true;
    }
    // Kept until the process ends: GLib, under the key store, ends a process whose bus goes.
    static PrivateSessionBus *bus = new PrivateSessionBus;
    return bus->isRunning();
}

std::string noKeyringServiceName(NoKeyringService how)
{
    // GoogleTest allows only letters, digits and underscores in the names of parameterised tests,
    // so keep spaces and hyphens out of these.
    return how == NoKeyringService::noSessionBus ? "NoSessionBus" : "BusWithoutOne";
}
