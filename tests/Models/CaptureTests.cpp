/*
 * Fixes how a capture moves between memory, JSON and its database row, and how the compact
 * optionals it is built from behave. The JSON tests start from one minimal object and change a
 * single key at a time, so a failure points at the rule for that key. The record tests each open a
 * fresh database in a temporary folder and go through its pool, writing in one call and reading
 * back in another. The last group compares the compact optionals with std::optional and checks
 * that moving captures does not copy their vectors.
 */
#include "Models/Capture.h"
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Platform/Settings.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Malformed text gives an empty object instead of an error, so a typo in a literal shows up as
// missing required keys.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Holds just the three keys decoding insists on: id, createdAt and raw. Adding another key here
// would weaken the test of the defaults.
const char *minimal = R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","createdAt":"2024-05-01T09:30:00Z","raw":"hello"})";

// Inserting replaces a key that is already there, so this can spoil a required key as well as add
// an optional one.
QJsonObject minimalWith(const char *key, const QJsonValue &value)
{
    QJsonObject o = parse(minimal);
    o.insert(QLatin1String(key), value);
    return o;
}

} // namespace

TEST(CaptureDecoding, MinimalObjectTakesEveryDefault)
{
    const Capture c = Capture::fromJson(parse(minimal));
    EXPECT_EQ(c.id, QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF")));
    EXPECT_EQ(c.createdAt, QDateTime(QDate(2024, 5, 1), QTime(9, 30), QTimeZone::utc()));
    EXPECT_EQ(c.raw, QStringLiteral("hello"));
    EXPECT_TRUE(c.tags.isEmpty());
    EXPECT_TRUE(c.concepts.isEmpty());
    EXPECT_EQ(c.status, Capture::Status::pending);
    EXPECT_EQ(c.kind, Capture::Kind::rawText);
    EXPECT_EQ(c.timesReferenced, 0);
    EXPECT_FALSE(c.isImported);
    EXPECT_TRUE(c.tagsText.isEmpty());
    // The fields are tested for presence, not for content: an optional holding an empty string
    // would fail here too.
    EXPECT_FALSE(c.sourceURL || c.pageText || c.pageTitle || c.title || c.principle || c.question || c.claim
                 || c.weight || c.embedding || c.thumbnailURL || c.channelName || c.themeColor || c.contentType
                 || c.siteName || c.lastReferencedAt || c.extractedBy || c.extractionError || c.localImagePath);
}

// Each row: a key and a value replacing (or, when undefined, removing) it, and
// whether decoding must fail.
TEST(CaptureDecoding, RuleGroupsTable)
{
    struct Case {
        const char *key;
        QJsonValue value;
        bool fails;
    };
    // Undefined is a marker for this table: it takes the key out of the object, whereas Null
    // leaves the key in with a null value.
    const QJsonValue missing(QJsonValue::Undefined);
    // The groups differ in what a bad value does. Weight must be a whole number, so 2.5 fails
    // while 7 passes. An embedding fails as a whole for one bad element: 1e39 is a valid double
    // but lies beyond the largest float, about 3.4e38.
    const Case cases[] = {
        // Required.
        {"id", missing, true},
        {"id", 5, true},
        {"createdAt", missing, true},
        {"createdAt", QJsonValue::Null, true},
        {"createdAt", "yesterday", true},
        {"raw", missing, true},
        {"raw", 12, true},
        // Optional: null or missing is fine, a wrong type is not.
        {"sourceURL", QJsonValue::Null, false},
        {"sourceURL", 3, true},
        {"weight", "seven", true},
        {"weight", 2.5, true},
        {"weight", 7, false},
        {"embedding", "[1,2]", true},
        {"embedding", QJsonArray{1, "x"}, true},
        {"embedding", QJsonArray{0.5, -1}, false},
        {"embedding", QJsonArray{0.5, 1e39}, true},
        {"siteName", QJsonArray{}, true},
        // Tolerant: anything unusable gives the default.
        {"tags", QJsonValue::Null, false},
        {"tags", "a b", false},
        {"status", "archived", false},
        {"kind", 3, false},
        {"timesReferenced", "9", false},
        {"lastReferencedAt", 17, false},
        {"isImported", 1, false},
        {"tagsText", false, false},
        {"extractedBy", 4, false},
    };
    for (const Case &c : cases) {
        QJsonObject o = parse(minimal);
        if (c.value.isUndefined())
            o.remove(QLatin1String(c.key));
        else
            o.insert(QLatin1String(c.key), c.value);
        // The trace shows the whole object, since several rows share a key and the key alone would
        // not tell which one failed.
        SCOPED_TRACE(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
        if (c.fails)
            EXPECT_THROW(Capture::fromJson(o), CaptureDecodingError);
        else
            EXPECT_NO_THROW(Capture::fromJson(o));
    }
}

// The table above shows that these inputs do not throw; here the values they turn into are
// checked.
TEST(CaptureDecoding, TolerantKeysFallBackToDefaults)
{
    EXPECT_EQ(Capture::fromJson(minimalWith("status", "archived")).status, Capture::Status::pending);
    EXPECT_EQ(Capture::fromJson(minimalWith("status", "noSignal")).status, Capture::Status::noSignal);
    EXPECT_EQ(Capture::fromJson(minimalWith("kind", 3)).kind, Capture::Kind::rawText);
    EXPECT_EQ(Capture::fromJson(minimalWith("timesReferenced", "9")).timesReferenced, 0);
    EXPECT_TRUE(Capture::fromJson(minimalWith("tags", QJsonValue::Null)).tags.isEmpty());
    // tagsText is never rebuilt from tags.
    EXPECT_TRUE(Capture::fromJson(minimalWith("tags", QJsonArray{"a", "b"})).tagsText.isEmpty());
    EXPECT_EQ(Capture::fromJson(minimalWith("tags", QJsonArray{"a", "b"})).tags, QStringList({"a", "b"}));
}

// Text that is no UUID is accepted, unlike a missing id or a number. Decoding the same object
// twice must give two different ids, which rules out a fixed replacement value.
TEST(CaptureDecoding, InvalidIdTextGivesAFreshRandomId)
{
    const QJsonObject o = minimalWith("id", "not-a-uuid");
    const Capture a = Capture::fromJson(o);
    const Capture b = Capture::fromJson(o);
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.id, b.id);

    // The all-zero UUID is a real id, kept on every read.
    EXPECT_TRUE(Capture::fromJson(minimalWith("id", "00000000-0000-0000-0000-000000000000")).id.isNull());
}

// Canonical means 36 characters with hyphens after the 8th, 12th, 16th and 20th digit, in either
// letter case. Braces, surrounding blanks, trailing text and missing hyphens are refused, even
// where a lenient reader could still make out the UUID.
TEST(CaptureDecoding, IdIsKeptOnlyInTheCanonicalForm)
{
    const struct {
        const char *text;
        bool kept;
    } cases[] = {
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
        {"6f9619ff-8b86-d011-b42d-00c04fc964ff", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", false},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FFxyz", false},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF ", false},
        {" 6F9619FF-8B86-D011-B42D-00C04FC964FF", false},
        {"6F9619FF8B86D011B42D00C04FC964FF", false},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FG", false},
        {"6F9619FF-8B86-D011-B42D+00C04FC964FF", false},
        {"", false},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromLatin1(c.text);
        const QUuid id = Capture::fromJson(minimalWith("id", text)).id;
        // The parser has one overload for Qt text and one for bytes; both must accept and refuse
        // the same forms.
        EXPECT_EQ(parseCanonicalUuid(QStringView(text)).has_value(), c.kept) << c.text;
        EXPECT_EQ(parseCanonicalUuid(std::string_view(c.text)).has_value(), c.kept) << c.text;
        if (c.kept) {
            EXPECT_EQ(id, QUuid::fromString(text)) << c.text;
        } else {
            // A null id would be wrong for refused text because the all-zero UUID is itself a
            // valid id. The next check makes sure that the UUID inside the braced or padded rows
            // was not picked out after all.
            EXPECT_FALSE(id.isNull()) << c.text;
            EXPECT_NE(id, QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"))) << c.text;
        }
    }
}

TEST(CaptureDecoding, JsonDatesAreIsoUtcWithWholeSecondsOnly)
{
    const QDateTime expected(QDate(2024, 5, 1), QTime(9, 30, 0), QTimeZone::utc());
    // Most of these rows are readable dates in some other format, yet one exact form is taken. The
    // last dated rows have the right shape but name no real moment: February 30 and hour 24 are
    // refused and not rolled over to the next day.
    const struct {
        const char *text;
        bool readable;
    } cases[] = {
        {"2024-05-01T09:30:00Z", true},
        {"2024-05-01 09:30:00", false},
        {"2024-05-01 09:30:00.000", false},
        {"2024-05-01", false},
        {"1714555800", false},
        {"2024-05-01T09:30:00.000Z", false},
        {"2024-05-01T09:30:00+00:00", false},
        {"2024-05-01T09:30:00", false},
        {"2024-05-01t09:30:00z", false},
        {" 2024-05-01T09:30:00Z", false},
        {"2024-02-30T09:30:00Z", false},
        {"2024-05-01T24:00:00Z", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // createdAt is required: a text that is no such date makes decoding fail.
        const QJsonObject created = minimalWith("createdAt", QString::fromLatin1(c.text));
        // lastReferencedAt is tolerant: such a text reads as no date.
        const QJsonObject referenced = minimalWith("lastReferencedAt", QString::fromLatin1(c.text));
        // Each text goes through both date fields, so the strict and the tolerant field are held
        // to the same idea of a readable date.
        if (c.readable) {
            EXPECT_EQ(Capture::fromJson(created).createdAt, expected);
            EXPECT_EQ(Capture::fromJson(referenced).lastReferencedAt, expected);
        } else {
            EXPECT_THROW(Capture::fromJson(created), CaptureDecodingError);
            EXPECT_EQ(Capture::fromJson(referenced).lastReferencedAt, std::nullopt);
        }
    }
    // A leap day is a date.
    EXPECT_EQ(Capture::fromJson(minimalWith("createdAt", "2024-02-29T23:59:59Z")).createdAt,
              QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59), QTimeZone::utc()));
}

TEST(CaptureEncoding, JsonLeavesOutAbsentOptionalsAndRoundTrips)
{
    Capture c(QStringLiteral("note"), Capture::Kind::url, QStringLiteral("https://example.com/a/b"));
    // A whole second is chosen because the JSON form has no fraction; milliseconds would be lost
    // and the round-trip comparison below would fail.
    c.createdAt = QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0), QTimeZone::utc());
    c.embedding = std::vector<float>{0.1f, -2.5e-5f};
    c.weight = 7;
    const QJsonObject o = c.toJson();
    EXPECT_FALSE(o.contains(QStringLiteral("pageText")));
    EXPECT_EQ(o.value(QStringLiteral("createdAt")).toString(), QStringLiteral("2024-05-01T09:30:00Z"));
    EXPECT_EQ(o.value(QStringLiteral("isImported")), QJsonValue(false));
    EXPECT_EQ(Capture::fromJson(o), c);

    // The export writer: sorted keys, " : ", two-blank indentation, escaped slashes, floats in short form.
    const auto text = encodeCapturesJSON(QJsonArray{o});
    // The following checks look inside the text, so an absent result has to stop the test here.
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->contains("    \"createdAt\" : \"2024-05-01T09:30:00Z\",\n"));
    EXPECT_TRUE(text->contains("\"sourceURL\" : \"https:\\/\\/example.com\\/a\\/b\""));
    // Elements sit three levels deep: array, object, embedding, hence six blanks. The short form
    // is the shortest that reads back as the same float; written as a double, 0.1f would be
    // 0.10000000149011612.
    EXPECT_TRUE(text->contains("      0.1,\n      -2.5e-05\n"));
    EXPECT_FALSE(text->contains("\"claim\""));
    EXPECT_LT(text->indexOf("\"concepts\""), text->indexOf("\"createdAt\""));

    // JSON has no way to write infinity, so the writer returns nothing rather than a text that
    // cannot be read back.
    Capture bad = c;
    bad.embedding = std::vector<float>{std::numeric_limits<float>::infinity()};
    EXPECT_FALSE(encodeCapturesJSON(bad.toJson()));
}

