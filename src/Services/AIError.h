#pragma once

#include <QString>

#include <stdexcept>

// Errors of the language-model layer. For every error here, what() is the
// error's default textual form (what trace lines and analytics reasons show):
// `badResponse("t")`, `noAPIKey`, or the description of a transport or parser
// failure. The text a user reads is description().
//
// Every text that came from the network (reply bodies, transport messages) is
// passed through KeyStore::redact before it is stored here, so no API key can
// travel on into a log line, a stored capture error, a banner or analytics.
class AIError : public std::runtime_error {
public:
    enum class Case { badResponse,
                      noAPIKey };

    static AIError badResponse(const QString &text);
    static AIError noAPIKey();
    // The saved key could not be read (a locked or silent keyring): a
    // badResponse that says so and why, never the no-key sentence.
    static AIError unreadableKey(const QString &reason);

    Case errorCase() const { return m_case; }
    // The payload of badResponse (empty for noAPIKey).
    const QString &text() const { return m_text; }
    // "AI request failed: " + text, or the no-key sentence.
    QString description() const;

private:
    AIError(Case c, const QString &text);
    Case m_case;
    QString m_text;
};

// The request never produced an HTTP reply: no connection, time-out, refused.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const QString &description);
    QString description() const { return QString::fromUtf8(what()); }
};

// A success reply whose body is not JSON.
class JsonParseError : public std::runtime_error {
public:
    explicit JsonParseError(const QString &description);
    QString description() const { return QString::fromUtf8(what()); }
};

// The text form of a string payload as a tagged variant prints it: in double
// quotes, with backslash, quote and control characters escaped.
QString quotedPayload(const QString &text);
