#pragma once

#include <QImage>
#include <QString>

#include <QCoroTask>

// Reads the text out of a screenshot with Tesseract (English), on a worker
// thread so the interface stays responsive. Never fails: a failure is logged
// and gives the empty text.
namespace VisionOCR {

// One recognised line per text line, in reading order, joined with "\n"
// (no final line break); the empty text when nothing could be read.
QCoro::Task<QString> recognize(QImage image);

} // namespace VisionOCR
