/*
 * Drives the embedding back-fill against a real store in a temporary folder and checks which
 * captures get a vector, from which text, and what is printed. Each test inserts captures through
 * the pool, runs the back-fill to its end on the test's thread, and reads the rows again from the
 * database, since the captures it passed in are not changed by the run. The scripted embedder
 * numbers its answers and can change the database between choosing the captures and writing their
 * vectors, which is how the tests about concurrent changes get a fixed order of events.
 */
#include "Services/EmbeddingBackfill.h"
#include "Models/StoreSnapshot.h"
#include "Models/StoreSnapshotReader.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Search/LocalEmbedder.h"
#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTimer>

#include <functional>

namespace {

// The data folder is a string literal given by the build, joined to "/embedder/" at compile time;
// just the file name is appended at run time.
QString fixturePath(const char *name)
{
    return QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/") + QLatin1String(name);
}

// A stand-in embedder: the state is set by the test, and each embedding
// yields to the event loop first, as a real one does while the model runs.
class ScriptedEmbedder : public Embedder {
public:
    int dimensions() const override { return 384; }
    EmbedderState state() const override { return currentState; }
    QCoro::Task<std::vector<float>> embed(QString text) override
    {
        // The text is recorded before the hook runs, so the hook sees a call number that starts at
        // 1, and a call that goes on to fail is still counted.
        texts.append(text);
        if (beforeAnswer)
            beforeAnswer(texts.size());
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (fail)
            throw LocalEmbedder::EmbedError(LocalEmbedder::EmbedError::Case::notReady);
        // Every element holds the number of the call, so a stored vector tells which call made it:
        // the second text gives 384 times 2.0. The count is read after the wait, so this holds as
        // long as the calls do not overlap.
        co_return std::vector<float>(384, float(texts.size()));
    }

    EmbedderState currentState = EmbedderState::ready();
    bool fail = false;
    // Runs inside embed(), before its wait: the place to change the database while a vector is
    // being computed.
    std::function<void(qsizetype call)> beforeAnswer;
    QStringList texts;
};

// Page text and vector are optional, and a missing one differs from an empty one: QString() means
// a page that was read and had no text, std::nullopt means no page text at all. The candidate rule
// depends on that difference.
Capture makeCapture(const QString &raw, Capture::Status status, std::optional<QString> pageText = std::nullopt,
                    std::optional<std::vector<float>> embedding = std::nullopt)
{
    Capture c(raw, Capture::Kind::rawText);
    c.status = status;
    c.pageText = std::move(pageText);
    c.embedding = std::move(embedding);
    return c;
}

class EmbeddingBackfillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store's own publications stay out of what the back-fill prints.
        StoreOptions options;
        options.debounce = std::chrono::hours(1);
        store = std::make_unique<Store>(dir.filePath(QStringLiteral("data")), options);
        pool = store->pool();
    }
    // The fixture gives up its own share of the pool before the store goes, and the database is
    // closed last, when neither is left.
    void TearDown() override
    {
        pool.reset();
        store.reset();
        Database::close();
    }

    void insert(const std::vector<Capture> &captures)
    {
        pool->write([&](Connection &c) {
            for (const Capture &capture : captures)
                CaptureRecord::insert(c, capture);
        });
    }
    // Throws when the row is gone, because value() is called on an empty optional; a test that
    // expects a deletion uses maybeStored() instead.
    Capture stored(const QUuid &id)
    {
        return pool->read([&](Connection &c) { return CaptureRecord::fetchOne(c, id); }).value();
    }
    std::optional<Capture> maybeStored(const QUuid &id)
    {
        return pool->read([&](Connection &c) { return CaptureRecord::fetchOne(c, id); });
    }
    // Runs the back-fill; returns what it printed.
    std::string backfill(const std::vector<Capture> &captures, Embedder &embedder)
    {
        ::testing::internal::CaptureStdout();
        // All standard output during the run ends up in the returned string, not just the
        // back-fill's. The tests compare it exactly, which works because the long debounce in
        // SetUp keeps the store quiet.
        awaitTask(EmbeddingBackfill::run(captures, *store, embedder));
        return ::testing::internal::GetCapturedStdout();
    }

    QTemporaryDir dir;
    std::unique_ptr<Store> store;
    std::shared_ptr<DatabasePool> pool;
};

} // namespace

