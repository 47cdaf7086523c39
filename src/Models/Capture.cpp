/*
 * Converts captures to JSON and back, along with the ids, dates and enum names they contain.
 * fromJson() reads fields at three levels of strictness (required, optional, tolerant) and throws
 * CaptureDecodingError at the first one that breaks its rule; toJson() writes the same keys and
 * leaves out optionals without a value. Exported dates have whole seconds and one accepted form.
 * Database dates take another path: databaseDateText() writes milliseconds, and
 * parseDatabaseDate() tries that form first and then several looser ones.
 */
#include "Models/Capture.h"

#include "Platform/Json.h"
#include "Platform/Settings.h"

#include <QJsonArray>
#include <QTimeZone>

#include <array>
#include <cmath>
#include <ostream>

namespace {

// A name's position is its enum value: toString() uses the value as index and parseCase() casts
// the index back, so "extracted" at index 3 stands for the status with value 3. The order must
// follow the enum. A changed spelling makes fromJson() read JSON written earlier as pending.
constexpr std::array<const char *, 9> statusNames = {
    "pending", "transcribing", "extracting", "extracted", "failed", "noSignal", "fetchFailed", "noTranscript", "deferred"};
// Bound to the order of Kind in the same way; a name not listed here is read as rawText by
// fromJson().
constexpr std::array<const char *, 5> kindNames = {"rawText", "url", "urlUnreachable", "youtube", "screenshot"};

// Compares exactly, including case: "url" is found at index 1, "URL" gives nothing.
template<typename Enum, size_t N>
std::optional<Enum> parseCase(const std::array<const char *, N> &names, const QString &text)
{
    for (size_t i = 0; i < N; ++i) {
        if (text == QLatin1String(names[i]))
            return Enum(i);
    }
    return std::nullopt;
}

// Never returns, so callers go on without a return of their own and may rely on the check that led
// here.
[[noreturn]] void fail(const QString &key, const char *problem)
{
    throw CaptureDecodingError(QStringLiteral("Capture key '%1': %2").arg(key, QLatin1String(problem)).toStdString());
}

// An explicit null counts as "not text", not as missing. Empty text is accepted.
QString requiredString(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        fail(key, v.isUndefined() ? "missing" : "not text");
    return v.toString();
}

std::optional<QString> optionalString(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        fail(key, "not text");
    return v.toString();
}

// The lenient counterpart of optionalString(): a number under the key gives none here, where
// optionalString() throws.
std::optional<QString> tolerantString(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<QDateTime> isoDate(const QJsonValue &v)
{
    if (!v.isString())
        return std::nullopt;
    return parseIso8601Seconds(v.toString());
}

QJsonArray floatsToJson(const std::vector<float> &values)
{
    QJsonArray out;
    for (const float f : values)
        out.append(Json::floatForJson(f));
    return out;
}

} // namespace

QString toString(Capture::Status status)
{
    // The index is not checked, so the value has to be one of the enum's named cases.
    return QLatin1String(statusNames[size_t(status)]);
}

QString toString(Capture::Kind kind)
{
    return QLatin1String(kindNames[size_t(kind)]);
}

std::optional<Capture::Status> captureStatusFromString(const QString &text)
{
    return parseCase<Capture::Status>(statusNames, text);
}

std::optional<Capture::Kind> captureKindFromString(const QString &text)
{
    return parseCase<Capture::Kind>(kindNames, text);
}

Capture::Capture(QString raw_, Kind kind_, std::optional<QString> sourceURL_)
    : raw(std::move(raw_)), sourceURL(std::move(sourceURL_)), kind(kind_)
{
}

// Accepts exactly the 8-4-4-4-12 form: 32 hex digits in either case with hyphens at indexes 8, 13,
// 18 and 23. Braces, missing hyphens and surrounding spaces give none.
std::optional<QUuid> parseCanonicalUuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // The place decides what is demanded: a hyphen at the four hyphen places, a hex digit at
        // the others.
        if (hyphenPlace ? c != '-' : !hex)
            return std::nullopt;
    }
    // QUuid would also take braces or trailing text; what reaches it here is canonical,
    // so a null result is the all-zero UUID itself.
    return QUuid::fromString(QLatin1StringView(text.data(), qsizetype(text.size())));
}

// Narrows the text to bytes on the stack and leaves the checks of digits and hyphens to the
// overload above.
std::optional<QUuid> parseCanonicalUuid(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    char latin1[36];
    for (qsizetype i = 0; i < 36; ++i) {
        // Has to come before the cast, which drops the upper byte: U+0141 would turn into 0x41,
        // the letter A, and pass as a hex digit.
        if (text[i].unicode() > 0x7f)
            return std::nullopt;
        latin1[i] = char(text[i].unicode());
    }
    return parseCanonicalUuid(std::string_view(latin1, 36));
}

