// The canvas of the real application on Xvfb: the view-mode tab clicked with
// xdotool brings the tiles, and the window's own picture shows each tile's
// page colour over its footer.
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "support/AppProcess.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QThread>

namespace {

// How many pixels of the picture have exactly this colour.
int pixelsOf(const QImage &picture, const QColor &colour)
{
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            count += picture.pixelColor(x, y).rgb() == colour.rgb();
    return count;
}

TEST(CanvasWindow, TheCanvasTabShowsTilesInTheirPageColourOverTheirFooter)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    Capture page(QStringLiteral("https://example.org/night"), Capture::Kind::url, QStringLiteral("https://example.org/night"));
    page.title = QStringLiteral("Night sky notes");
    page.status = Capture::Status::extracted;
    page.themeColor = QStringLiteral("#1F2A44");
    Capture gone(QStringLiteral("https://gone.example.net/x"), Capture::Kind::urlUnreachable, QStringLiteral("https://gone.example.net/x"));
    gone.title = QStringLiteral("Gone page");
    gone.contentType = QStringLiteral("news");
    Database::setup(Paths::dataDirectory() + QStringLiteral("/tovi.db"));
    Database::pool()->write([&](Connection &db) {
        CaptureRecord::insert(db, page);
        CaptureRecord::insert(db, gone);
    });
    Database::close();
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    // Tiles ask for favicons: from a closed loopback port, never from the public service.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
    AppProcess app(x.environment());

    ASSERT_TRUE(x.waitForWindow(libraryTitle, true)) << app.output().toStdString();
    std::optional<QRect> frame;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (frame = x.visibleWindow(libraryTitle)).has_value(); }, 5000));
    ASSERT_TRUE(frame);
    QThread::msleep(500);
    const QImage before = x.grab(*frame);
    EXPECT_EQ(pixelsOf(before, QColor(0x1F, 0x2A, 0x44)), 0); // the list shows no tile

    // "Canvas" is the second tab, at the right end of the toolbar row.
    x.click(frame->topLeft() + QPoint(frame->width() - 16 - 30, 26));
    QImage picture;
    const auto heroArea = [&] { return pixelsOf(picture, QColor(0x1F, 0x2A, 0x44)); };
    EXPECT_TRUE(QTest::qWaitFor([&] {
        picture = x.grab(*frame);
        return heroArea() > 200 * 150 * 0.9;
    },
                                5000))
        << heroArea();
    // The unreachable page's hero in its content-type colour, and white footers under both.
    EXPECT_GT(pixelsOf(picture, QColor(0xC0, 0x65, 0x4A)), 200 * 150 * 0.9);
    EXPECT_GT(pixelsOf(picture, Qt::white), 2 * 200 * 60);
}

} // namespace
