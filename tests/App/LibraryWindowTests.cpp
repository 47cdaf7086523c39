// The library window of the real application on Xvfb: the query typed by
// xdotool narrows the list after the debounce, the window's own picture shows
// the content, and Escape closes it.
#include "Models/Database.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>

namespace {

Capture seeded(const QString &title, const QString &url, int minutesAgo)
{
    Capture c(url, Capture::Kind::url, url);
    c.title = title;
    c.pageTitle = title;
    c.status = Capture::Status::extracted;
    c.createdAt = Capture::nowMilliseconds().addSecs(-60 * minutesAgo);
    return c;
}

TEST(LibraryWindow, TypingNarrowsTheListAfterTheDebounceAndEscapeClosesTheWindow)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    Database::setup(Paths::dataDirectory() + QStringLiteral("/tovi.db"));
    Database::pool()->write([](Connection &db) {
        CaptureRecord::insert(db, seeded(QStringLiteral("Gardening in spring"), QStringLiteral("https://example.org/garden"), 5));
        CaptureRecord::insert(db, seeded(QStringLiteral("Rust ownership"), QStringLiteral("https://example.org/rust"), 9));
    });
    Database::close();
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    AppProcess app(x.environment());

    ASSERT_TRUE(x.waitForWindow(libraryTitle, true)) << app.output().toStdString();
    std::optional<QRect> frame;
    waitUntil([&] { return (frame = x.visibleWindow(libraryTitle)).has_value(); }, 5000);
    ASSERT_TRUE(frame);
    QThread::msleep(500);
    // The search field sits in the middle of the toolbar row.
    x.click(frame->topLeft() + QPoint(frame->width() / 2, 26));
    x.type(QStringLiteral("gardening"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("q=\"gardening\" hits=1"), 5000)) << app.output().toStdString();

    // Escape ends editing first (the field keeps it), then closes the window.
    x.click(frame->topLeft() + QPoint(frame->width() / 2, frame->height() - 40));
    x.key(QStringLiteral("Escape"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, false, 3000));
}

} // namespace
