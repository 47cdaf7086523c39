/*
 * Gives typed access to one INI file, opening a fresh QSettings object for each access. Functions
 * taking a QString key give the caller's fallback, or nothing, when the key is missing; those
 * taking a C string fall back on the settings table. Lists pass through array and setArray as
 * compact JSON text.
 */
#include "Platform/Settings.h"

#include "Platform/Paths.h"

#include <QJsonDocument>
#include <QSettings>

namespace Settings {
namespace {

QSettings open()
{
    return QSettings(filePath(), QSettings::IniFormat);
}

// The lookup is by exact key and throws std::invalid_argument for a key outside the table,
// including a per-provider key with its suffix.
QString defaultOf(const char *key)
{
    const std::string_view value = settingEntry(key).defaultValue;
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

std::optional<QStringList> textsOf(const QJsonArray &array)
{
    QStringList out;
    out.reserve(array.size());
    for (const auto &item : array) {
        // One element that is not a string rejects the whole list; an empty array still gives an
        // empty list.
        if (!item.isString())
            return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

} // namespace

QString filePath()
{
    return Paths::configDirectory() + QStringLiteral("/Quenlo.conf");
}

bool contains(const QString &key)
{
    return open().contains(key);
}

QVariant value(const QString &key, const QVariant &fallback)
{
    return open().value(key, fallback);
}

QString string(const QString &key, const QString &fallback)
{
    // Read without a fallback, an absent key gives an invalid QVariant, so a stored empty text is
    // returned and not replaced.
    const QVariant v = value(key);
    return v.isValid() ? v.toString() : fallback;
}

bool boolean(const QString &key, bool fallback)
{
    const QVariant v = value(key);
    return v.isValid() ? v.toBool() : fallback;
}

void setValue(const QString &key, const QVariant &v)
{
    auto s = open();
    s.setValue(key, v);
}

void remove(const QString &key)
{
    auto s = open();
    s.remove(key);
}

std::optional<QJsonArray> array(const QString &key)
{
    const QVariant v = value(key);
    if (!v.isValid())
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
    if (!doc.isArray())
        return std::nullopt;
    return doc.array();
}

void setArray(const QString &key, const QJsonArray &a)
{
    setValue(key, QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)));
}

std::optional<QStringList> stringList(const QString &key)
{
    const auto a = array(key);
    if (!a)
        return std::nullopt;
    return textsOf(*a);
}

void setStringList(const QString &key, const QStringList &list)
{
    setArray(key, QJsonArray::fromStringList(list));
}

QString text(const char *key)
{
    return string(QString::fromLatin1(key), defaultOf(key));
}

bool flag(const char *key)
{
    return boolean(QString::fromLatin1(key), defaultOf(key) == QLatin1String("true"));
}

QStringList textList(const char *key)
{
    const auto stored = stringList(QString::fromLatin1(key));
    if (stored && !stored->isEmpty())
        return *stored;
    return textsOf(QJsonDocument::fromJson(defaultOf(key).toUtf8()).array()).value_or(QStringList());
}

QString defaultText(const char *key)
{
    return defaultOf(key);
}

bool isSecret(const QString &key)
{
    for (const SettingEntry &entry : settingsTable) {
        const QString name = QString::fromLatin1(entry.key.data(), qsizetype(entry.key.size()));
        // The first matching row decides: quenlo.key.x begins with the per-provider key
        // quenlo.key. and is secret. A key that matches no row is not.
        if (entry.perProvider ? key.startsWith(name) : key == name)
            return entry.secret;
    }
    return false;
}

void sync()
{
    auto s = open();
    // QSettings objects on the same file share pending changes within the process, so a new one
    // can flush them.
    s.sync();
}

} // namespace Settings
