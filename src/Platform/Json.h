#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <optional>
#include <string_view>
#include <vector>

// The JSON writers captures need: compact arrays for database columns, and the
// pretty, key-sorted form of the export.
namespace Json {

// "[0.1,-2.5e-05]": each float in its shortest round-trip form. Absent when a
// value is not finite (JSON has no form for it).
std::optional<QByteArray> compactFloatArray(const std::vector<float> &values);
// Absent unless the text is a JSON array whose every element is a number.
std::optional<std::vector<float>> parseFloatArray(std::string_view text);

// ["a","b"] with no blanks; the empty list is [].
QByteArray compactStringArray(const QStringList &values);
// Absent unless the text is a JSON array whose every element is text.
std::optional<QStringList> parseStringArray(const QByteArray &text);

// The strings of a JSON array whose every element is text; absent otherwise.
std::optional<QStringList> stringArray(const QJsonValue &value);
// An integral JSON number that fits in 64 bits; absent otherwise.
std::optional<qint64> integer(const QJsonValue &value);

// A double that prints with the same shortest digits as the float it came from
// (so 0.1f is written 0.1, not 0.10000000149011612).
double floatForJson(float value);

// One member per line, two-blank indentation, " : " between key and value, keys
// ascending, "/" escaped as "\/", characters outside ASCII unescaped. Absent when
// a number is not finite.
std::optional<QByteArray> prettySorted(const QJsonValue &value);
// The same form appended to `out` for a value nested `depth` levels deep (its
// members indented for that depth), so a large document can be written a part
// at a time. False when a number is not finite.
bool appendPrettySorted(QByteArray &out, const QJsonValue &value, int depth);
// The same for an object with one more member, `floatsKey` (not in the object),
// whose value is the array of floatForJson of each of `floats`: the bytes the
// object holding that array would give, without building the array.
bool appendPrettySorted(QByteArray &out, const QJsonObject &object, int depth, const QString &floatsKey,
                        const std::vector<float> &floats);

// Shortest round-trip text of a double; integral values without a fraction.
QByteArray formatNumber(double value);

} // namespace Json
