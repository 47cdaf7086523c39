/*
 * Turns clipboard contents into at most one decoded image by trying sources in turn; a source that
 * fails to load or decode hands over to the next. The overloads without arguments fetch the live
 * clipboard and delegate to those taking a QMimeData, so the selection rules work on any mime data
 * without touching the clipboard. The presence test shares the extension check with the reader but
 * opens nothing, so the two can disagree: damaged PNG data passes the test and may still give no
 * image.
 */
#include "Services/Pasteboard/PasteboardImageReader.h"

#include "Platform/FileLogger.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace PasteboardImageReader {
namespace {

constexpr auto pngType = "image/png";
constexpr auto tiffType = "image/tiff";

const QMimeData *clipboardData()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr; // no clipboard without a GUI application
    // The clipboard owns this object and may replace it when its contents change, so callers use
    // the pointer at once and neither keep nor delete it.
    return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

// Only files on this computer: a pasted web address is never fetched behind the user's back.
bool isImageFile(const QUrl &url)
{
    return url.isLocalFile() && imageExtensions().contains(QFileInfo(url.path()).suffix().toLower());
}

std::optional<QImage> decode(const QByteArray &bytes, const char *format = nullptr)
{
    if (bytes.isEmpty())
        return std::nullopt;
    QImage image = QImage::fromData(bytes, format);
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace

const QStringList &imageExtensions()
{
    static const QStringList extensions{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                        QStringLiteral("tiff"), QStringLiteral("tif"), QStringLiteral("gif"),
                                        QStringLiteral("heic"), QStringLiteral("webp")};
    return extensions;
}

std::pair<std::optional<QImage>, std::optional<QString>> readImage()
{
    const QMimeData *data = clipboardData();
    if (!data)
        return {std::nullopt, std::nullopt};
    return readImage(*data);
}

std::pair<std::optional<QImage>, std::optional<QString>> readImage(const QMimeData &clipboard)
{
    const QMimeData *data = &clipboard;
    for (const QUrl &url : data->urls()) {
        if (!isImageFile(url))
            continue;
        QImage image;
        // A file that is gone, or whose format has no Qt plugin here, is passed over, so the first
        // URL that really loads wins.
        if (!image.load(url.toLocalFile()))
            continue;
        const QFileInfo file(url.toLocalFile());
        FileLogger::log(QStringLiteral("✓ Loaded image from file: ") + file.fileName());
        // Only the last suffix is dropped: "shot.v2.png" gives "shot.v2".
        return {image, file.completeBaseName()};
    }
    if (auto image = decode(data->data(QString::fromLatin1(pngType)), "PNG")) {
        FileLogger::log(QStringLiteral("✓ Loaded image from PNG data"));
        return {image, std::nullopt};
    }
    if (auto image = decode(data->data(QString::fromLatin1(tiffType)))) {
        FileLogger::log(QStringLiteral("✓ Loaded image from TIFF data"));
        return {image, std::nullopt};
    }
    // Anything else the platform can give as an image: its own image form, then
    // any other image type it offers (JPEG, BMP, …).
    std::optional<QImage> image;
    if (data->hasImage()) {
        const QImage platformImage = qvariant_cast<QImage>(data->imageData());
        if (!platformImage.isNull())
            image = platformImage;
    }
    if (!image) {
        for (const QString &format : data->formats()) {
            // The assignment is part of the test, so a failed decode leaves image empty and the
            // loop goes on. PNG and TIFF data come round again here, PNG this time without a
            // format hint.
            if (format.startsWith(u"image/") && (image = decode(data->data(format))))
                break;
        }
    }
    if (image)
        FileLogger::log(QStringLiteral("✓ Loaded image from pasteboard"));
    return {image, std::nullopt};
}

bool hasImage()
{
    const QMimeData *data = clipboardData();
    return data && hasImage(*data);
}

bool hasImage(const QMimeData &clipboard)
{
    const QMimeData *data = &clipboard;
    if (data->hasFormat(QString::fromLatin1(pngType)) || data->hasFormat(QString::fromLatin1(tiffType)))
        return true;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), isImageFile);
}

} // namespace PasteboardImageReader
