/*
 * Runs captures through the ingest against local test servers for the pages, the AI provider and
 * the analytics events, and checks what is left behind: the stored row, the printed trace, the
 * log, the banner and the events sent. A fixture test arranges pages, provider replies, keys or
 * limits, inserts a capture, awaits its road, then reads the row back by id, because the road
 * writes to the database and not to the caller's copy. Embedder, key store, limits, notifications
 * and the chosen provider are shared by the process, so loops over cases clear or set them anew
 * each round. The later tests call the text, mapping and time-limit functions directly, without
 * the fixture.
 */
#include "Services/Ingest.h"
#include "Services/PageFetcher.h"

#include "IngestTestEnvironment.h"

#include "Platform/Settings.h"
#include "Platform/Text.h"
#include "Platform/TimeLimit.h"
#include "Services/AIError.h"
#include "Services/OCR/VisionOCR.h"
#include "Services/Pasteboard/PasteboardImageReader.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "support/ChildTest.h"
#include "support/PrivateSessionBus.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace ingest_test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using Status = Capture::Status;
using Kind = Capture::Kind;

namespace {

// Keeps the lines that open with one of the two trace marks. Other printed lines, such as those
// starting with "🏷️", "🔍" or "⏸", are dropped, so tests look for those in the raw output instead.
QStringList traceLines(const QString &out)
{
    QStringList lines;
    for (const QString &line : out.split(u'\n')) {
        if (line.startsWith(QStringLiteral("🔬")) || line.startsWith(QStringLiteral("✅")))
            lines.append(line);
    }
    return lines;
}

// The trace with the timings taken out: "OK (12ms)" reads "OK", "(345ms)" reads "(ms)".
QStringList traceShape(const QString &out)
{
    // The first pattern runs to the end of the line, so a slow step's detail goes too: "Call AI:
    // OK (1500ms) 60s timeout" reads "Call AI: OK". It has to be applied first: the second would
    // turn "(1500ms)" into "(ms)", which the first no longer matches.
    QStringList shape;
    static const QRegularExpression ok(QStringLiteral(": OK \\(\\d+ms\\).*$"));
    static const QRegularExpression complete(QStringLiteral("\\(\\d+ms\\)"));
    // Taken by value because replace() edits the string in place.
    for (QString line : traceLines(out)) {
        line.replace(ok, QStringLiteral(": OK"));
        line.replace(complete, QStringLiteral("(ms)"));
        shape.append(line);
    }
    return shape;
}

// Carries the trace mark so that traceLines() keeps it. A finished trace holds it twice, before
// the start line and before the COMPLETE line.
const QString separator = QStringLiteral("🔬 ") + QString(41, QChar(0x2501));

// Counts the commits the pool reports while work runs. Work has to await what it starts, since a
// commit that lands after the observer is removed is not counted; rows a test inserts beforehand
// stay out of the count for the same reason.
int commitsDuring(const std::function<void()> &work)
{
    // Atomic because the ingest's writes run on the database's write queue, so the observer may be
    // called off this thread. The observer's copy of the pointer keeps the counter alive for as
    // long as the pool holds it.
    auto count = std::make_shared<std::atomic<int>>(0);
    const auto pool = Database::pool();
    const int token = pool->addCommitObserver([count](const CommitChanges &) { ++*count; });
    work();
    pool->removeCommitObserver(token);
    return *count;
}

// Adds to the environment a way to run one capture's road to its end and read what it printed.
// Nearly everything below hangs on that order: rows, events and banner are looked at only after
// the road has ended.
class IngestTest : public IngestEnvironment {
protected:
    // Runs the capture server's road and gives what it printed.
    static QString processPrinting(const Capture &capture)
    {
        // GoogleTest allows one stdout capture at a time, so a test must not call this while it
        // holds a capture of its own.
        CaptureStdout();
        awaitTask(Ingest::process(capture));
        return QString::fromStdString(GetCapturedStdout());
    }
};

// --- The whole road, as a user meets it --------------------------------------------

// The demonstration: a link posted to the capture server ends extracted, with the
// page's title and text, a principle, tags and a vector.
TEST_F(IngestTest, PostedLinkEndsExtractedWithTitlePrincipleTagsAndVector)
{
    // The page carries a word the local tagger knows ("marketing") and a theme colour, so the run
    // shows local tagging, page fields and the model's answer each leaving their own mark.
    pages.route("GET", "/article",
                // clang-format off
                HttpResponse::text(200, page(QStringLiteral("Decoy pricing explained"), prose(600, QStringLiteral("marketing")),
                                             QStringLiteral("#336699")),
                                   // clang-format on
                                   "text/html"));
    const Capture posted = insert(link(pages.url(QStringLiteral("/article"))));

    const QString out = processPrinting(posted);

    const Capture c = stored(posted.id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.kind, Kind::url);
    // The page's title and the model's are separate fields: this one is what the page calls
    // itself, while title below comes from the model's answer.
    EXPECT_EQ(c.pageTitle, QStringLiteral("Decoy pricing explained"));
    EXPECT_EQ(c.themeColor, QStringLiteral("#336699"));
    ASSERT_TRUE(c.pageText);
    EXPECT_TRUE(c.pageText->contains(QStringLiteral("marketing tiers anchor")));
    EXPECT_EQ(c.title, QStringLiteral("Decoy pricing"));
    EXPECT_EQ(c.principle, QStringLiteral("A higher tier makes the real price feel cheap."));
    // The model's tags replace the local ones: the trace checked below says "marketing" was given
    // before the extraction, and the finished row holds "pricing" alone.
    EXPECT_EQ(c.tags, QStringList{QStringLiteral("pricing")});
    EXPECT_EQ(c.tagsText, QStringLiteral("pricing"));
    EXPECT_EQ(c.concepts, (QStringList{QStringLiteral("decoy effect"), QStringLiteral("price anchoring")}));
    EXPECT_EQ(c.weight, 7);
    EXPECT_EQ(c.extractedBy, QStringLiteral("OpenAI"));
    EXPECT_EQ(c.extractionError, std::nullopt);
    ASSERT_TRUE(c.embedding);
    EXPECT_EQ(c.embedding->size(), 384u);

    ASSERT_EQ(materialsSent().size(), 1);
    EXPECT_TRUE(materialsSent().first().startsWith(QStringLiteral("TITLE: Decoy pricing explained\nmarketing tiers")));
    EXPECT_TRUE(out.contains(QStringLiteral("🏷️ Auto-tagged (free): Decoy pricing explained → [\"marketing\"]\n")));
    EXPECT_TRUE(out.contains(QStringLiteral("🔍 Embedded (pre-extraction): Decoy pricing explained\n")));
    // The step numbers go from 2 to 4: a successful run prints no line for step 3. Comparing the
    // whole list also fixes the order of the steps and shows that no further trace line was
    // printed.
    const QStringList expected{separator,
                               QStringLiteral("🔬 EXTRACTION START: Decoy pricing explained"),
                               QStringLiteral("🔬 [1/7] Mark Extracting: OK"),
                               QStringLiteral("🔬 [2/7] Get Provider: OK"),
                               QStringLiteral("🔬 [4/7] Check Provider: OK"),
                               QStringLiteral("🔬 [5/7] Call AI: OK"),
                               QStringLiteral("🔬 [6/7] Process Extraction: OK"),
                               QStringLiteral("🔬 [7/7] Embed: OK"),
                               separator,
                               QStringLiteral("✅ COMPLETE (ms) - extracted")};
    EXPECT_EQ(traceShape(out), expected);

    const auto sent = events();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].first, QStringLiteral("qu_extraction_completed"));
    EXPECT_EQ(sent[0].second.value(QStringLiteral("provider")).toString(), QStringLiteral("openai"));
    // The default of -1 makes a missing or non-numeric duration fail the check instead of reading
    // as 0.
    EXPECT_GE(sent[0].second.value(QStringLiteral("duration_ms")).toInteger(-1), 0);
    EXPECT_EQ(banner(), std::nullopt);
}

