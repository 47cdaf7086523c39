// The shell end to end: the real quenlo on a private Xvfb with trayer as the
// tray host and xcompmgr drawing translucency and fades; keys, clicks and the
// clipboard through xdotool and xclip; results read from the windows the X
// server maps and from the database file the application wrote.
#include "Models/CaptureRecord.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/ColorsOnScreen.h"
#include "support/PrivateSessionBus.h"
#include "support/SilentClipboardOwner.h"
#include "support/StandInPortal.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace {

QString databasePath()
{
    return Paths::dataDirectory() + QStringLiteral("/tovi.db");
}

std::vector<Capture> storedCaptures()
{
    if (!QFileInfo::exists(databasePath()))
        return {};
    Connection db(databasePath(), true);
    return CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns());
}

QByteArray health()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 7434);
    if (!socket.waitForConnected(3000))
        return {};
    socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1:7434\r\n\r\n");
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 5000) {
        socket.waitForReadyRead(200);
        reply += socket.readAll();
    }
    return reply + socket.readAll();
}

QString writePng(const QString &text)
{
    QImage image(900, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font = painter.font();
    font.setPixelSize(40);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(20, 20, 860, 80), Qt::AlignLeft | Qt::AlignVCenter, text);
    painter.end();
    const QString path = QDir::homePath() + QStringLiteral("/clip.png");
    image.save(path, "PNG");
    return path;
}

// The window's frame once it is mapped (an empty rectangle when it never is):
// one query can miss a window the server is still mapping.
QRect frameOf(const XSession &x, const QString &title)
{
    std::optional<QRect> frame;
    waitUntil([&] { return (frame = x.visibleWindow(title)).has_value(); }, 5000);
    return frame.value_or(QRect());
}

// Milliseconds until the window is gone, measured from `since`.
qint64 goneAfter(const XSession &x, const QString &title, const QElapsedTimer &since)
{
    if (!x.waitForWindow(title, false, 10000))
        return -1;
    return since.elapsed();
}

// Waits until the panel is unmapped and has let go of the focus, so that the
// next hot key shows it again rather than hiding it.
bool waitForPanelGone(const XSession &x)
{
    return waitUntil([&] { return !x.visibleWindow(panelTitle) && x.focusedWindowName() != panelTitle; }, 10000);
}

} // namespace

