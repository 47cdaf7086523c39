#include "Services/Pasteboard/PasteboardImageReader.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

namespace {

QImage solid(QColor colour, int width = 8, int height = 6)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Clipboard contents: files, then data by MIME type; the clipboard takes ownership.
QMimeData *clipboardOf(const QList<QUrl> &files, const QList<QPair<QString, QByteArray>> &typedData = {})
{
    auto *data = new QMimeData;
    if (!files.isEmpty())
        data->setUrls(files);
    for (const auto &[type, bytes] : typedData)
        data->setData(type, bytes);
    return data;
}

class PasteboardImageReaderTest : public ::testing::Test {
protected:
    void TearDown() override { QGuiApplication::clipboard()->clear(); }

    // The clipboard owns what it is given.
    static void setClipboard(QMimeData *data) { QGuiApplication::clipboard()->setMimeData(data); }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    }

    QTemporaryDir dir;
};

TEST_F(PasteboardImageReaderTest, ImageFileGivesTheImageAndItsName)
{
    const QImage red = solid(Qt::red);
    setClipboard(clipboardOf({QUrl::fromLocalFile(writeFile("Shot.PNG", pngBytes(red)))}));

    EXPECT_TRUE(PasteboardImageReader::hasImage());
    const auto [image, name] = PasteboardImageReader::readImage();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->convertToFormat(QImage::Format_RGB32), red);
    EXPECT_EQ(name, QStringLiteral("Shot"));
}

TEST_F(PasteboardImageReaderTest, SourcesAreTriedInOrder)
{
    const QImage blue = solid(Qt::blue);
    const QByteArray png = pngBytes(blue);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    blue.save(&buffer, "BMP");
    const QUrl bmpFile = QUrl::fromLocalFile(writeFile("picture.bmp", pngBytes(solid(Qt::red))));
    const QUrl brokenJpeg = QUrl::fromLocalFile(writeFile("broken.jpg", "not an image"));
    QMimeData *platformForm = clipboardOf({});
    platformForm->setImageData(blue);

    struct Case {
        const char *name;
        QMimeData *data;
        bool hasImage;
        bool readsBlue;
    };
    const Case cases[] = {
        {"unlistedExtensionSkippedForPngData", clipboardOf({bmpFile}, {{"image/png", png}}), true, true},
        {"unlistedExtensionAlone", clipboardOf({bmpFile}), false, false},
        {"undecodableFileThenPngData", clipboardOf({brokenJpeg}, {{"image/png", png}}), true, true},
        {"webAddressIsNotFetched", clipboardOf({QUrl("http://127.0.0.1:1/remote.png")}), false, false},
        {"platformImageForm", platformForm, false, true},
        {"otherImageType", clipboardOf({}, {{"image/bmp", bmp}}), false, true},
        {"textOnly", clipboardOf({}, {{"text/plain", "just text"}}), false, false},
    };
    for (const Case &c : cases) {
        setClipboard(c.data);
        EXPECT_EQ(PasteboardImageReader::hasImage(), c.hasImage) << c.name;
        const auto [image, name] = PasteboardImageReader::readImage();
        EXPECT_EQ(name, std::nullopt) << c.name;
        ASSERT_EQ(image.has_value(), c.readsBlue) << c.name;
        if (image) {
            EXPECT_EQ(image->convertToFormat(QImage::Format_RGB32), blue) << c.name;
        }
    }
}

} // namespace
