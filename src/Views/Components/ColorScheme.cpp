/*
 * Works out whether the application draws dark from two inputs, the chosen mode and the desktop's
 * preference, and signals when the result changes. The mode comes from the stored setting at
 * construction and from the setters later; the preference arrives over D-Bus, first as the reply
 * to a Read call and then through SettingChanged. Both inputs pass through update() once the
 * object exists, so the signals are decided in one place. The portal is first contacted when the
 * system mode is in use.
 */
#include "Views/Components/ColorScheme.h"

#include "Views/Components/ApplicationPalette.h"
#include "Views/Components/QmlRegistration.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QQmlEngine>

namespace {

const char *const portalService = "org.freedesktop.portal.Desktop";
const char *const portalPath = "/org/freedesktop/portal/desktop";
const char *const settingsInterface = "org.freedesktop.portal.Settings";
const char *const appearanceNamespace = "org.freedesktop.appearance";
const char *const colorSchemeKey = "color-scheme";

// The portal wraps the value once (ReadOne) or twice (the older Read).
uint unwrapScheme(QVariant value)
{
    // Peels one QDBusVariant layer per turn until a plain value is left, so no wrapping depth is
    // assumed. A value that doesn't convert to a number gives 0, which draws light.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt();
}

} // namespace

ColorScheme &ColorScheme::instance()
{
    static ColorScheme *scheme = new ColorScheme; // lives as long as the process, like the windows
    return *scheme;
}

ColorScheme *ColorScheme::create(QQmlEngine *, QJSEngine *)
{
    return sharedWithQml(instance());
}

ColorScheme::ColorScheme()
{
    m_mode = loadAppearance();
    if (m_mode == AppearanceMode::system)
        watchPortal();
    // The object is passed along because instance() is still initialising its static here; calling
    // it again from inside this constructor would re-enter that initialisation.
    followSchemeWithQtPalette(*this);
}

void ColorScheme::setMode(AppearanceMode mode)
{
    if (mode == AppearanceMode::system)
        watchPortal();
    // The preference last heard is used at once; a first portal reply comes later and corrects it
    // through setDesktopColorScheme().
    update(mode, m_desktopDark);
}

void ColorScheme::setModeName(const QString &name)
{
    setMode(name == QLatin1String("dark")    ? AppearanceMode::dark
            : name == QLatin1String("light") ? AppearanceMode::light
                                             : AppearanceMode::system);
}

void ColorScheme::setDesktopColorScheme(uint value)
{
    update(m_mode, value == 1);
}

void ColorScheme::update(AppearanceMode mode, bool desktopDark)
{
    // Taken before the members change, to compare the visible result and not the inputs. Going
    // from forced dark to system on a dark desktop emits modeChanged but not darkChanged, so
    // nothing repaints.
    const bool wasDark = dark();
    const bool modeChange = mode != m_mode;
    m_mode = mode;
    m_desktopDark = desktopDark;
    if (modeChange)
        emit modeChanged();
    if (wasDark != dark())
        emit darkChanged();
}

void ColorScheme::watchPortal()
{
    if (m_watching)
        return;
    // Set before the bus is tried, so a later return to system mode neither connects nor asks a
    // second time.
    m_watching = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return; // no session bus: the desktop's choice reads as light
    // Subscribed before the Read below, so a change made while that call is under way is still
    // heard.
    bus.connect(QLatin1String(portalService), QLatin1String(portalPath), QLatin1String(settingsInterface),
                QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QDBusMessage)));
    // Asked without waiting: a missing portal must not hold up the first frame.
    QDBusMessage read = QDBusMessage::createMethodCall(QLatin1String(portalService), QLatin1String(portalPath),
                                                       QLatin1String(settingsInterface), QStringLiteral("Read"));
    read << QLatin1String(appearanceNamespace) << QLatin1String(colorSchemeKey);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // An error or the 2000 ms timeout isn't a ReplyMessage, so the preference keeps its
        // current value.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            setDesktopColorScheme(unwrapScheme(reply.arguments().constFirst()));
    });
}

void ColorScheme::portalSettingChanged(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    // The signal reports other settings too; its arguments are namespace, key and value.
    if (arguments.size() == 3 && arguments[0].toString() == QLatin1String(appearanceNamespace)
        && arguments[1].toString() == QLatin1String(colorSchemeKey))
        setDesktopColorScheme(unwrapScheme(arguments[2]));
}
