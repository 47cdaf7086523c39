/*
 * Checks that host lookups stay prompt and bounded while a name server leaves queries hanging. The
 * fixture writes a hosts file and a name service switch file, and make builds the lookups on them
 * with a chosen number of threads and queue places. lookUpElsewhere parks callers on other
 * threads, while the test waits on counters such as resolving and queued before it goes on.
 * Releasing the server then frees the stuck calls, and its record of calls shows which names
 * reached it.
 */
#include "Services/HostLookups.h"
#include "Services/PageFetcher.h"

#include "StuckNameServer.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <future>
#include <optional>
#include <vector>

namespace {

using End = HostLookups::Answer::End;

// Lookups whose resolver is a name server that drops queries (StuckNameServer),
// with a hosts file the system reads first. Every test lets the stuck lookups
// go at its end, so no thread of theirs outlives it.
class HostLookupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // listed.test stands on two lines, so its answer joins an IPv4 and an IPv6 address. The
        // tab, the mixed case, the trailing comment and the line without an address each try the
        // parser.
        writeFile(hostsFile(), "# names of the test\n"
                               "127.0.0.9\tlisted.test Alias.test   # a comment\n"
                               "::9 listed.test\n"
                               "# 192.0.2.1 commented.test\n"
                               "not-an-address other.test\n");
        writeFile(switchFile(), "passwd: files\nhosts:   files dns\n");
        server->answersAtOnce.insert("answers.test", {QHostAddress("192.0.2.1")});
    }

    void TearDown() override
    {
        // Must come first: callers wait up to 20 seconds by default, and the waits below would
        // last that long if the resolver were still stuck.
        server->release();
        for (auto &caller : callers) {
            // A future whose result was taken with get() is no longer valid, and waiting on it is
            // undefined.
            if (caller.valid())
                caller.wait();
        }
        // Empty once a test has ended its lookups itself with reset().
        if (lookups) {
            EXPECT_TRUE(waitUntil([this] { return lookups->threads() == 0; })) << "a lookup thread did not end";
        }
    }

    // Call this before lookUpElsewhere, which uses the member without checking it. A second call
    // would destroy the first object and leave earlier references dangling.
    HostLookups &make(int maxThreads, int maxQueued)
    {
        lookups.emplace(HostLookups::Configuration{.resolve = resolverOf(server),
                                                   .hostsFile = hostsFile(),
                                                   .nameServiceSwitch = switchFile(),
                                                   .maxThreads = maxThreads,
                                                   .maxQueued = maxQueued});
        return *lookups;
    }

    // A caller on a thread of its own, waiting for the name up to `ms`.
    void lookUpElsewhere(const QString &name, int ms = 20000)
    {
        // The async policy starts a thread at once; a deferred call would not run until someone
        // waited for it. The name is copied because the thread outlives this call, and the time
        // limit counts from the thread's own start.
        callers.push_back(std::async(std::launch::async, [this, name, ms] {
            return lookups->lookUp(name, QDeadlineTimer(ms));
        }));
    }

    QString hostsFile() const { return dir.filePath("hosts"); }
    QString switchFile() const { return dir.filePath("nsswitch.conf"); }

    QTemporaryDir dir;
    std::shared_ptr<StuckNameServer> server = std::make_shared<StuckNameServer>();
    std::optional<HostLookups> lookups;
    // Declared last so that it is destroyed first: the destructor of such a future waits for its
    // thread, which still uses lookups.
    std::vector<std::future<HostLookups::Answer>> callers;
};

