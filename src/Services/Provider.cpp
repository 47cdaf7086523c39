#include "Services/Provider.h"

#include "Platform/Settings.h"
#include "Platform/FileLogger.h"
#include "Services/KeyStore.h"
#include "Services/ProviderEvents.h"

namespace {

struct ProviderInfo {
    const char *raw;
    const char *displayName;
    const char *shortName;
    bool needsKey;
    const char *defaultModel;
    const char *apiBase; // public API host; Ollama's address has its own setting
};

// Indexed by Provider::Value.
constexpr ProviderInfo infos[] = {
    {"quenlo", "Quenlo AI", "Quenlo AI", false, "backend-managed", ""},
    {"apple", "Apple Intelligence (on-device)", "Apple Intelligence", false, "apple-intelligence", ""},
    {"openrouter", "OpenRouter", "OpenRouter", true, "anthropic/claude-sonnet-4.6", "https://openrouter.ai"},
    {"anthropic", "Anthropic", "Anthropic", true, "claude-sonnet-4-6", "https://api.anthropic.com"},
    {"openai", "OpenAI", "OpenAI", true, "gpt-4o", "https://api.openai.com"},
    {"gemini", "Google Gemini", "Gemini", true, "gemini-2.5-pro", "https://generativelanguage.googleapis.com"},
    {"ollama", "Ollama (local, no key)", "Ollama", false, "llama3.2", ""},
};

const ProviderInfo &info(Provider p)
{
    return infos[static_cast<Provider::Value>(p)];
}

Provider storedProvider()
{
    const QString text = Settings::text(SettingKey::provider);
    return Provider::fromRawValue(text).value_or(Provider::openrouter);
}

QString legacyKeySetting(Provider p)
{
    return QString::fromLatin1(SettingKey::legacyKeyPrefix) + p.rawValue();
}

} // namespace

Provider::Timeouts &Provider::timeouts()
{
    static Timeouts limits;
    return limits;
}

const QList<Provider> &Provider::allCases()
{
    static const QList<Provider> cases{quenlo, apple, openrouter, anthropic, openai, gemini, ollama};
    return cases;
}

std::optional<Provider> Provider::fromRawValue(const QString &text)
{
    for (Provider p : allCases()) {
        if (text == QLatin1String(info(p).raw))
            return p;
    }
    return std::nullopt;
}

QString Provider::rawValue() const { return QString::fromLatin1(info(*this).raw); }
QString Provider::displayName() const { return QString::fromUtf8(info(*this).displayName); }
QString Provider::shortName() const { return QString::fromUtf8(info(*this).shortName); }
bool Provider::needsKey() const { return info(*this).needsKey; }
QString Provider::defaultModel() const { return QString::fromLatin1(info(*this).defaultModel); }

Provider Provider::current()
{
    const Provider stored = storedProvider();
    return stored == quenlo ? Provider(openrouter) : stored;
}

void Provider::setCurrent(Provider provider)
{
    const bool switched = current() != provider;
    Settings::setValue(QString::fromLatin1(SettingKey::provider), provider.rawValue());
    if (switched)
        ProviderEvents::notifyProviderSwitched();
    else
        ProviderEvents::notify();
}

QList<Provider> Provider::selectable()
{
    QList<Provider> out;
    for (Provider p : allCases()) {
        if (p != apple && p != quenlo)
            out.append(p);
    }
    return out;
}

QCoro::Task<void> Provider::migrateLegacyDefaults()
{
    if (Settings::flag(SettingKey::providerMigratedV1))
        co_return;
    Settings::remove(QString::fromLatin1(SettingKey::legacyUseQuenloAI));
    const Provider stored = storedProvider();
    bool hasKey = false;
    if (stored != quenlo && stored != apple && stored != ollama) {
        auto reading = stored.readAPIKeyAsync();
        const KeyRead read = co_await reading;
        // Whether the user has a key is unknown: a later launch decides,
        // rather than moving the user to another provider now.
        if (read.status == KeyRead::failed)
            co_return;
        hasKey = read.status == KeyRead::key;
    }
    if (!hasKey)
        setCurrent(openrouter);
    else
        setCurrent(stored);
    Settings::setValue(QString::fromLatin1(SettingKey::providerMigratedV1), true);
}

QString Provider::qualityModel() const
{
    const QString key = QString::fromLatin1(SettingKey::modelQualityPrefix) + rawValue();
    const QVariant stored = Settings::value(key);
    const QString saved = stored.isValid() ? stored.toString() : QString();
    const QString model = saved.isEmpty() ? defaultModel() : saved;
    FileLogger::log(QStringLiteral("qualityModel GET key=") + key + QStringLiteral(" saved=")
                    + (stored.isValid() ? saved : QStringLiteral("nil")) + QStringLiteral(" using=") + model);
    return model;
}

void Provider::setQualityModel(const QString &model) const
{
    const QString key = QString::fromLatin1(SettingKey::modelQualityPrefix) + rawValue();
    if (model.isEmpty())
        Settings::remove(key);
    else
        Settings::setValue(key, model);
}