// A burst of posted links: each capture is handed to the ingest at once, but
// only a bounded number of pages are fetched at the same time; every link is
// still fetched and every capture finishes.
TEST_F(IngestTest, BurstOfPostedLinksFetchesAFewPagesAtATimeAndLosesNone)
{
    // Twelve pages at three a time need at least four rounds of 300 ms, 1.2 s in all, so the 20 s
    // limits set below leave ample room for a link that waits its turn.
    constexpr int burst = 12;
    constexpr int bound = 3;
    constexpr int pageMs = 300;
    // The bound holds for the whole process, so the value found here is put back once the roads
    // have ended.
    const int usualBound = Ingest::maxConcurrentFetches();
    Ingest::setMaxConcurrentFetches(bound);
    Ingest::limits().serverFetch = 20.0;
    Ingest::limits().extraction = 20.0;

    // Every page answers after the same pause. A fetch can start only once an
    // earlier one has ended, which is after its page was answered; so the most
    // requests that arrived within any one pause is how many ran at once.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    pages.setFallback([&](const HttpRequest &) {
        {
            // The lock covers the time stamp alone. The pause is left to the server through
            // delayMs, so the stamp marks the arrival of the request and not the sending of the
            // answer.
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        HttpResponse response = HttpResponse::text(200, page(QStringLiteral("Burst page"), prose(400)), "text/html");
        response.delayMs = pageMs;
        return response;
    });

    QList<Capture> posted;
    for (int i = 0; i < burst; ++i)
        posted.append(insert(link(pages.url(QStringLiteral("/burst/%1").arg(i)))));
    // QCoro starts a task as soon as it is called, so all twelve roads are under way after the
    // loop. The tasks are kept so that each can be awaited at the end.
    std::vector<QCoro::Task<void>> roads;
    for (const Capture &capture : posted)
        roads.push_back(Ingest::process(capture)); // as the capture server hands them over: not awaited
    // Each capture's first write is awaited on the write queue before it asks for a fetch.
    ASSERT_TRUE(waitUntil([&] { return Ingest::runningFetches() + Ingest::waitingFetches() == burst; }));
    // The sum waited for above can be 12 only while no fetch has ended, since an ended one leaves
    // both counts. At that moment a bound of 3 means 3 running and 9 waiting.
    EXPECT_EQ(Ingest::runningFetches(), bound);
    EXPECT_EQ(Ingest::waitingFetches(), burst - bound);

    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Capture &capture : posted) {
                if (stored(capture.id).status != Status::extracted)
                    return false;
            }
            return true;
        },
        30000));
    // A road goes on after its capture is stored extracted (its event, its
    // vector): each ends here, so none of it reaches the next test's collector.
    for (QCoro::Task<void> &road : roads)
        awaitTask(road);
    Ingest::setMaxConcurrentFetches(usualBound);

    // Twelve requests on twelve different paths together mean that each link was fetched exactly
    // once; either number alone would let a repeated fetch hide a lost one.
    QSet<QByteArray> paths;
    for (const HttpRequest &request : pages.requests())
        paths.insert(request.path);
    EXPECT_EQ(pages.requestCount(), burst);
    EXPECT_EQ(paths.size(), burst);
    EXPECT_EQ(Ingest::runningFetches(), 0);
    EXPECT_EQ(Ingest::waitingFetches(), 0);

    // The scan below needs the times in ascending order, as it stops at the first arrival outside
    // the window.
    std::sort(arrivals.begin(), arrivals.end());
    int most = 0;
    // Opens a window of one pause at each arrival and counts what falls inside. With arrivals at
    // 0, 5, 10 and 310 ms and a pause of 300, the windows hold 3, 2, 1 and 1 requests, so the most
    // at once is 3. An arrival exactly 300 ms later counts as outside.
    for (size_t first = 0; first < arrivals.size(); ++first) {
        size_t last = first;
        while (last + 1 < arrivals.size() && arrivals[last + 1] - arrivals[first] < std::chrono::milliseconds(pageMs))
            ++last;
        most = std::max(most, int(last - first + 1));
    }
    // Two checks so that a failure tells its direction: this one speaks of too many fetches at
    // once, the next also of too few, which would mean the bound was never reached.
    EXPECT_LE(most, bound);
    EXPECT_EQ(most, bound) << "the fetches should have overlapped up to the bound";
}

// When the model's title and principle both open with the NO_SIGNAL marker, the capture ends as
// noSignal. The principle is stored without marker and outer blanks, the earlier title stays in
// place of the marked one, and step 7 is left out.
TEST_F(IngestTest, NoSignalKeepsEarlierTitleSkipsEmbeddingAndSendsNoEvent)
{
    stub.setDefault(Provider::openai, ProviderStub::Kind::chat,
                    ProviderStub::answer(Provider::openai,
                                         ProviderStub::extractionJson(QStringLiteral("NO_SIGNAL: nothing"),
                                                                      QStringLiteral("NO_SIGNAL: just a list of links "),
                                                                      {QStringLiteral("Links")})));
    Capture typed(QStringLiteral("https://a.example https://b.example"), Kind::rawText);
    typed.title = QStringLiteral("Earlier title");
    insert(typed);
    // Put up before the run so that its absence afterwards shows something: a run that did not
    // fail takes an earlier failure's banner down.
    NotificationService::shared().show(QStringLiteral("earlier"), QStringLiteral("Extraction failed: earlier"));

    const QString out = processPrinting(typed);

    const Capture c = stored(typed.id);
    EXPECT_EQ(c.status, Status::noSignal);
    EXPECT_EQ(c.principle, QStringLiteral("just a list of links"));
    EXPECT_EQ(c.title, QStringLiteral("Earlier title"));
    EXPECT_EQ(c.extractedBy, QStringLiteral("OpenAI"));
    EXPECT_FALSE(c.hasEmbedding());
    EXPECT_FALSE(out.contains(QStringLiteral("[7/7]")));
    EXPECT_EQ(traceShape(out).last(), QStringLiteral("✅ COMPLETE (ms) - noSignal"));
    EXPECT_TRUE(events().isEmpty());
    EXPECT_EQ(banner(), std::nullopt);
}

// A link whose page cannot be had ends fetchFailed, is never extracted, and keeps its earlier error.
TEST_F(IngestTest, UnfetchablePageEndsFetchFailedWithoutExtraction)
{
    // Two ways to have no page: "/gone" carries plenty of text but a 404 status, while "/thin"
    // answers 200 with too little text to use. Both must come to the same end.
    pages.route("GET", "/gone", HttpResponse::text(404, page(QStringLiteral("Gone"), prose(600)), "text/html"));
    pages.route("GET", "/thin", HttpResponse::text(200, page(QStringLiteral("Thin"), prose(120)), "text/html"));
    for (const char *path : {"/gone", "/thin"}) {
        SCOPED_TRACE(path);
        Capture posted = link(pages.url(QString::fromLatin1(path)));
        // Set to recognisable values so that the checks below can tell "left alone" from "cleared"
        // or "written again".
        posted.extractionError = QStringLiteral("earlier failure");
        posted.extractedBy = QStringLiteral("no_ai");
        insert(posted);

        const QString out = processPrinting(posted);

        const Capture c = stored(posted.id);
        EXPECT_EQ(c.status, Status::fetchFailed);
        EXPECT_EQ(c.kind, Kind::urlUnreachable);
        EXPECT_EQ(c.extractionError, QStringLiteral("earlier failure"));
        EXPECT_EQ(c.extractedBy, QStringLiteral("no_ai"));
        EXPECT_FALSE(out.contains(QStringLiteral("EXTRACTION START")));
    }
    // Takes in every kind of request to the provider, so not even a key check was spent on a link
    // without a page.
    EXPECT_TRUE(stub.allRequests().isEmpty());
    EXPECT_TRUE(events().isEmpty());
    EXPECT_EQ(banner(), std::nullopt);
}

// A link elsewhere whose page redirects to one on this computer: nothing of
// that page is stored, nor sent to the provider. The site elsewhere is a
// server on 127.0.0.2, which the ingest's fetches are told is not this
// computer (PageFetcherTests tells why a test has to).
TEST_F(IngestTest, LinkRedirectedOntoThisComputerStoresAndSendsNothingOfThatPage)
{
    // Long enough to be extracted if it were read, as pages of this length are in other tests, so
    // the fetchFailed status below comes from the refused redirect and not from a thin page.
    pages.route("GET", "/private", HttpResponse::text(200, page(QStringLiteral("Private"), prose(600, QStringLiteral("confidential"))), "text/html"));
    HttpTestServer elsewhere(QStringLiteral("127.0.0.2"));
    HttpResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", pages.url(QStringLiteral("/private")).toUtf8()}};
    elsewhere.route("GET", "/moved", moved);
    // Only the one address is exempted; any other still goes through the real check, so the
    // redirect's target on the pages server counts as this computer. The exemption is tested
    // first, because the real check is what would refuse 127.0.0.2.
    Ingest::fetchConfiguration().isThisComputer = [](const QHostAddress &address) {
        return address != QHostAddress(QStringLiteral("127.0.0.2")) && PageFetcher::reachesThisComputer(address);
    };
    const Capture posted = insert(link(elsewhere.url(QStringLiteral("/moved"))));

    const QString out = processPrinting(posted);

    const Capture c = stored(posted.id);
    EXPECT_EQ(c.status, Status::fetchFailed);
    EXPECT_EQ(c.kind, Kind::urlUnreachable);
    EXPECT_EQ(c.pageText, std::nullopt);
    EXPECT_EQ(c.pageTitle, std::nullopt);
    // Zero requests show that the redirect was refused before the target was contacted, and not
    // after its answer had been read.
    EXPECT_EQ(pages.requestCount(), 0);
    EXPECT_TRUE(stub.allRequests().isEmpty());
    // The line names the link the user posted, not the address it redirected to.
    EXPECT_TRUE(out.contains(QStringLiteral("📥 ✗ redirect to this computer refused for ") + elsewhere.url(QStringLiteral("/moved"))));
}

