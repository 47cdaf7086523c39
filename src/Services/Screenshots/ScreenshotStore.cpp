/*
 * Stores images as PNG files and turns their relative paths back into absolute paths, URLs or
 * decoded images. Both url() and load() resolve through filePath(), which checks the path's form
 * before joining it to the data folder. The image cache is the only state kept between calls;
 * load() fills it and save() does not, so the first load of a new screenshot reads the disk.
 * Failures are logged and come back as an empty result.
 */
#include "Services/Screenshots/ScreenshotStore.h"

#include "Models/Store.h"
#include "Platform/Paths.h"
#include "Platform/FileLogger.h"

#include <QBuffer>
#include <QCache>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ScreenshotStore {
namespace {

// Decoded images are large; past this many kibibytes the least recently used go.
constexpr qsizetype cacheLimitKiB = 512 * 1024;

// Keyed by relative path. Lookups need the mutex too, because QCache updates its usage order when
// an entry is read.
class ImageCache {
public:
    static ImageCache &shared()
    {
        static ImageCache cache; // thread-safe first use
        return cache;
    }

    std::optional<QImage> find(const QString &key)
    {
        std::lock_guard lock(m_mutex);
        // The copy is made under the lock: the cache owns the object and may delete it on a later
        // insert. QImage shares its pixels, so the copy is cheap and outlives eviction.
        if (const QImage *image = m_images.object(key))
            return *image;
        return std::nullopt;
    }

    void insert(const QString &key, const QImage &image)
    {
        std::lock_guard lock(m_mutex);
        // The cost is in KiB: a 1920x1080 image at 4 bytes a pixel costs 8100, so 64 of them fit.
        // An image under 1 KiB still costs 1. QCache takes ownership, replaces an entry with the
        // same key, and at once deletes an image costing more than the whole limit.
        m_images.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    }

private:
    ImageCache() : m_images(cacheLimitKiB) {}
    std::mutex m_mutex;
    QCache<QString, QImage> m_images;
};

// Must name the folder Paths::screenshotsDirectory() gives under the data folder: save() writes
// there, while filePath() rebuilds the location from this prefix.
QString relativeFolder() { return QStringLiteral("screenshots"); }

// "(1280.0, 720.0)": a size in points, as the log has always shown it.
QString pointText(qreal value)
{
    // 1280 gives "1280.0" and 1280.5 stays "1280.5"; other fractions are cut to six significant
    // digits, so 1234.567 gives "1234.57".
    return value == qreal(qint64(value)) ? QString::number(qint64(value)) + QStringLiteral(".0") : QString::number(value);
}

void logFolderListing()
{
    const QString folder = Paths::screenshotsDirectory();
    FileLogger::log(QStringLiteral("  Contents of ") + folder + QStringLiteral(":"));
    QDir dir(folder);
    // Without this check a missing folder would give an empty list and look like an empty folder.
    if (!dir.exists() || !dir.isReadable()) {
        FileLogger::log(QStringLiteral("    (directory doesn't exist or can't be read)"));
        return;
    }
    for (const QString &entry : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted))
        FileLogger::log(QStringLiteral("    - ") + entry);
}

} // namespace

bool isValidRelativePath(const QString &relativePath)
{
    return Store::safeImagePath(relativePath).has_value();
}

std::optional<QString> filePath(const QString &relativePath)
{
    // The join below is plain concatenation, so the form has to be checked first.
    if (!isValidRelativePath(relativePath))
        return std::nullopt;
    return Paths::dataDirectory() + u'/' + relativePath;
}