TEST_F(EmbeddingBackfillTest, EmbedsExactlyItsCandidates)
{
    struct Case {
        const char *name;
        Capture capture;
        bool candidate;
    };
    // The rule the rows spell out: extracted and noSignal captures qualify when they have no
    // vector or an empty one, pending ones when page text is present, even if empty. The other
    // statuses never qualify, with page text or without. The first four rows are the 4 captures
    // named in the printed line.
    const Case cases[] = {
        {"extracted without a vector", makeCapture("quick fox", Capture::Status::extracted), true},
        {"noSignal with an empty vector", makeCapture("lazy dog", Capture::Status::noSignal, std::nullopt, std::vector<float>{}), true},
        {"pending with page text", makeCapture("hello", Capture::Status::pending, QStringLiteral("the page")), true},
        {"pending with empty page text", makeCapture("world", Capture::Status::pending, QString()), true},
        {"pending without page text", makeCapture("brown", Capture::Status::pending), false},
        {"failed", makeCapture("the", Capture::Status::failed), false},
        {"deferred", makeCapture("the", Capture::Status::deferred, QStringLiteral("page")), false},
        {"extracting", makeCapture("the", Capture::Status::extracting, QStringLiteral("page")), false},
        {"fetchFailed", makeCapture("the", Capture::Status::fetchFailed), false},
        {"already embedded", makeCapture("fox", Capture::Status::extracted, std::nullopt, std::vector<float>(384, 0.5f)), false},
    };
    std::vector<Capture> captures;
    for (const Case &c : cases) {
        EXPECT_EQ(EmbeddingBackfill::isCandidate(c.capture), c.candidate) << c.name;
        captures.push_back(c.capture);
    }
    insert(captures);

    // The real embedder on the small test model.
    ModelFiles::Sources sources;
    sources.vocabularyPath = fixturePath("vocab.txt");
    sources.modelPath = dir.filePath(QStringLiteral("model.onnx"));
    ASSERT_TRUE(QFile::copy(fixturePath("tiny_embedder.onnx"), sources.modelPath));
    LocalEmbedder embedder(sources);
    awaitTask(embedder.load());
    // The back-fill does nothing with an embedder that is not ready, so going on from here would
    // give failures that say nothing about the selection.
    ASSERT_EQ(embedder.state(), EmbedderState::ready());

    const std::string printed = backfill(captures, embedder);

    EXPECT_EQ(printed, "⚡ Backfilling embeddings for 4 captures\n✅ Embedding backfill complete\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Capture after = stored(c.capture.id);
        if (c.candidate) {
            // The expected vector comes from embedding the same text again with the same model,
            // which relies on the model giving equal floats for equal input.
            EXPECT_EQ(after.embedding, awaitTask(embedder.embed(c.capture.embeddingText())));
            Capture expected = c.capture;
            // Taking over the stored vector leaves the comparison to cover all the other fields.
            expected.embedding = after.embedding;
            EXPECT_EQ(after, expected) << "only the vector may change";
        } else {
            EXPECT_EQ(after, c.capture);
        }
    }

    // A second run finds nothing left to do.
    std::vector<Capture> reread;
    // The captures must be read again: those in `cases` still have no vector and would be chosen a
    // second time.
    for (const Case &c : cases)
        reread.push_back(stored(c.capture.id));
    EXPECT_EQ(backfill(reread, embedder), "");
}

