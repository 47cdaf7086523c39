/*
 * Checks the two repairs for captures that an earlier run left unfinished:
 * parkPendingURLCaptures() for pending ones and resetStaleExtracting() for those still extracting.
 * Leftovers are seeded before open(), while captures inserted after it belong to the current run
 * and must stay untouched. statuses() shows the outcome in the published list, and countCommits()
 * shows how many writes it took.
 */
#include "Models/StoreTestFixture.h"

#include <atomic>

namespace {

class StoreRecoveryTest : public StoreTestBase {
protected:
    static Capture withStatus(const QString &raw, Capture::Status status, std::optional<QString> url, qint64 secondsAgo)
    {
        Capture c = capture(raw, secondsAgo, std::move(url));
        c.status = status;
        // Set on all of them so that a test can see whether a repair overwrites fields other than
        // the status.
        c.extractionError = QStringLiteral("kept");
        return c;
    }

    // Keyed by raw text, so the captures of a test need distinct texts; equal ones would fall into
    // one entry.
    std::map<QString, Capture::Status> statuses() const
    {
        std::map<QString, Capture::Status> out;
        for (const SharedCapture &c : store->captures())
            out[c->raw] = c->status;
        return out;
    }

    // Commits that touched captures, counted from the moment of the call.
    std::shared_ptr<std::atomic<int>> countCommits()
    {
        // Shared with the observer, which holds its own copy and so can still count after the test
        // has let go of its pointer.
        auto commits = std::make_shared<std::atomic<int>>(0);
        Database::pool()->addCommitObserver([commits](const CommitChanges &) { ++*commits; });
        return commits;
    }
};

using S = Capture::Status;

} // namespace

TEST_F(StoreRecoveryTest, ParksPendingLinkCapturesAndRepairsStaleExtractions)
{
    // Left by a run whose clock was ahead: dated after this start, yet a leftover.
    Capture ahead = withStatus(QStringLiteral("extracting ahead"), S::extracting, std::nullopt, 0);
    // An hour ahead and so later than the fresh captures below. Going by the date alone would
    // leave it extracting.
    ahead.createdAt = Capture::nowMilliseconds().addSecs(3600);
    seed({
        ahead,
        withStatus(QStringLiteral("pending link"), S::pending, QStringLiteral("https://x.test"), 1),
        withStatus(QStringLiteral("pending empty link"), S::pending, QString(), 2),
        withStatus(QStringLiteral("pending text"), S::pending, std::nullopt, 3),
        withStatus(QStringLiteral("extracting link 1"), S::extracting, QStringLiteral("https://a.test"), 4),
        withStatus(QStringLiteral("extracting text"), S::extracting, std::nullopt, 5),
        withStatus(QStringLiteral("extracting link 2"), S::extracting, QStringLiteral("https://b.test"), 6),
        withStatus(QStringLiteral("done"), S::extracted, QStringLiteral("https://c.test"), 7),
    });
    Store &s = open();
    // Posted after this start, so being enriched now: never taken for a leftover.
    Capture fresh = withStatus(QStringLiteral("fresh"), S::extracting, QStringLiteral("https://n.test"), 0);
    // A few milliseconds ahead, so that it is dated after the opening even if both fall into the
    // same instant.
    fresh.createdAt = Capture::nowMilliseconds().addMSecs(5);
    Capture freshPending = fresh;
    freshPending.id = QUuid::createUuid();
    freshPending.raw = QStringLiteral("fresh pending");
    freshPending.status = S::pending;
    s.insert(fresh);
    s.insert(freshPending);
    // Puts both fresh captures into the list before the repairs run and before commits are
    // counted.
    s.refreshCapturesNow();

    const auto commits = countCommits();
    StdoutCapture out;
    EXPECT_EQ(s.parkPendingURLCaptures(), 2);
    // The two with a link become deferred, the two without one failed.
    EXPECT_EQ(s.resetStaleExtracting(), 4);
    const QString printed = out.take();
    // One for the parked captures, then one each for the deferred and the failed group.
    EXPECT_EQ(*commits, 3); // one write per status group
    EXPECT_EQ(printed.count(QStringLiteral("📚 Store.refreshNow → ")), 3);

    // Current on return, with nothing but the status changed.
    const std::map<QString, S> expected = {
        {"pending link", S::deferred},
        {"pending empty link", S::deferred},
        {"pending text", S::pending},
        {"extracting link 1", S::deferred},
        {"extracting text", S::failed},
        {"extracting link 2", S::deferred},
        {"done", S::extracted},
        {"fresh", S::extracting},
        {"fresh pending", S::pending},
        {"extracting ahead", S::failed},
    };
    EXPECT_EQ(statuses(), expected);
    for (const SharedCapture &c : s.captures()) {
        EXPECT_EQ(c->extractionError, QStringLiteral("kept"));
        EXPECT_EQ(c->extractedBy, std::nullopt);
    }

    // A second run finds nothing: no write, no refresh.
    StdoutCapture again;
    // Parked captures are now deferred, so they no longer match, and "pending text" has no link to
    // match by.
    EXPECT_EQ(s.parkPendingURLCaptures(), 0);
    EXPECT_EQ(s.resetStaleExtracting(), 0);
    EXPECT_EQ(*commits, 3);
    EXPECT_FALSE(again.take().contains(QStringLiteral("Store.refreshNow")));
}

TEST_F(StoreRecoveryTest, AFailedStatusWriteStillCountsAndShowsTheOldStatus)
{
    // The trigger refuses any update of the status, but the insert made here goes through.
    seed({withStatus(QStringLiteral("extracting"), S::extracting, std::nullopt, 1)},
         {QStringLiteral("CREATE TRIGGER frozen BEFORE UPDATE OF status ON captures "
                         "BEGIN SELECT RAISE(ABORT, 'frozen'); END")});
    Store &s = open();
    // The result counts the captures found to be stale, not the rows changed, so it is 1 although
    // the update was refused.
    EXPECT_EQ(s.resetStaleExtracting(), 1);
    EXPECT_EQ(statuses(), (std::map<QString, S>{{"extracting", S::extracting}}));
}

TEST_F(StoreRecoveryTest, WithoutADatabaseThereIsNothingToRepair)
{
    // A plain file takes the place of the data folder, so the folder cannot be created and no
    // database can be opened in it.
    QFile blocker(dataDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Store &s = open();
    EXPECT_EQ(s.parkPendingURLCaptures(), 0);
    EXPECT_EQ(s.resetStaleExtracting(), 0);
}
