// The capture bar's two roads without a display: the real store on a
// temporary data folder, the real clipboard of the offscreen platform, real
// Tesseract; only failures and the analytics event are steered through hooks.
#include "Models/CaptureRecord.h"
#include "Models/Store.h"
#include "Platform/FileLogger.h"
#include "Platform/Paths.h"
#include "Services/Ingest.h"
#include "Views/CaptureBarModel.h"
#include "support/AwaitTask.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

using Kind = Capture::Kind;
using Status = Capture::Status;

// Short delays keep the tests quick; their order and the lower bounds are what is checked.
CaptureBarModel::Timing shortTiming()
{
    // The tests that expect no dismissal wait 400, 600 or 700 ms, longer than both delays. Raising
    // these values beyond those waits would let an unwanted dismissal arrive too late to be
    // noticed.
    return {std::chrono::milliseconds(150), std::chrono::milliseconds(300)};
}

struct Events {
    QList<bool> created; // has_url of each qu_capture_created
};

// The hook keeps a reference to the events, so they must outlive the model; the tests declare them
// first. The clipboard answer is fixed so that reset does not depend on what an earlier test left
// there. Insertion is not hooked here, so captures reach the real store unless a test replaces
// that hook.
CaptureBarHooks countingHooks(Events &events)
{
    CaptureBarHooks hooks;
    hooks.captureCreated = [&events](bool hasURL) { events.created.append(hasURL); };
    hooks.clipboardHasImage = [] { return false; };
    return hooks;
}

// Searches the store's list in memory and copies the first match, so the result stays valid when
// the list is refreshed.
std::optional<Capture> storedWithRaw(const QString &raw)
{
    for (const auto &c : Store::shared().captures())
        if (c->raw == raw)
            return *c;
    return std::nullopt;
}

// Reads the row through a connection of its own, so the checks see what was really written and not
// the store's copy in memory. A missing row fails the test but still returns an empty capture,
// which lets the caller's other checks run.
Capture storedById(const QUuid &id)
{
    Connection db(Paths::dataDirectory() + QStringLiteral("/tovi.db"), true);
    const std::optional<Capture> row = CaptureRecord::fetchOne(db, id);
    EXPECT_TRUE(row);
    return row.value_or(Capture());
}

// Black text 40 pixels high on white gives Tesseract something easy to read, and a pixel size does
// not vary with the screen's resolution. Empty text leaves a plain white image, the case in which
// nothing can be recognised.
QByteArray pngOf(const QString &text, QSize size = QSize(900, 120))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    if (!text.isEmpty()) {
        QPainter painter(&image);
        QFont font = painter.font();
        font.setPixelSize(40);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(20, 20, size.width() - 40, size.height() - 40), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The clipboard takes ownership of the data, so callers pass a new heap object each time and must
// not delete it.
void putOnClipboard(QMimeData *mime)
{
    QGuiApplication::clipboard()->setMimeData(mime);
}

QString logText()
{
    FileLogger::flush();
    return QString::fromUtf8(readAll(FileLogger::logFilePath()));
}

// The names come back sorted, so lists taken before and after an action can be compared directly.
// A folder that does not exist yet gives an empty list.
QStringList screenshotFiles()
{
    return QDir(Paths::dataDirectory() + QStringLiteral("/screenshots")).entryList(QDir::Files);
}

// The error text alone marks the failure; the capture in the result stays at its default.
Store::SaveResult failedSave()
{
    Store::SaveResult result;
    result.error = QStringLiteral("disk I/O error");
    return result;
}

} // namespace