// The published list holds no page text and no vectors: the back-fill over it
// picks the same captures and embeds the same texts as over whole captures.
TEST_F(EmbeddingBackfillTest, OverThePublishedListEmbedsWhatWholeCapturesWould)
{
    // Four of the six qualify: the first three and the last. The one without page text and the one
    // with a full vector do not.
    std::vector<Capture> captures{
        makeCapture("extracted", Capture::Status::extracted, QStringLiteral("a long page about foxes")),
        makeCapture("pending with page", Capture::Status::pending, QStringLiteral("the page")),
        makeCapture("pending with empty page", Capture::Status::pending, QString()),
        makeCapture("pending without page", Capture::Status::pending),
        makeCapture("embedded", Capture::Status::extracted, QStringLiteral("x"), std::vector<float>(384, 0.5f)),
        makeCapture("noSignal, empty vector", Capture::Status::noSignal, QStringLiteral("y"), std::vector<float>{}),
    };
    // The list runs from newest to oldest, so each capture is made one second older than the one
    // before it. Without this the two runs could embed the same texts in a different order and the
    // comparison of texts would fail.
    for (size_t i = 0; i < captures.size(); ++i)
        captures[i].createdAt = captures[i].createdAt.addSecs(-qint64(i)); // list order = this order
    insert(captures);
    ScriptedEmbedder whole;
    backfill(captures, whole);

    // Back to the state before, then over the list as the store publishes it.
    pool->write([&](Connection &c) {
        // Writing the original captures back also clears the vectors of the first run, as the
        // originals hold none or an empty one.
        for (const Capture &capture : captures)
            CaptureRecord::update(c, capture);
    });
    const auto list = pool->read([](Connection &c) { return StoreSnapshotReader::readAll(c); });
    const std::vector<Capture> candidates = EmbeddingBackfill::candidates(*list);
    ASSERT_EQ(candidates.size(), 4u);
    for (const Capture &c : candidates)
        EXPECT_FALSE(c.pageText) << "the list leaves page text out";
    ScriptedEmbedder listed;
    ::testing::internal::CaptureStdout();
    // Source::database has the run take the texts from the stored rows: the captures handed over
    // have no page text, so embedding them as they are would give shorter texts than the first
    // run.
    awaitTask(EmbeddingBackfill::run(candidates, *store, listed, EmbeddingBackfill::Source::database));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(listed.texts, whole.texts);
    EXPECT_EQ(listed.texts.size(), 4);
    // The capture that came with a vector keeps it, so just the one pending without page text ends
    // with none.
    for (const Capture &c : captures)
        EXPECT_EQ(stored(c.id).hasEmbedding(), c.raw != QStringLiteral("pending without page"));
}

TEST_F(EmbeddingBackfillTest, DoesNothingUntilTheEmbedderIsReady)
{
    const std::vector<Capture> captures{makeCapture("one", Capture::Status::extracted), makeCapture("two", Capture::Status::noSignal)};
    insert(captures);
    ScriptedEmbedder embedder;

    for (const EmbedderState &state : {EmbedderState::failed(QStringLiteral("no model")), EmbedderState::notReady(), EmbedderState::downloading()}) {
        embedder.currentState = state;
        EXPECT_EQ(backfill(captures, embedder), "") << state.toString().toStdString();
    }
    // Beyond printing nothing, the refused runs never asked for an embedding.
    EXPECT_TRUE(embedder.texts.isEmpty());
    EXPECT_FALSE(stored(captures[0].id).hasEmbedding());

    // The same captures and the same embedder now succeed, so a refused run leaves nothing behind
    // that blocks a later one.
    embedder.currentState = EmbedderState::ready();
    backfill(captures, embedder);
    EXPECT_EQ(embedder.texts, (QStringList{"one", "two"}));
    EXPECT_TRUE(stored(captures[0].id).hasEmbedding());
    EXPECT_TRUE(stored(captures[1].id).hasEmbedding());
}

TEST_F(EmbeddingBackfillTest, FailedEmbeddingsAreSkipped)
{
    const std::vector<Capture> captures{makeCapture("one", Capture::Status::extracted), makeCapture("two", Capture::Status::extracted)};
    insert(captures);
    ScriptedEmbedder embedder;
    embedder.fail = true;

    // The completion line is printed even when no embedding succeeded; it says the run ended, not
    // that vectors were stored.
    EXPECT_EQ(backfill(captures, embedder), "⚡ Backfilling embeddings for 2 captures\n✅ Embedding backfill complete\n");
    // Two calls show that the first failure did not end the loop.
    EXPECT_EQ(embedder.texts.size(), 2);
    for (const Capture &c : captures)
        EXPECT_EQ(stored(c.id), c);
}