// A page whose title runs to megabytes: the capture keeps a title's worth, the
// provider is sent no more, and no line of the log (which lists the library's
// titles) holds more than a line may.
TEST_F(IngestTest, PageWithAHugeTitleKeepsATitlesWorthAndTheLogStaysSmall)
{
    // The length comes from the constant, so the test follows it if the maximum changes.
    const QString bounded(Capture::titleMaximum, u'T');
    pages.route("GET", "/huge", HttpResponse::text(200, page(QString(3'000'000, u'T'), prose(600)), "text/html"));
    const Capture posted = insert(link(pages.url(QStringLiteral("/huge"))));

    processPrinting(posted);
    // Done before the log is read, so that whatever the refresh logs falls under the size check as
    // well.
    Store::shared().refreshCapturesNow();

    const Capture c = stored(posted.id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.pageTitle, bounded);
    ASSERT_EQ(materialsSent().size(), 1);
    EXPECT_TRUE(materialsSent().first().startsWith(QStringLiteral("TITLE: ") + bounded + u'\n'));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("title: ") + bounded + u'\n'));
    // The full title alone is 3,000,000 bytes, thirty times this limit, so a single line holding
    // it uncut would fail the check.
    EXPECT_LT(log.toUtf8().size(), 100'000);
}

// Runs one typed capture for each way a key can be missing or unusable. All end as deferred with
// no model call; they differ in the reason stored, in the banner, and in whether the earlier error
// is kept, replaced or cleared.
TEST_F(IngestTest, ProviderWithoutUsableKeyDefersWithReasonAndBanner)
{
    const QString unreadable = QString::fromUtf8(Ingest::keyUnreadableMessage);
    // The key is in the backend but reading it fails, which is how "cannot be read" is told apart
    // from "not there".
    const auto keyringUnreadable = [] {
        auto backend = std::make_unique<MemoryKeyStoreBackend>();
        backend->shared->items.insert(QStringLiteral("openai"), QStringLiteral("sk-test-key"));
        backend->shared->failReads = true;
        KeyStore::shared().setBackend(std::move(backend));
    };
    // Comparing earlierError with extractionError tells what the run did to the stored error:
    // equal means kept, different means replaced, and nullopt afterwards means cleared.
    struct Case {
        const char *name;
        std::function<void(ProviderStub &)> arrange;
        QString earlierError; // extractionError before the run
        QString extractedBy;
        std::optional<QString> extractionError; // after it
        QString banner;
        QString traceLine;
        // How many times the provider is asked about the key: once when a key could be read, and
        // not at all when there is none to send.
        int keyChecks;
    };
    const QString older = QStringLiteral("older error");
    // The order matters, as each case starts from the key store the one before it left: the first
    // removes the key, the second has to store it again, and the last two each put in a whole new
    // backend.
    const QList<Case> cases{
        {"no key", [](ProviderStub &) { Provider(Provider::openai).setAPIKey(std::nullopt); }, older,
         QStringLiteral("no_ai"), older, QStringLiteral("Add an API key in Settings to extract."),
         QStringLiteral("⏸ Provider unavailable: no_ai"), 0},
        {"key refused",
         [](ProviderStub &s) {
             // Stores the key again, since the case before this one removed it; without a key the
             // provider would not be asked and could not refuse.
             Provider(Provider::openai).setAPIKey(QStringLiteral("sk-test-key"));
             s.setDefault(Provider::openai, ProviderStub::Kind::keyCheck, ProviderStub::invalidKey()); },
         older, QStringLiteral("key_invalid"), older, QStringLiteral("API key is invalid. Check it in Settings."),
         QStringLiteral("⏸ Provider unavailable: API key is invalid. Check it in Settings."), 1},
        // A key that cannot be read may well be stored: nothing says to add one.
        {"key unreadable", [&](ProviderStub &) { keyringUnreadable(); }, older, QStringLiteral("key_invalid"), unreadable,
         unreadable, QStringLiteral("⏸ Provider unavailable: ") + unreadable + QStringLiteral(" (read refused)"), 0},
        // Once the key reads again, the earlier run's unreadable message no longer holds.
        {"no key after an unreadable one", [](ProviderStub &) { KeyStore::shared().setBackend(std::make_unique<MemoryKeyStoreBackend>()); }, unreadable,
         QStringLiteral("no_ai"), std::nullopt, QStringLiteral("Add an API key in Settings to extract."),
         QStringLiteral("⏸ Provider unavailable: no_ai"), 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // Both are emptied each round so that the counts and the banner checked below belong to
        // this case alone.
        stub.server().clearRequests();
        NotificationService::shared().clear();
        test.arrange(stub);
        Capture typed(QStringLiteral("A thought worth keeping"), Kind::rawText);
        typed.extractionError = test.earlierError;
        insert(typed);

        const QString out = processPrinting(typed);

        const Capture c = stored(typed.id);
        EXPECT_EQ(c.status, Status::deferred);
        EXPECT_EQ(c.extractedBy, test.extractedBy);
        EXPECT_EQ(c.extractionError, test.extractionError);
        EXPECT_EQ(banner(), test.banner);
        EXPECT_TRUE(out.contains(test.traceLine + u'\n'));
        // A deferred road stops at the provider check, so it must not print the closing line of a
        // finished one.
        EXPECT_FALSE(out.contains(QStringLiteral("COMPLETE")));
        EXPECT_EQ(stub.requests(Provider::openai, ProviderStub::Kind::keyCheck).size(), test.keyChecks);
        EXPECT_TRUE(stub.requests(Provider::openai, ProviderStub::Kind::chat).isEmpty());
    }
    EXPECT_TRUE(events().isEmpty());
}

// The keyring locked while no unlock prompt can be shown, in a process that
// started meanwhile: captures wait saying the key could not be read, and once
// the user unlocks it the next try extracts; nothing kept the failed read.
TEST_F(IngestTest, ALockedKeyringDefersUntilItIsUnlocked)
{
    // True in the process that hands the test on, which then has nothing left to do; the rest runs
    // in the process where this is false.
    if (handedToAProcessOfItsOwn())
        return;
    new PrivateSessionBus; // both kept until the process ends: the keyring's client library outlives the test
    const PrivateSecretService *secrets = new PrivateSecretService;
    ASSERT_TRUE(secrets->isReady());
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    ASSERT_TRUE(awaitTask(Provider(Provider::openai).setAPIKeyAsync(QStringLiteral("sk-test-key"))));
    ASSERT_TRUE(secrets->lock());
    // The key was stored while the keyring was open. Without this, a copy still in the cache could
    // answer the read and the lock would go unnoticed.
    KeyStore::shared().clearCache();
    const QString unreadable = QString::fromUtf8(Ingest::keyUnreadableMessage);

    const Capture typed = insert(Capture(QStringLiteral("A thought worth keeping"), Kind::rawText));
    // The second round starts from the row the first one left, deferred and with its error set,
    // and must come to the same result instead of stopping at what the first attempt stored.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const QString out = processPrinting(stored(typed.id));
        const Capture c = stored(typed.id);
        EXPECT_EQ(c.status, Status::deferred);
        EXPECT_EQ(c.extractedBy, QStringLiteral("key_invalid"));
        EXPECT_EQ(c.extractionError, unreadable);
        EXPECT_EQ(banner(), unreadable);
        // The reason in brackets belongs to the trace only: the stored error and the banner hold
        // the message without it.
        EXPECT_TRUE(out.contains(QStringLiteral("⏸ Provider unavailable: ") + unreadable + QStringLiteral(" (the keyring is locked)\n")))
            << out.toStdString();
    }
    EXPECT_TRUE(stub.allRequests().isEmpty());

    ASSERT_TRUE(secrets->unlock());
    // The cache is not cleared after the unlock, so this passes only if the failed reads were not
    // remembered.
    processPrinting(stored(typed.id));
    const Capture c = stored(typed.id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.extractedBy, QStringLiteral("OpenAI"));
    EXPECT_EQ(c.extractionError, std::nullopt);
    // value(0) gives an empty request when no key check was sent, so a missing check shows up as a
    // failed comparison and not as a read past the end of the list.
    EXPECT_EQ(stub.requests(Provider::openai, ProviderStub::Kind::keyCheck).value(0).header("Authorization"),
              "Bearer sk-test-key");
}