TEST(Shell, CapturePanelTakesALinkSaysDuplicateAndHidesOnEscapeAndOutsideClick)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:"))) << app.output().toStdString();

    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true)) << app.output().toStdString();
    QThread::msleep(600); // the fade-in, and the first height giving way to the bar's own
    const QRect shown = frameOf(x, panelTitle);
    // 680 wide, centred, 160 below the top of the available area (no panel reserves space here).
    EXPECT_EQ(shown.width(), 680);
    EXPECT_EQ(shown.x(), (1280 - 680) / 2);
    EXPECT_EQ(shown.y(), 160);
    keepPicture(x.grab(shown.adjusted(-20, -20, 20, 40)), QStringLiteral("capture-panel-empty"));

    // A link and Return: a url capture, the confirmation, gone after 0.9 s.
    const QString link = QStringLiteral("https://example.com/article");
    x.type(QStringLiteral("  ") + link);
    x.key(QStringLiteral("Return"));
    QElapsedTimer sinceReturn;
    sinceReturn.start();
    ASSERT_TRUE(waitUntil([] { return storedCaptures().size() == 1; }, 5000));
    const Capture saved = storedCaptures().front();
    EXPECT_EQ(saved.kind, Capture::Kind::url);
    EXPECT_EQ(saved.raw, link);
    EXPECT_EQ(saved.sourceURL, link);
    EXPECT_EQ(saved.status, Capture::Status::pending);
    // The caption line grew the panel downwards; the top edge stayed.
    ASSERT_TRUE(waitUntil([&] {
        const auto now = x.visibleWindow(panelTitle);
        return now && now->height() > shown.height();
    },
                          800));
    const QRect confirming = frameOf(x, panelTitle);
    EXPECT_EQ(confirming.y(), 160);
    QThread::msleep(qMax<qint64>(0, 500 - sinceReturn.elapsed())); // the confirmation's own animation
    keepPicture(x.grab(confirming.adjusted(-20, -20, 20, 40)), QStringLiteral("capture-panel-saved"));
    EXPECT_GE(goneAfter(x, panelTitle, sinceReturn), 900);

    // The same link again: nothing stored, "already in your library", gone after 1.2 s.
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    x.type(link);
    x.key(QStringLiteral("Return"));
    sinceReturn.restart();
    QThread::msleep(500);
    if (const auto dup = x.visibleWindow(panelTitle))
        keepPicture(x.grab(dup->adjusted(-20, -20, 20, 40)), QStringLiteral("capture-panel-duplicate"));
    EXPECT_GE(goneAfter(x, panelTitle, sinceReturn), 1200);
    EXPECT_EQ(storedCaptures().size(), 1u);

    // Four lines grow the panel, the top edge stays where it was.
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    const int oneLine = frameOf(x, panelTitle).height();
    x.type(QStringLiteral("one"));
    for (const QString &line : {QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")}) {
        x.key(QStringLiteral("shift+Return"));
        x.type(line);
    }
    ASSERT_TRUE(waitUntil([&] { return x.visibleWindow(panelTitle).value_or(QRect()).height() > oneLine + 40; }, 3000));
    EXPECT_EQ(frameOf(x, panelTitle).y(), 160);
    keepPicture(x.grab(frameOf(x, panelTitle).adjusted(-20, -20, 20, 40)), QStringLiteral("capture-panel-four-lines"));

    // Escape hides it, nothing is stored.
    x.key(QStringLiteral("Escape"));
    EXPECT_TRUE(x.waitForWindow(panelTitle, false, 3000));
    EXPECT_EQ(storedCaptures().size(), 1u);

    // A click anywhere outside hides it.
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    x.click(QPoint(40, 760));
    EXPECT_TRUE(x.waitForWindow(panelTitle, false, 3000));
    // A click inside does not.
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    x.click(QPoint(640, 180));
    QThread::msleep(500);
    EXPECT_TRUE(x.visibleWindow(panelTitle).has_value());
}

TEST(Shell, PastedScreenshotIsStoredAndItsTextReachesTheRow)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));
    const QString png = writePng(QStringLiteral("Quarterly Revenue Review"));
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard"), QStringLiteral("-t"),
                                            QStringLiteral("image/png"), QStringLiteral("-i"), png});
    QThread::msleep(300);

    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    QThread::msleep(600);
    keepPicture(x.grab(frameOf(x, panelTitle).adjusted(-20, -20, 20, 40)), QStringLiteral("capture-panel-image-on-clipboard"));
    x.key(QStringLiteral("ctrl+v"));

    ASSERT_TRUE(waitUntil([] {
        const auto all = storedCaptures();
        return all.size() == 1 && all.front().pageText && all.front().status == Capture::Status::extracted;
    },
                          20000))
        << app.output().toStdString();
    const Capture shot = storedCaptures().front();
    EXPECT_EQ(shot.kind, Capture::Kind::screenshot);
    EXPECT_TRUE(shot.pageText->contains(QStringLiteral("Revenue"))) << shot.pageText->toStdString();
    ASSERT_TRUE(shot.localImagePath);
    EXPECT_TRUE(QFileInfo::exists(Paths::dataDirectory() + u'/' + *shot.localImagePath));
    EXPECT_TRUE(x.waitForWindow(panelTitle, false, 5000));
    EXPECT_TRUE(app.waitFor(QStringLiteral("[CapturePanel] ✓ Image detected on pasteboard, posting notification"), 5000));
    EXPECT_TRUE(app.waitFor(QStringLiteral("[CapturePanel] ✓ Read image from pasteboard: (900.0, 120.0), filename: nil"), 5000));

    // With text on the clipboard, Ctrl+V pastes into the field as usual.
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                  "pasted words");
    QThread::msleep(300);
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    QThread::msleep(400);
    x.key(QStringLiteral("ctrl+v"));
    // The text is read from its owner off the main thread and put in when it has come.
    ASSERT_TRUE(app.waitFor(QStringLiteral("no image on pasteboard, passing through"), 5000)) << app.output().toStdString();
    x.key(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([] { return storedCaptures().size() == 2; }, 5000)) << app.output().toStdString();
    bool found = false;
    for (const Capture &c : storedCaptures())
        found = found || (c.raw == QStringLiteral("pasted words") && c.kind == Capture::Kind::rawText);
    EXPECT_TRUE(found);
    EXPECT_TRUE(app.waitFor(QStringLiteral("[CapturePanel] ℹ Ctrl+V pressed but no image on pasteboard, passing through"), 5000))
        << app.output().toStdString();
}

