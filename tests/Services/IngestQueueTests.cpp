#include "Services/IngestQueue.h"

#include "IngestTestEnvironment.h"

using namespace ingest_test;
using Status = Capture::Status;
using Kind = Capture::Kind;

namespace {

class IngestQueueTest : public IngestEnvironment {
protected:
    void TearDown() override
    {
        // A drain must not outlive the queue it belongs to.
        EXPECT_TRUE(waitUntil([this] { return !queue.isRunning(); }, 20000));
        IngestEnvironment::TearDown();
    }

    void servePage(const QByteArray &path, const QString &title, int delayMs = 0)
    {
        HttpResponse response = HttpResponse::text(200, page(title, prose(400)), "text/html");
        response.delayMs = delayMs;
        pages.route("GET", path, response);
    }
    // Hands the captures in, in order, and waits for the drain to end.
    void runBatch(std::initializer_list<Capture> captures)
    {
        for (const Capture &c : captures)
            queue.enqueue(c.id);
        ASSERT_TRUE(drained());
    }
    bool drained(int timeoutMs = 20000)
    {
        return waitUntil([this] { return !queue.isRunning(); }, timeoutMs);
    }
    QStringList materialHeads() const
    {
        QStringList heads;
        for (const QString &material : materialsSent())
            heads.append(material.section(u'\n', 0, 0));
        return heads;
    }

    IngestQueue queue;
};

TEST_F(IngestQueueTest, FetchesOverlapAndExtractionsFollowTheOrderTheyFinished)
{
    // Wide gaps between the answers, so a slow machine starting three curl
    // processes cannot change which page finishes first; the fetch limit of a
    // batch goes back to its real length to leave room for the slowest page.
    Ingest::limits().queueFetch = 8.0;
    servePage("/first", QStringLiteral("First page"), 1500);
    servePage("/second", QStringLiteral("Second page"), 3000);
    servePage("/third", QStringLiteral("Third page"), 0);
    const Capture first = insert(link(pages.url(QStringLiteral("/first"))));
    const Capture typedOne = insert(Capture(QStringLiteral("typed one"), Kind::rawText));
    const Capture second = insert(link(pages.url(QStringLiteral("/second"))));
    const Capture third = insert(link(pages.url(QStringLiteral("/third"))));
    const Capture typedTwo = insert(Capture(QStringLiteral("typed two"), Kind::rawText));

    for (const Capture &c : {first, typedOne, second, third, typedTwo})
        queue.enqueue(c.id);
    EXPECT_EQ(queue.pending().size(), 5);
    ASSERT_TRUE(drained());

    // Served one after another, the pages would finish first, second, third.
    EXPECT_EQ(materialHeads(),
              (QStringList{QStringLiteral("TITLE: Third page"), QStringLiteral("TITLE: First page"),
                           QStringLiteral("TITLE: Second page"), QStringLiteral("typed one"), QStringLiteral("typed two")}));
    for (const Capture &c : {first, typedOne, second, third, typedTwo})
        EXPECT_EQ(stored(c.id).status, Status::extracted);
    EXPECT_TRUE(queue.pending().isEmpty());
    EXPECT_TRUE(queue.inFlight().isEmpty());
}

TEST_F(IngestQueueTest, CaptureWaitingOrInFlightIsTakenOnceAndLaterOnesFormTheNextBatch)
{
    stub.setDefault(Provider::openai, ProviderStub::Kind::chat,
                    ProviderStub::slow(ProviderStub::answer(Provider::openai, ProviderStub::extractionJson()), 300));
    const Capture a = insert(Capture(QStringLiteral("first thought"), Kind::rawText));
    const Capture b = insert(Capture(QStringLiteral("second thought"), Kind::rawText));

    queue.enqueue(a.id);
    queue.enqueue(a.id);
    EXPECT_EQ(queue.pending().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return queue.inFlight().contains(a.id); }));
    queue.enqueue(a.id); // tapped again while its batch runs
    queue.enqueue(b.id); // waits for the next batch of the same drain
    EXPECT_EQ(queue.pending().size(), 1);
    EXPECT_EQ(queue.pending().first(), b.id);
    ASSERT_TRUE(drained());
    EXPECT_EQ(materialsSent(), (QStringList{QStringLiteral("first thought"), QStringLiteral("second thought")}));

    // Once its batch has ended the same capture can be enqueued again.
    queue.enqueue(a.id);
    ASSERT_TRUE(drained());
    EXPECT_EQ(materialsSent().size(), 3);
}

TEST_F(IngestQueueTest, UnfetchableLinkEndsFetchFailedAndLeavesWithItsBatch)
{
    pages.route("GET", "/gone", HttpResponse::text(404, "gone", "text/html"));
    Capture deferred = link(pages.url(QStringLiteral("/gone")));
    deferred.status = Status::deferred;
    insert(deferred);
    const Capture typed = insert(Capture(QStringLiteral("still extracted"), Kind::rawText));

    runBatch({deferred, typed});

    const Capture c = stored(deferred.id);
    EXPECT_EQ(c.status, Status::fetchFailed);
    EXPECT_EQ(c.kind, Kind::urlUnreachable);
    EXPECT_EQ(materialsSent(), QStringList{QStringLiteral("still extracted")});
    EXPECT_EQ(stored(typed.id).status, Status::extracted);
    EXPECT_TRUE(queue.inFlight().isEmpty());
}