TEST(CaptureBarText, SubmittedTextBecomesTheRightCapture)
{
    Events events;
    CaptureBarModel bar(countingHooks(events), shortTiming());
    struct Case {
        const char *name;
        QString input;
        QString raw;
        std::optional<QString> sourceURL;
        Kind kind;
    };
    // A capture counts as a link only if its first line is nothing but an http or https address; a
    // note may follow on later lines. Blanks are trimmed at the ends of the whole input, not
    // inside it: "\tfirst thought\n  second line  " keeps the two spaces before "second".
    const QList<Case> cases{
        {"link with blanks around it", QStringLiteral("  https://example.com/a \n"), QStringLiteral("https://example.com/a"),
         QStringLiteral("https://example.com/a"), Kind::url},
        {"link then a note", QStringLiteral("http://example.com/b\nwhy it matters"),
         QStringLiteral("http://example.com/b\nwhy it matters"), QStringLiteral("http://example.com/b"), Kind::url},
        {"link then a word on its line", QStringLiteral("https://example.com/c later"),
         QStringLiteral("https://example.com/c later"), std::nullopt, Kind::rawText},
        {"ftp link", QStringLiteral("ftp://example.com/file"), QStringLiteral("ftp://example.com/file"), std::nullopt,
         Kind::rawText},
        {"a thought over two lines", QStringLiteral("\tfirst thought\n  second line  "),
         QStringLiteral("first thought\n  second line"), std::nullopt, Kind::rawText},
    };
    for (const Case &c : cases) {
        // One model serves all rows, so its state and the recorded events are cleared to keep one
        // row's result out of the next.
        bar.reset();
        events.created.clear();
        EXPECT_TRUE(bar.submit(c.input)) << c.name;
        const auto stored = storedWithRaw(c.raw);
        // This has to be fatal, as the lines below dereference the result.
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->kind, c.kind) << c.name;
        EXPECT_EQ(stored->sourceURL, c.sourceURL) << c.name;
        EXPECT_EQ(stored->status, Status::pending) << c.name;
        EXPECT_TRUE(bar.saved()) << c.name;
        EXPECT_FALSE(bar.duplicate()) << c.name;
        EXPECT_EQ(bar.caption(), QStringLiteral("saved")) << c.name;
        // Comparing with a list of one element checks both that a single event was sent and that
        // its flag tells whether a source link was found; the ftp row therefore expects false.
        EXPECT_EQ(events.created, QList<bool>{c.sourceURL.has_value()}) << c.name;
    }
}

TEST(CaptureBarText, BlankInputDismissesWithoutCaptureOrCaption)
{
    Events events;
    CaptureBarModel bar(countingHooks(events), shortTiming());
    bar.reset();
    const int before = Store::shared().count();
    QSignalSpy dismissed(&bar, &CaptureBarModel::dismissRequested);
    EXPECT_FALSE(bar.submit(QStringLiteral("  \n\t \n")));
    // The dismissal is counted without waiting: blank input closes the bar within submit itself,
    // with no delay.
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_FALSE(bar.captionVisible());
    EXPECT_EQ(Store::shared().count(), before);
    EXPECT_TRUE(events.created.isEmpty());
}

TEST(CaptureBarText, SavedDismissesAfterItsDelayAndDuplicateAfterTheLongerOne)
{
    Events events;
    const auto timing = shortTiming();
    CaptureBarModel bar(countingHooks(events), timing);
    QSignalSpy dismissed(&bar, &CaptureBarModel::dismissRequested);
    const QString link = QStringLiteral("https://example.com/twice");

    bar.reset();
    QElapsedTimer clock;
    // The clock starts before submit, so the time measured covers the whole delay. Only the lower
    // bound is checked; the 5000 ms limit just keeps a slow machine from failing.
    clock.start();
    ASSERT_TRUE(bar.submit(link));
    ASSERT_TRUE(dismissed.wait(5000));
    EXPECT_GE(clock.elapsed(), timing.savedDismissal.count());
    const int count = Store::shared().count();

    bar.reset();
    clock.restart();
    // The added blanks show that the duplicate is found by the trimmed text.
    ASSERT_TRUE(bar.submit(QStringLiteral(" ") + link + QStringLiteral(" ")));
    EXPECT_TRUE(bar.saved());
    EXPECT_TRUE(bar.duplicate());
    EXPECT_EQ(bar.caption(), QStringLiteral("already in your library"));
    ASSERT_TRUE(dismissed.wait(5000));
    EXPECT_GE(clock.elapsed(), timing.duplicateDismissal.count());
    EXPECT_EQ(Store::shared().count(), count);
    EXPECT_EQ(events.created, QList<bool>{true}); // the duplicate sends nothing
}

