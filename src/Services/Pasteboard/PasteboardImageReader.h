#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QMimeData;

// Reads an image from the clipboard: from an image file the clipboard names,
// else from its PNG or TIFF data, else by any image form the platform offers.
namespace PasteboardImageReader {

// The extensions (lower-cased) of files taken as images, in order.
const QStringList &imageExtensions();

// The image, and the file name without its extension when it came from a file.
std::pair<std::optional<QImage>, std::optional<QString>> readImage();
// The same from a copy of the clipboard's contents.
std::pair<std::optional<QImage>, std::optional<QString>> readImage(const QMimeData &data);

// Cheap test for the capture panel's placeholder: PNG or TIFF data, or a file
// with an image extension. Decodes nothing and logs nothing.
bool hasImage();
bool hasImage(const QMimeData &data);

} // namespace PasteboardImageReader