TEST_F(HostLookupsTest, AddressesAndNamesOfTheHostsFileNeverWaitBehindStuckNames)
{
    // Two threads and two queue places, so the four dead names fill both and nothing else could
    // get a turn.
    HostLookups &lookups = make(2, 2);
    for (const char *name : {"dead1.test", "dead2.test", "dead3.test", "dead4.test"})
        lookUpElsewhere(name);
    ASSERT_TRUE(waitUntil([&] { return lookups.resolving() == 2 && lookups.queued() == 2; }));

    // In "127.1" the last part fills the remaining three bytes, and 2130706433 is 0x7F000001,
    // again 127.0.0.1. ALIAS.test has one address because only the IPv4 line names it.
    const struct {
        const char *host;
        QList<QHostAddress> addresses;
    } cases[] = {
        {"listed.test", {QHostAddress("127.0.0.9"), QHostAddress("::9")}},
        {"ALIAS.test", {QHostAddress("127.0.0.9")}},
        {"127.0.0.1", {QHostAddress("127.0.0.1")}},
        {"::1", {QHostAddress("::1")}},
        // The short forms the resolver reads as addresses, as curl would.
        {"127.1", {QHostAddress("127.0.0.1")}},
        {"2130706433", {QHostAddress("127.0.0.1")}},
        {"0x7f.0.0.1", {QHostAddress("127.0.0.1")}},
    };
    for (const auto &c : cases) {
        QElapsedTimer clock;
        clock.start();
        const HostLookups::Answer answer = lookups.lookUp(QString::fromLatin1(c.host), QDeadlineTimer(10000));
        // Far below the 10 seconds allowed, so an answer that had waited for a free thread would
        // fail here.
        EXPECT_LT(clock.elapsed(), 1000) << c.host;
        EXPECT_EQ(answer.end, End::answered) << c.host;
        EXPECT_EQ(answer.addresses, c.addresses) << c.host;
    }
    // An answer at hand is given even when the caller's time is up.
    EXPECT_EQ(lookups.lookUp("listed.test", QDeadlineTimer(0)).end, End::answered);
    for (const QByteArray &name : server->calls())
        EXPECT_TRUE(name.startsWith("dead")) << name.toStdString();
}

TEST_F(HostLookupsTest, TheHostsFileIsReadOnlyWhenTheSystemReadsItFirst)
{
    // What counts is that nothing stands before "files"; sources and actions after it make no
    // difference.
    const struct {
        QByteArray hostsLine;
        bool read;
    } cases[] = {
        {"hosts: files dns", true},
        {"hosts:\tfiles [NOTFOUND=return] dns", true},
        {"hosts: files mymachines myhostname resolve [!UNAVAIL=return] dns", true},
        {"hosts: files dns # the file first", true},
        {"hosts: dns files", false},
        {"hosts: mdns4_minimal [NOTFOUND=return] files dns", false},
        {"# hosts: files\nhosts: dns", false},
        // Without a line the C library asks the name server first.
        {"passwd: files", false},
    };
    for (const auto &c : cases) {
        writeFile(switchFile(), c.hostsLine + "\n");
        EXPECT_EQ(HostLookups::fromHostsFile("listed.test", hostsFile(), switchFile()).has_value(), c.read)
            << c.hostsLine.toStdString();
    }
    // A missing switch file counts like one without a hosts line.
    EXPECT_EQ(HostLookups::fromHostsFile("listed.test", hostsFile(), dir.filePath("none")), std::nullopt);

    writeFile(switchFile(), "hosts: files dns\n");
    // In turn: a line commented out, a line that does not begin with an address, a mere prefix of
    // a listed name, and an empty name.
    EXPECT_EQ(HostLookups::fromHostsFile("commented.test", hostsFile(), switchFile()), std::nullopt);
    EXPECT_EQ(HostLookups::fromHostsFile("other.test", hostsFile(), switchFile()), std::nullopt);
    EXPECT_EQ(HostLookups::fromHostsFile("listed", hostsFile(), switchFile()), std::nullopt);
    EXPECT_EQ(HostLookups::fromHostsFile("", hostsFile(), switchFile()), std::nullopt);

    // A name the file does not answer goes to the name server.
    HostLookups &lookups = make(2, 2);
    EXPECT_EQ(lookups.lookUp("answers.test", QDeadlineTimer(5000)).addresses, QList<QHostAddress>{QHostAddress("192.0.2.1")});
    // Changed after make, yet the next lookup follows it, so the order is read at lookup time.
    // ALIAS.test now goes to the server, which leaves it unanswered until the time is up.
    writeFile(switchFile(), "hosts: dns files\n");
    EXPECT_EQ(lookups.lookUp("ALIAS.test", QDeadlineTimer(300)).end, End::timedOut);
    // The name arrives in lower case, though the caller wrote ALIAS.test.
    EXPECT_EQ(server->calls(), (QList<QByteArray>{"answers.test", "alias.test"}));
}