// A Secret Service that never answers: the read gives up, which is no "add a key".
TEST_F(IngestTest, ASilentKeyringDefersSayingTheKeyCouldNotBeRead)
{
    if (handedToAProcessOfItsOwn())
        return;
    new PrivateSessionBus; // kept until the process ends
    auto *silent = new UnansweredSecretService;
    // Must succeed for the test to mean anything: with no service on the bus the read would fail
    // for another reason than silence.
    ASSERT_TRUE(silent->registerOn(QStringLiteral("stand-in-secrets")));
    // Kept short because the run waits out the whole limit; the tests whose service answers, or is
    // absent, allow ten seconds.
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::milliseconds(500)));

    const Capture typed = insert(Capture(QStringLiteral("A thought worth keeping"), Kind::rawText));
    const QString out = processPrinting(typed);

    const Capture c = stored(typed.id);
    EXPECT_EQ(c.status, Status::deferred);
    EXPECT_EQ(c.extractedBy, QStringLiteral("key_invalid"));
    EXPECT_EQ(c.extractionError, QString::fromUtf8(Ingest::keyUnreadableMessage));
    EXPECT_EQ(banner(), QString::fromUtf8(Ingest::keyUnreadableMessage));
    EXPECT_TRUE(out.contains(QStringLiteral("(the Secret Service did not answer in time)\n"))) << out.toStdString();
    // Shows that the service was really asked and kept silent. The same deferred status would also
    // follow from a keyring that was never reached.
    EXPECT_GT(silent->calls.load(), 0);
    EXPECT_TRUE(stub.allRequests().isEmpty());
}

// No keyring service at all, through the real key store: a session bus
// without a Secret Service, or no session bus. Captures wait saying that one
// is needed, not that the keyring is locked; the log has the bus's words.
class IngestWithoutKeyringService : public IngestTest, public ::testing::WithParamInterface<NoKeyringService> {
protected:
    // The bus is changed before the environment is set up, and only in a process that runs this
    // test alone, since the change affects the whole process. In the other process the fixture
    // stays without its setup, so the test body must return before it touches any of it. If the
    // assertion fails, GoogleTest skips the body.
    void SetUp() override
    {
        if (!hasThisProcessToItself())
            return; // the test hands itself to a process of its own
        ASSERT_TRUE(useNoKeyringService(GetParam()));
        IngestTest::SetUp();
    }
};

// Runs once for each way of having no keyring service. The capture starts with the message of an
// unreadable key, so the checks also show that the newer reason replaces it.
TEST_P(IngestWithoutKeyringService, CapturesWaitSayingAKeyringServiceIsNeeded)
{
    if (handedToAProcessOfItsOwn())
        return;
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    const QString needed = QString::fromUtf8(Ingest::noKeyringMessage);
    // Spelled out so that a change to the words the user reads is noticed here; the checks below
    // compare against the constant and would follow it.
    EXPECT_EQ(needed, QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save your API key, then tap to retry."));
    Capture typed(QStringLiteral("A thought worth keeping"), Kind::rawText);
    typed.extractionError = QString::fromUtf8(Ingest::keyUnreadableMessage); // an earlier run's, with the keyring locked
    insert(typed);

    const QString out = processPrinting(typed);

    const Capture c = stored(typed.id);
    EXPECT_EQ(c.status, Status::deferred);
    EXPECT_EQ(c.extractedBy, QStringLiteral("key_invalid"));
    EXPECT_EQ(c.extractionError, needed);
    EXPECT_EQ(banner(), needed);
    EXPECT_TRUE(out.contains(QStringLiteral("⏸ Provider unavailable: ") + needed + QStringLiteral(" (no keyring service is running)\n")))
        << out.toStdString();
    // Ends at the opening bracket because the bus's own words come after it, and this one line has
    // to match for both parameters.
    EXPECT_TRUE(out.contains(QStringLiteral("🔑 Key store: read of \"openai\" failed: no keyring service is running ("))) << out.toStdString();
    EXPECT_TRUE(stub.allRequests().isEmpty());
}

// The last argument names each instance after its parameter; GoogleTest would otherwise number
// them. It requires such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(NoKeyring, IngestWithoutKeyringService,
                         ::testing::Values(NoKeyringService::busWithoutOne, NoKeyringService::noSessionBus),
                         [](const auto &info) { return noKeyringServiceName(info.param); });

// Each way the model call can fail must leave the same four marks: the failed status with its
// message, a banner with the same message, a log line with the capture's id, and one failure
// event. The trace and the event carry the error's own text, while the row and the banner carry
// the wording for the user.
TEST_F(IngestTest, FailedModelCallIsRecordedBannerLoggedAndSent)
{
    struct Case {
        const char *name;
        Provider provider;
        std::function<void(ProviderStub &)> arrange;
        // Start of the wording for the user, as stored and shown in the banner; reasonPrefix is
        // the start of the error's own text in the trace and the event. An empty prefix matches
        // any text and is used where the network supplies the words.
        QString messagePrefix;
        QString reasonPrefix;
    };
    // Holds the response by value, because the function it returns runs later, from the table,
    // when this call is long over.
    const auto reply = [](HttpResponse response) {
        return [response](ProviderStub &s) { s.setDefault(Provider::openai, ProviderStub::Kind::chat, response); };
    };
    // The OpenAI cases have to come first: the last two switch the current provider and nothing in
    // the loop switches it back.
    const QList<Case> cases{
        {"time limit", Provider::openai, reply(ProviderStub::hang()), QStringLiteral("TimeoutError()"),
         QStringLiteral("TimeoutError()")},
        {"server error", Provider::openai, reply(ProviderStub::serverError()), QStringLiteral("AI request failed: "),
         QStringLiteral("badResponse(\"")},
        // No key is needed, so the check passes and the model call meets the closed port.
        {"local server down", Provider::ollama,
         [](ProviderStub &) {
             Provider::setCurrent(Provider::ollama);
             Settings::setValue(QString::fromLatin1(SettingKey::ollamaHost), QStringLiteral("http://127.0.0.1:9"));
         },
         QString(), QString()},
        // Needs no key either; the model call itself refuses.
        {"apple", Provider::apple, [](ProviderStub &) { Provider::setCurrent(Provider::apple); },
         QStringLiteral("AI request failed: Apple Intelligence is not yet implemented — pick another provider in Settings"),
         QStringLiteral("badResponse(\"Apple Intelligence is not yet implemented")},
    };
    // Makes the provider that never answers end in 0.4 s. The other cases are expected to fail by
    // themselves before that.
    Ingest::limits().extraction = 0.4;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The count of exactly one event below holds per case only if the events of the case
        // before are gone.
        analytics.clearRequests();
        NotificationService::shared().clear();
        test.arrange(stub);
        Capture typed(QStringLiteral("Pricing pages anchor on the middle tier"), Kind::rawText);
        insert(typed);

        const QString out = processPrinting(typed);

        const Capture c = stored(typed.id);
        EXPECT_EQ(c.status, Status::failed);
        // A failed call names no extractor, unlike a deferred capture, which stores "no_ai" or
        // "key_invalid" in this field.
        EXPECT_EQ(c.extractedBy, std::nullopt);
        ASSERT_TRUE(c.extractionError);
        EXPECT_TRUE(c.extractionError->startsWith(test.messagePrefix)) << c.extractionError->toStdString();
        EXPECT_EQ(banner(), QStringLiteral("Extraction failed: ") + *c.extractionError);
        EXPECT_TRUE(out.contains(QStringLiteral("🔬 [5/7] Call AI: FAILED - ") + test.reasonPrefix));
        EXPECT_FALSE(out.contains(QStringLiteral("COMPLETE")));
        EXPECT_TRUE(logText().contains(QStringLiteral("extractionError PERSISTED id=") + CaptureRecord::idText(typed.id)
                                       + QStringLiteral(" status=failed error=") + *c.extractionError));
        const auto sent = events();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].first, QStringLiteral("qu_extraction_failed"));
        EXPECT_EQ(sent[0].second.value(QStringLiteral("provider")).toString(), test.provider.rawValue());
        EXPECT_TRUE(sent[0].second.value(QStringLiteral("reason")).toString().startsWith(test.reasonPrefix));
    }
}

