#pragma once

#include "Services/AICancellation.h"
#include "Services/KeyStore.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

// The language-model services Quenlo can talk to, and everything stored about
// them: the current provider, each provider's key and model, the Ollama
// address, the key check and the HTTP adapters.
class Provider {
public:
    // Declaration order is also the order of allCases().
    enum Value { quenlo,
                 apple,
                 openrouter,
                 anthropic,
                 openai,
                 gemini,
                 ollama };

    constexpr Provider(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The result of a key check.
    struct KeyStatus {
        enum Case { invalid,
                    valid,
                    noKey,
                    notNeeded };
        Case status;
        QString message; // for invalid: what the user should do
        static KeyStatus makeInvalid(const QString &message) { return {invalid, message}; }
    };

    // Request time limits; tests shorten them.
    struct Timeouts {
        std::chrono::milliseconds request{90'000};
        std::chrono::milliseconds keyCheck{10'000};
    };
    static Timeouts &timeouts();

    static const QList<Provider> &allCases();
    // Exact, case-sensitive match of a raw value.
    static std::optional<Provider> fromRawValue(const QString &text);

    QString rawValue() const;
    QString displayName() const;
    QString shortName() const;
    bool needsKey() const;
    QString defaultModel() const;

    // Never `quenlo`; a stored `apple` stays `apple`.
    static Provider current();
    static void setCurrent(Provider provider);
    // The providers offered in pickers.
    static QList<Provider> selectable();
    // Run once at launch before any other use of these settings.
    static QCoro::Task<void> migrateLegacyDefaults();

    // The model identifier to send (never empty). Logs the read.
    QString qualityModel() const;
    // An empty text removes the setting.
    void setQualityModel(const QString &model) const;

    // The key, trimmed; none when absent, blank or unreadable. A key still kept
    // under the older settings key moves into the Secret Service here, and the
    // settings copy is removed only once the Secret Service confirmed the write.
    // A key saved or removed while the read was under way is never overwritten
    // by the move (the read still gives the older copy).
    // Blocks while the Secret Service answers: not for the main thread.
    std::optional<QString> apiKey() const;
    // The same, telling a key that is not there from a Secret Service that
    // could not be read (status `failed`, with the reason); a blank key reads
    // as none. Nothing moves or is removed after a failed read.
    KeyRead readAPIKey() const;
    QCoro::Task<KeyRead> readAPIKeyAsync() const;
    // None deletes the key. Not done, with the reason, when the Secret Service
    // refused the change.
    KeyWrite setAPIKey(const std::optional<QString> &key) const;
    // The same without blocking the calling thread while the Secret Service
    // answers; the main thread uses these. Changes are stored in the order they
    // were made, so the last key typed is the one kept.
    QCoro::Task<std::optional<QString>> apiKeyAsync() const;
    QCoro::Task<KeyWrite> setAPIKeyAsync(std::optional<QString> key) const;

    // The Ollama base address as stored; the local default only when absent.
    static QString ollamaHost();
    static QString defaultOllamaHost();
    // The API base address (setting quenlo.baseURL.<raw value>, else the public host).
    QString apiBaseURL() const;
    QString defaultAPIBaseURL() const;

    // Asks the provider whether its key is accepted. Never throws: a cancelled
    // check is `invalid` with the could-not-reach message.
    QCoro::Task<KeyStatus> validateKey(AICancellation cancellation = {}) const;

    // Adapters: one model request each, giving the trimmed answer text.
    static QCoro::Task<QString> callAnthropic(QString model, QString system, QString user, int maxTokens,
                                              AICancellation cancellation = {});
    static QCoro::Task<QString> callGemini(QString model, QString system, QString user, int maxTokens,
                                           AICancellation cancellation = {});
    static QCoro::Task<QString> callOpenAIStyle(QString model, QString system, QString user, int maxTokens,
                                                Provider provider, AICancellation cancellation = {});

    // POST with a JSON content type and the request time limit; throws
    // AIError::badResponse("bad URL") unless the text is an http(s) address.
    static QNetworkRequest jsonRequest(const QString &address);
    // Sends the body and gives the reply's top-level object. Throws AIError,
    // TransportError, JsonParseError or CancelledError.
    static QCoro::Task<QJsonObject> postJSON(QNetworkRequest request, QJsonObject body, Provider provider,
                                             AICancellation cancellation = {});

    // The schema every Ollama request carries as its "format".
    static QJsonObject extractionSchema();

    // The process's one HTTP client (main thread).
    static QNetworkAccessManager &network();

private:
    Value m_value;
};