TEST(CaptureDates, StoredAndOtherFormsAreRead)
{
    const QDateTime may1 = QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0, 123), QTimeZone::utc());
    struct Case {
        const char *text;
        std::optional<QDateTime> date;
    };
    // Database dates are read more freely than JSON dates. A plain number is taken as seconds
    // since 1970 in UTC: 1714555800.123 is 2024-05-01 09:30:00.123. Without a fraction the
    // milliseconds are zero, hence the 123 subtracted. Impossible days and hours give no date.
    const Case cases[] = {
        {"2024-05-01 09:30:00.123", may1},
        {"2024-05-01T09:30:00.123Z", may1},
        {"2024-05-01 09:30:00", may1.addMSecs(-123)},
        {"1714555800.123", may1},
        {"2024-02-30 09:30:00.123", std::nullopt},
        {"2024-05-01 25:30:00.123", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseDatabaseDate(QString::fromLatin1(c.text)), c.date) << c.text;
    // Several forms are read, but this is the one written: a blank between date and time, and
    // three digits of milliseconds.
    EXPECT_EQ(databaseDateText(may1), QStringLiteral("2024-05-01 09:30:00.123"));
}

TEST(CaptureEquality, EveryFieldCounts)
{
    Capture a(QStringLiteral("x"), Capture::Kind::rawText);
    // A copy shares the id and creation time, so the single field changed afterwards is what
    // decides the comparison.
    Capture b = a;
    EXPECT_EQ(a, b);
    b.embedding = std::vector<float>{1.0f};
    EXPECT_NE(a, b);
    b = a;
    b.tagsText = QStringLiteral("t");
    EXPECT_NE(a, b);
}

