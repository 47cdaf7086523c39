// Captures as rows of the captures table: one column per field, read by name.
#include "Models/CaptureRecord.h"

#include "Platform/Json.h"
#include "Platform/FileLogger.h"

#include <QTimeZone>

#include <sqlite3.h>

#include <array>
#include <functional>
#include <cmath>

namespace {

// Reads captures from rows of the captures table and writes them back. For reading, mapColumns
// matches the statement's columns to fields by name, and decode builds a capture through
// RowReader, throwing CaptureDecodingError when a strict field is bad; forEachRow logs and skips
// such a row, while readRow lets the error out. For writing, insert and update bind the list from
// columnValues. These enumerators, Capture::codingKeys() and that list must keep the same order,
// because each is used as an index into the others.
enum Column {
    cId,
    cCreatedAt,
    cRaw,
    cSourceURL,
    cPageText,
    cPageTitle,
    cTitle,
    cPrinciple,
    cTags,
    cConcepts,
    cQuestion,
    cClaim,
    cWeight,
    cEmbedding,
    cStatus,
    cKind,
    cThumbnailURL,
    cChannelName,
    cThemeColor,
    cContentType,
    cSiteName,
    cTimesReferenced,
    cLastReferencedAt,
    cExtractedBy,
    cExtractionError,
    cLocalImagePath,
    cIsImported,
    cTagsText,
    columnTotal
};

// Position of each field's column in a statement (-1 when not selected).
using ColumnMap = std::array<int, columnTotal>;

// Matching by name lets a query select the columns in any order, leave some out or add others: a
// name that is no field is passed over. If a name appears twice, the later column wins.
ColumnMap mapColumns(const Statement &s)
{
    ColumnMap map;
    map.fill(-1);
    const QStringList &keys = Capture::codingKeys();
    for (int i = 0; i < s.columnCount(); ++i) {
        const qsizetype field = keys.indexOf(s.columnName(i));
        if (field >= 0)
            map[size_t(field)] = i;
    }
    return map;
}

// Never returns, so the code after a check may use the value it checked.
[[noreturn]] void fail(int field, const char *problem)
{
    throw CaptureDecodingError(
        QStringLiteral("Capture column '%1': %2").arg(Capture::codingKeys().at(field), QLatin1String(problem)).toStdString());
}

// Reads single fields of the row the statement now stands on, judging each by the type SQLite
// stored. It holds references, so the statement and the map must outlive it.
class RowReader {
public:
    RowReader(const Statement &s, const ColumnMap &map) : m_s(s), m_map(map) {}

    int type(int field) const
    {
        // A column that was not selected reads as NULL, so the optional readers need no separate
        // test for it.
        const int i = m_map[size_t(field)];
        return i < 0 ? SQLITE_NULL : m_s.columnType(i);
    }
    bool present(int field) const { return m_map[size_t(field)] >= 0; }

    QString requiredText(int field) const
    {
        if (!present(field) || type(field) != SQLITE_TEXT)
            fail(field, present(field) && type(field) == SQLITE_NULL ? "null" : "not text");
        return m_s.text(m_map[size_t(field)]);
    }
    // Strict about type: NULL or an unselected column is absent, but a number or blob throws and
    // so rejects the whole row.
    std::optional<QString> optionalText(int field) const
    {
        const int t = type(field);
        if (t == SQLITE_NULL)
            return std::nullopt;
        if (t != SQLITE_TEXT)
            fail(field, "not text");
        return m_s.text(m_map[size_t(field)]);
    }
    // The lenient counterpart of optionalText: a value of the wrong type is treated as absent and
    // the row survives.
    std::optional<QString> tolerantText(int field) const
    {
        if (type(field) != SQLITE_TEXT)
            return std::nullopt;
        return m_s.text(m_map[size_t(field)]);
    }
    std::optional<qint64> integer(int field) const
    {
        const int t = type(field);
        if (t == SQLITE_INTEGER)
            return m_s.integer(m_map[size_t(field)]);
        if (t == SQLITE_FLOAT) {
            const double d = m_s.real(m_map[size_t(field)]);
            // Accepts a real only when it is whole, so 3.0 gives 3 and 2.5 gives nothing. The
            // bound lies just under the largest qint64, about 9.223e18, because converting a
            // double beyond the range is undefined.
            if (std::trunc(d) == d && std::fabs(d) < 9.2e18)
                return qint64(d);
        }
        return std::nullopt;
    }
    std::optional<QDateTime> date(int field) const
    {
        switch (type(field)) {
        case SQLITE_TEXT: return parseDatabaseDate(m_s.text(m_map[size_t(field)]));
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            // A number is taken as seconds since 1970 in UTC and rounded to milliseconds:
            // 1714555800.25 becomes 1714555800250.
            return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(m_s.real(m_map[size_t(field)]) * 1000.0)),
                                                  Qt::UTC);
        default: return std::nullopt;
        }
    }
    // Does not check the column, so test type() for SQLITE_TEXT first; that also rules out
    // position -1. The view owns nothing: finish with it before the statement steps on.
    std::string_view view(int field) const { return m_s.textView(m_map[size_t(field)]); }

