#pragma once

#include "Models/Capture.h"
#include "Services/AICancellation.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QUrl>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// The language-model operations. Stateless: the provider, its key and model
// are read afresh on every call. Errors are those of AIError.h, plus
// CancelledError when the given cancellation fires.
namespace AIService {

// The structured result of an extraction.
struct Extraction {
    QString title;
    QString principle;
    QStringList tags;
    QStringList concepts;
    QString question;
    QString claim;
    qint64 weight = 0;

    // All seven members are required with their exact JSON types; others are ignored.
    static std::optional<Extraction> fromJson(const QByteArray &json);
    QJsonObject toJson() const;
    bool operator==(const Extraction &) const = default;
};

struct AskResult {
    QString answer;
    QList<Capture> citations; // every capture given, in order, also those left out of the prompt
    bool usedBackend = false;
};

// Material longer than this (in user-perceived characters) is cut into segments.
inline constexpr qsizetype singleCallLimit = 12000;
inline constexpr qsizetype segmentSize = 12000;
// From this many distinct library tags on, the prompt restricts tags to the core tags.
inline constexpr qsizetype tagThreshold = 10;

// One system text and one user text to the current provider; the answer text.
QCoro::Task<QString> chat(QString system, QString user, int maxTokens, AICancellation cancellation = {});

// The text from the first "{" through the last "}", or none.
std::optional<QString> jsonObjectSlice(const QString &text);

// The extraction of one capture's material. `libraryTags` are the distinct tags
// of the library; only their number matters to the prompt.
QCoro::Task<Extraction> extract(QString material, QStringList libraryTags, AICancellation cancellation = {});
QCoro::Task<Extraction> extractSingle(QString material, qsizetype tagCount, AICancellation cancellation = {});
// The segment calls run at once; the first failure aborts the others.
QCoro::Task<Extraction> extractFromSegments(QString material, qsizetype tagCount, AICancellation cancellation = {});

QString extractionSystemPrompt(qsizetype tagCount);
QString segmentSystemPrompt();
QString synthesisUserText(const QStringList &insights);
const QString &styleRules();

// Segments in text order that join back to the text exactly.
QStringList chunkTranscript(const QString &text, qsizetype size = segmentSize);
// A segment reply's insights joined with blanks, or the reply's first 500 characters.
QString parseInsights(const QString &reply);

// The reveal callback gets the whole text revealed so far.
using RevealCallback = std::function<QCoro::Task<void>(QString)>;

// Checks the key with the provider, asks, then reveals the answer word by word.
QCoro::Task<AskResult> askChecked(QString question, QList<Capture> captures, RevealCallback reveal,
                                  AICancellation cancellation = {});
// One model call with no key check.
QCoro::Task<QString> ask(QString question, QList<Capture> captures, AICancellation cancellation = {});
QString askSystemPrompt();
QString askUserPrompt(const QString &question, const QList<Capture> &captures);
// "- [Oct 17, 2020] title" entries, or "(none matched)".
QString askContext(const QList<Capture> &captures);
QCoro::Task<void> revealAnswer(QString answer, RevealCallback reveal, AICancellation cancellation = {});

} // namespace AIService

namespace AIService {

// The managed backend's replies: every member is true or false.
using BackendReply = QMap<QString, bool>;

// Time limit of one backend request; tests shorten it.
std::chrono::milliseconds &backendTimeout();

// The backend's base address (setting quenlo.backendURL) without a trailing slash.
QString backendBaseURL();
// Whether the device identifier may travel to this address: https anywhere,
// plain http only to this computer's loopback interface.
bool isTrustedBackendURL(const QUrl &url);

// Posts `body` as compact JSON to the backend's base address followed by `path`
// (which starts with "/") and gives the reply's members. Throws
// AIError::badResponse for an unusable address or a status outside 200-299,
// TransportError when no reply came, JsonParseError when the reply is not an
// object of true/false members.
QCoro::Task<BackendReply> postToBackend(QString path, QJsonObject body);

} // namespace AIService
