#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// Every `quenlo.*` setting, in one place, so a reader sees them all at once.
// Values live in an INI file under $XDG_CONFIG_HOME/Quenlo; API keys never do.
namespace SettingKey {
inline constexpr auto appearance = "quenlo.appearance";
inline constexpr auto onboarded = "quenlo.onboarded";
inline constexpr auto deviceId = "quenlo.device_id";
inline constexpr auto basePath = "quenlo.basePath";
inline constexpr auto provider = "quenlo.provider";
inline constexpr auto providerMigratedV1 = "quenlo.provider.migrated_v1";
inline constexpr auto modelQualityPrefix = "quenlo.model.quality."; // + provider raw value
inline constexpr auto ollamaHost = "quenlo.ollama.host";
inline constexpr auto coreTags = "quenlo.coreTags";
inline constexpr auto recentQuestions = "quenlo.recentQuestions";
inline constexpr auto legacyKeyPrefix = "quenlo.key."; // + provider raw value; migrated to the keychain
// Remote addresses: each defaults to the public service, so tests point them at loopback stubs.
inline constexpr auto backendURL = "quenlo.backendURL";
inline constexpr auto vocabularyURL = "quenlo.vocabularyURL";
inline constexpr auto modelURL = "quenlo.modelURL";
inline constexpr auto faviconServiceURL = "quenlo.faviconServiceURL";
inline constexpr auto analyticsURL = "quenlo.analyticsURL";
inline constexpr auto baseURLPrefix = "quenlo.baseURL."; // + provider raw value
} // namespace SettingKey

// The user's settings. Each call opens the shared INI file through QSettings,
// which caches it per process, so this is cheap and safe from any thread.
namespace Settings {

QString filePath();

bool contains(const QString &key);
QVariant value(const QString &key, const QVariant &fallback = {});
QString string(const QString &key, const QString &fallback = {});
bool boolean(const QString &key, bool fallback = false);
void setValue(const QString &key, const QVariant &value);
void remove(const QString &key);

// Lists are kept as JSON text: QSettings' INI format reads a one-item list
// back as a plain string and an empty one as an invalid value.
// Absent when the key is missing or does not hold a JSON array.
std::optional<QJsonArray> array(const QString &key);
void setArray(const QString &key, const QJsonArray &value);
// The stored array when every element is text; absent otherwise.
std::optional<QStringList> stringList(const QString &key);
void setStringList(const QString &key, const QStringList &value);

// Writes pending changes to disk now (QSettings otherwise syncs lazily).
void sync();

} // namespace Settings
