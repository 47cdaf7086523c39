#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <stdexcept>
#include <string_view>

// Every `quenlo.*` setting, in one place, so a reader sees them all at once.
// Values live in an INI file under $XDG_CONFIG_HOME/Quenlo; API keys never do
// (the legacy ones found there are moved to the keychain).
namespace SettingKey {
inline constexpr auto appearance = "quenlo.appearance";
inline constexpr auto onboarded = "quenlo.onboarded";
inline constexpr auto deviceId = "quenlo.device_id";
inline constexpr auto basePath = "quenlo.basePath";
inline constexpr auto provider = "quenlo.provider";
inline constexpr auto providerMigratedV1 = "quenlo.provider.migrated_v1";
inline constexpr auto legacyUseQuenloAI = "quenlo.use_quenlo_ai";   // removed by the provider migration
inline constexpr auto modelQualityPrefix = "quenlo.model.quality."; // + provider raw value
inline constexpr auto ollamaHost = "quenlo.ollama.host";
inline constexpr auto coreTags = "quenlo.coreTags";
inline constexpr auto recentQuestions = "quenlo.recentQuestions";
inline constexpr auto dismissedNotificationIds = "quenlo.dismissed_notification_ids";
inline constexpr auto legacyKeyPrefix = "quenlo.key."; // + provider raw value; migrated to the keychain
// Remote addresses: each defaults to the public service, so tests point them at loopback stubs.
inline constexpr auto backendURL = "quenlo.backendURL";
inline constexpr auto vocabularyURL = "quenlo.vocabularyURL";
inline constexpr auto modelURL = "quenlo.modelURL";
inline constexpr auto faviconServiceURL = "quenlo.faviconServiceURL";
inline constexpr auto analyticsURL = "quenlo.analyticsURL";
inline constexpr auto baseURLPrefix = "quenlo.baseURL."; // + provider raw value
} // namespace SettingKey

// The form a setting's value is stored in.
enum class SettingType {
    text,
    flag,     // true or false
    textList, // a JSON array of texts (see Settings::setStringList)
};

// One row of the table: a key, the form of its value, its default in the
// stored form (empty: none), and whether the value is a secret that is never
// logged or shown. A per-provider key is the beginning of the key, completed by
// the provider's raw value; its default is the provider's own.
struct SettingEntry {
    std::string_view key;
    SettingType type;
    std::string_view defaultValue;
    bool secret = false;
    bool perProvider = false;
};

inline constexpr SettingEntry settingsTable[] = {
    {SettingKey::appearance, SettingType::text, "system"},
    {SettingKey::onboarded, SettingType::flag, "false"},
    {SettingKey::deviceId, SettingType::text, ""}, // made and stored on first use
    {SettingKey::basePath, SettingType::text, ""}, // empty: the XDG data folder
    {SettingKey::provider, SettingType::text, "openrouter"},
    {SettingKey::providerMigratedV1, SettingType::flag, "false"},
    {SettingKey::legacyUseQuenloAI, SettingType::flag, ""},
    {SettingKey::modelQualityPrefix, SettingType::text, "", false, true},
    {SettingKey::ollamaHost, SettingType::text, "http://127.0.0.1:11434"},
    {SettingKey::coreTags, SettingType::textList,
     R"(["product","business","marketing","tech","finance","writing","productivity","psychology","career","life"])"},
    {SettingKey::recentQuestions, SettingType::textList, "[]"},
    {SettingKey::dismissedNotificationIds, SettingType::textList, "[]"},
    {SettingKey::legacyKeyPrefix, SettingType::text, "", true, true},
    {SettingKey::backendURL, SettingType::text, ""}, // empty: no managed backend
    {SettingKey::vocabularyURL, SettingType::text,
     "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main/vocab.txt"},
    {SettingKey::modelURL, SettingType::text, ""}, // empty: the backend's model, else the public one
    {SettingKey::faviconServiceURL, SettingType::text, "https://www.google.com"},
    {SettingKey::analyticsURL, SettingType::text, ""}, // empty: the build's own endpoint
    {SettingKey::baseURLPrefix, SettingType::text, "", false, true},
};

// The row of a key of the table (a per-provider key by its beginning). Used
// where a constant is needed, a key missing from the table does not compile.
constexpr const SettingEntry &settingEntry(std::string_view key)
{
    for (const SettingEntry &entry : settingsTable) {
        if (entry.key == key)
            return entry;
    }
    throw std::invalid_argument("not a key of the settings table");
}

// The user's settings. Each call opens the shared INI file through QSettings,
// which caches it per process, so this is cheap and safe from any thread.
namespace Settings {

QString filePath();

bool contains(const QString &key);
QVariant value(const QString &key, const QVariant &fallback = {});
QString string(const QString &key, const QString &fallback = {});
bool boolean(const QString &key, bool fallback = false);
void setValue(const QString &key, const QVariant &value);
// The stored value of a key of the table, else the table's default.
QString text(const char *key);
bool flag(const char *key);
// The stored list when it holds at least one text, else the table's default.
QStringList textList(const char *key);
// The table's default of a text key.
QString defaultText(const char *key);
// Whether the key (a per-provider one included) holds a secret, never to be logged or shown.
bool isSecret(const QString &key);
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