namespace {

// The rules of reading a key once the Secret Service answered: a clear-text
// copy left beside a stored key goes; without a stored key a non-blank copy is
// the key (and is to be moved), a blank one goes. After a failed read nothing
// is known about the stored key, so nothing moves or goes: a non-blank copy is
// still the key for now.
struct KeyReading {
    KeyRead result;                // a key is trimmed and never blank
    std::optional<QString> toMove; // a clear-text copy to move into the Secret Service
};

KeyReading interpretStoredKey(const KeyRead &stored, const QString &legacyKey)
{
    KeyReading reading;
    reading.result = stored;
    if (stored.status == KeyRead::key) {
        if (!stored.text.trimmed().isEmpty() && Settings::contains(legacyKey))
            Settings::remove(legacyKey);
    } else if (Settings::contains(legacyKey)) {
        const QString legacy = Settings::string(legacyKey);
        if (!legacy.trimmed().isEmpty()) {
            reading.result = {KeyRead::key, legacy, {}, stored.changesBefore};
            if (stored.status == KeyRead::none)
                reading.toMove = legacy;
        } else if (stored.status == KeyRead::none) {
            Settings::remove(legacyKey);
        }
    }
    if (reading.result.status == KeyRead::key) {
        reading.result.text = reading.result.text.trimmed();
        if (reading.result.text.isEmpty())
            reading.result = {KeyRead::none, {}, {}, stored.changesBefore};
    }
    return reading;
}

} // namespace

KeyRead Provider::readAPIKey() const
{
    const QString legacyKey = legacyKeySetting(*this);
    const KeyRead stored = KeyStore::shared().read(rawValue());
    const KeyReading reading = interpretStoredKey(stored, legacyKey);
    // The clear-text copy goes only once the Secret Service holds the key; a
    // key saved or removed since the read is never overwritten by it.
    if (reading.toMove && KeyStore::shared().writeUnlessChanged(rawValue(), *reading.toMove, stored))
        Settings::remove(legacyKey);
    return reading.result;
}

std::optional<QString> Provider::apiKey() const
{
    return readAPIKey().value();
}

KeyWrite Provider::setAPIKey(const std::optional<QString> &key) const
{
    if (!key) {
        Settings::remove(legacyKeySetting(*this));
        const KeyWrite removed = KeyStore::shared().remove(rawValue());
        ProviderEvents::notify();
        return removed;
    }
    const KeyWrite written = KeyStore::shared().write(rawValue(), *key);
    if (!written)
        return written;
    // An older clear-text copy must not outlive the new key, nor be moved over it
    // later when the Secret Service cannot be read for a moment.
    Settings::remove(legacyKeySetting(*this));
    ProviderEvents::notify();
    return written;
}

QCoro::Task<KeyRead> Provider::readAPIKeyAsync() const
{
    const Provider provider = *this;
    const QString legacyKey = legacyKeySetting(provider);
    auto reading = KeyStore::shared().readAsync(provider.rawValue());
    const KeyRead stored = co_await reading;
    const KeyReading result = interpretStoredKey(stored, legacyKey);
    if (result.toMove) {
        // The clear-text copy goes only once the Secret Service holds the key; a
        // key saved or removed since the read is never overwritten by it.
        auto moving = KeyStore::shared().writeUnlessChangedAsync(provider.rawValue(), *result.toMove, stored);
        if (co_await moving)
            Settings::remove(legacyKey);
    }
    co_return result.result;
}

QCoro::Task<std::optional<QString>> Provider::apiKeyAsync() const
{
    auto reading = readAPIKeyAsync();
    const KeyRead read = co_await reading;
    co_return read.value();
}

QCoro::Task<KeyWrite> Provider::setAPIKeyAsync(std::optional<QString> key) const
{
    const Provider provider = *this;
    if (!key) {
        Settings::remove(legacyKeySetting(provider));
        auto removing = KeyStore::shared().removeAsync(provider.rawValue());
        const KeyWrite removed = co_await removing;
        ProviderEvents::notify();
        co_return removed;
    }
    auto writing = KeyStore::shared().writeAsync(provider.rawValue(), *key);
    const KeyWrite written = co_await writing;
    if (!written)
        co_return written;
    // An older clear-text copy must not outlive the new key.
    Settings::remove(legacyKeySetting(provider));
    ProviderEvents::notify();
    co_return written;
}

QString Provider::defaultOllamaHost()
{
    return Settings::defaultText(SettingKey::ollamaHost);
}

QString Provider::ollamaHost()
{
    return Settings::text(SettingKey::ollamaHost);
}

QString Provider::defaultAPIBaseURL() const
{
    return QString::fromLatin1(info(*this).apiBase);
}

QString Provider::apiBaseURL() const
{
    const QString stored = Settings::string(QString::fromLatin1(SettingKey::baseURLPrefix) + rawValue());
    return stored.isEmpty() ? defaultAPIBaseURL() : stored;
}
