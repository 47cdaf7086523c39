#pragma once

#include <QImage>
#include <QString>
#include <QUrl>

#include <optional>

// One PNG file per screenshot capture, in <base>/data/screenshots. A capture
// stores the path relative to the data folder ("screenshots/<UUID>.png"); that
// form is the only one accepted back, so a path read from the database or an
// imported file can never reach a file elsewhere. Loaded images are kept in a
// process-wide cache. Every step is written to the file log.
namespace ScreenshotStore {

// Writes the image as a new PNG file; gives its relative path, or none.
std::optional<QString> save(const QImage &image);

// The file address of a relative path, whether or not the file exists (a
// missing file is logged with the folder's listing). Empty for a path that is
// not of the form "screenshots/<UUID>.png".
QUrl url(const QString &relativePath);

// The image of a relative path, from the cache or else from disk; none for a
// missing or unreadable file or a path of another form (nothing is cached then,
// so a later call tries again).
std::optional<QImage> load(const QString &relativePath);

// Whether the path has the one accepted form, "screenshots/<UUID>.png".
bool isValidRelativePath(const QString &relativePath);
// The absolute file of an accepted relative path, under the data folder; none otherwise.
std::optional<QString> filePath(const QString &relativePath);

} // namespace ScreenshotStore