// An owner that never answers costs the interface nothing: the panel opens,
// Ctrl+V gives up on its own and typing goes on at once; a later owner that
// answers pastes as usual.
TEST(Shell, AClipboardOwnerThatNeverAnswersLeavesThePanelResponsive)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    // A later run: the library's text fields exist, and the panel's after a first showing.
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::sync();
    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));
    ASSERT_TRUE(x.waitForWindow(libraryTitle, true));
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    x.key(QStringLiteral("Escape"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, false, 3000));
    SilentClipboardOwner silent(x.display());
    ASSERT_TRUE(silent.owns());

    // Qt's own clipboard would hold the main thread for seconds at each of these steps.
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true, 3000)) << app.output().toStdString();
    ASSERT_TRUE(x.waitForFocus(panelTitle));
    x.key(QStringLiteral("ctrl+v"));
    x.type(QStringLiteral("typed after the paste"));
    x.key(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([] { return storedCaptures().size() == 1; }, 3000)) << app.output().toStdString();
    EXPECT_EQ(storedCaptures().front().raw, QStringLiteral("typed after the paste"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("[CapturePanel] ✗ The clipboard's owner did not answer"), 5000));

    // An owner that answers: its text goes into the field.
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                  "answered at last");
    ASSERT_TRUE(waitForPanelGone(x));
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true, 3000));
    ASSERT_TRUE(x.waitForFocus(panelTitle));
    x.key(QStringLiteral("ctrl+v"));
    ASSERT_TRUE(app.waitFor(QStringLiteral("no image on pasteboard, passing through"), 5000)) << app.output().toStdString();
    x.key(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([] { return storedCaptures().size() == 2; }, 5000)) << app.output().toStdString();
    QStringList raws;
    for (const Capture &c : storedCaptures())
        raws.append(c.raw);
    EXPECT_TRUE(raws.contains(QStringLiteral("answered at last"))) << raws.join(u'|').toStdString();
}

// Ctrl+V is the key where V sits in a Latin layout: under a Cyrillic layout
// that key gives "м", and Ctrl with it still pastes text and images.
TEST(Shell, CtrlVPastesByTheKeysPositionUnderACyrillicLayout)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    int status = -1;
    x.run(QStringLiteral("setxkbmap"), {QStringLiteral("ru")}, &status);
    ASSERT_EQ(status, 0) << "setxkbmap (x11-xkb-utils) is needed";
    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));

    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                  "вставлено под русской раскладкой");
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    ASSERT_TRUE(x.waitForFocus(panelTitle));
    x.key(QStringLiteral("ctrl+Cyrillic_em"));
    ASSERT_TRUE(app.waitFor(QStringLiteral("[CapturePanel] ⌨️  Detected Ctrl+V key press"), 5000)) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor(QStringLiteral("no image on pasteboard, passing through"), 5000));
    x.key(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([] { return storedCaptures().size() == 1; }, 5000)) << app.output().toStdString();
    EXPECT_EQ(storedCaptures().front().raw, QStringLiteral("вставлено под русской раскладкой"));

    const QString png = writePng(QStringLiteral("Layout"));
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard"), QStringLiteral("-t"),
                                            QStringLiteral("image/png"), QStringLiteral("-i"), png});
    ASSERT_TRUE(waitForPanelGone(x));
    x.key(QStringLiteral("alt+space"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, true));
    ASSERT_TRUE(x.waitForFocus(panelTitle));
    x.key(QStringLiteral("ctrl+Cyrillic_em"));
    ASSERT_TRUE(waitUntil([] {
        const auto all = storedCaptures();
        return std::any_of(all.begin(), all.end(), [](const Capture &c) { return c.kind == Capture::Kind::screenshot; });
    },
                          10000))
        << app.output().toStdString();
    EXPECT_TRUE(app.waitFor(QStringLiteral("[CapturePanel] ✓ Image detected on pasteboard, posting notification"), 5000));
}

