#include "Services/OCR/VisionOCR.h"

#include "Platform/Text.h"
#include "Platform/FileLogger.h"
#include "Platform/WorkerTask.h"

#include <QPainter>
#include <QThreadPool>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include <dlfcn.h>

namespace VisionOCR {
namespace {

// Screenshots are screen pixels; telling Tesseract so spares it a guess (and a warning).
constexpr int screenDotsPerInch = 96;

// Tesseract's OpenMP teams read a page no faster than one thread does, yet
// their threads spin on every core and crawl when the machine is busy (20 s
// instead of 1 s under load). OMP_THREAD_LIMIT is read before main, and
// Tesseract names its team sizes itself, so the recognition thread makes its
// parallel regions inactive instead: no active level allowed, one thread each.
// Looked up at run time, since OpenMP comes in with Tesseract.
void runParallelRegionsOnThisThreadOnly()
{
    using SetLevels = void (*)(int);
    if (auto set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels")))
        set(0);
}

// One recognition at a time, on a thread of its own, so the interface stays free.
QThreadPool &recognitionThreads()
{
    static QThreadPool *pool = [] {
        auto *threads = new QThreadPool;
        threads->setMaxThreadCount(1);
        return threads;
    }();
    return *pool;
}

// Opaque RGB on white: transparent pixels would otherwise turn black and hide dark text.
QImage opaqueBitmap(const QImage &image)
{
    QImage bitmap(image.size(), QImage::Format_RGB888);
    bitmap.fill(Qt::white);
    QPainter painter(&bitmap);
    painter.drawImage(0, 0, image);
    painter.end();
    return bitmap;
}

QString lineText(tesseract::ResultIterator &lines)
{
    const std::unique_ptr<char[]> utf8(lines.GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!utf8)
        return {};
    QString text = QString::fromUtf8(utf8.get());
    // Tesseract ends every line (and the last of a block twice) with a line break.
    while (!text.isEmpty() && Text::isNewline(text.back().unicode()))
        text.chop(1);
    // A line of nothing but blanks is a line without a candidate.
    if (Text::trimmed(text).isEmpty())
        return {};
    return text;
}

// The recognition proper, with its log lines; the empty text on any failure.
QString performRequest(const QImage &image)
{
    const QImage bitmap = opaqueBitmap(image);
    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "eng", tesseract::OEM_DEFAULT) != 0) {
        FileLogger::log(QStringLiteral("✗ Failed to perform OCR request: the English recognition data could not be loaded"));
        return {};
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(bitmap.constBits(), bitmap.width(), bitmap.height(), 3, int(bitmap.bytesPerLine()));
    api.SetSourceResolution(screenDotsPerInch);
    if (api.Recognize(nullptr) != 0) {
        FileLogger::log(QStringLiteral("✗ VNRecognizeTextRequest error: Tesseract could not recognise the image"));
        FileLogger::log(QStringLiteral("✓ OCR request performed"));
        return {};
    }

    int observations = 0;
    QStringList collected;
    if (const std::unique_ptr<tesseract::ResultIterator> lines{api.GetIterator()}) {
        do {
            if (lines->Empty(tesseract::RIL_TEXTLINE))
                continue;
            ++observations;
            const QString text = lineText(*lines);
            if (!text.isEmpty())
                collected.append(text);
        } while (lines->Next(tesseract::RIL_TEXTLINE));
    }
    FileLogger::log(QStringLiteral("✓ OCR found %1 text observations").arg(observations));
    const QString joined = collected.join(u'\n');
    FileLogger::log(QStringLiteral("✓ Extracted %1 lines, total: %2 chars").arg(collected.size()).arg(Text::graphemeCount(joined)));
    FileLogger::log(QStringLiteral("✓ OCR request performed"));
    api.End();
    return joined;
}

// Logs the start; false (logged) when the image has no bitmap to read.
// The log lines keep the wording they have always had, so old and new logs read alike.
bool startRecognition(const QImage &image)
{
    FileLogger::log(QStringLiteral("🔤 VisionOCR.recognize() started"));
    if (image.isNull()) {
        FileLogger::log(QStringLiteral("✗ Failed to get CGImage from NSImage"));
        return false;
    }
    FileLogger::log(QStringLiteral("✓ Got CGImage: %1x%2").arg(image.width()).arg(image.height()));
    return true;
}

} // namespace

QCoro::Task<QString> recognize(QImage image)
{
    if (!startRecognition(image))
        co_return QString();
    auto recognizing = runOnWorker(recognitionThreads(), [image = std::move(image)] {
        runParallelRegionsOnThisThreadOnly(); // a per-thread setting, and pool threads come and go
        return performRequest(image);
    });
    co_return co_await recognizing;
}

} // namespace VisionOCR