TEST(CaptureBarText, AnUnstoredCaptureKeepsTheTextShowsTheFailureAndStaysOpen)
{
    Events events;
    CaptureBarHooks hooks = countingHooks(events);
    int calls = 0;
    // Replaces the store's insertion with one that fails, and counts how often the bar reaches it.
    hooks.addCapture = [&calls](const QString &, const std::optional<QString> &, Kind) {
        ++calls;
        return failedSave();
    };
    CaptureBarModel bar(hooks, shortTiming());
    bar.reset();
    QSignalSpy dismissed(&bar, &CaptureBarModel::dismissRequested);
    // The second text is submitted without a reset in between: a failure must not block another
    // attempt.
    for (const QString &text : {QStringLiteral("https://example.com/lost"), QStringLiteral("a lost thought")}) {
        EXPECT_FALSE(bar.submit(text)) << text.toStdString(); // the field keeps the text
        EXPECT_TRUE(bar.failed());
        EXPECT_FALSE(bar.saved()); // never shown as saved, nor as a duplicate
        EXPECT_FALSE(bar.duplicate());
        EXPECT_TRUE(bar.captionVisible());
        EXPECT_EQ(bar.caption(), QStringLiteral("couldn't save"));
    }
    EXPECT_EQ(calls, 2);
    // 600 ms is twice the longer delay, so a dismissal scheduled by either attempt would have
    // arrived.
    EXPECT_FALSE(dismissed.wait(600));
    EXPECT_TRUE(events.created.isEmpty());

    // A later successful save clears the failure.
    CaptureBarModel working(countingHooks(events), shortTiming());
    working.reset();
    EXPECT_TRUE(working.submit(QStringLiteral("kept after all")));
    EXPECT_FALSE(working.failed());
    EXPECT_EQ(working.caption(), QStringLiteral("saved"));
}

TEST(CaptureBarText, DuplicateIsWhatTheStoreReportsNotACountChange)
{
    // The store inserts nothing and reports a fresh save (as when another
    // writer removed a row meanwhile): the count is unchanged, yet it is no duplicate.
    Events events;
    CaptureBarHooks hooks = countingHooks(events);
    hooks.addCapture = [](const QString &raw, const std::optional<QString> &url, Kind kind) {
        Store::SaveResult result;
        // Only the capture is filled in; with the rest of the result at its defaults, the bar must
        // take it for a new save.
        result.capture = Capture(raw, kind, url);
        return result;
    };
    CaptureBarModel bar(hooks, shortTiming());
    bar.reset();
    ASSERT_TRUE(bar.submit(QStringLiteral("https://example.com/fresh")));
    EXPECT_FALSE(bar.duplicate());
    EXPECT_EQ(events.created, QList<bool>{true});
}

TEST(CaptureBarText, ADismissalFromAnEarlierShowingNeverClosesALaterOne)
{
    Events events;
    CaptureBarModel bar(countingHooks(events), shortTiming());
    QSignalSpy dismissed(&bar, &CaptureBarModel::dismissRequested);
    bar.reset();
    ASSERT_TRUE(bar.submit(QStringLiteral("shown once")));
    // The submit above has already started the 150 ms delay; reset has to cancel it or make its
    // end harmless, or the bar would close in the middle of its next showing.
    bar.reset(); // hidden and shown again before the delay ended
    EXPECT_FALSE(bar.saved());
    EXPECT_FALSE(dismissed.wait(700));
}

TEST(CaptureBarText, PlaceholderFollowsTheClipboardAtEachShowing)
{
    bool hasImage = false;
    // Built by hand because the clipboard's answer has to change during the test; the lambda reads
    // the local variable at each call.
    CaptureBarHooks hooks;
    hooks.clipboardHasImage = [&hasImage] { return hasImage; };
    hooks.captureCreated = [](bool) {};
    CaptureBarModel bar(hooks, shortTiming());
    bar.reset();
    EXPECT_EQ(bar.placeholder(), QStringLiteral("Save a link, a thought, anything…"));
    hasImage = true;
    EXPECT_EQ(bar.placeholder(), QStringLiteral("Save a link, a thought, anything…")); // not watched
    // The placeholder is chosen in reset, so the new answer shows only from here on.
    bar.reset();
    EXPECT_EQ(bar.placeholder(), QStringLiteral("Image on clipboard — Ctrl+V to save"));
}

