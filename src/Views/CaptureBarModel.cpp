#include "Views/CaptureBarModel.h"

#include "Platform/FileLogger.h"
#include "Platform/Text.h"
#include "Services/Analytics.h"
#include "Services/Ingest.h"
#include "Services/OCR/VisionOCR.h"
#include "Services/Pasteboard/PasteboardImageReader.h"
#include "Services/Screenshots/ScreenshotStore.h"

#include <QFile>
#include <QTimer>

namespace {

// The bar's lines carry the panel's name as their source.
constexpr const char *logSource = "CapturePanel";

const QString savedText = QStringLiteral("saved");

CaptureBarHooks completed(CaptureBarHooks hooks)
{
    if (!hooks.addCapture)
        hooks.addCapture = [](const QString &raw, const std::optional<QString> &url, Capture::Kind kind) {
            return Store::shared().addCapture(raw, url, kind);
        };
    if (!hooks.addScreenshot)
        hooks.addScreenshot = [](const QString &path, const std::optional<QString> &filename) {
            return Store::shared().addScreenshot(path, filename, std::nullopt);
        };
    if (!hooks.captureCreated)
        hooks.captureCreated = [](bool hasURL) { Analytics::trackCaptureCreated(QStringLiteral("panel"), hasURL); };
    return hooks;
}

// A size in points as "(800.0, 600.0)": every number with its fraction.
QString pointNumber(qreal value)
{
    const QString text = QString::number(value, 'g', 15);
    return text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('e')) ? text : text + QStringLiteral(".0");
}

} // namespace

CaptureBarModel::CaptureBarModel(QObject *parent) : CaptureBarModel(Hooks(), Timing(), parent) {}

CaptureBarModel::CaptureBarModel(Hooks hooks, Timing timing, QObject *parent)
    : QObject(parent), m_hooks(completed(std::move(hooks))), m_timing(timing), m_savedCaption(savedText),
      m_placeholder(placeholderText(false))
{
}

QString CaptureBarModel::placeholderText(bool clipboardHasImage)
{
    return clipboardHasImage ? QStringLiteral("Image on clipboard — Ctrl+V to save")
                             : QStringLiteral("Save a link, a thought, anything…");
}

const QString &CaptureBarModel::duplicateCaption()
{
    static const QString text = QStringLiteral("already in your library");
    return text;
}

const QString &CaptureBarModel::failureCaption()
{
    static const QString text = QStringLiteral("couldn't save");
    return text;
}

QString CaptureBarModel::caption() const
{
    if (m_failed)
        return failureCaption();
    return m_duplicate ? duplicateCaption() : m_savedCaption;
}

void CaptureBarModel::setState(bool saved, bool duplicate, bool failed)
{
    m_saved = saved;
    m_duplicate = duplicate;
    m_failed = failed;
    emit stateChanged();
}

void CaptureBarModel::reset()
{
    ++m_generation;
    m_savedCaption = savedText;
    setState(false, false, false);
    if (m_hooks.clipboardHasImage)
        setClipboardHasImage(m_hooks.clipboardHasImage());
    emit generationChanged();
}

void CaptureBarModel::setClipboardHasImage(bool hasImage)
{
    const QString placeholder = placeholderText(hasImage);
    if (placeholder != m_placeholder) {
        m_placeholder = placeholder;
        emit placeholderChanged();
    }
}

void CaptureBarModel::dismissAfter(std::chrono::milliseconds delay)
{
    // A dismissal belongs to the showing that scheduled it: once the panel was
    // hidden and shown again it must not close the new showing.
    const int generation = m_generation;
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, generation] {
        if (generation == m_generation)
            emit dismissRequested();
    });
}

bool CaptureBarModel::submit(const QString &text)
{
    const QString trimmed = Text::trimmed(text);
    if (trimmed.isEmpty()) {
        emit dismissRequested();
        return false;
    }
    const QString firstLine = Text::trimBlanksAndTabs(trimmed.section(QLatin1Char('\n'), 0, 0));
    const std::optional<QString> link = firstLine.contains(QLatin1Char(' ')) ? std::nullopt : detectURL(trimmed);

    const Store::SaveResult result =
        m_hooks.addCapture(trimmed, link, link ? Capture::Kind::url : Capture::Kind::rawText);
    if (!result.saved()) {
        // Nothing was stored: the text stays in the field and the bar stays open.
        m_savedCaption = savedText;
        setState(false, false, true);
        return false;
    }
    // What the store reports, not a change of the count: a failed insert
    // would otherwise look like a duplicate, and a concurrent insert like none.
    const bool duplicate = link && result.alreadyStored;
    if (duplicate) {
        setState(true, true, false);
        dismissAfter(m_timing.duplicateDismissal);
    } else {
        m_hooks.captureCreated(link.has_value());
        setState(true, false, false);
        dismissAfter(m_timing.savedDismissal);
    }
    return true;
}

void CaptureBarModel::saveImage()
{
    saveImageRoad();
}

void CaptureBarModel::saveImage(std::shared_ptr<const QMimeData> clipboard)
{
    saveImageRoad(std::move(clipboard));
}

QCoro::Task<void> CaptureBarModel::saveImageRoad(std::shared_ptr<const QMimeData> clipboard)
{
    FileLogger::log(QStringLiteral("🎬 CapturePanel.saveImage() started"), logSource);
    auto [image, filename] = clipboard ? PasteboardImageReader::readImage(*clipboard) : PasteboardImageReader::readImage();
    if (!image) {
        FileLogger::log(QStringLiteral("✗ Failed to read image from pasteboard"), logSource);
        co_return;
    }
    const qreal ratio = image->devicePixelRatio() > 0 ? image->devicePixelRatio() : 1.0;
    FileLogger::log(QStringLiteral("✓ Read image from pasteboard: (") + pointNumber(image->width() / ratio)
                        + QStringLiteral(", ") + pointNumber(image->height() / ratio) + QStringLiteral("), filename: ")
                        + filename.value_or(QStringLiteral("nil")),
                    logSource);

    const int generation = m_generation;
    const std::optional<QString> path = ScreenshotStore::save(*image);
    if (!path)
        co_return;
    std::optional<Capture> capture = finishImageSave(*path, filename, generation);
    if (!capture)
        co_return;

    // Recognition runs on a worker thread; the confirmation and the scheduled
    // dismissal are already on their way.
    const QImage recognised = *image;
    auto recognition = VisionOCR::recognize(recognised);
    const QString text = co_await recognition;
    if (!text.isEmpty()) {
        capture->pageText = text;
        try {
            // Only the page text: a rename made while the text was read stays.
            Ingest::writeColumns(*capture, Ingest::Column::pageText);
        } catch (...) {
            // The screenshot step below writes the row again.
        }
    }
    auto completion = Ingest::completeScreenshot(*capture);
    co_await completion;
}

std::optional<Capture> CaptureBarModel::finishImageSave(const QString &path, const std::optional<QString> &filename,
                                                        int generation)
{
    const Store::SaveResult result = m_hooks.addScreenshot(path, filename);
    const bool current = generation == m_generation;
    if (!result.saved()) {
        // No row refers to the file: remove it, and never show the screenshot as saved.
        if (const auto file = ScreenshotStore::filePath(path))
            QFile::remove(*file);
        if (current) {
            m_savedCaption = savedText;
            setState(false, false, true);
        }
        return std::nullopt;
    }
    m_hooks.captureCreated(false);
    if (current) {
        m_savedCaption = QStringLiteral("screenshot saved");
        setState(true, false, false);
        dismissAfter(m_timing.savedDismissal);
    }
    return result.capture;
}