TEST_F(HostLookupsTest, ALookupWhoseCallersHaveGoneNeverStarts)
{
    // With one thread, held by dead.test, the next name can only queue.
    HostLookups &lookups = make(1, 4);
    lookUpElsewhere("dead.test");
    ASSERT_TRUE(waitUntil([&] { return lookups.resolving() == 1; }));

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(lookups.lookUp("gone.test", QDeadlineTimer(200)).end, End::timedOut);
    EXPECT_LT(clock.elapsed(), 2000);
    // The last caller to give up takes the name out of the queue, so abandoned names do not use up
    // its places.
    EXPECT_EQ(lookups.queued(), 0);
    EXPECT_EQ(lookups.lookUp("gone.test", QDeadlineTimer(0)).end, End::timedOut);
    EXPECT_EQ(lookups.queued(), 0);

    // The stuck name answers at last: its thread finds nothing left to look up.
    server->release();
    ASSERT_TRUE(waitUntil([&] { return lookups.threads() == 0; }));
    EXPECT_EQ(server->calls(), QList<QByteArray>{"dead.test"});
}

TEST_F(HostLookupsTest, LookupsOfOneNameShareOneResolverCall)
{
    // Threads and places to spare, so a single resolver call can only come from sharing.
    HostLookups &lookups = make(4, 4);
    server->lateAnswers.insert("slow.test", {QHostAddress("192.0.2.7")});
    // The fifth caller writes the name in capitals and must still join the others.
    for (int i = 0; i < 5; ++i)
        lookUpElsewhere(i == 4 ? QStringLiteral("SLOW.test") : QStringLiteral("slow.test"));
    // All five have to be waiting before the release; one arriving after the answer could start a
    // second call.
    ASSERT_TRUE(waitUntil([&] { return lookups.waiting() == 5 && lookups.resolving() == 1; }));
    EXPECT_EQ(lookups.threads(), 1);
    EXPECT_EQ(lookups.queued(), 0);

    server->release();
    for (auto &caller : callers) {
        const HostLookups::Answer answer = caller.get();
        EXPECT_EQ(answer.end, End::answered);
        EXPECT_EQ(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.7")});
    }
    callers.clear();
    EXPECT_EQ(server->calls(), QList<QByteArray>{"slow.test"});
}

TEST_F(HostLookupsTest, AFullQueueRefusesAtOnceAndStuckThreadsAreBounded)
{
    HostLookups &lookups = make(2, 1);
    server->lateAnswers.insert("dead3.test", {QHostAddress("192.0.2.3")});
    lookUpElsewhere("dead1.test");
    lookUpElsewhere("dead2.test");
    // Both threads must be taken before dead3.test is asked for, or it might get a thread instead
    // of the one queue place.
    ASSERT_TRUE(waitUntil([&] { return lookups.resolving() == 2; }));
    lookUpElsewhere("dead3.test");
    ASSERT_TRUE(waitUntil([&] { return lookups.queued() == 1; }));

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(lookups.lookUp("dead4.test", QDeadlineTimer(10000)).end, End::refused);
    // Refused although the server would answer it at once: with no thread and no place free, the
    // name never gets that far.
    EXPECT_EQ(lookups.lookUp("answers.test", QDeadlineTimer(10000)).end, End::refused);
    EXPECT_LT(clock.elapsed(), 1000);
    // A name already queued or in the resolver is joined, never refused.
    EXPECT_EQ(lookups.lookUp("dead3.test", QDeadlineTimer(200)).end, End::timedOut);
    EXPECT_EQ(lookups.lookUp("dead1.test", QDeadlineTimer(200)).end, End::timedOut);
    // And a name the hosts file answers is answered.
    EXPECT_EQ(lookups.lookUp("listed.test", QDeadlineTimer(10000)).end, End::answered);
    EXPECT_EQ(lookups.threads(), 2);
    // The joined caller left after 200 ms, but the first caller of dead3.test still waits, so the
    // name keeps its place.
    EXPECT_EQ(lookups.queued(), 1);

    // Once the name server answers, the queued name gets its thread and its answer.
    server->release();
    const HostLookups::Answer queued = callers[2].get();
    EXPECT_EQ(queued.end, End::answered);
    EXPECT_EQ(queued.addresses, QList<QHostAddress>{QHostAddress("192.0.2.3")});
    EXPECT_EQ(lookups.lookUp("answers.test", QDeadlineTimer(5000)).addresses, QList<QHostAddress>{QHostAddress("192.0.2.1")});
    EXPECT_FALSE(server->calls().contains("dead4.test"));
}

// The ingest fetches a few links at once; that many names stuck in the
// resolver (one for each fetch, until each gives up) leave threads for the
// names that answer.
TEST_F(HostLookupsTest, NamesStuckForEveryFetchAtOnceLeaveThreadsForOthers)
{
    // Uses the default limits on purpose: the test holds only while maxThreads is greater than the
    // number of concurrent fetches, one thread for each stuck name and one for the name that
    // answers.
    const HostLookups::Configuration defaults;
    HostLookups &lookups = make(defaults.maxThreads, defaults.maxQueued);
    const int fetches = Ingest::maxConcurrentFetches();
    for (int i = 0; i < fetches; ++i)
        lookUpElsewhere(QStringLiteral("dead%1.test").arg(i));
    ASSERT_TRUE(waitUntil([&] { return lookups.resolving() == fetches; }));

    QElapsedTimer clock;
    clock.start();
    const HostLookups::Answer answer = lookups.lookUp("answers.test", QDeadlineTimer(5000));
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(answer.end, End::answered);
    EXPECT_EQ(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.1")});
}

TEST_F(HostLookupsTest, ALookupStuckWhenItsLookupsEndEndsUnheard)
{
    HostLookups &stuck = make(1, 1);
    lookUpElsewhere("dead.test", 200);
    ASSERT_TRUE(waitUntil([&] { return stuck.resolving() == 1; }));
    // The caller is inside lookUp until its 200 ms are over, so it has to return before the object
    // is destroyed.
    callers.front().wait();
    callers.clear();
    // From here the reference stuck dangles, so the end of the call is read from the server. The
    // resolver call is still held at this point and returns only after its owner has gone.
    lookups.reset();
    server->release();
    EXPECT_TRUE(waitUntil([&] { return server->ended() == 1; }));
}

TEST(HostLookupsSystemTest, TheSystemResolverAnswersOrGivesNone)
{
    HostLookups lookups;
    EXPECT_TRUE(lookups.lookUp("localhost", QDeadlineTimer(10000)).addresses.contains(QHostAddress("127.0.0.1")));
    // The .invalid domain is reserved and never resolves. A name that does not exist ends as
    // answered with an empty list, which keeps it apart from a timeout or a refusal.
    const HostLookups::Answer none = lookups.lookUp("no-such-host.invalid", QDeadlineTimer(10000));
    EXPECT_EQ(none.end, End::answered);
    EXPECT_TRUE(none.addresses.isEmpty());
    EXPECT_TRUE(HostLookups::systemResolve("localhost").contains(QHostAddress("127.0.0.1")));
    // Only literal addresses count here: names are left to the resolver, and the bracketed form
    // used in URLs is not accepted.
    EXPECT_EQ(HostLookups::numericAddress("localhost"), std::nullopt);
    EXPECT_EQ(HostLookups::numericAddress("[::1]"), std::nullopt);
}

} // namespace