TEST(CoreTags, StoredListOrBuiltIns)
{
    const QStringList builtIns = {"product", "business", "marketing", "tech", "finance",
                                  "writing", "productivity", "psychology", "career", "life"};
    // The setting outlives a single test, so it is cleared before the first check and again at the
    // end.
    Settings::remove(QLatin1String(SettingKey::coreTags));
    EXPECT_EQ(coreTags(), builtIns);
    Settings::setStringList(QLatin1String(SettingKey::coreTags), {QStringLiteral("design")});
    EXPECT_EQ(coreTags(), QStringList({"design"}));
    // Storing an empty list has the same effect as storing none: the built-in tags come back.
    Settings::setStringList(QLatin1String(SettingKey::coreTags), {});
    EXPECT_EQ(coreTags(), builtIns);
    // One element that is not a string discards the whole stored array; "a" is not kept on its
    // own.
    Settings::setArray(QLatin1String(SettingKey::coreTags), QJsonArray{"a", 3});
    EXPECT_EQ(coreTags(), builtIns);
    // A usable list is returned as stored, with its order, surrounding blanks and duplicates
    // untouched.
    Settings::setStringList(QLatin1String(SettingKey::coreTags), {QStringLiteral("b"), QStringLiteral(" a "), QStringLiteral("b")});
    EXPECT_EQ(coreTags(), QStringList({"b", " a ", "b"}));
    Settings::remove(QLatin1String(SettingKey::coreTags));
}