private:
    const Statement &m_s;
    const ColumnMap &m_map;
};

// The statement must already stand on a row. Strict fields throw, and the half-filled capture is
// then dropped; tolerant ones fall back to a default.
Capture decode(const Statement &s, const ColumnMap &map)
{
    const RowReader r(s, map);
    Capture c{Capture::Decoding{}};
    // Required.
    c.id = Capture::idFromText(r.requiredText(cId));
    // Tested apart from the parsing below so that the message tells a missing date from an
    // unreadable one.
    if (r.type(cCreatedAt) == SQLITE_NULL)
        fail(cCreatedAt, "null");
    const auto created = r.date(cCreatedAt);
    if (!created)
        fail(cCreatedAt, "not a date");
    c.createdAt = *created;
    c.raw = r.requiredText(cRaw);

    // Optional: NULL is absent, a value of the wrong type fails.
    c.sourceURL = r.optionalText(cSourceURL);
    c.pageText = r.optionalText(cPageText);
    c.pageTitle = r.optionalText(cPageTitle);
    c.title = r.optionalText(cTitle);
    c.principle = r.optionalText(cPrinciple);
    c.question = r.optionalText(cQuestion);
    c.claim = r.optionalText(cClaim);
    if (r.type(cWeight) != SQLITE_NULL) {
        c.weight = r.integer(cWeight);
        // NULL was ruled out above, so no result here means a stored value that is not a whole
        // number.
        if (!c.weight)
            fail(cWeight, "not an integer");
    }
    if (r.type(cEmbedding) != SQLITE_NULL) {
        if (r.type(cEmbedding) != SQLITE_TEXT)
            fail(cEmbedding, "not text");
        auto values = Json::parseFloatArray(r.view(cEmbedding));
        if (!values)
            fail(cEmbedding, "not a JSON array of numbers");
        c.embedding = std::move(*values);
    }
    c.thumbnailURL = r.optionalText(cThumbnailURL);
    c.channelName = r.optionalText(cChannelName);
    c.themeColor = r.optionalText(cThemeColor);
    c.contentType = r.optionalText(cContentType);
    c.siteName = r.optionalText(cSiteName);

    // Tolerant.
    auto list = [&](int field) {
        if (r.type(field) != SQLITE_TEXT)
            return QStringList();
        const std::string_view v = r.view(field);
        // An empty list needs no parsing, nor the copy into a QByteArray. Malformed JSON also ends
        // as an empty list, through value_or.
        if (v == "[]")
            return QStringList();
        return Json::parseStringArray(QByteArray(v.data(), qsizetype(v.size()))).value_or(QStringList());
    };
    c.tags = list(cTags);
    c.concepts = list(cConcepts);
    // A status name that captureStatusFromString does not know becomes pending, and an unknown
    // kind becomes rawText, so neither costs the row.
    c.status = captureStatusFromString(r.tolerantText(cStatus).value_or(QString())).value_or(Capture::Status::pending);
    c.kind = captureKindFromString(r.tolerantText(cKind).value_or(QString())).value_or(Capture::Kind::rawText);
    c.timesReferenced = r.integer(cTimesReferenced).value_or(0);
    c.lastReferencedAt = r.date(cLastReferencedAt);
    c.extractedBy = r.tolerantText(cExtractedBy);
    c.extractionError = r.tolerantText(cExtractionError);
    c.localImagePath = r.tolerantText(cLocalImagePath);
    c.isImported = r.integer(cIsImported).value_or(0) != 0;
    c.tagsText = r.tolerantText(cTagsText).value_or(QString());
    return c;
}

// Gives one value per column, in the order of codingKeys. insert relies on the positions, and
// update also needs the id to come first.
std::vector<SqlValue> columnValues(const Capture &c)
{
    // Worked out before the list is built, so a vector holding NaN or infinity throws before any
    // SQL runs. An absent vector is stored as NULL.
    const auto embedding = [&]() -> SqlValue {
        if (!c.embedding)
            return std::monostate();
        auto json = Json::compactFloatArray(*c.embedding);
        if (!json)
            throw DatabaseError(SQLITE_MISMATCH, QStringLiteral("Cannot store a vector holding a non-finite value."));
        return *json;
    }();
    auto text = [](const std::optional<QString> &s) -> SqlValue { return s ? SqlValue(*s) : SqlValue(); };
    // Every road a title takes into the library ends here.
    auto title = [](const std::optional<QString> &s) -> SqlValue {
        return s ? SqlValue(Capture::boundedTitle(*s)) : SqlValue();
    };
    // A new field must go in at the same place here, in Column and in codingKeys. A value out of
    // place would be stored under another column's name.
    return {
        CaptureRecord::idText(c.id),
        databaseDateText(c.createdAt),
        c.raw,
        text(c.sourceURL),
        text(c.pageText),
        title(c.pageTitle),
        title(c.title),
        text(c.principle),
        Json::compactStringArray(c.tags),
        Json::compactStringArray(c.concepts),
        text(c.question),
        text(c.claim),
        c.weight ? SqlValue(*c.weight) : SqlValue(),
        embedding,
        toString(c.status),
        toString(c.kind),
        text(c.thumbnailURL),
        text(c.channelName),
        text(c.themeColor),
        text(c.contentType),
        text(c.siteName),
        c.timesReferenced,
        c.lastReferencedAt ? SqlValue(databaseDateText(*c.lastReferencedAt)) : SqlValue(),
        text(c.extractedBy),
        text(c.extractionError),
        text(c.localImagePath),
        qint64(c.isImported ? 1 : 0),
        c.tagsText,
    };
}

} // namespace