// A capture that failed before goes through the same road again: the failed status does not stop
// it, and success removes the stored error and logs that it did.
TEST_F(IngestTest, SuccessAfterFailureClearsTheStoredError)
{
    Capture typed(QStringLiteral("Second try"), Kind::rawText);
    typed.status = Status::failed;
    typed.extractionError = QStringLiteral("TimeoutError()");
    insert(typed);

    awaitTask(Ingest::process(typed));

    const Capture c = stored(typed.id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.extractionError, std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("extractionError CLEARED id=") + CaptureRecord::idText(typed.id)
                                   + QStringLiteral(" after successful extract")));
}

// The extraction stands when its vector cannot be made: the back-fill gives one later.
TEST_F(IngestTest, FailedEmbeddingAfterExtractionLeavesCaptureExtracted)
{
    // This embedder runs, but its result is refused with badOutputShape, so step 7 has something
    // to fail on while the steps before it succeed.
    Ingest::setEmbedder(&embedderOn(QStringLiteral("tiny_embedder_383.onnx")));
    Capture typed(QStringLiteral("Anchoring works on tired buyers"), Kind::rawText);
    insert(typed);

    const QString out = processPrinting(typed);

    const Capture c = stored(typed.id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.title, QStringLiteral("Decoy pricing"));
    EXPECT_EQ(c.extractionError, std::nullopt);
    EXPECT_FALSE(c.hasEmbedding());
    EXPECT_TRUE(out.contains(QStringLiteral("🔬 [7/7] Embed: FAILED - badOutputShape\n")));
    EXPECT_EQ(traceShape(out).last(), QStringLiteral("✅ COMPLETE (ms) - extracted"));
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1);
    // The run still counts as completed for the events: a missing vector alone sends no failure
    // and raises no banner.
    EXPECT_EQ(sent[0].first, QStringLiteral("qu_extraction_completed"));
    EXPECT_EQ(banner(), std::nullopt);
}

// An embedder without a loaded model is no failure, unlike one that gives a bad result: neither
// embedding step prints an error, and step 7 even reads OK, so only the row tells that no vector
// was made.
TEST_F(IngestTest, EmbedderNotReadyLeavesNoVectorAndStillCompletes)
{
    // The ingest is handed a pointer to this object, so it has to live until the road has been
    // awaited.
    LocalEmbedder unloaded(ModelFiles::Sources{});
    Ingest::setEmbedder(&unloaded);
    pages.route("GET", "/page", HttpResponse::text(200, page(QStringLiteral("Plain page"), prose(400)), "text/html"));
    const Capture posted = insert(link(pages.url(QStringLiteral("/page"))));

    const QString out = processPrinting(posted);

    const Capture c = stored(posted.id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_FALSE(c.hasEmbedding());
    EXPECT_FALSE(out.contains(QStringLiteral("Embedded (pre-extraction)")));
    EXPECT_FALSE(out.contains(QStringLiteral("Embed failed")));
    EXPECT_TRUE(traceShape(out).contains(QStringLiteral("🔬 [7/7] Embed: OK")));
}

// A result that cannot be stored is a failure, never reported as complete.
TEST_F(IngestTest, FailedWriteAfterExtractionTakesTheFailureRoad)
{
    Capture typed(QStringLiteral("Stored only until the model answers"), Kind::rawText);
    insert(typed);
    const QUuid id = typed.id;
    // The database refuses the extraction's write (as a full disk would) and
    // nothing else.
    Database::pool()->write([](Connection &db) {
        // Fires only when an update sets principle to a value, which the extraction's result does,
        // so the road's earlier writes pass. A TEMP trigger exists only on the connection that
        // created it, which is why it is both created and dropped through the pool's write().
        db.execute(QStringLiteral("CREATE TEMP TRIGGER refuse_extraction BEFORE UPDATE OF principle ON captures "
                                  "WHEN NEW.principle IS NOT NULL BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    });

    const QString out = processPrinting(typed);
    // Dropped before the checks, since a failing ASSERT returns at once and would leave the
    // trigger to refuse later writes.
    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("DROP TRIGGER refuse_extraction")); });

    EXPECT_TRUE(out.contains(QStringLiteral("❌ DB write failed after extraction: ")));
    EXPECT_FALSE(out.contains(QStringLiteral("COMPLETE")));
    // The failure's own write carries the refused columns along, so it is refused too.
    EXPECT_TRUE(logText().contains(QStringLiteral("extractionError PERSIST FAILED id=") + CaptureRecord::idText(id)
                                   + QStringLiteral(" dbError=")));
    // Asserted before it is read: the next line dereferences the optional.
    ASSERT_TRUE(banner());
    EXPECT_TRUE(banner()->startsWith(QStringLiteral("Extraction failed: ")));
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].first, QStringLiteral("qu_extraction_failed"));
}

// The ingest's banners about the provider (a key it lacks, a call it failed) go when
// the user picks another provider; one about the library's own failed write stays.
TEST_F(IngestTest, BannersAboutTheProviderGoWhenAnotherIsPickedAndAFailedWriteStays)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // True when the banner is about the library and not the provider, and so outlives the
        // change of provider.
        bool stays;
    };
    // The order matters: the failed write needs the key still in place to get as far as storing a
    // result, the second case removes the key, and the third stores it again so that the call is
    // made at all.
    const QList<Case> cases{
        {"failed write",
         [] {
             Database::pool()->write([](Connection &db) {
                 db.execute(QStringLiteral("CREATE TEMP TRIGGER refuse_extraction BEFORE UPDATE OF principle ON captures "
                                           "WHEN NEW.principle IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
             });
         },
         true},
        {"no key", [] { Provider(Provider::openai).setAPIKey(std::nullopt); }, false},
        {"failed call",
         [&] {
             Provider(Provider::openai).setAPIKey(QStringLiteral("sk-test-key"));
             stub.setDefault(Provider::openai, ProviderStub::Kind::chat, ProviderStub::serverError());
         },
         false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The round before ended on another provider, so OpenAI is picked again. The banner is
        // cleared only after that, which leaves the run below as the one source of what is
        // checked.
        ASSERT_TRUE(pickProvider(Provider::openai));
        NotificationService::shared().clear();
        test.arrange();
        Capture typed(QStringLiteral("A thought worth keeping"), Kind::rawText);
        insert(typed);
        processPrinting(typed);
        // Only the first case creates the trigger, hence IF EXISTS.
        Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("DROP TRIGGER IF EXISTS refuse_extraction")); });
        const std::optional<QString> raised = banner();
        // Without a banner to begin with, the comparison at the end of the round would pass with
        // nothing on both sides.
        ASSERT_TRUE(raised.has_value());

        ASSERT_TRUE(pickProvider(Provider::anthropic));
        // Compares the whole text, so a banner that stays must be the same one and not a new one
        // raised by the change of provider.
        EXPECT_EQ(banner(), test.stays ? raised : std::nullopt);
    }
}