// Gives each test its own empty database. The pool is fetched after setup, since the database has
// to be opened first, and tests use it for both reads and writes.
class CaptureRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Database::setup(dir.filePath(QStringLiteral("tovi.db")));
        pool = Database::pool();
    }
    // Runs before the members are destroyed, so the database is closed while its folder still
    // exists.
    void TearDown() override { Database::close(); }

    // Declared before the pool on purpose or not, the order matters: members are destroyed in
    // reverse, so the pool is let go before the folder is deleted.
    QTemporaryDir dir;
    std::shared_ptr<DatabasePool> pool;
};

TEST_F(CaptureRecordTest, RowRoundTripKeepsMillisecondsAndColumnForms)
{
    Capture c(QStringLiteral("text"), Capture::Kind::url, QStringLiteral("https://a.example"));
    // The odd 123 milliseconds would expose a column format that keeps whole seconds.
    c.createdAt = QDateTime::fromMSecsSinceEpoch(1714555800123, QTimeZone::utc());
    c.tags = {QStringLiteral("ai"), QStringLiteral("tools")};
    c.tagsText = c.tags.join(QLatin1Char(' '));
    c.embedding = std::vector<float>{0.25f, 1e-7f, -3.0f};
    c.lastReferencedAt = c.createdAt.addSecs(60);
    c.isImported = true;
    pool->write([&](Connection &db) { CaptureRecord::insert(db, c); });

    const auto back = pool->read([&](Connection &db) { return CaptureRecord::fetchOne(db, c.id); });
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);

    // Reads the columns as raw text, because a matching error in writing and reading would cancel
    // out in the round trip above.
    const auto row = pool->read([&](Connection &db) {
        Statement s = db.prepare(QStringLiteral("SELECT id, createdAt, tags, embedding, sourceURL, pageText, isImported FROM captures"));
        s.step();
        return std::vector<QString>{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4),
                                    s.isNull(5) ? QStringLiteral("NULL") : s.text(5), s.text(6)};
    });
    // Ids are stored in upper case without braces; a lookup with text in another form would miss
    // the row under SQLite's default case-sensitive comparison.
    EXPECT_EQ(row[0], c.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(row[1], QStringLiteral("2024-05-01 09:30:00.123"));
    EXPECT_EQ(row[2], QStringLiteral("[\"ai\",\"tools\"]"));
    // Vectors are stored as JSON text with the shortest float forms, so 1e-7f becomes 1e-07 and
    // -3.0f becomes -3.
    EXPECT_EQ(row[3], QStringLiteral("[0.25,1e-07,-3]"));
    EXPECT_EQ(row[5], QStringLiteral("NULL"));
    EXPECT_EQ(row[6], QStringLiteral("1"));
}