TEST_F(IngestQueueTest, BatchWithoutLinksFetchesNothingAndFinishesScreenshots)
{
    Capture shot(QStringLiteral("screenshot"), Kind::screenshot);
    shot.pageText = QStringLiteral("Revenue by region");
    shot.status = Status::deferred;
    insert(shot);
    const Capture typed = insert(Capture(QStringLiteral("a typed note"), Kind::rawText));

    runBatch({shot, typed});

    EXPECT_EQ(pages.requestCount(), 0);
    EXPECT_EQ(materialsSent(), QStringList{QStringLiteral("a typed note")});
    const Capture s = stored(shot.id);
    EXPECT_EQ(s.status, Status::extracted);
    EXPECT_TRUE(s.hasEmbedding());
    EXPECT_EQ(stored(typed.id).status, Status::extracted);
}

// A link whose extraction is deferred ends deferred; one the user changed while it
// waited keeps the change; one deleted while it waited is skipped by the others.
TEST_F(IngestQueueTest, ChangesMadeWhileWaitingStayAndDeletedCapturesAreSkipped)
{
    Provider(Provider::openai).setAPIKey(std::nullopt);
    servePage("/kept", QStringLiteral("Kept page"));
    servePage("/deleted", QStringLiteral("Deleted page"));
    const Capture kept = insert(link(pages.url(QStringLiteral("/kept"))));
    const Capture deleted = insert(link(pages.url(QStringLiteral("/deleted"))));

    queue.enqueue(kept.id);
    queue.enqueue(deleted.id);
    // Before the drain starts: the user opens one and deletes the other.
    Database::pool()->write([&](Connection &db) {
        Store::markReferenced(db, {kept.id});
        CaptureRecord::remove(db, deleted.id);
    });
    ASSERT_TRUE(drained());

    const Capture c = stored(kept.id);
    EXPECT_EQ(c.timesReferenced, 1);
    EXPECT_EQ(c.status, Status::deferred);
    EXPECT_EQ(c.extractedBy, QStringLiteral("no_ai"));
    EXPECT_EQ(c.pageTitle, QStringLiteral("Kept page"));
    const auto gone = Database::pool()->read([&](Connection &db) { return CaptureRecord::fetchOne(db, deleted.id); });
    EXPECT_FALSE(gone.has_value());
}

// A retry of a link whose page text came from the browser extracts that text
// again: the page is not fetched, and what the site serves now (a login page)
// never replaces it.
TEST_F(IngestQueueTest, RetryOfALinkPostedWithItsPageTextExtractsThatTextWithoutFetching)
{
    servePage("/article", QStringLiteral("Sign in to continue"));
    Capture posted = link(pages.url(QStringLiteral("/article")));
    posted.pageTitle = QStringLiteral("Pricing tiers");
    posted.pageText = prose(300);
    posted.status = Status::deferred;
    posted.extractedBy = QStringLiteral("no_ai");
    insert(posted);

    runBatch({posted});

    EXPECT_EQ(pages.requestCount(), 0);
    ASSERT_EQ(materialsSent().size(), 1);
    EXPECT_EQ(materialsSent().first(), QStringLiteral("TITLE: Pricing tiers\n") + *posted.pageText);
    const Capture c = stored(posted.id);
    EXPECT_EQ(c.pageText, posted.pageText);
    EXPECT_EQ(c.status, Status::extracted);
}

TEST_F(IngestQueueTest, MarkingAndResettingChangeOnlyTheStatusOfStoredRows)
{
    Capture staleCopy = insert(link(QStringLiteral("https://example.com/renamed")));
    const Capture typed = insert(Capture(QStringLiteral("no link"), Kind::rawText));
    Capture fetchFailed = link(QStringLiteral("https://example.com/failed"));
    fetchFailed.status = Status::fetchFailed;
    insert(fetchFailed);
    Database::pool()->write([&](Connection &db) {
        db.execute(QStringLiteral("UPDATE captures SET title = ? WHERE id = ?"),
                   {QStringLiteral("Renamed"), CaptureRecord::idText(staleCopy.id)});
    });

    Database::pool()->write([&](Connection &db) {
        IngestQueue::markExtracting(db, {staleCopy, typed, link(QStringLiteral("https://example.com/never-stored"))});
    });
    EXPECT_EQ(stored(staleCopy.id).status, Status::extracting);
    EXPECT_EQ(stored(staleCopy.id).title, QStringLiteral("Renamed"));
    EXPECT_EQ(stored(typed.id).status, Status::pending);

    Database::pool()->write([&](Connection &db) {
        IngestQueue::resetExtracting(db, {QUuid::createUuid(), staleCopy.id, fetchFailed.id});
    });
    EXPECT_EQ(stored(staleCopy.id).status, Status::deferred);
    EXPECT_EQ(stored(staleCopy.id).title, QStringLiteral("Renamed"));
    EXPECT_EQ(stored(fetchFailed.id).status, Status::fetchFailed);
}

} // namespace