TEST_F(EmbeddingBackfillTest, WritesOnlyTheVectorOverChangesMadeMeanwhile)
{
    const std::vector<Capture> captures{makeCapture("first", Capture::Status::extracted),
                                        makeCapture("second", Capture::Status::extracted),
                                        makeCapture("third", Capture::Status::pending, QStringLiteral("page"))};
    insert(captures);
    ScriptedEmbedder embedder;
    Capture changed = captures[1];
    changed.status = Capture::Status::extracting;
    changed.title = QStringLiteral("set by the ingest");
    // Acting on the first call puts the change after the captures were chosen and before any
    // vector is written.
    embedder.beforeAnswer = [&](qsizetype call) {
        if (call != 1)
            return;
        // While the first vector is computed, the ingest takes up the second
        // capture and the user deletes the third.
        pool->write([&](Connection &c) {
            CaptureRecord::update(c, changed);
            CaptureRecord::remove(c, captures[2].id);
        });
    };

    backfill(captures, embedder);

    const Capture second = stored(captures[1].id);
    EXPECT_EQ(second.status, Capture::Status::extracting);
    EXPECT_EQ(second.title, changed.title);
    // The second call's vector lands on the changed row, although its new status, extracting,
    // would no longer qualify it.
    EXPECT_EQ(second.embedding, std::vector<float>(384, 2.0f));
    EXPECT_EQ(stored(captures[0].id).embedding, std::vector<float>(384, 1.0f));
    // The third text was embedded too, but writing its vector must not bring the deleted row back.
    EXPECT_FALSE(maybeStored(captures[2].id).has_value());
    // The candidates were taken before the run: the changed capture was still embedded from its old text.
    EXPECT_EQ(embedder.texts, (QStringList{captures[0].embeddingText(), captures[1].embeddingText(), captures[2].embeddingText()}));
}

TEST_F(EmbeddingBackfillTest, KeepsAVectorWrittenMeanwhile)
{
    const std::vector<Capture> captures{makeCapture("first", Capture::Status::extracted),
                                        makeCapture("second", Capture::Status::extracted),
                                        makeCapture("third", Capture::Status::noSignal, std::nullopt, std::vector<float>{})};
    insert(captures);
    ScriptedEmbedder embedder;
    // A value that no call of this test returns, so the extraction's vector cannot be taken for
    // one of the back-fill's.
    const std::vector<float> newer(384, 9.0f);
    embedder.beforeAnswer = [&](qsizetype call) {
        if (call != 1)
            return;
        // While the first vector is computed, an extraction of the second
        // capture finishes and stores the vector of its new text.
        Capture extracted = captures[1];
        extracted.principle = QStringLiteral("the newer text");
        extracted.embedding = newer;
        pool->write([&](Connection &c) { CaptureRecord::update(c, extracted); });
    };

    backfill(captures, embedder);

    EXPECT_EQ(stored(captures[0].id).embedding, std::vector<float>(384, 1.0f));
    // The third capture holds 3.0, so the second was still embedded as call 2; its answer was
    // dropped because the row had a vector by then.
    EXPECT_EQ(stored(captures[1].id).embedding, newer);
    // An empty stored vector counts as none and is filled.
    EXPECT_EQ(stored(captures[2].id).embedding, std::vector<float>(384, 3.0f));
}

// The vectors are written on the database's write queue: while another
// connection holds the write lock, the thread that runs the back-fill goes on
// (here it lets the lock go a moment later) and every vector still lands.
TEST_F(EmbeddingBackfillTest, WritesWithoutHoldingUpTheThreadThatRunsIt)
{
    const std::vector<Capture> captures{makeCapture("first", Capture::Status::extracted),
                                        makeCapture("second", Capture::Status::extracted)};
    insert(captures);
    // A connection of its own to the store's file, so that its lock stands against the pool's
    // writer as another process's would.
    Connection other(dir.filePath(QStringLiteral("data/tovi.db")), false);
    QObject releaser; // gone before the connection it releases
    ScriptedEmbedder embedder;
    embedder.beforeAnswer = [&](qsizetype call) {
        if (call != 1)
            return;
        // As a long write of another process would; let go only from this thread's event loop.
        other.execute(QStringLiteral("BEGIN IMMEDIATE"));
        // The timer needs this thread's event loop. If the back-fill waited for the lock on this
        // thread, the COMMIT could not run and the lock would stay until the write gave up.
        QTimer::singleShot(200, &releaser, [&] { other.execute(QStringLiteral("COMMIT")); });
    };

    backfill(captures, embedder);

    EXPECT_EQ(stored(captures[0].id).embedding, std::vector<float>(384, 1.0f));
    EXPECT_EQ(stored(captures[1].id).embedding, std::vector<float>(384, 2.0f));
}
