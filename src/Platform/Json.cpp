/*
 * Converts between JSON text and C++ values in two forms: compact arrays, and an indented form
 * with sorted keys. The compact side writes and parses flat arrays and gives no result on the
 * first element that does not fit. The indented side is a recursion between writePretty and
 * writeObject, which append to one buffer and pass the nesting depth down. A non-finite number
 * stops that recursion with false and leaves the text written so far in the buffer, so the caller
 * must discard it.
 */
#include "Platform/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <cmath>

namespace Json {

std::optional<QByteArray> compactFloatArray(const std::vector<float> &values)
{
    QByteArray out;
    out.reserve(qsizetype(values.size()) * 12 + 2);
    out.append('[');
    char buffer[32];
    for (size_t i = 0; i < values.size(); ++i) {
        // One NaN or infinity drops the whole array, since leaving it out would shift the position
        // of the values after it.
        if (!std::isfinite(values[i]))
            return std::nullopt;
        if (i)
            out.append(',');
        // The float overload gives the fewest digits that read back as the same float: 0.1f
        // becomes 0.1, where widening to double first would give 0.10000000149011612.
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
        out.append(buffer, r.ptr - buffer);
    }
    out.append(']');
    return out;
}

namespace {

inline bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::optional<std::vector<float>> parseFloatArray(std::string_view text)
{
    const char *p = text.data();
    const char *end = p + text.size();
    auto skip = [&] {
        while (p < end && isJsonSpace(*p))
            ++p;
    };
    skip();
    if (p == end || *p != '[')
        return std::nullopt;
    ++p;
    std::vector<float> out;
    out.reserve(384);
    skip();
    if (p < end && *p == ']') {
        ++p;
    } else {
        // Each pass takes one number and then needs a comma or the closing bracket. After a comma
        // the next pass must find a number again, so "[1,]" is refused, as is "[1 2]".
        while (true) {
            skip();
            // A JSON number starts with '-' or a digit; from_chars alone would also
            // take "nan", "inf" and ".5", and a NaN vector poisons every ranking.
            if (p == end || !(*p == '-' || (*p >= '0' && *p <= '9')))
                return std::nullopt;
            float v = 0;
            const auto r = std::from_chars(p, end, v);
            // Also reached by numbers too small for a float: 1e-50 is read as a double and becomes
            // 0, which is kept. 1e400 does not fit a double either and is refused.
            if (r.ec == std::errc::result_out_of_range) {
                // Outside float's range: keep the double's value like a JSON reader would.
                double d = 0;
                const auto rd = std::from_chars(p, end, d);
                if (rd.ec != std::errc())
                    return std::nullopt;
                v = float(d);
                p = rd.ptr;
            } else if (r.ec != std::errc()) {
                return std::nullopt;
            } else {
                p = r.ptr;
            }
            if (!std::isfinite(v))
                return std::nullopt; // a number beyond float's range has no float value
            out.push_back(v);
            skip();
            if (p == end)
                return std::nullopt;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == ']') {
                ++p;
                break;
            }
            return std::nullopt;
        }
    }
    // Only blanks may follow the closing bracket; "[1] x" is refused.
    skip();
    if (p != end)
        return std::nullopt;
    return out;
}

QByteArray compactStringArray(const QStringList &values)
{
    return QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact);
}

std::optional<QStringList> parseStringArray(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    return stringArray(doc.array());
}

std::optional<QStringList> stringArray(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList out;
    for (const auto &item : value.toArray()) {
        // One element that is not text refuses the whole list; nothing is skipped or converted.
        if (!item.isString())
            return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

std::optional<qint64> integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below stays in range. NaN fails
    // the first test because it is unequal to itself, and infinity fails the second.
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18)
        return std::nullopt;
    // Asks for the stored integer rather than using d, because a double cannot hold each integer
    // above 2^53: 9007199254740993 would come back as 9007199254740992.
    return value.toInteger(qint64(d));
}

// Goes through text: 0.1f is printed as 0.1, and that text is read as the double nearest to 0.1.
// Non-finite values pass through unchanged, so writeFloat can test the result and refuse them.
double floatForJson(float value)
{
    if (!std::isfinite(value))
        return double(value);
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    double d = 0;
    std::from_chars(buffer, r.ptr, d);
    return d;
}

QByteArray formatNumber(double value)
{
    char buffer[32];
    // Below 2^53 an integral double converts to an integer exactly. Printing it as one keeps
    // exponents out: to_chars on the double 100000 would choose the shorter 1e+05.
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        return QByteArray(buffer, r.ptr - buffer);
    }
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, r.ptr - buffer);
}

namespace {

void writeString(QByteArray &out, const QString &s)
{
    out.append('"');
    const QByteArray utf8 = s.toUtf8();
    const char *const begin = utf8.constData();
    const char *const end = begin + utf8.size();
    // Runs of bytes that need no escape are copied whole.
    const char *plain = begin;
    for (const char *p = begin; p < end; ++p) {
        // Unsigned, because bytes of characters outside ASCII are 0x80 and up; as negative chars
        // they would pass for control characters and be escaped.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
            continue;
        // Writes the pending run, then starts the next one after this byte. For a/b that appends
        // a, then the escaped slash, and the append after the loop adds b.
        out.append(plain, p - plain);
        plain = p + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out.append(buffer);
        }
        }
    }
    out.append(plain, end - plain);
    out.append('"');
}

