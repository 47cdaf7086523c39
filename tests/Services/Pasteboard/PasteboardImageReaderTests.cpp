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
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(writeFile("Shot.PNG", pngBytes(red)))});
    setClipboard(data);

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
    struct Case {
        const char *name;
        std::function<QMimeData *()> make;
        bool hasImage;
        bool readsBlue;
    };
    const Case cases[] = {
        {"unlistedExtensionSkippedForPngData",
         [&] {
             auto *d = new QMimeData;
             d->setUrls({QUrl::fromLocalFile(writeFile("picture.bmp", pngBytes(solid(Qt::red))))});
             d->setData("image/png", png);
             return d;
         },
         true, true},
        {"unlistedExtensionAlone",
         [&] {
             auto *d = new QMimeData;
             d->setUrls({QUrl::fromLocalFile(writeFile("picture.bmp", pngBytes(solid(Qt::red))))});
             return d;
         },
         false, false},
        {"undecodableFileThenPngData",
         [&] {
             auto *d = new QMimeData;
             d->setUrls({QUrl::fromLocalFile(writeFile("broken.jpg", "not an image"))});
             d->setData("image/png", png);
             return d;
         },
         true, true},
        {"webAddressIsNotFetched",
         [&] {
             auto *d = new QMimeData;
             d->setUrls({QUrl("http://127.0.0.1:1/remote.png")});
             return d;
         },
         false, false},
        {"platformImageForm",
         [&] {
             auto *d = new QMimeData;
             d->setImageData(blue);
             return d;
         },
         false, true},
        {"otherImageType",
         [&] {
             auto *d = new QMimeData;
             QByteArray bmp;
             QBuffer buffer(&bmp);
             buffer.open(QIODevice::WriteOnly);
             blue.save(&buffer, "BMP");
             d->setData("image/bmp", bmp);
             return d;
         },
         false, true},
        {"textOnly",
         [&] {
             auto *d = new QMimeData;
             d->setText("just text");
             return d;
         },
         false, false},
    };
    for (const Case &c : cases) {
        setClipboard(c.make());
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