TEST(Shell, LibraryHotKeyTogglesAndTheTrayMenuOpensEveryWindowAndQuits)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::sync();
    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));
    // A later run opens the library; the hot key hides it while it is in front, then brings it back.
    ASSERT_TRUE(x.waitForWindow(libraryTitle, true));
    const QRect library = frameOf(x, libraryTitle);
    EXPECT_EQ(library.size(), QSize(980, 640));
    EXPECT_EQ(library.topLeft(), QPoint((1280 - 980) / 2, (800 - 640) / 2));
    x.key(QStringLiteral("alt+shift+space"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, false, 3000));
    x.key(QStringLiteral("alt+shift+space"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true, 3000));
    // Alt+A does the same for asking: it hides the library in front and brings it back.
    x.key(QStringLiteral("alt+a"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, false, 3000));
    x.key(QStringLiteral("alt+a"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true, 3000));
    // Alt+Space hides the library and shows the panel.
    x.key(QStringLiteral("alt+space"));
    EXPECT_TRUE(x.waitForWindow(panelTitle, true, 3000));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, false, 3000));
    x.key(QStringLiteral("Escape"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, false, 3000));

    ASSERT_TRUE(waitUntil([&] { return x.trayIcon(QStringLiteral("Quenlo")).has_value(); }, 10000))
        << x.run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
    const QRect iconRect = *x.trayIcon(QStringLiteral("Quenlo"));
    keepPicture(x.grab(iconRect).scaled(iconRect.size() * 4), QStringLiteral("tray-icon"));
    const QPoint icon = iconRect.center();
    const auto choose = [&](int entry) {
        x.click(icon);
        QThread::msleep(400);
        QString keys;
        for (int i = 0; i < entry; ++i)
            keys += QStringLiteral("Down ");
        x.key(keys + QStringLiteral("Return"));
    };
    choose(1); // Capture
    EXPECT_TRUE(x.waitForWindow(panelTitle, true, 3000));
    x.key(QStringLiteral("Escape"));
    ASSERT_TRUE(x.waitForWindow(panelTitle, false, 3000));
    choose(2); // Library
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true, 3000));
    choose(3); // Settings…
    ASSERT_TRUE(x.waitForWindow(settingsTitle, true, 3000));
    EXPECT_EQ(frameOf(x, settingsTitle).size(), QSize(460, 640));
    choose(4); // Quit Quenlo
    ASSERT_TRUE(app.waitForExit(15000)) << app.output().toStdString();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
    // The terminate sequence ran: the write-ahead log was checkpointed away.
    EXPECT_EQ(QFileInfo(databasePath() + QStringLiteral("-wal")).size(), 0);
}

// The tray's menu is a widget, drawn by the scheme as Qt Quick's controls are: with
// the appearance left to the desktop and the desktop's portal saying dark, it opens dark.
TEST(Shell, TheTrayMenuOpensDarkOnADarkDesktop)
{
    PrivateSessionBus privateBus; // the application's session bus, through the environment
    StandInPortal portal;
    ASSERT_TRUE(portal.publish());
    XSession x;
    ASSERT_TRUE(x.isRunning());
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::setValue(QLatin1String(SettingKey::appearance), QStringLiteral("system"));
    Settings::sync();
    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));
    // The library opens at the start; it goes, so the menu opens over the bare screen.
    ASSERT_TRUE(x.waitForWindow(libraryTitle, true));
    x.key(QStringLiteral("alt+shift+space"));
    ASSERT_TRUE(x.waitForWindow(libraryTitle, false, 3000));
    ASSERT_TRUE(waitUntil([&] { return x.trayIcon(QStringLiteral("Quenlo")).has_value(); }, 10000));
    const QPoint icon = x.trayIcon(QStringLiteral("Quenlo"))->center();

    // The menu opens at the pointer, below the icon, and leftwards at the screen's edge.
    const QRect below = QRect(icon.x() - 400, icon.y(), 800, 400) & QRect(0, 0, 1280, 800);
    const QImage before = x.grab(below);
    x.click(icon);
    QList<double> menu;
    waitUntil([&] {
        const QImage after = x.grab(below);
        menu.clear();
        for (int row = 0; row < after.height(); ++row)
            for (int column = 0; column < after.width(); ++column)
                if (after.pixel(column, row) != before.pixel(column, row))
                    menu << luminance(after.pixelColor(column, row));
        return menu.size() > 5000;
    });
    ASSERT_GT(menu.size(), 5000) << "no menu opened";
    keepPicture(x.grab(below), QStringLiteral("tray-menu-dark"));
    // Most of a menu is its background.
    std::sort(menu.begin(), menu.end());
    EXPECT_LT(menu[menu.size() / 2], 0.3);
    x.key(QStringLiteral("Escape"));
}