// --- The screenshot road ---------------------------------------------------------------

TEST(CaptureBarScreenshot, PastedPngBecomesAFinishedScreenshotWithItsText)
{
    Events events;
    CaptureBarModel bar(countingHooks(events), shortTiming());
    bar.reset();
    auto *mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), pngOf(QStringLiteral("Quarterly Revenue Review")));
    putOnClipboard(mime);
    // The spy is in place before the save starts, because the dismissal may fire while the text is
    // still being read.
    QSignalSpy dismissed(&bar, &CaptureBarModel::dismissRequested);

    // Returns once the whole task has ended, text recognition included; the checks on the stored
    // text below rely on that.
    awaitTask(bar.saveImageRoad());

    EXPECT_TRUE(bar.saved());
    EXPECT_EQ(bar.caption(), QStringLiteral("screenshot saved"));
    // A screenshot has no source link, so its event carries false.
    EXPECT_EQ(events.created, QList<bool>{false});
    // The count is tested first because wait only notices a new emission: had the dismissal
    // already come, waiting alone would time out.
    EXPECT_TRUE(dismissed.count() == 1 || dismissed.wait(5000));
    Capture shot;
    for (const auto &c : Store::shared().captures())
        if (c->kind == Kind::screenshot)
            shot = *c;
    const Capture stored = storedById(shot.id);
    EXPECT_EQ(stored.kind, Kind::screenshot);
    EXPECT_EQ(stored.status, Status::extracted);
    EXPECT_EQ(stored.extractedBy, QStringLiteral("ocr"));
    ASSERT_TRUE(stored.pageText);
    EXPECT_TRUE(stored.pageText->contains(QStringLiteral("Revenue"))) << stored.pageText->toStdString();
    // Raw image data brings no file name, and so no page title; the log shows the name as nil.
    EXPECT_FALSE(stored.pageTitle);
    ASSERT_TRUE(stored.localImagePath);
    EXPECT_TRUE(QFile::exists(Paths::dataDirectory() + u'/' + *stored.localImagePath));

    const QString log = logText();
    const QStringList lines{
        QStringLiteral("[CapturePanel] 🎬 CapturePanel.saveImage() started"),
        QStringLiteral("[CapturePanel] ✓ Read image from pasteboard: (900.0, 120.0), filename: nil"),
    };
    // Each line must be found after the one before it. Starting at -1 allows a match at position
    // 0, and a line that is absent also yields -1, which is never greater than the last position,
    // so it fails too.
    qsizetype at = -1;
    for (const QString &line : lines) {
        const qsizetype found = log.indexOf(line);
        EXPECT_GT(found, at) << line.toStdString() << "\n"
                             << log.toStdString();
        at = found;
    }
}