std::optional<QString> save(const QImage &image)
{
    FileLogger::log(QStringLiteral("💾 ScreenshotStore.save() called"));
    const QString folder = Paths::screenshotsDirectory();
    FileLogger::log(QStringLiteral("  Directory: ") + folder);

    if (!Paths::makePrivateDirectory(folder)) {
        FileLogger::log(QStringLiteral("  ✗ Failed to create directory: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    FileLogger::log(QStringLiteral("  ✓ Directory created/verified"));

    if (image.isNull()) {
        FileLogger::log(QStringLiteral("  ✗ Failed to get TIFF representation"));
        return std::nullopt;
    }
    FileLogger::log(QStringLiteral("  ✓ Created bitmap: %1x%2").arg(image.width()).arg(image.height()));

    QByteArray png;
    QBuffer buffer(&png);
    // Encoding in memory first means a failed encoding leaves no file behind, and the exact size
    // is known for the write check.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty()) {
        FileLogger::log(QStringLiteral("  ✗ Failed to create PNG representation"));
        return std::nullopt;
    }
    FileLogger::log(QStringLiteral("  ✓ Created PNG representation: %1 bytes").arg(png.size()));

    const QString fileName = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".png");
    const QString path = folder + u'/' + fileName;
    FileLogger::log(QStringLiteral("  Writing to: ") + path);
    QFile file(path);
    // NewOnly makes the open fail rather than overwrite an existing file. The flush brings out
    // buffered write errors while the file can still be removed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(png) != png.size() || !file.flush()) {
        FileLogger::log(QStringLiteral("  ✗ Failed to write PNG: ") + file.errorString());
        // A half-written file would pass for a screenshot no capture points to.
        if (file.isOpen()) {
            // The file is open only if this call created it, so a failed open never deletes an
            // existing file.
            file.close();
            file.remove();
        }
        return std::nullopt;
    }
    file.close();
    const QString relativePath = relativeFolder() + u'/' + fileName;
    FileLogger::log(QStringLiteral("  ✓ Successfully wrote PNG file"));
    FileLogger::log(QStringLiteral("  Relative path: ") + relativePath);
    return relativePath;
}

QUrl url(const QString &relativePath)
{
    FileLogger::log(QStringLiteral("🔗 ScreenshotStore.url() called with relativePath: ") + relativePath);
    const std::optional<QString> path = filePath(relativePath);
    if (!path) {
        FileLogger::log(QStringLiteral("  ✗ Not a screenshot path, refused"));
        return {};
    }
    FileLogger::log(QStringLiteral("  Resolved to: ") + *path);
    const bool exists = QFileInfo::exists(*path);
    FileLogger::log(QStringLiteral("  File exists: ") + (exists ? QStringLiteral("true") : QStringLiteral("false")));
    if (!exists) {
        FileLogger::log(QStringLiteral("  ⚠️ File NOT found at path"));
        logFolderListing();
    }
    return QUrl::fromLocalFile(*path);
}

std::optional<QImage> load(const QString &relativePath)
{
    // A hit skips the path check, the log and the disk; only paths that passed the check and
    // loaded become keys.
    if (auto cached = ImageCache::shared().find(relativePath))
        return cached;
    FileLogger::log(QStringLiteral("📖 ScreenshotStore.load() called with relativePath: ") + relativePath);
    const std::optional<QString> path = filePath(relativePath);
    if (!path) {
        FileLogger::log(QStringLiteral("  ✗ Not a screenshot path, refused"));
        return std::nullopt;
    }
    FileLogger::log(QStringLiteral("  Resolved to: ") + *path);
    QImage image;
    if (!image.load(*path)) {
        FileLogger::log(QStringLiteral("  ✗ Failed to load image from URL"));
        FileLogger::log(QFileInfo::exists(*path) ? QStringLiteral("  ⚠️ File exists but NSImage init failed")
                                                 : QStringLiteral("  ⚠️ File does not exist at path"));
        return std::nullopt;
    }
    // Pixels divided by the device pixel ratio: 2560 pixels at ratio 2 are logged as 1280.0.
    const QSizeF points = image.deviceIndependentSize();
    FileLogger::log(QStringLiteral("  ✓ Successfully loaded image: (") + pointText(points.width()) + QStringLiteral(", ")
                    + pointText(points.height()) + QStringLiteral(")"));
    // No lock is held while decoding, so two threads may both load the same path; the later insert
    // replaces the earlier one.
    ImageCache::shared().insert(relativePath, image);
    return image;
}

} // namespace ScreenshotStore