namespace CaptureRecord {

// Ids are written and looked up in this one spelling, so "id = ?" compares like with like.
// Changing the case here could leave rows already stored unfound.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Ends right after the table name so that callers can add their own clause, as fetchOne does with
// WHERE.
QString selectAllColumns()
{
    static const QString sql = QStringLiteral("SELECT ") + Capture::codingKeys().join(QStringLiteral(", "))
                               + QStringLiteral(" FROM captures");
    return sql;
}

// Works out the column map anew at each call, which suits a single row; forEachRow does it once
// for a whole result. The caller steps the statement first and handles CaptureDecodingError.
Capture readRow(Statement &statement)
{
    return decode(statement, mapColumns(statement));
}

// Hands over one capture at a time, so a large result need not be held in memory at once. take
// gets the capture to keep, and the statement still on that row for reading extra columns.
void forEachRow(Connection &connection, const QString &sql, const std::vector<SqlValue> &arguments,
                const std::function<void(Capture &&, const Statement &)> &take)
{
    Statement s = connection.prepare(sql);
    s.bindAll(arguments);
    std::optional<ColumnMap> map;
    while (s.step()) {
        // The columns stay the same for the whole result, so the map is made at the first row and
        // not at all for an empty result.
        if (!map)
            map = mapColumns(s);
        std::optional<Capture> decoded;
        try {
            decoded = decode(s, *map);
        } catch (const CaptureDecodingError &error) {
            // One damaged row must not hide the whole library.
            const int idColumn = (*map)[cId];
            // decode threw before it returned a capture, so the id for the log is read straight
            // from the row, when that column was selected.
            const QString id = idColumn >= 0 ? s.text(idColumn) : QString();
            FileLogger::log(QStringLiteral("⚠️ skipped unreadable capture row id=%1: %2")
                                .arg(id, QString::fromUtf8(error.what())));
            continue;
        }
        // Called outside the try block, so an exception from take itself reaches the caller and is
        // not logged as a damaged row.
        take(std::move(*decoded), s);
    }
}

// Skipped rows leave no gap, so the list may be shorter than the number of rows the query matched.
std::vector<Capture> fetchAll(Connection &connection, const QString &sql, const std::vector<SqlValue> &arguments)
{
    std::vector<Capture> out;
    forEachRow(connection, sql, arguments, [&](Capture &&c, const Statement &) { out.push_back(std::move(c)); });
    return out;
}

// Goes through fetchAll, so a row that exists but cannot be decoded comes back as absent too, with
// a line in the log.
std::optional<Capture> fetchOne(Connection &connection, const QUuid &id)
{
    auto rows = fetchAll(connection, selectAllColumns() + QStringLiteral(" WHERE id = ?"), {idText(id)});
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

void insert(Connection &connection, const Capture &capture)
{
    // Built once, with one "?" for each column, so the number of marks follows columnTotal.
    static const QString sql = [] {
        QStringList marks;
        for (int i = 0; i < columnTotal; ++i)
            marks.append(QStringLiteral("?"));
        return QStringLiteral("INSERT INTO captures (") + Capture::codingKeys().join(QStringLiteral(", "))
               + QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }();
    connection.execute(sql, columnValues(capture));
}

void update(Connection &connection, const Capture &capture)
{
    static const QString sql = [] {
        QStringList sets;
        const QStringList &keys = Capture::codingKeys();
        // Starts at 1 because field 0 is the id, which picks the row and is not rewritten.
        // Parameters count from 1, so createdAt, field 1, becomes "createdAt = ?2", and the same
        // value list serves here as in insert.
        for (int i = 1; i < columnTotal; ++i)
            sets.append(keys[i] + QStringLiteral(" = ?%1").arg(i + 1));
        return QStringLiteral("UPDATE captures SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?1");
    }();
    connection.execute(sql, columnValues(capture));
    // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
    // this id.
    if (connection.changes() == 0)
        throw RecordNotFoundError(QStringLiteral("No capture with id %1 to update.").arg(idText(capture.id)));
}

// A missing row is an ordinary result here and gives false, whereas update throws for it.
bool remove(Connection &connection, const QUuid &id)
{
    connection.execute(QStringLiteral("DELETE FROM captures WHERE id = ?"), {idText(id)});
    return connection.changes() > 0;
}

} // namespace CaptureRecord