TEST(CaptureBarScreenshot, FailureTable)
{
    QTemporaryDir files;
    // The name without its extension is expected as the page title, blank included.
    const QString imageFile = files.filePath(QStringLiteral("Quarterly chart.png"));
    writeFile(imageFile, pngOf(QString(), QSize(300, 200)));

    struct Case {
        const char *name;
        std::function<QMimeData *()> clipboard;
        bool failInsert;
        bool rowExpected;
        QString caption; // empty: no caption
        std::optional<QString> pageTitle;
        QString logLine;
    };
    // The rows stop the save at different points: nothing to read, an image read but not inserted,
    // and a full save in which no text is recognised.
    const QList<Case> cases{
        {"text only on the clipboard", [] { auto *m = new QMimeData; m->setText(QStringLiteral("hello")); return m; },
         false, false, QString(), std::nullopt, QStringLiteral("✗ Failed to read image from pasteboard")},
        {"insert fails", [] { auto *m = new QMimeData; m->setData(QStringLiteral("image/png"), pngOf(QString())); return m; },
         true, false, QStringLiteral("couldn't save"), std::nullopt, QStringLiteral("filename: nil")},
        {"image file without text", [&] { auto *m = new QMimeData; m->setUrls({QUrl::fromLocalFile(imageFile)}); return m; },
         false, true, QStringLiteral("screenshot saved"), QStringLiteral("Quarterly chart"),
         QStringLiteral("✓ Read image from pasteboard: (300.0, 200.0), filename: Quarterly chart")},
    };
    for (const Case &c : cases) {
        Events events;
        CaptureBarHooks hooks = countingHooks(events);
        if (c.failInsert)
            hooks.addScreenshot = [](const QString &, const std::optional<QString> &) { return failedSave(); };
        CaptureBarModel bar(hooks, shortTiming());
        bar.reset();
        // The data is built here, row by row, because the clipboard takes over each object it is
        // given.
        putOnClipboard(c.clipboard());
        // Taken before the save to be compared after a failure: an image written for a row that
        // was never inserted must not stay behind.
        const QStringList filesBefore = screenshotFiles();
        const int before = Store::shared().count();
        QSignalSpy dismissed(&bar, &CaptureBarModel::dismissRequested);

        awaitTask(bar.saveImageRoad());
        // Brings the store's list up to date with the database before its count and first entry
        // are used.
        Store::shared().refreshCapturesNow();

        EXPECT_TRUE(logText().contains(c.logLine)) << c.name;
        EXPECT_EQ(bar.captionVisible() ? bar.caption() : QString(), c.caption) << c.name;
        EXPECT_EQ(Store::shared().count(), before + (c.rowExpected ? 1 : 0)) << c.name;
        if (c.rowExpected) {
            // The list is expected to start with the newest capture, so the front entry is the one
            // just saved.
            const Capture &shot = *Store::shared().captures().front();
            const Capture stored = storedById(shot.id);
            EXPECT_EQ(stored.status, Status::extracted) << c.name;
            // An image without text still ends as extracted; the page text stays unset and is not
            // an empty string.
            EXPECT_FALSE(stored.pageText) << c.name;
            EXPECT_EQ(stored.pageTitle, c.pageTitle) << c.name;
            EXPECT_TRUE(dismissed.count() == 1 || dismissed.wait(5000)) << c.name;
        } else {
            // No row refers to a file, and the bar stays open.
            EXPECT_EQ(screenshotFiles(), filesBefore) << c.name;
            EXPECT_FALSE(bar.saved()) << c.name;
            // 400 ms is longer than both delays, so the bar is shown to stay open and not merely
            // to close late.
            EXPECT_FALSE(dismissed.wait(400)) << c.name;
            EXPECT_TRUE(events.created.isEmpty()) << c.name;
        }
    }
}

TEST(CaptureBarScreenshot, ARenameMadeWhileTheTextIsReadSurvives)
{
    Events events;
    CaptureBarHooks hooks = countingHooks(events);
    // Wraps the real insertion to slip a change in at the critical moment: the row exists, but its
    // text has not been read yet.
    hooks.addScreenshot = [](const QString &path, const std::optional<QString> &filename) {
        Store::SaveResult result = Store::shared().addScreenshot(path, filename, std::nullopt);
        // The user renames the capture before its text has been read.
        Capture renamed = result.capture;
        renamed.title = QStringLiteral("My renamed chart");
        // Writes the title column alone. The result returned below still holds the capture without
        // the new title, so the bar goes on with an outdated copy; if it later wrote that copy
        // back as a whole row, the rename would be lost.
        Ingest::writeColumns(renamed, Ingest::Column::title);
        return result;
    };
    CaptureBarModel bar(hooks, shortTiming());
    bar.reset();
    auto *mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), pngOf(QStringLiteral("Hello Capture 42")));
    putOnClipboard(mime);

    awaitTask(bar.saveImageRoad());
    Store::shared().refreshCapturesNow();

    // Both writes are checked on the same row: the title from the rename, and the text and status
    // from the recognition that finished after it.
    const Capture stored = storedById(Store::shared().captures().front()->id);
    EXPECT_EQ(stored.title, QStringLiteral("My renamed chart"));
    ASSERT_TRUE(stored.pageText);
    EXPECT_TRUE(stored.pageText->contains(QStringLiteral("Capture"))) << stored.pageText->toStdString();
    EXPECT_EQ(stored.status, Status::extracted);
}
