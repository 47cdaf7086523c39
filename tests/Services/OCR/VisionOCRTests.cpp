/*
 * Draws text into images, runs recognition on them and compares the text that comes back,
 * including the empty text for blank and null images. The last test sends a PNG through the
 * clipboard, the screenshot store and recognition in turn. It changes the clipboard and the base
 * path setting, both shared with the rest of the process, and resets them at the end.
 */
#include "Services/OCR/VisionOCR.h"

#include "Models/Store.h"
#include "Platform/Settings.h"
#include "Platform/FileLogger.h"
#include "Services/Pasteboard/PasteboardImageReader.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QTemporaryDir>

namespace {

// Text drawn the way a screenshot shows it: dark on a light or clear background.
QImage rendered(const QStringList &lines, QColor background = Qt::white)
{
    // Two lines give a height of 160 with baselines at 60 and 110, which leaves 50 pixels below
    // the last one for descenders.
    QImage image(520, 60 + 50 * int(lines.size()), QImage::Format_ARGB32);
    image.fill(background);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    // Set in pixels, since a size in points would change with the screen's resolution.
    font.setPixelSize(28);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(30, 60 + 50 * i, lines.at(i));
    return image;
}

QString logText()
{
    FileLogger::flush();
    return QString::fromUtf8(readAll(FileLogger::logFilePath()));
}

TEST(VisionOCRTest, ReadsLinesInOrder)
{
    const struct {
        const char *name;
        QImage image;
        QString expected;
    } cases[] = {
        {"oneLine", rendered({"Hello Capture 42"}), "Hello Capture 42"},
        {"twoLines", rendered({"First line here", "Second line below"}), "First line here\nSecond line below"},
        {"transparentBackground", rendered({"Hello Capture 42"}, Qt::transparent), "Hello Capture 42"},
    };
    // waitFor runs an event loop until the coroutine has finished, so the comparison sees the
    // final text.
    for (const auto &c : cases)
        EXPECT_EQ(QCoro::waitFor(VisionOCR::recognize(c.image)), c.expected) << c.name;
}

TEST(VisionOCRTest, NothingToReadGivesTheEmptyText)
{
    QImage blank(300, 120, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_EQ(QCoro::waitFor(VisionOCR::recognize(blank)), QString());
    EXPECT_TRUE(logText().contains(QStringLiteral("✓ Got CGImage: 300x120")));
    EXPECT_TRUE(logText().contains(QStringLiteral("✓ Extracted 0 lines, total: 0 chars")));

    // A null image also ends in empty text, so it is the log line that tells it from a blank one.
    EXPECT_EQ(QCoro::waitFor(VisionOCR::recognize(QImage())), QString());
    EXPECT_TRUE(logText().contains(QStringLiteral("✗ Failed to get CGImage from NSImage")));
}

TEST(VisionOCRTest, PastedPngIsSavedAndReadBack)
{
    QTemporaryDir base;
    Settings::setValue(QString::fromLatin1(SettingKey::basePath), base.path());

    QByteArray png;
    QBuffer buffer(&png);
    // QImage::save needs a device that is open for writing.
    buffer.open(QIODevice::WriteOnly);
    rendered({"Hello Capture 42"}).save(&buffer, "PNG");
    // Not deleted here: the clipboard takes ownership in setMimeData.
    auto *data = new QMimeData;
    data->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(data);

    ASSERT_TRUE(PasteboardImageReader::hasImage());
    const auto [image, name] = PasteboardImageReader::readImage();
    ASSERT_TRUE(image.has_value());
    const std::optional<QString> relative = ScreenshotStore::save(*image);
    ASSERT_TRUE(relative.has_value());
    const std::optional<QImage> stored = ScreenshotStore::load(*relative);
    ASSERT_TRUE(stored.has_value());
    const QString text = QCoro::waitFor(VisionOCR::recognize(*stored));
    EXPECT_EQ(text, QStringLiteral("Hello Capture 42"));
    EXPECT_EQ(Store::bestOCRLine(text), QStringLiteral("Hello Capture 42"));

    QGuiApplication::clipboard()->clear();
    // The temporary directory is deleted when the test returns, so the setting must not go on
    // naming it.
    Settings::remove(QString::fromLatin1(SettingKey::basePath));
}

} // namespace