// A capture deleted while its extraction runs ends its road quietly: no banner,
// no failure event, no failure line; deleted while the model thinks, the call
// is aborted rather than waited for.
TEST_F(IngestTest, CaptureDeletedDuringItsExtractionEndsQuietly)
{
    struct Case {
        const char *name;
        bool hangAfterDeleting; // else the model answers after the deletion
    };
    // Far above the 15 s the test waits, so a call that ended by the time limit instead of the
    // deletion would show as a failure.
    Ingest::limits().extraction = 60.0;
    for (const Case &test : {Case{"while the model thinks", true}, Case{"just before the answer", false}}) {
        SCOPED_TRACE(test.name);
        analytics.clearRequests();
        NotificationService::shared().clear();
        Capture typed(QStringLiteral("Deleted while the model thinks"), Kind::rawText);
        insert(typed);
        const QUuid id = typed.id;
        // Copied into a local that the handler holds by value, because the handler stays installed
        // in the stub after this round's variables are gone.
        const bool hang = test.hangAfterDeleting;
        // Deleting from within the handler makes the moment certain: the request has arrived, so
        // the model call is under way. With the hanging reply only an abort can end the road; with
        // the real answer, the road goes on to a row that no longer exists.
        stub.setHandler(Provider::openai, ProviderStub::Kind::chat, [id, hang](const HttpRequest &) {
            Database::pool()->write([&](Connection &db) { CaptureRecord::remove(db, id); });
            return hang ? ProviderStub::hang() : ProviderStub::answer(Provider::openai, ProviderStub::extractionJson());
        });

        bool done = false;
        CaptureStdout();
        // The lambda is named so that it outlives the coroutine: a coroutine lambda reaches its
        // captures through the lambda object, and a temporary would be gone at the first
        // suspension. Running the road here instead of through processPrinting() lets the test set
        // its own limit on the wait.
        auto road = [&]() -> QCoro::Task<> {
            auto process = Ingest::process(typed);
            co_await process;
            done = true;
        };
        auto running = road();
        // Well before the 60 s limit: the deletion, not the time limit, ends the call.
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 15000));
        const QString out = QString::fromStdString(GetCapturedStdout());

        // Exactly one request: the deletion did not make the road ask the model a second time.
        EXPECT_EQ(stub.requests(Provider::openai, ProviderStub::Kind::chat).size(), 1);
        EXPECT_FALSE(out.contains(QStringLiteral("FAILED"))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("DB write failed")));
        EXPECT_FALSE(out.contains(QStringLiteral("COMPLETE")));
        EXPECT_FALSE(banner().has_value());
        EXPECT_TRUE(events().isEmpty());
        // The count above is per round, so the requests are emptied before the next one.
        stub.server().clearRequests();
    }
}

// A capture deleted before its road reaches the model costs no call.
TEST_F(IngestTest, CaptureDeletedBeforeTheModelCallIsNotSent)
{
    // The Capture value is still complete after its row is gone, so the road can learn of the
    // deletion only by looking at the database.
    Capture typed(QStringLiteral("Gone before the call"), Kind::rawText);
    insert(typed);
    Database::pool()->write([&](Connection &db) { CaptureRecord::remove(db, typed.id); });

    const QString out = processPrinting(typed);

    // Looks at model calls only; a key check, if one was sent, would not fail this.
    EXPECT_TRUE(stub.requests(Provider::openai, ProviderStub::Kind::chat).isEmpty());
    EXPECT_FALSE(out.contains(QStringLiteral("FAILED")));
    EXPECT_FALSE(banner().has_value());
    EXPECT_TRUE(events().isEmpty());
}

// Other writers keep what they wrote while the ingest waited on the page and the model.
TEST_F(IngestTest, WritesKeepChangesOtherWritersMadeMeanwhile)
{
    Capture posted = link(pages.url(QStringLiteral("/busy")));
    insert(posted);
    const QUuid id = posted.id;
    // Changes the row while the ingest waits, once from the page's handler and once from the
    // model's. If the ingest wrote its own earlier copy of the capture back whole, the count would
    // fall below the 2 expected at the end.
    const auto bump = [id] { Database::pool()->write([&](Connection &db) { Store::markReferenced(db, {id}); }); };
    pages.route("GET", "/busy", [bump](const HttpRequest &) {
        bump();
        return HttpResponse::text(200, page(QStringLiteral("Busy page"), prose(400)), "text/html");
    });
    stub.setHandler(Provider::openai, ProviderStub::Kind::chat, [bump](const HttpRequest &) {
        bump();
        return ProviderStub::answer(Provider::openai, ProviderStub::extractionJson());
    });

    awaitTask(Ingest::process(posted));

    const Capture c = stored(id);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.timesReferenced, 2);
    EXPECT_TRUE(c.lastReferencedAt.has_value());
    EXPECT_EQ(c.title, QStringLiteral("Decoy pricing"));
}

