/*
 * Runs a separate X display with an optional compositor and tray, and drives it from outside
 * through command-line tools, with a direct xcb connection for pixels. Child processes get an
 * environment whose DISPLAY names this server, which keeps input and queries off the user's
 * desktop. Window, focus and tray state is parsed from the tools' output, and the waiting methods
 * repeat those queries until they match or time out. The session owns the clients it starts and
 * stops them before the server.
 */
#include "support/XSession.h"

#include "support/HttpTestServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>

XSession::XSession() : XSession(Options()) {}

XSession::XSession(Options options) : m_options(options)
{
    start();
}

XSession::~XSession()
{
    // Last started, first stopped, so test clients go before the tray and compositor they may be
    // using.
    for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it) {
        (*it)->terminate();
        // A client has two seconds to exit by itself before it is killed. The wait after the kill
        // lets the process be reaped before its QProcess is destroyed.
        if (!(*it)->waitForFinished(2000)) {
            (*it)->kill();
            (*it)->waitForFinished(2000);
        }
    }
    m_clients.clear();
    m_server.reset();
}

void XSession::start()
{
    m_server = std::make_unique<XvfbDisplay>(m_options.screen.width(), m_options.screen.height());
    m_display = m_server->display();
    // Without a display no helper is started, and callers can learn this from isRunning().
    if (!isRunning())
        return;
    if (m_options.compositor)
        m_clients.push_back(launch(QStringLiteral("xcompmgr"), {}));
    if (m_options.tray) {
        m_clients.push_back(launch(QStringLiteral("trayer"),
                                   {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                    QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                    QStringLiteral("--width"), QStringLiteral("100"), QStringLiteral("--height"),
                                    QStringLiteral("24")}));
        // The tray is there once trayer owns the system tray selection.
        waitUntil([&] { return run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                            .contains(QStringLiteral("\"panel\"")); },
                  5000);
    }
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // Replaces the inherited value, which the shared test main sets to "offscreen" when none was
    // given; with that a Qt client would open no X window.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Left in place, this could lead a toolkit that prefers Wayland to the user's own compositor.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

std::unique_ptr<QProcess> XSession::launch(const QString &program, const QStringList &arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->setProgram(program);
    process->setArguments(arguments);
    // Output is discarded so that a long-running client cannot stall on a full pipe that nobody
    // reads.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    process->waitForStarted(5000);
    return process;
}

void XSession::startClient(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    process->waitForStarted(5000);
    if (!input.isEmpty()) {
        process->write(input);
        // Pushes the bytes out here, since no event loop need be running to do it.
        process->waitForBytesWritten(5000);
    }
    // Gives the client end of input even when nothing was written, so a program that reads its
    // input to the end can go on.
    process->closeWriteChannel();
    m_clients.push_back(std::move(process));
}

// Blocks for up to 20 seconds and returns standard output only. A program that cannot be started
// gives an empty string, which the queries below take as nothing found.
QString XSession::run(const QString &program, const QStringList &arguments, int *exitCode) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, arguments);
    process.waitForFinished(20000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput());
}

std::optional<QRect> XSession::visibleWindow(const QString &title) const
{
    // Anchored and escaped, the title has to match whole and literally: "Notes" does not find
    // "Notes - old".
    const QString ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                        QStringLiteral("--name"),
                                                        QStringLiteral("^") + QRegularExpression::escape(title)
                                                            + QStringLiteral("$")});
    // Of several matching windows, only the first one listed is used.
    const QString id = ids.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (id.isEmpty())
        return std::nullopt;
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    // Reads one figure from a line such as "Width: 640", giving 640. The optional minus covers
    // windows partly off the left or top edge, and a missing label gives 0.
    const auto number = [&](const char *label) {
        const QRegularExpression re(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)"));
        return re.match(info).captured(1).toInt();
    };
    // Checked again because the window may have been unmapped or closed since the search.
    if (!info.contains(QStringLiteral("IsViewable")))
        return std::nullopt;
    return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"));
}

bool XSession::waitForWindow(const QString &title, bool mapped, int timeoutMs) const
{
    // With mapped false this waits for the window to go away, and also succeeds if it never
    // appeared.
    return waitUntil([&] { return visibleWindow(title).has_value() == mapped; }, timeoutMs);
}

QString XSession::focusedWindowName() const
{
    // Both commands share one xdotool call, in which getwindowname takes the window found by
    // getwindowfocus. Trimming drops the final newline, so waitForFocus() can compare titles
    // exactly.
    return run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus"), QStringLiteral("getwindowname")}).trimmed();
}

bool XSession::waitForFocus(const QString &title, int timeoutMs) const
{
    return waitUntil([&] { return focusedWindowName() == title; }, timeoutMs);
}

std::optional<QRect> XSession::trayIcon(const QString &windowClass) const
{
    const QString tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    // An embedded icon: `0x… "Title": ("name" "Class")  22x22+0+0  +1257+1`, under trayer's panel.
    const QRegularExpression line(QStringLiteral("\\(\"[^\"]*\" \"") + QRegularExpression::escape(windowClass)
                                  + QStringLiteral("\"\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    auto it = line.globalMatch(tree);
    while (it.hasNext()) {
        const auto m = it.next();
        // The first offset pair in the line is relative to the parent and is not captured; the
        // second is absolute. The sample line above gives a 22x22 rectangle at (1257, 1). The
        // limit of 24 below is the height passed to trayer in start(), so the two must change
        // together.
        const QRect rect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
        // The docked icon: small and inside trayer's strip at the top.
        if (rect.width() > 1 && rect.width() <= 64 && rect.y() >= 0 && rect.y() < 24)
            return rect;
    }
    return std::nullopt;
}

QImage XSession::grab(const QRect &rect) const
{
    const QByteArray name = m_display.toLatin1();
    xcb_connection_t *c = xcb_connect(name.constData(), nullptr);
    // xcb_connect() returns a connection object even when it fails, and that too has to be
    // disconnected.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {};
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The rectangle must lie within the screen. Otherwise the server refuses the request, the
    // reply is null and the caller gets a null image.
    auto *reply = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(rect.x()),
                                                    int16_t(rect.y()), uint16_t(rect.width()),
                                                    uint16_t(rect.height()), ~0u),
                                      nullptr);
    QImage image;
    if (reply && reply->depth == 24) {
        // The bytes per line come from the reply's length: 100x50 pixels at four bytes each are
        // 20000 bytes, and 20000 / 50 = 400.
        const QImage view(xcb_get_image_data(reply), rect.width(), rect.height(),
                          xcb_get_image_data_length(reply) / rect.height(), QImage::Format_RGB32);
        // The view only borrows the reply's memory, so the pixels are copied before the reply is
        // freed.
        image = view.copy();
    }
    std::free(reply);
    xcb_disconnect(c);
    return image;
}

void XSession::key(const QString &keys) const
{
    // Spaces separate key presses: "ctrl+a Delete" becomes two arguments, sent in that order.
    run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--clearmodifiers")}
                                       + keys.split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

void XSession::type(const QString &text) const
{
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("8"), text});
}

void XSession::click(QPoint at, int times) const
{
    // Repeated clicks 80 ms apart: well inside the double-click time.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                    QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(times),
                                    QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
}

// Takes root coordinates, as click() does. visibleWindow() and trayIcon() return the same kind, so
// the centre of their rectangles can be passed unchanged.
void XSession::moveMouse(QPoint at) const
{
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
}