// Text that is no canonical UUID gets a new random id on each call, so reading the same bad id
// twice gives two different captures.
QUuid Capture::idFromText(const QString &text)
{
    // Not value_or: its argument, a fresh random id, would be made for every row.
    if (const std::optional<QUuid> id = parseCanonicalUuid(QStringView(text)))
        return *id;
    return QUuid::createUuid();
}

QDateTime Capture::nowMilliseconds()
{
    return QDateTime::currentDateTimeUtc();
}

// The keys that fromJson() reads and toJson() writes, in the order toJson() inserts them. A new
// field belongs in all three places and in operator==.
const QStringList &Capture::codingKeys()
{
    // Built on the first call and shared from then on; callers get a reference to the one list.
    static const QStringList keys = {
        QStringLiteral("id"), QStringLiteral("createdAt"), QStringLiteral("raw"), QStringLiteral("sourceURL"),
        QStringLiteral("pageText"), QStringLiteral("pageTitle"), QStringLiteral("title"), QStringLiteral("principle"),
        QStringLiteral("tags"), QStringLiteral("concepts"), QStringLiteral("question"), QStringLiteral("claim"),
        QStringLiteral("weight"), QStringLiteral("embedding"), QStringLiteral("status"), QStringLiteral("kind"),
        QStringLiteral("thumbnailURL"), QStringLiteral("channelName"), QStringLiteral("themeColor"),
        QStringLiteral("contentType"), QStringLiteral("siteName"), QStringLiteral("timesReferenced"),
        QStringLiteral("lastReferencedAt"), QStringLiteral("extractedBy"), QStringLiteral("extractionError"),
        QStringLiteral("localImagePath"), QStringLiteral("isImported"), QStringLiteral("tagsText")};
    return keys;
}

// Keys it does not know are ignored. The result is returned only after all fields passed, so a
// caller never sees a half-read capture.
Capture Capture::fromJson(const QJsonObject &o)
{
    Capture c{Decoding{}};
    // Required: id, createdAt, raw. An id that is no UUID gets a fresh one.
    c.id = idFromText(requiredString(o, QStringLiteral("id")));
    const QJsonValue created = o.value(QStringLiteral("createdAt"));
    if (!created.isString())
        fail(QStringLiteral("createdAt"), created.isUndefined() ? "missing" : "not a date");
    // Whole seconds with a final Z only: a time such as 07:08:09.120Z fails the whole capture,
    // because createdAt has no default to fall back on.
    const auto createdAt = parseIso8601Seconds(created.toString());
    if (!createdAt)
        fail(QStringLiteral("createdAt"), "not a date");
    c.createdAt = *createdAt;
    c.raw = requiredString(o, QStringLiteral("raw"));

    // Optional: absent or null gives none; a present value of the wrong type fails.
    c.sourceURL = optionalString(o, QStringLiteral("sourceURL"));
    c.pageText = optionalString(o, QStringLiteral("pageText"));
    c.pageTitle = optionalString(o, QStringLiteral("pageTitle"));
    c.title = optionalString(o, QStringLiteral("title"));
    c.principle = optionalString(o, QStringLiteral("principle"));
    c.question = optionalString(o, QStringLiteral("question"));
    c.claim = optionalString(o, QStringLiteral("claim"));
    if (const QJsonValue w = o.value(QStringLiteral("weight")); !w.isUndefined() && !w.isNull()) {
        // Strict, unlike timesReferenced below: what Json::integer() declines throws here and
        // becomes 0 there.
        const auto weight = Json::integer(w);
        if (!weight)
            fail(QStringLiteral("weight"), "not an integer");
        c.weight = weight;
    }
    if (const QJsonValue e = o.value(QStringLiteral("embedding")); !e.isUndefined() && !e.isNull()) {
        if (!e.isArray())
            fail(QStringLiteral("embedding"), "not an array");
        // An empty array gives an empty vector, which is not the same as no embedding: toJson()
        // writes the first as an empty array and leaves the second out. The range check is made on
        // the float, since 1e39 is finite as a double but infinite as a float.
        std::vector<float> values;
        for (const auto &item : e.toArray()) {
            // A number beyond float's range has no float value.
            if (!item.isDouble() || !std::isfinite(float(item.toDouble())))
                fail(QStringLiteral("embedding"), "not a number");
            values.push_back(float(item.toDouble()));
        }
        c.embedding = std::move(values);
    }
    c.thumbnailURL = optionalString(o, QStringLiteral("thumbnailURL"));
    c.channelName = optionalString(o, QStringLiteral("channelName"));
    c.themeColor = optionalString(o, QStringLiteral("themeColor"));
    c.contentType = optionalString(o, QStringLiteral("contentType"));
    c.siteName = optionalString(o, QStringLiteral("siteName"));

    // Tolerant: anything unusable gives the default.
    c.tags = Json::stringArray(o.value(QStringLiteral("tags"))).value_or(QStringList());
    c.concepts = Json::stringArray(o.value(QStringLiteral("concepts"))).value_or(QStringList());
    // A value that is missing or not text converts to an empty string; that matches no name, so
    // the default applies.
    c.status = captureStatusFromString(o.value(QStringLiteral("status")).toString()).value_or(Status::pending);
    c.kind = captureKindFromString(o.value(QStringLiteral("kind")).toString()).value_or(Kind::rawText);
    c.timesReferenced = Json::integer(o.value(QStringLiteral("timesReferenced"))).value_or(0);
    // A malformed date is dropped here, while the same text in createdAt throws.
    c.lastReferencedAt = isoDate(o.value(QStringLiteral("lastReferencedAt")));
    c.extractedBy = tolerantString(o, QStringLiteral("extractedBy"));
    c.extractionError = tolerantString(o, QStringLiteral("extractionError"));
    c.localImagePath = tolerantString(o, QStringLiteral("localImagePath"));
    const QJsonValue imported = o.value(QStringLiteral("isImported"));
    // Only a JSON boolean counts: 1 or "true" gives false.
    c.isImported = imported.isBool() && imported.toBool();
    c.tagsText = tolerantString(o, QStringLiteral("tagsText")).value_or(QString());
    return c;
}

