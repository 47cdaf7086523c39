/*
 * Runs AIService's extraction and question paths against a stubbed provider, checking the requests
 * sent as well as the results. A test usually prepares replies on the stub, awaits the task and
 * then reads the recorded requests; the text helpers, such as chunking and slicing, are called
 * directly. The fixture selects the provider, key and locale before each test, because these are
 * process-wide settings that some tests change. Expected texts are exact, so a change in the
 * wording of a prompt or an error message shows up here.
 */
#include "Platform/Settings.h"
#include "Services/AIError.h"
#include "Services/AIService.h"
#include "Services/Provider.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimeZone>

#include <mutex>

namespace {

using Kind = ProviderStub::Kind;

// The directory macro must expand to a string literal, since it is joined to the next literal at
// compile time. A file that can't be opened is reported by name and yields an empty text, so the
// test carries on to its comparison.
QString dataText(const char *name)
{
    QFile file(QStringLiteral(QUENLO_TEST_DATA_DIR "/providers/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

// A body that isn't a JSON object gives an empty one, so later lookups yield 0 or an empty string
// and the comparison fails instead of the test crashing.
QJsonObject bodyOf(const HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Relies on the system message coming first and the user message second in "messages"; a missing
// entry reads as an empty string.
QString systemText(const HttpRequest &request)
{
    return bodyOf(request).value("messages").toArray().at(0).toObject().value("content").toString();
}

QString userText(const HttpRequest &request)
{
    return bodyOf(request).value("messages").toArray().at(1).toObject().value("content").toString();
}

// The tags within one call are distinct, but two calls repeat the same names: tags(9) + tags(9)
// has 18 entries and 9 different tags.
QStringList tags(int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("tag%1").arg(i);
    return out;
}

// Noon UTC stays on Oct 17 even when converted to local time, for zones from UTC-12 to just under
// UTC+12. An absent principle or question differs from an empty one, and the context tests use
// both.
Capture capture(const QString &title, std::optional<QString> principle, std::optional<QString> question = std::nullopt)
{
    Capture c(title, Capture::Kind::rawText);
    c.title = title;
    c.principle = principle;
    c.question = question;
    c.createdAt = QDateTime(QDate(2020, 10, 17), QTime(12, 0), Qt::UTC);
    return c;
}

class AIServiceTest : public ::testing::Test {
protected:
    // The US locale is set again for every test because the expected dates read "Oct 17, 2020" and
    // one test leaves another default behind.
    void SetUp() override
    {
        resetProviderEnvironment();
        stub.install();
        Provider::setCurrent(Provider::openrouter);
        Provider(Provider::openrouter).setAPIKey(QStringLiteral("sk-or-test-key"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Awaits the task to its end and turns the AIError it throws into text. A task that succeeds
    // gives a marker that matches no expected message; an exception of another type passes through
    // and fails the test. The task is taken by value because it can be moved but not copied.
    QString failureText(QCoro::Task<AIService::Extraction> task)
    {
        try {
            awaitTask(std::move(task));
        } catch (const AIError &e) {
            return e.description();
        }
        return QStringLiteral("(no AIError)");
    }

    // GoogleTest builds a new fixture for each test, so every test has its own stub and the
    // request counts don't add up across tests.
    ProviderStub stub;
};

TEST_F(AIServiceTest, AppleRefusesBeforeAnyRequest)
{
    Provider::setCurrent(Provider::apple);
    ::testing::internal::CaptureStdout();
    // The task is awaited inside failureText, so its output has been printed before the capture is
    // ended and read on the next line.
    const QString failure = failureText(AIService::extract(QStringLiteral("some material"), {}));
    const QString printed = QString::fromStdString(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(failure, "AI request failed: Apple Intelligence is not yet implemented — pick another provider in Settings");
    EXPECT_EQ(stub.allRequests().size(), 0);
    // The model is read even by a call that is then refused.
    EXPECT_TRUE(printed.contains("qualityModel GET key=quenlo.model.quality.apple saved=nil using=apple-intelligence"))
        << printed.toStdString();
}

TEST_F(AIServiceTest, JsonObjectSlice)
{
    // The slice runs from the first opening brace to the last closing one, without matching pairs
    // or checking the JSON. That is why two objects with "and" between them come back as one
    // piece, and why a reply cut off inside "c" ends at the inner object's brace. A last closing
    // brace that stands before the first opening one gives no slice.
    const struct {
        const char *text;
        const char *slice; // nullptr: none
    } cases[] = {
        {R"(Here it is: {"a": 1} hope it helps.)", R"({"a": 1})"},
        {"no braces", nullptr},
        {"only { open", nullptr},
        {"only } close", nullptr},
        {"} before {", nullptr},
        {R"(x {"a": {"b": 2}} y)", R"({"a": {"b": 2}})"},
        {R"({"a":1} and {"b":2})", R"({"a":1} and {"b":2})"},
        {R"({"a": {"b": 2}, "c": "cut)", R"({"a": {"b": 2})"},
        {"```json\n{\"k\":\"v\"}\n```", R"({"k":"v"})"},
    };
    for (const auto &c : cases) {
        const auto slice = AIService::jsonObjectSlice(QString::fromUtf8(c.text));
        if (c.slice) {
            EXPECT_EQ(slice, QString::fromUtf8(c.slice)) << c.text;
        } else {
            EXPECT_FALSE(slice) << c.text;
        }
    }
    // A brace that carries a combining mark is another character.
    EXPECT_FALSE(AIService::jsonObjectSlice(QStringLiteral("{\u0301 x }\u0301")));
}

TEST_F(AIServiceTest, ExtractionDecoding)
{
    const QJsonObject good = QJsonDocument::fromJson(ProviderStub::extractionJson().toUtf8()).object();
    // Copies the valid object and changes a single member, so a refusal can be traced to that
    // member. Undefined stands for leaving it out.
    auto with = [&good](const char *member, const QJsonValue &value) {
        QJsonObject o = good;
        if (value.isUndefined())
            o.remove(QLatin1String(member));
        else
            o.insert(QLatin1String(member), value);
        return QJsonDocument(o).toJson();
    };
    EXPECT_TRUE(AIService::Extraction::fromJson(with("extra", 1)));
    // Decoding puts no upper limit of 10 on the weight: 42 comes through unchanged.
    EXPECT_EQ(AIService::Extraction::fromJson(with("weight", 42))->weight, 42);
    // JSON has a single number type, so 7.0 counts as the integer 7, while 7.5 below is refused
    // rather than rounded.
    EXPECT_EQ(AIService::Extraction::fromJson(with("weight", 7.0))->weight, 7);
    // Covers a missing member, wrong types, null and a list whose element has the wrong type; one
    // bad member is enough to refuse the whole extraction.
    for (const auto &[member, value] : std::initializer_list<std::pair<const char *, QJsonValue>>{
             // clang-format off
             {"claim", QJsonValue::Undefined}, {"weight", QStringLiteral("7")}, {"weight", 7.5},
             {"title", QJsonValue::Null}, {"tags", QStringLiteral("pricing")}, {"concepts", QJsonArray{1}}}) {
        // clang-format on
        EXPECT_FALSE(AIService::Extraction::fromJson(with(member, value))) << member;
    }
}

TEST_F(AIServiceTest, PromptsAreTheWrittenTexts)
{
    // 9 and 10 lie on either side of the tag count at which the prompt changes from invented tags
    // to a fixed list.
    EXPECT_EQ(AIService::extractionSystemPrompt(9), dataText("extraction-prompt-invented-tags.txt"));
    // Has to run before the core tags are overwritten below, since this prompt contains the stored
    // list.
    EXPECT_EQ(AIService::extractionSystemPrompt(10), dataText("extraction-prompt-core-tags.txt"));
    EXPECT_EQ(AIService::segmentSystemPrompt(), dataText("segment-prompt.txt"));
    EXPECT_EQ(AIService::askSystemPrompt(), dataText("ask-system-prompt.txt"));

    // From 10 library tags on, the list written is the user's vocabulary, however short.
    Settings::setStringList(QString::fromLatin1(SettingKey::coreTags), {QStringLiteral("alpha"), QStringLiteral("beta")});
    // The count selects the wording but doesn't size the list: with 12 library tags, the prompt
    // still names just the two stored ones.
    const QString restricted = AIService::extractionSystemPrompt(12);
    EXPECT_TRUE(restricted.contains("you MUST only use tags from this exact list: alpha, beta. Pick 1-3"));
    EXPECT_TRUE(restricted.contains(R"("tags": ["1-3 tags ONLY from the exact list above"], "concepts")"));
}

TEST_F(AIServiceTest, ShortMaterialIsOneCall)
{
    // 12000 characters is the largest material sent in a single call; one more leads to segments,
    // as UnreadableSynthesisQuotesTheReply shows.
    const QString material(12000, u'a');
    // Prose and a code fence surround the object, so the call succeeds only if the braces are cut
    // out of the reply before decoding.
    const QString reply = "Sure! Here you go:\n```json\n" + ProviderStub::extractionJson(QStringLiteral("T"), QStringLiteral("NO_SIGNAL: a list of links")) + "\n```\nDone.";
    stub.queue(Provider::openrouter, Kind::chat, ProviderStub::answer(Provider::openrouter, reply));
    const AIService::Extraction e = awaitTask(AIService::extract(material, tags(9) + tags(9)));
    EXPECT_EQ(e.title, "T");
    EXPECT_EQ(e.principle, "NO_SIGNAL: a list of links"); // the caller applies the no-signal rule
    EXPECT_EQ(e.weight, 7);

    const auto requests = stub.requests(Provider::openrouter, Kind::chat);
    // Stops the test here if nothing was sent, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(systemText(requests[0]), AIService::extractionSystemPrompt(9)); // distinct tags are counted
    EXPECT_EQ(userText(requests[0]), material);
    EXPECT_EQ(bodyOf(requests[0]).value("max_tokens").toInt(), 1800);
    EXPECT_EQ(bodyOf(requests[0]).value("model").toString(), "anthropic/claude-sonnet-4.6");

    // Ten library tags switch the prompt to the core-tag list.
    awaitTask(AIService::extract(QStringLiteral("short"), tags(10)));
    // The stub still holds the first call's request at index 0, so this one is at 1. value()
    // returns a default request if it is missing, where [] would go out of range.
    EXPECT_EQ(systemText(stub.requests(Provider::openrouter, Kind::chat).value(1)), AIService::extractionSystemPrompt(10));
}

TEST_F(AIServiceTest, UnreadableExtractionQuotesTheReply)
{
    // A well-formed object lacking a required member ends in the same error as a reply with no
    // object at all, which the second half checks.
    QJsonObject noClaim = QJsonDocument::fromJson(ProviderStub::extractionJson().toUtf8()).object();
    noClaim.remove("claim");
    // The 280 filler characters put the 300-character limit inside the object: the message quotes
    // the filler and 20 characters of JSON, so it is taken from the raw reply and not from the
    // slice.
    const QString reply = QString(280, u'x') + QString::fromUtf8(QJsonDocument(noClaim).toJson(QJsonDocument::Compact));
    stub.queue(Provider::openrouter, Kind::chat, ProviderStub::answer(Provider::openrouter, reply));
    EXPECT_EQ(failureText(AIService::extract(QStringLiteral("m"), {})),
              "AI request failed: could not parse extraction JSON: " + reply.left(300));
    stub.queue(Provider::openrouter, Kind::chat, ProviderStub::answer(Provider::openrouter, QStringLiteral("no json")));
    EXPECT_EQ(failureText(AIService::extract(QStringLiteral("m"), {})),
              "AI request failed: could not parse extraction JSON: no json");
}

TEST_F(AIServiceTest, ChunkTranscript)
{
    EXPECT_TRUE(AIService::chunkTranscript(QString()).isEmpty());
    EXPECT_EQ(AIService::chunkTranscript(QString(12000, u'a')).size(), 1);

    // Without a sentence end to cut at, chunks are filled to the limit: 30000 gives 12000, 12000
    // and a rest of 6000.
    const QString noStops(30000, u'a');
    QList<qsizetype> sizes;
    for (const QString &s : AIService::chunkTranscript(noStops))
        sizes << s.size();
    EXPECT_EQ(sizes, (QList<qsizetype>{12000, 12000, 6000}));

    QString withStop(20000, u'b');
    // Index 11949 is the 11950th character. The stop stays with the first chunk, which is
    // therefore 11950 long and leaves 8050 for the second.
    withStop[11949] = u'.'; // 50 characters before the 12000th
    const QStringList cut = AIService::chunkTranscript(withStop);
    ASSERT_EQ(cut.size(), 2);
    EXPECT_EQ(cut[0].size(), 11950);
    EXPECT_TRUE(cut[0].endsWith(u'.'));
    // Joined chunks must give back the input exactly, so a cut neither drops nor repeats a
    // character.
    EXPECT_EQ(cut.join(QString()), withStop);

    // A stop just outside the 200-character window is not used.
    QString farStop(13000, u'c');
    // The stop is the 11800th character, 200 before the limit. It is passed over, and the first
    // chunk is cut at the full 12000.
    farStop[11799] = u'!';
    EXPECT_EQ(AIService::chunkTranscript(farStop).value(0).size(), 12000);

    // Sizes count user-perceived characters: each "e" + combining accent is one.
    QString accented;
    for (int i = 0; i < 12001; ++i)
        accented += QStringLiteral("e\u0301");
    const QStringList clusters = AIService::chunkTranscript(accented);
    ASSERT_EQ(clusters.size(), 2);
    // Each accented letter takes two QChars, so 12000 of them make 24000. Counting QChars instead
    // would cut after 6000 letters.
    EXPECT_EQ(clusters[0].size(), 24000);
    EXPECT_EQ(clusters[1], QStringLiteral("e\u0301"));
}

TEST_F(AIServiceTest, ParseInsights)
{
    const QString prose = QString(600, u'p');
    // Only an object holding nothing but a list of insights is unpacked and joined with blanks.
    // Anything else comes back as raw text, up to 500 characters: prose, another member name, or
    // an extra "note". An empty list is a valid reply and gives an empty string, not the raw text.
    const struct {
        QString reply;
        QString insights;
    } cases[] = {
        {R"(Here: {"insights": ["First one.", "Second one."]})", "First one. Second one."},
        {prose, prose.left(500)},
        {R"({"insights": []})", ""},
        {R"({"insights": ["a"], "note": "text"})", R"({"insights": ["a"], "note": "text"})"},
        {R"({"other": ["a"]})", R"({"other": ["a"]})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AIService::parseInsights(c.reply), c.insights) << c.reply.toStdString();
}

// Long material: segment calls are all in flight together, their insights are
// numbered in text order whatever order the replies come in, then one synthesis.
TEST_F(AIServiceTest, LongMaterialIsSegmentedThenSynthesised)
{
    // One letter per segment, with no stops, so the cuts fall exactly where the letters change and
    // a request's first character tells which segment it carries.
    const QString material = QString(12000, u'x') + QString(12000, u'y') + QString(6000, u'z');
    struct Arrival {
        QChar letter;
        qint64 atMs;
    };
    // Owned jointly with the handler, because the stub belongs to the fixture and outlives this
    // function's locals. The mutex guards the list, which the handler fills while the test body
    // reads it later.
    auto arrivals = std::make_shared<std::pair<std::mutex, QList<Arrival>>>();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    constexpr int replyDelayMs = 600;
    stub.setHandler(Provider::openrouter, Kind::chat, [arrivals, clock](const HttpRequest &request) {
        const QString user = userText(request);
        // Segment calls are recognised by how their system prompt begins; anything else is the
        // synthesis and gets an extraction at once.
        if (!systemText(request).startsWith("Extract 1-2"))
            return ProviderStub::answer(Provider::openrouter, ProviderStub::extractionJson(QStringLiteral("Synth")));
        const QChar letter = user.at(0);
        {
            std::lock_guard lock(arrivals->first);
            // The time is noted on arrival, before the delayed reply is built, so it shows when
            // the request was sent and not when it was answered.
            arrivals->second.append({letter, clock->elapsed()});
        }
        // Replies come back in the order z (third), x (first), y (second).
        const int order = letter == u'z' ? 0 : letter == u'x' ? 1
                                                              : 2;
        const QString insights = QStringLiteral(R"({"insights": ["insight %1"]})").arg(letter);
        // Gives delays of 600 ms for z, 750 for x and 900 for y, so no reply leaves sooner than
        // replyDelayMs.
        return ProviderStub::slow(ProviderStub::answer(Provider::openrouter, insights), replyDelayMs + order * 150);
    });

    const AIService::Extraction e = awaitTask(AIService::extract(material, tags(3)));
    EXPECT_EQ(e.title, "Synth");

    const auto requests = stub.requests(Provider::openrouter, Kind::chat);
    // Three segments and one synthesis. The synthesis needs the insights of all three, so it is
    // the last one recorded, at index 3.
    ASSERT_EQ(requests.size(), 4);
    QStringList segmentTexts;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(systemText(requests[i]), AIService::segmentSystemPrompt());
        EXPECT_EQ(bodyOf(requests[i]).value("max_tokens").toInt(), 400);
        segmentTexts << userText(requests[i]);
    }
    // Segment requests sent together may arrive in any order; sorting the texts restores x, y, z
    // for the comparison.
    segmentTexts.sort();
    EXPECT_EQ(segmentTexts, QStringList({QString(12000, u'x'), QString(12000, u'y'), QString(6000, u'z')}));
    // Every segment request arrived before the first reply could have been sent.
    {
        std::lock_guard lock(arrivals->first);
        ASSERT_EQ(arrivals->second.size(), 3);
        // Had the calls been made one after another, the second would have come at least 600 ms
        // after the first, as it would have waited for that reply.
        EXPECT_LT(arrivals->second.last().atMs - arrivals->second.first().atMs, replyDelayMs);
    }

    const HttpRequest &synthesis = requests[3];
    EXPECT_EQ(systemText(synthesis), AIService::extractionSystemPrompt(3));
    EXPECT_EQ(bodyOf(synthesis).value("max_tokens").toInt(), 1800);
    // The numbers follow the place in the material: x is [1/3] although the reply for z came
    // first.
    EXPECT_EQ(userText(synthesis),
              "These are insights extracted from 3 segments of the same video. A product builder or creator saved this, "
              "synthesise ONE transferable principle they can apply to their own work. Connect threads across segments "
              "where they exist; don't just pick the best single insight.\n\nSEGMENT INSIGHTS:\n"
              "[1/3] insight x\n\n[2/3] insight y\n\n[3/3] insight z");
}

TEST_F(AIServiceTest, UnreadableSynthesisQuotesTheReply)
{
    stub.setHandler(Provider::openrouter, Kind::chat, [](const HttpRequest &request) {
        const bool segment = systemText(request).startsWith("Extract 1-2");
        // The segment reply is prose rather than JSON, which counts as an insight in itself; only
        // the synthesis reply has to contain an object.
        return ProviderStub::answer(Provider::openrouter, segment ? QStringLiteral("plain prose insight") : QStringLiteral("no object here"));
    });
    // One character over the single-call limit: two segments and a synthesis.
    EXPECT_EQ(failureText(AIService::extract(QString(12001, u'k'), {})),
              "AI request failed: could not parse synthesis JSON: no object here");
    const auto requests = stub.requests(Provider::openrouter, Kind::chat);
    // 12001 characters split into 12000 and 1, which makes two segment calls before the synthesis.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_TRUE(userText(requests[2]).endsWith("[1/2] plain prose insight\n\n[2/2] plain prose insight"));
}

TEST_F(AIServiceTest, FirstSegmentFailureAbortsTheOthers)
{
    // Long enough that waiting for a hanging request to time out would break the 15-second bound
    // checked below.
    Provider::timeouts().request = std::chrono::seconds(30);
    stub.setHandler(Provider::openrouter, Kind::chat, [](const HttpRequest &request) {
        // Only the second segment fails while the others never answer, so the task can end early
        // only by acting on that failure without waiting for the rest.
        return userText(request).startsWith(u'y') ? ProviderStub::serverError() : ProviderStub::hang();
    });
    QElapsedTimer elapsed;
    elapsed.start();
    const QString material = QString(12000, u'x') + QString(12000, u'y') + QString(100, u'z');
    EXPECT_EQ(failureText(AIService::extract(material, {})), "AI request failed: OpenRouter: upstream failure");
    // The hanging segment requests were aborted, not left to run into their 30 s limit.
    EXPECT_LT(elapsed.elapsed(), 15'000);
    // No synthesis: every request is a segment's. A segment aborted before its
    // request reached the stub (a loaded machine) is never seen there at all.
    const auto requests = stub.requests(Provider::openrouter, Kind::chat);
    EXPECT_LE(requests.size(), 3);
    bool failingSegmentSeen = false;
    for (const HttpRequest &request : requests) {
        const QString user = userText(request);
        EXPECT_TRUE(user.startsWith(u'x') || user.startsWith(u'y') || user.startsWith(u'z')) << user.left(80).toStdString();
        // The error checked above comes from the y segment's reply, so its request must have been
        // recorded, whatever happened to the others.
        failingSegmentSeen = failingSegmentSeen || user.startsWith(u'y');
    }
    EXPECT_TRUE(failingSegmentSeen);
}

TEST_F(AIServiceTest, CancellingAnExtractionCancelsEverySegment)
{
    stub.setDefault(Provider::openrouter, Kind::chat, ProviderStub::hang());
    AICancellation cancellation;
    auto task = AIService::extract(QString(30000, u'q'), {}, cancellation);
    // Cancelling waits until all three requests have arrived. An earlier cancel could stop a
    // segment before it reached the stub, and the final count would fall short.
    ASSERT_TRUE(waitUntil([&] { return stub.requests(Provider::openrouter, Kind::chat).size() == 3; }));
    cancellation.cancel();
    EXPECT_THROW(awaitTask(std::move(task)), CancelledError);
    // The count is unchanged after the cancel, so no synthesis and no repeated segment call
    // followed.
    EXPECT_EQ(stub.requests(Provider::openrouter, Kind::chat).size(), 3);
}

// ---- Ask ----

TEST_F(AIServiceTest, AskContextDatesUseTheLocalesAbbreviatedMonth)
{
    const struct {
        QLocale locale;
        const char *date;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "Oct 17, 2020"},
        {QLocale(QLocale::German, QLocale::Germany), "17. Okt. 2020"},
    };
    for (const auto &c : cases) {
        // The date is formatted with the process-wide default locale, so that is what each case
        // changes; SetUp puts the US one back for the next test.
        QLocale::setDefault(c.locale);
        EXPECT_EQ(AIService::askContext({capture("Idea", QStringLiteral("P"))}),
                  QStringLiteral("- [%1] Idea\n  P").arg(QString::fromUtf8(c.date)))
            << c.locale.name().toStdString();
    }
}

TEST_F(AIServiceTest, AskContextEntries)
{
    const QList<Capture> two{capture("First idea", QStringLiteral("Beat one.\n\nBeat two."), QStringLiteral("Why?")),
                             capture("Second idea", QStringLiteral("Only principle."))};
    // An entry is a title line, an "answers:" line if there is a question, and the principle. The
    // two-space indent goes before the principle as a whole, so its second paragraph starts at the
    // margin. Entries are separated by a single line break, with none after the last.
    EXPECT_EQ(AIService::askContext(two), "- [Oct 17, 2020] First idea\n  answers: Why?\n  Beat one.\n\nBeat two.\n"
                                          "- [Oct 17, 2020] Second idea\n  Only principle.");
    EXPECT_EQ(AIService::askContext({}), "(none matched)");
    // Captures with an absent or empty principle are left out, and if none remain the text is the
    // same as for an empty list.
    EXPECT_EQ(AIService::askContext({capture("No principle", std::nullopt), capture("Empty", QString())}), "(none matched)");
    // An empty question still counts as present: its line is written, with nothing after the
    // blank.
    EXPECT_EQ(AIService::askContext({capture("Empty question", QStringLiteral("P"), QString())}),
              "- [Oct 17, 2020] Empty question\n  answers: \n  P");
}

TEST_F(AIServiceTest, AskSendsAtMostTenCapturesAndCitesAll)
{
    QList<Capture> captures;
    for (int i = 1; i <= 15; ++i)
        captures << capture(QStringLiteral("C%1").arg(i), QStringLiteral("P%1").arg(i));
    stub.queue(Provider::openrouter, Kind::chat, ProviderStub::answer(Provider::openrouter, QStringLiteral("Answer.")));
    QStringList updates;
    // The co_return makes this lambda a coroutine that yields the Task the callback type asks for.
    // The callback may refer to a local list because the task is awaited to its end in the same
    // statement.
    const auto result = awaitTask(AIService::askChecked(QStringLiteral("What?"), captures, [&updates](QString text) -> QCoro::Task<void> {
        updates << text;
        co_return;
    }));
    EXPECT_EQ(result.answer, "Answer.");
    // All 15 captures are cited, although the prompt checked below stops at the tenth.
    EXPECT_EQ(result.citations, captures);
    EXPECT_FALSE(result.usedBackend);
    EXPECT_EQ(updates, QStringList{"Answer."});

    ASSERT_EQ(stub.requests(Provider::openrouter, Kind::keyCheck).size(), 1); // the key is checked first
    const auto chats = stub.requests(Provider::openrouter, Kind::chat);
    ASSERT_EQ(chats.size(), 1);
    EXPECT_EQ(bodyOf(chats[0]).value("max_tokens").toInt(), 700);
    EXPECT_EQ(systemText(chats[0]), AIService::askSystemPrompt());
    const QString user = userText(chats[0]);
    // The line break after C1 matters, as a bare "C1" would also match the start of C10.
    EXPECT_TRUE(user.startsWith("MY CAPTURES:\n- [Oct 17, 2020] C1\n  P1\n"));
    EXPECT_TRUE(user.endsWith("- [Oct 17, 2020] C10\n  P10\n\nQUESTION: What?"));
    EXPECT_FALSE(user.contains("C11"));
}

TEST_F(AIServiceTest, AskChecksTheKeyBeforeAsking)
{
    auto noReveal = [](QString) -> QCoro::Task<void> { co_return; };
    // Asks the same question anew on each call, under whatever key, key store and timeout are in
    // place at that moment. The steps below build on one another, so their order matters.
    auto askError = [&]() -> QString {
        try {
            awaitTask(AIService::askChecked(QStringLiteral("Q"), {}, noReveal));
        } catch (const AIError &e) {
            return e.description();
        }
        return QStringLiteral("(no error)");
    };

    stub.queue(Provider::openrouter, Kind::keyCheck, ProviderStub::invalidKey());
    EXPECT_EQ(askError(), "AI request failed: API key is invalid. Check it in Settings.");
    stub.queue(Provider::openrouter, Kind::keyCheck, ProviderStub::expiredKey());
    EXPECT_EQ(askError(), "AI request failed: API key expired. Update it in Settings.");
    // Neither rejected key led to a chat call: the question is sent only after the check has
    // passed.
    EXPECT_EQ(stub.requests(Provider::openrouter, Kind::chat).size(), 0);

    stub.queue(Provider::openrouter, Kind::keyCheck, ProviderStub::hang());
    // A short limit lets the hanging check end quickly; the timeout is reported as an unreachable
    // provider and not as a bad key.
    Provider::timeouts().keyCheck = std::chrono::milliseconds(200);
    EXPECT_EQ(askError(), "AI request failed: Could not reach OpenRouter to validate key.");
    EXPECT_EQ(stub.requests(Provider::openrouter, Kind::chat).size(), 0);

    Provider(Provider::openrouter).setAPIKey(std::nullopt);
    // Drops the key checks recorded so far, so the zero counts from here on cover just the steps
    // that follow.
    stub.server().clearRequests();
    EXPECT_EQ(askError(), "No API key set for the active provider. Add one in Settings.");
    EXPECT_EQ(stub.allRequests().size(), 0);

    // A keyring that cannot be read is no missing key: Ask says so, and why.
    auto unreadable = std::make_unique<MemoryKeyStoreBackend>();
    // A key is stored but reading it fails, which separates "can't be read" from "not set"; the
    // store's own reason, "read refused", ends up in the message.
    unreadable->shared->items.insert(QStringLiteral("openrouter"), QStringLiteral("sk-or-kept"));
    unreadable->shared->failReads = true;
    KeyStore::shared().setBackend(std::move(unreadable));
    EXPECT_EQ(askError(), "AI request failed: Couldn't read the saved API key: read refused");
    EXPECT_EQ(stub.allRequests().size(), 0);
    // Nor is no keyring service at all, which Ask names rather than giving the store's reason.
    struct NoKeyring : MemoryKeyStoreBackend {
        // Fails like the store above but with the reason for a missing service, for which Ask
        // shows advice on what to start.
        Result read(const QString &) override { return {Result::failed, {}, QString::fromLatin1(KeyStore::noServiceError)}; }
    };
    KeyStore::shared().setBackend(std::make_unique<NoKeyring>());
    EXPECT_EQ(askError(), "AI request failed: No keyring service is running. Start GNOME Keyring or KWallet to save an API key.");
    EXPECT_EQ(stub.allRequests().size(), 0);

    // Ollama needs no key: no check, straight to the model.
    Provider::setCurrent(Provider::ollama);
    // The key store installed above still refuses every read, so an answer here also shows that
    // Ollama's path doesn't depend on a stored key.
    stub.queue(Provider::ollama, Kind::chat, ProviderStub::answer(Provider::ollama, QStringLiteral("local")));
    const auto result = awaitTask(AIService::askChecked(QStringLiteral("Q"), {}, noReveal));
    EXPECT_EQ(result.answer, "local");
    EXPECT_EQ(stub.requests(Provider::ollama, Kind::keyCheck).size(), 0);
    const QJsonObject body = bodyOf(stub.requests(Provider::ollama, Kind::chat).value(0));
    // The extraction schema goes along with the question too, yet the plain text "local" is
    // accepted as the answer.
    EXPECT_EQ(body.value("format").toObject(), Provider::extractionSchema()); // also for a question
    EXPECT_TRUE(userText(stub.requests(Provider::ollama, Kind::chat).value(0)).contains("(none matched)"));
}

TEST_F(AIServiceTest, RevealGoesWordByWord)
{
    // Each update carries the whole text so far, not just the new word. The text is split at every
    // single blank: "one  two" has an empty word between its two blanks, which gives the middle
    // update "one ". A line break doesn't split, so "a\nb" appears at once, and an empty answer
    // still gives one update.
    const struct {
        QString answer;
        QStringList updates;
    } cases[] = {
        {"one  two", {"one", "one ", "one  two"}},
        {"", {""}},
        {"a\nb c", {"a\nb", "a\nb c"}},
    };
    for (const auto &c : cases) {
        QStringList updates;
        awaitTask(AIService::revealAnswer(c.answer, [&updates](QString text) -> QCoro::Task<void> {
            updates << text;
            co_return;
        }));
        EXPECT_EQ(updates, c.updates) << c.answer.toStdString();
    }
}

TEST_F(AIServiceTest, CancellingTheRevealStopsIt)
{
    AICancellation cancellation;
    QStringList updates;
    auto task = AIService::revealAnswer(
        QStringLiteral("w1 w2 w3 w4 w5"), [&](QString text) -> QCoro::Task<void> {
            updates << text;
            // Cancels from inside the callback, during the second of five words, so the task must
            // notice it before it shows the third.
            if (updates.size() == 2)
                cancellation.cancel();
            co_return;
        },
        cancellation);
    // A cancelled reveal ends with an exception instead of returning normally, so a caller can
    // tell it from a finished one.
    EXPECT_THROW(awaitTask(std::move(task)), CancelledError);
    EXPECT_EQ(updates, (QStringList{"w1", "w1 w2"}));
}

} // namespace
