// The shell's half of the delegate: the tray icon and its menu, the global hot
// keys, and the windows, each created once and kept.
#include "App/AppDelegate.h"

#include "App/CapturePanelController.h"
#include "App/ClipboardReader.h"
#include "App/TextPaste.h"
#include "App/GlobalHotKeys.h"
#include "App/ShellEngine.h"
#include "App/X11.h"
#include "Platform/Console.h"
#include "Platform/Settings.h"
#include "Server/CaptureServer.h"
#include "Views/AppEvents.h"
#include "Views/CaptureBarModel.h"
#include "Views/Components/Appearance.h"
#include "Views/Components/CaretBlink.h"

#include <QApplication>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include <cstdio>

AppDelegate::~AppDelegate()
{
    // Windows (and what was loaded for them) before the engine that built them.
    m_warmUp.reset();
    m_capturePanel.reset();
    delete m_libraryWindow;
    delete m_settingsWindow;
    delete m_onboardingWindow;
    delete m_shortcuts;
}

QQmlApplicationEngine &AppDelegate::engine()
{
    if (!m_engine) {
        // Before any text field exists: each would ask a new clipboard owner,
        // on the main thread, whether it can paste.
        new ClipboardOwnerWatch(this);
        // Only X11 makes the main thread wait for another program's clipboard.
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            new TextPaste(this);
        // After the paste filter, so that it sees the paste keys first (the last
        // filter installed is asked first): a paste is typing too.
        new CaretBlink(CaretBlink::desktopTimeout, this);
        m_engine = std::make_unique<QQmlApplicationEngine>();
        setUpShellEngine(*m_engine, this);
    }
    return *m_engine;
}

QQuickWindow *AppDelegate::createWindow(const QString &file)
{
    QQmlComponent component(&engine(), shellWindowUrl(file));
    QObject *object = component.create();
    m_warmUp.reset();
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        Console::print(QStringLiteral("⚠️ ") + file + QStringLiteral(" could not be built: ") + component.errorString());
        delete object;
        return nullptr;
    }
    // Centred on the screen before it is first shown.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        window->setPosition(available.x() + (available.width() - window->width()) / 2,
                            available.y() + (available.height() - window->height()) / 2);
    }
    return window;
}

CapturePanelController &AppDelegate::capturePanel()
{
    if (!m_capturePanel)
        m_capturePanel = std::make_unique<CapturePanelController>(engine());
    return *m_capturePanel;
}

// --- Tray icon and menus ----------------------------------------------------------

void AppDelegate::setupStatusItem()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Console::print(QStringLiteral("ℹ️ No system tray on this desktop: Alt+Space opens the capture panel, "
                                      "Alt+Shift+Space the library, and starting quenlo again brings it forward"));
    m_statusItem = new QSystemTrayIcon(this);
    const QIcon icon(QStringLiteral(":/qt/qml/Quenlo/Shell/icons/quenlo-tray.svg"));
    if (icon.isNull() || icon.pixmap(22, 22).isNull()) {
        Console::print(QStringLiteral("⚠️ MenuBarIcon failed to load via ImageRenderer — falling back to text title"));
        m_statusItem->setToolTip(QStringLiteral("QU"));
    } else {
        m_statusItem->setIcon(icon);
        m_statusItem->setToolTip(QStringLiteral("Quenlo"));
    }

    m_statusMenu = std::make_unique<QMenu>();
    QAction *capture = m_statusMenu->addAction(QStringLiteral("Capture        Alt+Space"));
    connect(capture, &QAction::triggered, this, [this] { showCapture(); });
    QAction *library = m_statusMenu->addAction(QStringLiteral("Library      Alt+Shift+Space"));
    connect(library, &QAction::triggered, this, [this] { showLibrary(); });
    m_statusMenu->addSeparator();
    QAction *settings = m_statusMenu->addAction(QStringLiteral("Settings…"));
    settings->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    connect(settings, &QAction::triggered, this, [this] { showSettings(); });
    m_statusMenu->addSeparator();
    QAction *quitAction = m_statusMenu->addAction(QStringLiteral("Quit Quenlo"));
    quitAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quitAction, &QAction::triggered, this, [this] { quit(); });
    m_statusItem->setContextMenu(m_statusMenu.get());
    // A left click opens the same menu, as a status item does.
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_statusMenu->popup(QCursor::pos());
    });
    m_statusItem->show();
}

void AppDelegate::setupMainMenu()
{
    // There is no menu bar: Quit and Settings are shortcuts of every window of
    // the application, and the text fields bring their own editing commands.
    QQmlComponent component(&engine(), QUrl(QStringLiteral("qrc:/qt/qml/Quenlo/Shell/AppShortcuts.qml")));
    m_shortcuts = component.create();
    if (!m_shortcuts)
        Console::print(QStringLiteral("⚠️ Shortcuts could not be built: ") + component.errorString());
}

void AppDelegate::quit()
{
    QCoreApplication::quit();
}