// An update finds its row by id. If reading replaced the all-zero id with a random one, the update
// at the end would throw RecordNotFoundError.
TEST_F(CaptureRecordTest, AllZeroIdReadsBackAsItselfSoItsRowCanBeUpdated)
{
    Capture c(QStringLiteral("zero"), Capture::Kind::rawText);
    c.id = QUuid();
    pool->write([&](Connection &db) { CaptureRecord::insert(db, c); });
    auto back = pool->read([&](Connection &db) { return CaptureRecord::fetchOne(db, c.id); });
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->id.isNull());
    back->raw = QStringLiteral("changed");
    EXPECT_NO_THROW(pool->write([&](Connection &db) { CaptureRecord::update(db, *back); }));
}

// Whatever road a title came by (a post, a page, an extraction, an import), the
// row keeps no more of it than a title holds; shorter titles are kept whole.
TEST_F(CaptureRecordTest, TitlesAreBoundedWhereverARowIsWritten)
{
    const QString huge(3'000'000, u'T');
    const QString bounded(Capture::titleMaximum, u'T');
    Capture c(QStringLiteral("text"), Capture::Kind::url, QStringLiteral("https://a.example"));
    c.pageTitle = huge;
    c.title = QStringLiteral("Short");
    pool->write([&](Connection &db) { CaptureRecord::insert(db, c); });
    auto back = pool->read([&](Connection &db) { return CaptureRecord::fetchOne(db, c.id); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pageTitle, bounded);
    EXPECT_EQ(back->title, QStringLiteral("Short"));

    // The first half covers the insert path and the page title; this half covers the update path
    // and the extracted title.
    back->title = huge;
    pool->write([&](Connection &db) { CaptureRecord::update(db, *back); });
    back = pool->read([&](Connection &db) { return CaptureRecord::fetchOne(db, c.id); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title, bounded);
    // One letter with 100,000 combining marks is a single user-perceived character, so a limit on
    // characters alone would let it through. The second limit, in UTF-16 units, is what cuts it.
    EXPECT_EQ(Capture::boundedTitle(QStringLiteral("e") + QString(100'000, QChar(0x0301))).size(), Capture::titleMaximumUnits);
}

TEST_F(CaptureRecordTest, InsertRefusesDuplicatesAndUpdateRefusesMissingRows)
{
    Capture c(QStringLiteral("a"), Capture::Kind::rawText);
    pool->write([&](Connection &db) { CaptureRecord::insert(db, c); });
    // The same capture has the same id, so the second insert must fail and not overwrite the row.
    EXPECT_THROW(pool->write([&](Connection &db) { CaptureRecord::insert(db, c); }), DatabaseError);

    Capture other(QStringLiteral("b"), Capture::Kind::rawText);
    EXPECT_THROW(pool->write([&](Connection &db) { CaptureRecord::update(db, other); }), RecordNotFoundError);
    // Neither refused write may leave anything behind: one row, from the first insert, is
    // expected.
    const auto count = pool->read([](Connection &db) { return db.firstInteger(QStringLiteral("SELECT COUNT(*) FROM captures")); });
    EXPECT_EQ(count, 1);

    Capture bad(QStringLiteral("c"), Capture::Kind::rawText);
    // NaN cannot be written as a JSON number, so the insert is refused as a whole instead of
    // storing a row without its vector.
    bad.embedding = std::vector<float>{std::nanf("")};
    EXPECT_THROW(pool->write([&](Connection &db) { CaptureRecord::insert(db, bad); }), DatabaseError);
}

TEST_F(CaptureRecordTest, UnreadableRowIsSkippedWhileOthersRead)
{
    Capture good(QStringLiteral("good"), Capture::Kind::rawText);
    Capture badVector(QStringLiteral("bad vector"), Capture::Kind::rawText);
    Capture badTags(QStringLiteral("bad tags"), Capture::Kind::rawText);
    pool->write([&](Connection &db) {
        for (const Capture *c : {&good, &badVector, &badTags})
            CaptureRecord::insert(db, *c);
        // The damage is done through SQL directly, after valid rows have been inserted through the
        // record code.
        db.execute(QStringLiteral("UPDATE captures SET embedding = 'oops' WHERE id = ?"), {CaptureRecord::idText(badVector.id)});
        db.execute(QStringLiteral("UPDATE captures SET tags = 'not json', status = 'weird' WHERE id = ?"),
                   {CaptureRecord::idText(badTags.id)});
    });
    const auto all = pool->read([](Connection &db) { return CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns()); });
    // Three rows go in and two come out. An unreadable embedding costs the whole row, while bad
    // tags and an unknown status fall back to an empty list and pending.
    ASSERT_EQ(all.size(), 2u);
    for (const Capture &c : all) {
        EXPECT_NE(c.id, badVector.id);
        if (c.id == badTags.id) {
            EXPECT_TRUE(c.tags.isEmpty());
            EXPECT_EQ(c.status, Capture::Status::pending);
        }
    }
}

// The compact optionals a capture holds must behave as std::optional in every
// step a caller can take, including the states Qt's strings can be in (null,
// empty) and what moving leaves behind.
TEST(CompactOptional, TextFollowsStdOptionalStepByStep)
{
    using Step = std::function<void(std::optional<QString> &, OptionalText &)>;
    // The steps run in order on one pair of optionals, so each starts from the state the one
    // before left. Reordering can break them: appending through the arrow needs a present value,
    // which the emplace step just before it supplies.
    const std::vector<std::pair<const char *, Step>> steps{
        {"assign text", [](auto &o, auto &t) { o = QStringLiteral("alpha"); t = QStringLiteral("alpha"); }},
        {"reset", [](auto &o, auto &t) { o.reset(); t.reset(); }},
        {"assign a null string", [](auto &o, auto &t) { o = QString(); t = QString(); }},
        {"assign nullopt", [](auto &o, auto &t) { o = std::nullopt; t = std::nullopt; }},
        {"assign an empty string", [](auto &o, auto &t) { o = QStringLiteral(""); t = QStringLiteral(""); }},
        {"move a string into an absent one", [](auto &o, auto &t) {
             o.reset();
             t.reset();
             QString a = QStringLiteral("moved"), b = QStringLiteral("moved");
             o = std::move(a);
             t = std::move(b);
             // Whatever a moved-from string holds, it is an ordinary string:
             // put in an optional, it is present.
             EXPECT_TRUE(OptionalText(b).has_value());
             EXPECT_TRUE(OptionalText(std::move(b)).has_value());
         }},
        {"move a string into a present one", [](auto &o, auto &t) {
             QString a = QStringLiteral("again"), b = QStringLiteral("again");
             o = std::move(a);
             t = std::move(b);
             EXPECT_TRUE(OptionalText(b).has_value());
         }},
        {"move an absent one in", [](auto &o, auto &t) {
             std::optional<QString> a;
             OptionalText b;
             o = std::move(a);
             t = std::move(b);
             EXPECT_EQ(a.has_value(), b.has_value());
         }},
        {"move a present one out", [](auto &o, auto &t) {
             std::optional<QString> a = std::move(o);
             OptionalText b = std::move(t);
             EXPECT_EQ(a.has_value(), b.has_value());
             EXPECT_EQ(o.has_value(), t.has_value());
         }},
        {"emplace", [](auto &o, auto &t) { o.emplace(QStringLiteral("built")); t.emplace(QStringLiteral("built")); }},
        {"append through the arrow", [](auto &o, auto &t) { o->append(QLatin1Char('!')); t->append(QLatin1Char('!')); }},
        {"take from std::optional", [](auto &o, auto &t) {
             const std::optional<QString> from(QStringLiteral("from"));
             o = from;
             t = from;
         }},
        {"take an absent std::optional", [](auto &o, auto &t) {
             const std::optional<QString> none;
             o = none;
             t = none;
         }},
        {"swap a present empty string in from an absent one", [](auto &o, auto &t) {
             // Both sides start absent after the preceding step, so the swap brings in a present
             // null string and hands the absence out; the check below covers the side that was
             // given away.
             std::optional<QString> a = QString();
             OptionalText b = QString();
             o.swap(a);
             t.swap(b);
             EXPECT_EQ(a.has_value(), b.has_value());
         }},
    };
    std::optional<QString> plain;
    OptionalText compact;
    for (const auto &[name, step] : steps) {
        SCOPED_TRACE(name);
        step(plain, compact);
        // Stops the test at the first difference in presence, as later steps would build on a
        // state that no longer matches.
        ASSERT_EQ(compact.has_value(), plain.has_value());
        EXPECT_EQ(bool(compact), bool(plain));
        EXPECT_EQ(std::optional<QString>(compact), plain);
        EXPECT_TRUE(compact == plain);
        EXPECT_EQ(compact == std::nullopt, plain == std::nullopt);
        EXPECT_EQ(compact.value_or(QStringLiteral("none")), plain.value_or(QStringLiteral("none")));
        if (plain) {
            // Null and empty are checked separately, because a present null string must stay null
            // and must not be mistaken for absence.
            EXPECT_EQ(compact->isNull(), plain->isNull());
            EXPECT_EQ(compact->isEmpty(), plain->isEmpty());
            EXPECT_TRUE(compact == *plain);
            // A copy of the text, put in another optional, is present there too.
            EXPECT_TRUE(OptionalText(QString(*compact)).has_value());
        } else {
            EXPECT_THROW((void)compact.value(), std::bad_optional_access);
        }
    }
    // No room for a separate flag: absence has to be encoded within the space of the string
    // itself.
    static_assert(sizeof(OptionalText) == sizeof(QString));
}

TEST(CompactOptional, HeapValuesAreCopiedAndComparedAsValues)
{
    HeapOptional<std::vector<float>> a = std::vector<float>{1.0f, 2.0f};
    HeapOptional<std::vector<float>> b = a;
    // Changing the copy shows whether the two share storage; if they did, the first vector would
    // grow to three elements as well.
    b->push_back(3.0f);
    EXPECT_EQ(a->size(), 2u); // a copy owns its own value
    EXPECT_FALSE(a == b);
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == std::optional<std::vector<float>>(std::vector<float>{1.0f, 2.0f}));
    b = std::move(a);
    // Here the type differs from std::optional, which still counts as present after being moved
    // from.
    EXPECT_FALSE(a.has_value()); // a move takes the value over
    b = b;                       // self-assignment keeps the value
    EXPECT_EQ(*b, (std::vector<float>{1.0f, 2.0f}));
    b = std::nullopt;
    EXPECT_FALSE(b.has_value());
    EXPECT_TRUE(b == std::nullopt);
    // An absent value and a present empty vector are different, just as with std::optional.
    EXPECT_FALSE(b == HeapOptional<std::vector<float>>(std::vector<float>{}));
    const std::optional<std::vector<float>> out = b;
    EXPECT_FALSE(out.has_value());
    // The vector lives on the heap, so an unset field costs a capture one pointer.
    static_assert(sizeof(HeapOptional<std::vector<float>>) == sizeof(void *));
}

// std::vector moves its elements when it grows only if their move constructor is noexcept or they
// cannot be copied. A member that breaks this for Capture would silently turn each growth into
// copies, which this test notices by comparing buffer addresses.
TEST(CompactOptional, AGrowingListOfCapturesKeepsTheirVectorsInPlace)
{
    // Each growth of the list moves the captures into a larger buffer; a copy
    // would give every vector a new buffer (and cost its whole size again).
    std::vector<Capture> captures;
    std::vector<const float *> buffers;
    for (int i = 0; i < 200; ++i) {
        Capture capture(QStringLiteral("note %1").arg(i), Capture::Kind::rawText);
        capture.embedding = std::vector<float>(384, float(i));
        captures.push_back(std::move(capture));
        // The address is taken from the element inside the list, right after it was added, and
        // must still hold when later growth has moved the capture.
        buffers.push_back(captures.back().embedding->data());
    }
    // Confirms that the list outgrew a single slot.
    ASSERT_GT(captures.capacity(), 1u);
    for (size_t i = 0; i < captures.size(); ++i) {
        ASSERT_TRUE(captures[i].embedding.has_value()) << i;
        EXPECT_EQ(captures[i].embedding->data(), buffers[i]) << "capture " << i << " was copied";
        EXPECT_EQ(captures[i].embedding->front(), float(i));
    }
}