TEST(Shell, FirstRunOpensOnboardingLaterRunTheLibraryAndASecondStartLeavesTheFirst)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    {
        AppProcess first(x.environment());
        ASSERT_TRUE(first.waitFor(QStringLiteral("🗄 Captures on launch:")));
        ASSERT_TRUE(x.waitForWindow(onboardingTitle, true));
        EXPECT_EQ(frameOf(x, onboardingTitle).size(), QSize(560, 620));
        EXPECT_FALSE(x.visibleWindow(libraryTitle));
    }
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::sync();
    AppProcess later(x.environment());
    ASSERT_TRUE(later.waitFor(QStringLiteral("🗄 Captures on launch:")));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true));
    EXPECT_FALSE(x.visibleWindow(onboardingTitle));
    x.key(QStringLiteral("alt+shift+space"));
    ASSERT_TRUE(x.waitForWindow(libraryTitle, false, 3000));

    // A second start says so, leaves, and brings the first one forward.
    AppProcess second(x.environment());
    ASSERT_TRUE(second.waitForExit(10000));
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(second.output().trimmed().count(u'\n'), 0) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("already running")));
    EXPECT_FALSE(second.output().contains(QStringLiteral("device_id")));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true, 3000));
    EXPECT_EQ(later.process().state(), QProcess::Running);
    EXPECT_TRUE(health().contains("\"captures\":0")) << health().toStdString();

    // Settings and Quit from the keyboard, in whichever window of the application is active.
    x.key(QStringLiteral("ctrl+comma"));
    EXPECT_TRUE(x.waitForWindow(settingsTitle, true, 3000));
    x.key(QStringLiteral("ctrl+q"));
    ASSERT_TRUE(later.waitForExit(15000));
    EXPECT_EQ(later.process().exitCode(), 0);
}

TEST(Shell, AComboHeldByAnotherClientPrintsTheFailureLineAndTheOthersWork)
{
    XSession x(XSession::Options{false, false, QSize(1280, 800)});
    ASSERT_TRUE(x.isRunning());
    // Another client holds Alt+Space.
    const QByteArray name = x.display().toLatin1();
    xcb_connection_t *other = xcb_connect(name.constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(other);
    xcb_keycode_t *space = xcb_key_symbols_get_keycode(symbols, 0x20);
    ASSERT_TRUE(space);
    xcb_generic_error_t *error = xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_1, space[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    EXPECT_EQ(error, nullptr);
    std::free(error);
    std::free(space);
    xcb_key_symbols_free(symbols);

    AppProcess app(x.environment());
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));
    EXPECT_TRUE(app.waitFor(QStringLiteral("Hotkey capture registration failed: 10\n"), 5000)) << app.output().toStdString();
    // No tray host on this display either: one line says so, and the keys still reach the windows.
    EXPECT_TRUE(app.output().contains(QStringLiteral("No system tray on this desktop"))) << app.output().toStdString();
    EXPECT_FALSE(app.output().contains(QStringLiteral("Hotkey library registration failed")));
    EXPECT_FALSE(app.output().contains(QStringLiteral("Hotkey ask registration failed")));
    x.key(QStringLiteral("alt+shift+space"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true, 3000));
    x.key(QStringLiteral("alt+space"));
    QThread::msleep(500);
    EXPECT_FALSE(x.visibleWindow(panelTitle));
    xcb_disconnect(other);

    // A combination held down (the server repeats the key) acts once.
    ASSERT_TRUE(x.visibleWindow(libraryTitle));
    x.run(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("alt+shift+space")});
    QThread::msleep(1500);
    x.run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("space+shift+alt")});
    QThread::msleep(400);
    EXPECT_FALSE(x.visibleWindow(libraryTitle));
}
