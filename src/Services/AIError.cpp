/*
 * Builds the errors of the language-model layer and the texts they carry. Factories prepare the
 * payload and call the private constructor, which fixes what() as the quoted form and keeps the
 * unquoted payload for description(). Redaction happens in badResponse(), ahead of the
 * constructor, so both texts derive from the redacted string.
 */
#include "Services/AIError.h"

#include "Services/KeyStore.h"

namespace {

QString textualForm(AIError::Case c, const QString &text)
{
    return c == AIError::Case::noAPIKey ? QStringLiteral("noAPIKey") : QStringLiteral("badResponse(") + quotedPayload(text) + u')';
}

} // namespace

QString quotedPayload(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    return out + u'"';
}

AIError::AIError(Case c, const QString &text)
    : std::runtime_error(textualForm(c, text).toStdString()), m_case(c), m_text(text)
{
}

AIError AIError::badResponse(const QString &text)
{
    return AIError(Case::badResponse, KeyStore::shared().redact(text));
}

AIError AIError::noAPIKey()
{
    return AIError(Case::noAPIKey, {});
}

AIError AIError::unreadableKey(const QString &reason)
{
    // No keyring service: what is needed rather than the store's reason.
    if (reason == QLatin1String(KeyStore::noServiceError))
        return badResponse(QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save an API key."));
    // Going through badResponse() redacts the reason along with the sentence.
    return badResponse(QStringLiteral("Couldn't read the saved API key: ") + reason);
}

QString AIError::description() const
{
    if (m_case == Case::noAPIKey)
        return QStringLiteral("No API key set for the active provider. Add one in Settings.");
    return QStringLiteral("AI request failed: ") + m_text;
}

// Redacted before the base class stores it, since description() reads the text back from what().
TransportError::TransportError(const QString &description)
    : std::runtime_error(KeyStore::shared().redact(description).toStdString())
{
}

JsonParseError::JsonParseError(const QString &description)
    : std::runtime_error(description.toStdString())
{
}