// Declared early because writeObject and writePretty call each other for nested values.
bool writePretty(QByteArray &out, const QJsonValue &value, int depth);

bool writeFloat(QByteArray &out, float value)
{
    const double d = floatForJson(value);
    if (!std::isfinite(d))
        return false;
    out.append(formatNumber(d));
    return true;
}

// The array form writePretty gives a QJsonArray of floatForJson values.
bool writeFloats(QByteArray &out, const std::vector<float> &values, int depth)
{
    const qsizetype indent = 2 * (depth + 1);
    const qsizetype closing = 2 * depth;
    // An empty array still takes a blank line, exactly as in writePretty; the two must stay alike
    // for both routes to give the same bytes.
    if (values.empty()) {
        out.append("[\n\n").append(closing, ' ').append(']');
        return true;
    }
    out.append("[\n");
    for (size_t i = 0; i < values.size(); ++i) {
        out.append(indent, ' ');
        if (!writeFloat(out, values[i]))
            return false;
        out.append(i + 1 < values.size() ? ",\n" : "\n");
    }
    out.append(closing, ' ').append(']');
    return true;
}

// An object's members with keys ascending; `extraKey`, when not empty, is one
// more member whose value is the array of `extraFloats`.
bool writeObject(QByteArray &out, const QJsonObject &object, int depth, const QString &extraKey,
                 const std::vector<float> *extraFloats)
{
    const qsizetype indent = 2 * (depth + 1);
    const qsizetype closing = 2 * depth;
    // Counts the extra member too, since i is compared with this to leave the comma off the last
    // member.
    const qsizetype members = object.size() + (extraKey.isEmpty() ? 0 : 1);
    if (members == 0) {
        out.append("{\n\n").append(closing, ' ').append('}');
        return true;
    }
    // QJsonObject keeps its keys sorted by UTF-16 code units.
    out.append("{\n");
    qsizetype i = 0;
    // Starts true when there is no extra key, so extraFloats, null in that case, is not touched.
    bool extraWritten = extraKey.isEmpty();
    const auto writeExtra = [&] {
        out.append(indent, ' ');
        writeString(out, extraKey);
        out.append(" : ");
        extraWritten = true;
        if (!writeFloats(out, *extraFloats, depth + 1))
            return false;
        out.append(++i < members ? ",\n" : "\n");
        return true;
    };
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Slots the extra member in before the first larger key. With keys a and c and extra key
        // b, a is written, then b ahead of c; c brings i to 3, the member count, and gets no
        // comma.
        if (!extraWritten && extraKey < it.key() && !writeExtra())
            return false;
        out.append(indent, ' ');
        writeString(out, it.key());
        out.append(" : ");
        if (!writePretty(out, it.value(), depth + 1))
            return false;
        out.append(++i < members ? ",\n" : "\n");
    }
    // Reached with the extra member pending when its key sorts after the others or the object has
    // no members of its own.
    if (!extraWritten && !writeExtra())
        return false;
    out.append(closing, ' ').append('}');
    return true;
}

// Appends the value from the current position: the opening bracket is not indented, only the lines
// after it. At depth 1, elements get four blanks and the closing bracket two.
bool writePretty(QByteArray &out, const QJsonValue &value, int depth)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append("null");
        return true;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        return true;
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return false;
        out.append(formatNumber(d));
        return true;
    }
    case QJsonValue::String:
        writeString(out, value.toString());
        return true;
    case QJsonValue::Array: {
        const QByteArray indent(2 * (depth + 1), ' ');
        const QByteArray closing(2 * depth, ' ');
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            out.append("[\n\n").append(closing).append(']');
            return true;
        }
        out.append("[\n");
        for (qsizetype i = 0; i < array.size(); ++i) {
            out.append(indent);
            if (!writePretty(out, array.at(i), depth + 1))
                return false;
            out.append(i + 1 < array.size() ? ",\n" : "\n");
        }
        out.append(closing).append(']');
        return true;
    }
    case QJsonValue::Object:
        return writeObject(out, value.toObject(), depth, QString(), nullptr);
    }
    return false;
}

} // namespace

std::optional<QByteArray> prettySorted(const QJsonValue &value)
{
    QByteArray out;
    // The buffer is local, so a partly written document is dropped here; with appendPrettySorted
    // it stays in the caller's buffer.
    if (!writePretty(out, value, 0))
        return std::nullopt;
    return out;
}

bool appendPrettySorted(QByteArray &out, const QJsonValue &value, int depth)
{
    return writePretty(out, value, depth);
}

bool appendPrettySorted(QByteArray &out, const QJsonObject &object, int depth, const QString &floatsKey,
                        const std::vector<float> &floats)
{
    // With an empty floatsKey, floats is ignored and the object is written alone.
    return writeObject(out, object, depth, floatsKey, &floats);
}

} // namespace Json