// --- Global hot keys --------------------------------------------------------------

void AppDelegate::registerHotKeys()
{
    if (!X11::available()) {
        if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            Console::print(QStringLiteral("ℹ️ Wayland without X11: no global hot keys; use the tray menu"));
        return;
    }
    m_hotKeys = new GlobalHotKeys(this);
    connect(m_hotKeys, &GlobalHotKeys::pressed, this, [this](quint32 id, quint32 time) { handleHotKey(id, time); });
    using HotKey = GlobalHotKeys::HotKey;
    m_hotKeys->registerHotKey(HotKey::capture, "SPCE", GlobalHotKeys::alt);
    m_hotKeys->registerHotKey(HotKey::library, "SPCE", GlobalHotKeys::alt | GlobalHotKeys::shift);
    m_hotKeys->registerHotKey(HotKey::ask, "AC01", GlobalHotKeys::alt);
}

void AppDelegate::removeHotKeyHandler()
{
    if (m_hotKeys)
        m_hotKeys->removeHandler();
}

void AppDelegate::handleHotKey(quint32 id, quint32 userTime)
{
    const auto hotKey = GlobalHotKeys::fromId(id);
    if (!hotKey)
        return;
    const auto libraryInFront = [this] {
        return m_libraryWindow && X11::hasFocus(m_libraryWindow);
    };
    switch (*hotKey) {
    case GlobalHotKeys::HotKey::capture:
        if (capturePanel().isVisible()) {
            capturePanel().hide();
        } else {
            if (qEnvironmentVariableIsSet("QUENLO_TIME_PANEL") && m_hotKeys)
                capturePanel().timeNextShowingFrom(m_hotKeys->lastPress());
            showCapture(userTime);
        }
        break;
    case GlobalHotKeys::HotKey::library:
        if (libraryInFront())
            m_libraryWindow->hide();
        else
            presentLibraryWindow(userTime);
        break;
    case GlobalHotKeys::HotKey::ask:
        if (libraryInFront()) {
            m_libraryWindow->hide();
        } else {
            presentLibraryWindow(userTime);
            emit AppEvents::shared().openAsk();
        }
        break;
    }
}

// --- Windows ----------------------------------------------------------------------

void AppDelegate::observeShowSettings()
{
    connect(
        &AppEvents::shared(), &AppEvents::showSettings, this, [this] { presentSettingsWindow(); },
        Qt::QueuedConnection);
}

namespace {

// The window a launch opens: the onboarding until it is done, then the library.
bool firstWindowIsLibrary()
{
    return Settings::flag(SettingKey::onboarded);
}

} // namespace

void AppDelegate::prepareFirstWindow()
{
    if (!m_warmUp)
        m_warmUp = std::make_unique<WindowWarmUp>(
            engine(), firstWindowIsLibrary() ? QStringLiteral("LibraryWindow.qml") : QStringLiteral("OnboardingWindow.qml"));
}

void AppDelegate::presentFirstWindow()
{
    if (firstWindowIsLibrary())
        presentLibraryWindow();
    else
        presentOnboardingWindow();
}

void AppDelegate::presentLibraryWindow(quint32 userTime)
{
    // A panel never built is not on screen: building it here would only lengthen the library's first showing.
    if (m_capturePanel)
        m_capturePanel->hide();
    if (!m_libraryWindow)
        m_libraryWindow = createWindow(QStringLiteral("LibraryWindow.qml"));
    X11::activate(m_libraryWindow, userTime);
    emit AppEvents::shared().resetToLibrary();
}

void AppDelegate::presentSettingsWindow(quint32 userTime)
{
    capturePanel().hide();
    if (!m_settingsWindow)
        m_settingsWindow = createWindow(QStringLiteral("SettingsWindow.qml"));
    X11::activate(m_settingsWindow, userTime);
}

void AppDelegate::presentOnboardingWindow()
{
    if (!m_onboardingWindow)
        m_onboardingWindow = createWindow(QStringLiteral("OnboardingWindow.qml"));
    X11::activate(m_onboardingWindow);
}

void AppDelegate::onboardingDone()
{
    if (m_onboardingWindow)
        m_onboardingWindow->hide();
    capturePanel().show();
}

void AppDelegate::hideLibraryWindows()
{
    if (m_libraryWindow)
        m_libraryWindow->hide();
    if (m_settingsWindow)
        m_settingsWindow->hide();
}

void AppDelegate::showCapture(quint32 userTime)
{
    if (m_libraryWindow)
        m_libraryWindow->hide();
    if (m_settingsWindow)
        m_settingsWindow->hide();
    capturePanel().show(userTime);
}

void AppDelegate::showAskPane()
{
    presentLibraryWindow();
    emit AppEvents::shared().openAsk();
}

void AppDelegate::reopen()
{
    // What a second start of the program stands for: the user wants Quenlo in front.
    if (m_onboardingWindow && m_onboardingWindow->isVisible())
        X11::activate(m_onboardingWindow);
    else
        presentLibraryWindow();
}