// Optionals without a value get no key at all instead of null; fromJson() reads both as none.
// Lists, counters and flags are written even when they are empty, 0 or false.
QJsonObject Capture::toJson() const
{
    QJsonObject o;
    auto put = [&o](const char *key, const std::optional<QString> &value) {
        if (value)
            o.insert(QLatin1String(key), *value);
    };
    // QUuid gives lower-case digits, and the written form is upper case. Reading takes either, so
    // the id survives the round trip.
    o.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    // Drops the milliseconds, so a capture made at 09.120 seconds reads back as 09.000 and no
    // longer equals the original.
    o.insert(QStringLiteral("createdAt"), iso8601Seconds(createdAt));
    o.insert(QStringLiteral("raw"), raw);
    put("sourceURL", sourceURL);
    put("pageText", pageText);
    put("pageTitle", pageTitle);
    put("title", title);
    put("principle", principle);
    o.insert(QStringLiteral("tags"), QJsonArray::fromStringList(tags));
    o.insert(QStringLiteral("concepts"), QJsonArray::fromStringList(concepts));
    put("question", question);
    put("claim", claim);
    if (weight)
        o.insert(QStringLiteral("weight"), *weight);
    if (embedding)
        o.insert(QStringLiteral("embedding"), floatsToJson(*embedding));
    o.insert(QStringLiteral("status"), toString(status));
    o.insert(QStringLiteral("kind"), toString(kind));
    put("thumbnailURL", thumbnailURL);
    put("channelName", channelName);
    put("themeColor", themeColor);
    put("contentType", contentType);
    put("siteName", siteName);
    o.insert(QStringLiteral("timesReferenced"), timesReferenced);
    if (lastReferencedAt)
        o.insert(QStringLiteral("lastReferencedAt"), iso8601Seconds(*lastReferencedAt));
    put("extractedBy", extractedBy);
    put("extractionError", extractionError);
    put("localImagePath", localImagePath);
    o.insert(QStringLiteral("isImported"), isImported);
    o.insert(QStringLiteral("tagsText"), tagsText);
    return o;
}

// Compares field by field. Dates are equal when they name the same moment to the millisecond, and
// the embedding's floats have to match exactly, with no tolerance.
bool Capture::operator==(const Capture &o) const
{
    return id == o.id && createdAt == o.createdAt && raw == o.raw && sourceURL == o.sourceURL && pageText == o.pageText
           && pageTitle == o.pageTitle && title == o.title && principle == o.principle && tags == o.tags
           && concepts == o.concepts && question == o.question && claim == o.claim && weight == o.weight
           && embedding == o.embedding && status == o.status && kind == o.kind && thumbnailURL == o.thumbnailURL
           && channelName == o.channelName && themeColor == o.themeColor && contentType == o.contentType
           && siteName == o.siteName && timesReferenced == o.timesReferenced && lastReferencedAt == o.lastReferencedAt
           && extractedBy == o.extractedBy && extractionError == o.extractionError && localImagePath == o.localImagePath
           && isImported == o.isImported && tagsText == o.tagsText;
}

QStringList coreTags()
{
    return Settings::textList(SettingKey::coreTags);
}