// The ingest's writes run on the database's write queue, each awaited: even
// when every write is slow, a step starts only once the row holds what the
// step before it wrote, and the trace keeps its order.
TEST_F(IngestTest, EachStepFindsTheWriteOfTheStepBeforeItStored)
{
    // Holds up each commit by 30 ms, which widens the gap in which a step that did not wait for
    // the write before it would find the old row.
    const auto slowWrites = Database::pool()->addCommitObserver([](const CommitChanges &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    Capture posted = link(pages.url(QStringLiteral("/queued")));
    insert(posted);
    const QUuid id = posted.id;
    std::mutex mutex;
    std::optional<Capture> whenFetched;
    std::optional<Capture> whenAsked;
    // Reads the row from inside a handler, at the moment the ingest makes its request. This shows
    // what was stored by then, not merely what the ingest held in memory.
    const auto row = [id] { return Database::pool()->read([&](Connection &db) { return CaptureRecord::fetchOne(db, id); }); };
    pages.route("GET", "/queued", [&](const HttpRequest &) {
        // The handlers may run on another thread than the test, which takes the same lock before
        // it reads what they recorded.
        const std::lock_guard lock(mutex);
        whenFetched = row();
        return HttpResponse::text(200, page(QStringLiteral("Queued writes"), prose(400)), "text/html");
    });
    stub.setHandler(Provider::openai, ProviderStub::Kind::chat, [&](const HttpRequest &) {
        const std::lock_guard lock(mutex);
        whenAsked = row();
        return ProviderStub::answer(Provider::openai, ProviderStub::extractionJson());
    });

    const QString out = processPrinting(posted);
    // Removed as soon as the road has ended, so that later writes are not slowed.
    Database::pool()->removeCommitObserver(slowWrites);

    const std::lock_guard lock(mutex);
    ASSERT_TRUE(whenFetched);
    // When the page is asked for, only the mark is stored. When the model is asked, the row
    // already holds the kind, the title, the text and the first vector, so tagging and embedding
    // come between the fetch and the model call.
    EXPECT_EQ(whenFetched->status, Status::extracting);
    ASSERT_TRUE(whenAsked);
    EXPECT_EQ(whenAsked->kind, Kind::url);
    EXPECT_EQ(whenAsked->pageTitle, QStringLiteral("Queued writes"));
    EXPECT_TRUE(whenAsked->pageText.has_value());
    EXPECT_TRUE(whenAsked->embedding.has_value());
    EXPECT_EQ(stored(id).status, Status::extracted);
    EXPECT_EQ(stored(id).title, QStringLiteral("Decoy pricing"));
    // Skips the separator and the start line, then takes the six step lines; the closing separator
    // and the COMPLETE line are left out.
    EXPECT_EQ(traceShape(out).mid(2, 6),
              (QStringList{QStringLiteral("🔬 [1/7] Mark Extracting: OK"), QStringLiteral("🔬 [2/7] Get Provider: OK"),
                           QStringLiteral("🔬 [4/7] Check Provider: OK"), QStringLiteral("🔬 [5/7] Call AI: OK"),
                           QStringLiteral("🔬 [6/7] Process Extraction: OK"), QStringLiteral("🔬 [7/7] Embed: OK")}));
}

// --- The material -------------------------------------------------------------------

TEST_F(IngestTest, TypedTextIsExtractedFromItsCleanedLines)
{
    // Two lines with text and a blank one between them, with a tab, a CRLF and an em space at the
    // edges. Each line is trimmed, the blank one is dropped and the rest are joined by one space.
    // A capture without a title gets no "TITLE:" line.
    Capture typed(QStringLiteral("  first line \t\n\n\u2003second line  \r\n"), Kind::rawText);
    insert(typed);
    awaitTask(Ingest::process(typed));
    EXPECT_EQ(materialsSent(), QStringList{QStringLiteral("first line second line")});
}

TEST_F(IngestTest, PostedPageTextIsUsedWithoutFetching)
{
    Capture posted = link(pages.url(QStringLiteral("/never")));
    // The capture comes as plain text although it holds a link. Because its page text is already
    // there, the road skips the fetch and still stores the kind as url.
    posted.kind = Kind::rawText;
    posted.pageTitle = QStringLiteral("Posted title");
    posted.pageText = prose(500);
    insert(posted);

    awaitTask(Ingest::process(posted));

    EXPECT_EQ(pages.requestCount(), 0);
    EXPECT_EQ(materialsSent(), QStringList{QStringLiteral("TITLE: Posted title\n") + prose(500)});
    const Capture c = stored(posted.id);
    EXPECT_EQ(c.kind, Kind::url);
    EXPECT_EQ(c.status, Status::extracted);
}

// Calls the fetch step alone, so the fields are seen before a model could change the capture. Page
// title and colour fill only fields that hold nothing; the page text is stored cut to 20,000
// characters while the material for the model keeps its full length.
TEST_F(IngestTest, FetchStoresPageFieldsWithoutReplacingOnesTheCaptureHas)
{
    const QString longText = prose(30000);
    pages.route("GET", "/long", HttpResponse::text(200, page(QStringLiteral("Page title"), longText, QStringLiteral("#112233")), "text/html"));
    struct Case {
        const char *name;
        std::optional<QString> pageTitle;
        std::optional<QString> themeColor;
        std::optional<QString> expectedTitle;
        std::optional<QString> expectedColor;
    };
    // An empty title is still a title: only nullopt is filled in from the page. In both cases the
    // material opens with the page's own title, whatever the row keeps.
    const QList<Case> cases{
        {"nothing yet", std::nullopt, std::nullopt, QStringLiteral("Page title"), QStringLiteral("#112233")},
        {"empty title kept", QString(), QStringLiteral("#ffffff"), QString(), QStringLiteral("#ffffff")},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Capture posted = link(pages.url(QStringLiteral("/long")));
        posted.pageTitle = test.pageTitle;
        posted.themeColor = test.themeColor;
        insert(posted);

        const auto result = awaitTask(Ingest::fetchMaterial(posted, 3.0));

        ASSERT_TRUE(result);
        EXPECT_TRUE(result->material.startsWith(QStringLiteral("TITLE: Page title\n")));
        // At least, not exactly: the title line comes on top of the 30,000 characters of text.
        EXPECT_GE(Text::graphemeCount(result->material), 30000);
        const Capture c = stored(posted.id);
        EXPECT_EQ(c.pageTitle, test.expectedTitle);
        EXPECT_EQ(c.themeColor, test.expectedColor);
        EXPECT_EQ(c.kind, Kind::url);
        ASSERT_TRUE(c.pageText);
        EXPECT_EQ(Text::graphemeCount(*c.pageText), 20000);
        // The capture handed to the next step carries the same shortened text as the row, so later
        // steps work on what is really stored.
        EXPECT_EQ(result->capture.pageText, c.pageText);
    }
}

// Counts commits as well as results: a capture that gains neither tags nor a vector must not be
// written, and one that gains something is written once.
TEST_F(IngestTest, TagAndEmbedTagsOnlyUntaggedCapturesAndWritesOnlyWhenChanged)
{
    // Declared outside the loop because the ingest keeps using a pointer to it in each round that
    // asks for an embedder that is not ready.
    LocalEmbedder unloaded(ModelFiles::Sources{});
    const QString body = prose(400, QStringLiteral("finance"));
    struct Case {
        const char *name;
        QStringList tags;
        QString text;
        bool ready;
        QStringList expectedTags;
        bool expectVector;
        int expectedWrites;
    };
    // The first two cases share a body the tagger would call "finance", so only the tag already
    // there keeps the first unchanged. The last two share a body without a known topic, so only
    // the embedder's readiness decides whether there is a vector and a write.
    const QList<Case> cases{
        {"tagged stays", {QStringLiteral("mine")}, body, false, {QStringLiteral("mine")}, false, 0},
        {"auto-tagged", {}, body, false, {QStringLiteral("finance")}, false, 1},
        {"nothing found, not ready", {}, prose(400, QStringLiteral("zebra")), false, {}, false, 0},
        {"nothing found, embedded", {}, prose(400, QStringLiteral("zebra")), true, {}, true, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The cast gives both arms of the conditional the common type, Embedder *.
        Ingest::setEmbedder(test.ready ? static_cast<Embedder *>(&readyEmbedder()) : &unloaded);
        Capture c = link(QStringLiteral("https://example.com/a"));
        c.tags = test.tags;
        c.pageText = test.text;
        insert(c);

        std::optional<Ingest::FetchResult> result;
        CaptureStdout();
        // The insert above happens before counting starts, so the figure holds only the writes of
        // this step.
        const int writes = commitsDuring([&] { result = awaitTask(Ingest::tagAndEmbed({c, QStringLiteral("m"), {}})); });
        const QString out = QString::fromStdString(GetCapturedStdout());

        EXPECT_EQ(writes, test.expectedWrites);
        const Capture row = stored(c.id);
        EXPECT_EQ(row.tags, test.expectedTags);
        EXPECT_EQ(row.hasEmbedding(), test.expectVector);
        EXPECT_EQ(result->capture.tags, test.expectedTags);
        // The message is expected only where tags were really added: the capture had none and ends
        // with some.
        EXPECT_EQ(out.contains(QStringLiteral("🏷️ Auto-tagged (free)")), test.tags.isEmpty() && !test.expectedTags.isEmpty());
    }
}

// --- Screenshots ------------------------------------------------------------------

TEST_F(IngestTest, CompleteScreenshotFinishesOnlyScreenshots)
{
    struct Case {
        const char *name;
        Kind kind;
        QString raw;
        std::optional<QString> text;
        Status expectedStatus;
        bool expectVector;
    };
    // A capture of another kind is left alone, with its status still pending. A screenshot without
    // text is finished all the same, only without a vector.
    const QList<Case> cases{
        {"text capture untouched", Kind::rawText, QStringLiteral("some text"), std::nullopt, Status::pending, false},
        {"screenshot with nothing to embed", Kind::screenshot, QString(), std::nullopt, Status::extracted, false},
        {"screenshot with text", Kind::screenshot, QStringLiteral("screenshot"), QStringLiteral("Quarterly revenue by region"),
         Status::extracted, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Capture c(test.raw, test.kind);
        c.pageText = test.text;
        insert(c);
        const int writes = commitsDuring([&] { awaitTask(Ingest::completeScreenshot(c)); });
        const Capture row = stored(c.id);
        EXPECT_EQ(row.status, test.expectedStatus);
        EXPECT_EQ(row.hasEmbedding(), test.expectVector);
        // One commit for a screenshot, even when both its status and its vector change, so no
        // reader can see it finished with the vector still to come.
        EXPECT_EQ(writes, test.kind == Kind::screenshot ? 1 : 0);
    }
}

// A PNG on the clipboard is saved, its text read, stored as a screenshot
// capture and finished by the screenshot step.
TEST_F(IngestTest, PastedPngIsSavedRecognisedAndFinished)
{
    QImage image(900, 120, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so the background is filled before anything is drawn.
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is saved; a QPainter must not still be
        // active on an image that is read.
        QPainter painter(&image);
        QFont font = painter.font();
        font.setPixelSize(40);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(20, 20, 860, 80), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quarterly Revenue Review"));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    auto *mime = new QMimeData;
    // Puts the encoded PNG bytes on the clipboard and not an image object, so the reader has to
    // decode them itself.
    mime->setData(QStringLiteral("image/png"), png);
    // The clipboard takes ownership of the mime data, which is why it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);

    const auto [pasted, name] = PasteboardImageReader::readImage();
    ASSERT_TRUE(pasted);
    const auto path = ScreenshotStore::save(*pasted);
    ASSERT_TRUE(path);
    const QString text = awaitTask(VisionOCR::recognize(*pasted));
    // One word is enough: text recognition may differ in the others, and the row is compared
    // further down with whatever was recognised here.
    EXPECT_TRUE(text.contains(QStringLiteral("Revenue"))) << text.toStdString();
    const Store::SaveResult saved = Store::shared().addScreenshot(*path, name, text);
    ASSERT_TRUE(saved.saved());

    awaitTask(Ingest::completeScreenshot(saved.capture));

    const Capture c = stored(saved.capture.id);
    EXPECT_EQ(c.kind, Kind::screenshot);
    EXPECT_EQ(c.status, Status::extracted);
    EXPECT_EQ(c.extractedBy, QStringLiteral("ocr"));
    // The row must point to the saved file, and its text must be exactly what recognition gave, so
    // the screenshot step changes neither.
    EXPECT_EQ(c.localImagePath, path);
    EXPECT_EQ(c.pageText, text);
    ASSERT_TRUE(c.embedding);
    EXPECT_EQ(c.embedding->size(), 384u);
}

// --- Pure parts -------------------------------------------------------------------

TEST(IngestText, CleanRawTextJoinsTrimmedNonEmptyLines)
{
    const QList<QPair<QString, QString>> cases{
        {QStringLiteral("  first  \n\n  second \t"), QStringLiteral("first second")},
        {QStringLiteral("a\r\nb"), QStringLiteral("a b")},
        {QStringLiteral("a\u2028b\u2029c\u0085d\u000Be\u000Cf"), QStringLiteral("a b c d e f")},
        {QStringLiteral("\u00A0\u3000inner  blanks stay\u2003"), QStringLiteral("inner  blanks stay")},
        {QStringLiteral(" \n \t \n"), QString()},
        {QString(), QString()},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(Ingest::cleanRawText(input), expected) << input.toStdString();
}

// An absent title and an empty one both give the body alone. An empty body does not suppress the
// title line, which then ends with its line break.
TEST(IngestText, BuildMaterialPutsThePresentTitleFirst)
{
    EXPECT_EQ(Ingest::buildMaterial(QStringLiteral("T"), QStringLiteral("body")), QStringLiteral("TITLE: T\nbody"));
    EXPECT_EQ(Ingest::buildMaterial(QString(), QStringLiteral("body")), QStringLiteral("body"));
    EXPECT_EQ(Ingest::buildMaterial(std::nullopt, QString()), QString());
    EXPECT_EQ(Ingest::buildMaterial(QStringLiteral("T"), QString()), QStringLiteral("TITLE: T\n"));
}

// The detail appears only above 1000 ms: 1000 leaves it out, 1001 puts it in. A slow step without
// a detail still gets the blank before it, so its line ends in a space.
TEST(IngestText, StepLineShowsTheDetailOnlyForSlowSteps)
{
    EXPECT_EQ(Ingest::stepLine(5, QStringLiteral("Call AI"), 1500, QStringLiteral("60s timeout")),
              QStringLiteral("🔬 [5/7] Call AI: OK (1500ms) 60s timeout"));
    EXPECT_EQ(Ingest::stepLine(5, QStringLiteral("Call AI"), 900, QStringLiteral("60s timeout")),
              QStringLiteral("🔬 [5/7] Call AI: OK (900ms)"));
    EXPECT_EQ(Ingest::stepLine(1, QStringLiteral("Mark Extracting"), 1000, std::nullopt),
              QStringLiteral("🔬 [1/7] Mark Extracting: OK (1000ms)"));
    EXPECT_EQ(Ingest::stepLine(6, QStringLiteral("Process Extraction"), 1001, std::nullopt),
              QStringLiteral("🔬 [6/7] Process Extraction: OK (1001ms) "));
}

TEST(IngestText, ErrorTextsAndStoredMessages)
{
    // Holds exception_ptr because the errors have unrelated types. The text is what the trace and
    // the events carry, the message what the row and the banner show.
    struct Case {
        std::exception_ptr error;
        QString text;
        QString message;
    };
    // The two differ where the user needs other words, as for badResponse and noAPIKey, and agree
    // where no better wording exists. An error without any text gives an empty text but the
    // message "Unknown error", so a failed capture is not left with a blank reason.
    const QList<Case> cases{
        {std::make_exception_ptr(TimeoutError()), QStringLiteral("TimeoutError()"), QStringLiteral("TimeoutError()")},
        {std::make_exception_ptr(AIError::badResponse(QStringLiteral("HTTP 500"))), QStringLiteral("badResponse(\"HTTP 500\")"),
         QStringLiteral("AI request failed: HTTP 500")},
        {std::make_exception_ptr(AIError::noAPIKey()), QStringLiteral("noAPIKey"),
         QStringLiteral("No API key set for the active provider. Add one in Settings.")},
        {std::make_exception_ptr(LocalEmbedder::EmbedError(LocalEmbedder::EmbedError::Case::badOutputShape)),
         QStringLiteral("badOutputShape"), QStringLiteral("badOutputShape")},
        {std::make_exception_ptr(std::runtime_error("")), QString(), QStringLiteral("Unknown error")},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(Ingest::errorText(test.error), test.text);
        EXPECT_EQ(Ingest::failureMessage(test.error), test.message);
    }
}

// Maps one model answer onto a capture under both tag rules, then a NO_SIGNAL answer, without
// touching the database.
TEST(IngestApply, ExtractionFieldsReplaceTheCapturesOwn)
{
    // Nine and twelve library tags lie on either side of the ten at which new tags stop being
    // accepted.
    const QStringList nine{"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    const QStringList twelve = nine + QStringList{"j", "k", "l"};
    // "Tech" is capitalised on purpose: tags are lower-cased before they are compared, so this
    // core tag cannot match "tech".
    Settings::setStringList(QString::fromLatin1(SettingKey::coreTags), {QStringLiteral("startups"), QStringLiteral("Tech")});

    AIService::Extraction extraction;
    extraction.title = QStringLiteral("New title");
    extraction.principle = QStringLiteral("Principle");
    extraction.tags = {QStringLiteral("AI"), QStringLiteral("Startups"), QStringLiteral("TECH")};
    extraction.weight = 4;

    Capture before(QStringLiteral("raw"), Capture::Kind::rawText);
    before.title = QStringLiteral("Old title");
    before.question = QStringLiteral("Old question?");
    before.tags = {QStringLiteral("local")};
    before.embedding = std::vector<float>(384, 0.1f);

    const Capture few = Ingest::applyExtraction(before, extraction, Provider::anthropic, nine);
    // Below ten library tags all three are kept, in lower case. The capture's own "local" is gone,
    // since the answer's tags replace the old ones and are not added to them.
    EXPECT_EQ(few.tags, (QStringList{"ai", "startups", "tech"}));
    EXPECT_EQ(few.tagsText, QStringLiteral("ai startups tech"));
    // The answer has no question, and that absence is taken over too: the old question is removed
    // and not kept.
    EXPECT_EQ(few.question, std::nullopt);
    EXPECT_EQ(few.claim, std::nullopt);
    EXPECT_EQ(few.weight, 4);
    EXPECT_EQ(few.title, QStringLiteral("New title"));
    EXPECT_EQ(few.status, Capture::Status::extracted);
    EXPECT_EQ(few.extractedBy, QStringLiteral("Anthropic"));
    // The old vector is carried over unchanged: making a new one is left to a later step.
    EXPECT_EQ(few.embedding, before.embedding);

    // With 10 or more library tags only exact core tags survive ("Tech" is not "tech").
    EXPECT_EQ(Ingest::applyExtraction(before, extraction, Provider::anthropic, twelve).tags, QStringList{"startups"});

    // The marked title is ignored and the old one stays; the principle loses the marker and the
    // blanks and tabs around it.
    extraction.title = QStringLiteral("NO_SIGNAL: none");
    extraction.principle = QStringLiteral("NO_SIGNAL: \t just a list of links \t");
    const Capture silent = Ingest::applyExtraction(before, extraction, Provider::ollama, nine);
    EXPECT_EQ(silent.status, Capture::Status::noSignal);
    EXPECT_EQ(silent.principle, QStringLiteral("just a list of links"));
    EXPECT_EQ(silent.title, QStringLiteral("Old title"));
    // Settings outlive this test, so the core tags are removed again for the tests after it.
    Settings::remove(QString::fromLatin1(SettingKey::coreTags));
}

// --- Time limits --------------------------------------------------------------------

TEST(IngestTimeLimit, FirstToFinishDecidesAndTheLoserIsStopped)
{
    // The sleep goes through the token, so a cancelled task wakes at once instead of sleeping to
    // the end.
    const auto valueAfter = [](int ms) {
        return [ms](AICancellation token) -> QCoro::Task<int> {
            co_await token.sleep(std::chrono::milliseconds(ms));
            co_return 42;
        };
    };
    EXPECT_EQ(awaitTask(withTimeLimit<int>(2.0, valueAfter(10))), 42);

    const auto failing = [](AICancellation) -> QCoro::Task<int> {
        throw AIError::badResponse(QStringLiteral("refused"));
        // Never reached, but co_return is what makes the lambda a coroutine. Without it the
        // exception would be thrown by the call itself and not delivered through the task.
        co_return 0;
    };
    EXPECT_THROW(awaitTask(withTimeLimit<int>(2.0, failing)), AIError);

    // Shared because the losing task may still be unwinding when the time limit has already thrown
    // to the caller.
    auto cancelled = std::make_shared<bool>(false);
    const auto slow = [cancelled](AICancellation token) -> QCoro::Task<int> {
        try {
            co_await token.sleep(std::chrono::seconds(30));
        } catch (const CancelledError &) {
            *cancelled = true;
            // Thrown on so that the task ends as cancelled; swallowing it would let the task run
            // on and return 1.
            throw;
        }
        co_return 1;
    };
    // 0.05 s against a sleep of 30 s: the limit decides here, whatever the speed of the machine.
    EXPECT_THROW(awaitTask(withTimeLimit<int>(0.05, slow)), TimeoutError);
    // Waits because the TimeoutError may reach the caller before the cancelled task has run its
    // handler.
    EXPECT_TRUE(waitUntil([cancelled] { return *cancelled; }, 2000));
}

} // namespace