std::optional<QByteArray> encodeCapturesJSON(const QJsonValue &value)
{
    return Json::prettySorted(value);
}

// Converts to UTC first, since the text carries no zone and parseDatabaseDate() takes it as UTC.
// Fields have a fixed width (5 ms is written as .005), which lets parseStoredForm() read it back
// and makes four-digit years sort as text in order of time.
QString databaseDateText(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The Z is plain text in the format, so without the conversion before it local hours would be
// labelled as UTC.
QString iso8601Seconds(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

namespace {

// A UTC date and time written in a fixed shape, 'd' standing for one digit:
// "yyyy MM dd HH mm ss" and, when the shape has them, milliseconds. Read by
// hand: the general parser consults the time-zone database under a global
// lock on every call, which dominates reading a large library.
template<size_t N>
std::optional<QDateTime> parseFixedShape(const QString &text, const char (&shape)[N])
{
    // N includes the literal's terminating zero: the 23 characters of the stored form make N 24.
    constexpr qsizetype length = qsizetype(N) - 1;
    if (text.size() != length)
        return std::nullopt;
    const char16_t *s = reinterpret_cast<const char16_t *>(text.utf16());
    // Each character of the shape gives at most one digit, so N entries are enough.
    int digits[N];
    int n = 0;
    for (qsizetype i = 0; i < length; ++i) {
        if (shape[i] == 'd') {
            if (s[i] < u'0' || s[i] > u'9')
                return std::nullopt;
            digits[n++] = s[i] - u'0';
        } else if (s[i] != char16_t(shape[i])) {
            return std::nullopt;
        }
    }
    // Joins `count` digits from index `from`; separators take no index. For the time 07:08:09.120
    // the digits from index 8 on are 0 7 0 8 0 9 1 2 0, so number(8, 2) is 7 and number(14, 3) is
    // 120. A shape without milliseconds leaves n at 14, and number(14, 3) then reads nothing and
    // gives 0.
    const auto number = [&](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count && i < n; ++i)
            v = v * 10 + digits[i];
        return v;
    };
    const QDate date(number(0, 4), number(4, 2), number(6, 2));
    const QTime time(number(8, 2), number(10, 2), number(12, 2), number(14, 3));
    // The shape only proves that digits are there; this turns away month 13, the 30th of February,
    // hour 24 or second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // UTC as a time spec, as nowMilliseconds() makes dates: such a date is
    // held in place, where one with a time zone object holds some 200 bytes
    // on the heap (48 when the zone is shared) - in a list of 100,000.
    return QDateTime(date, time, Qt::UTC);
}

// The stored form "yyyy-MM-dd HH:mm:ss.SSS".
std::optional<QDateTime> parseStoredForm(const QString &text)
{
    return parseFixedShape(text, "dddd-dd-dd dd:dd:dd.ddd");
}

} // namespace

std::optional<QDateTime> parseIso8601Seconds(const QString &text)
{
    // Only the form the export writes: anything else (the database's other
    // forms, fractions, offsets, Unix seconds) is no date here.
    return parseFixedShape(text, "dddd-dd-ddTdd:dd:ddZ");
}

// Goes from the strictest form to the loosest and returns the first that fits, always in UTC. Text
// that fits none gives nullopt, and the caller decides what that means.
std::optional<QDateTime> parseDatabaseDate(const QString &rawText)
{
    // Tried on the untrimmed text, so that dates written by databaseDateText() skip the slower
    // parsing below.
    if (const auto stored = parseStoredForm(rawText))
        return stored;
    const QString text = rawText.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // The whole text has to match a format. Parts a format lacks are zero, so a date alone means
    // midnight.
    static const char *const utcFormats[] = {"yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm",
                                             "yyyy-MM-dd"};
    for (const char *format : utcFormats) {
        QDateTime d = QDateTime::fromString(text, QLatin1String(format));
        if (d.isValid()) {
            // Relabels without converting: 12:30 was parsed as local time and stays 12:30, now in
            // UTC. toUTC() would shift it by the machine's offset.
            d.setTimeSpec(Qt::UTC);
            return d;
        }
    }
    QDateTime iso = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (iso.isValid()) {
        // Text without an offset is taken as UTC, like the formats above. Text with one is
        // converted: 12:30 at +02:00 becomes 10:30.
        if (iso.timeSpec() == Qt::LocalTime)
            iso.setTimeSpec(Qt::UTC);
        return iso.toUTC();
    }
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (ok && std::isfinite(seconds))
        return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
    return std::nullopt;
}

// The quotes keep an empty text, and a text that reads nullopt, apart from no text at all.
void PrintTo(const OptionalText &text, std::ostream *out)
{
    if (text)
        *out << '"' << text->toStdString() << '"';
    else
        *out << "nullopt";
}
