#pragma once

#include <QColor>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include "Models/CompactOptional.h"

#include <optional>
#include <string_view>
#include <stdexcept>
#include <type_traits>
#include <vector>

// One saved link, thought, pasted text or screenshot, with everything that
// enrichment later adds to it. A plain value: copy it freely between threads.
struct Capture {
    enum class Status { pending,
                        transcribing,
                        extracting,
                        extracted,
                        failed,
                        noSignal,
                        fetchFailed,
                        noTranscript,
                        deferred };
    enum class Kind { rawText,
                      url,
                      urlUnreachable,
                      youtube,
                      screenshot };

    // The 28 stored fields, in order. Field names are also the column names and the JSON keys.
    // Optional texts, the vector and the reference date are compact optionals (CompactOptional.h):
    // they behave as std::optional and take less room in a large list.
    QUuid id = QUuid::createUuid();
    QDateTime createdAt = nowMilliseconds();
    QString raw;
    OptionalText sourceURL;
    OptionalText pageText;
    OptionalText pageTitle;
    OptionalText title;
    OptionalText principle;
    QStringList tags;
    QStringList concepts;
    OptionalText question;
    OptionalText claim;
    std::optional<qint64> weight;
    HeapOptional<std::vector<float>> embedding;
    Status status = Status::pending;
    Kind kind = Kind::rawText;
    OptionalText thumbnailURL;
    OptionalText channelName;
    OptionalText themeColor;
    OptionalText contentType;
    OptionalText siteName;
    qint64 timesReferenced = 0;
    HeapOptional<QDateTime> lastReferencedAt;
    OptionalText extractedBy;
    OptionalText extractionError;
    OptionalText localImagePath;
    bool isImported = false;
    QString tagsText;

    Capture() = default;
    Capture(QString raw, Kind kind, std::optional<QString> sourceURL = std::nullopt);
    // For decoders, which set the id and the creation date themselves: no fresh
    // random id and no clock reading made only to be thrown away.
    struct Decoding {};
    explicit Capture(Decoding) : id(), createdAt() {}

    // The column names / JSON keys, in field order.
    static const QStringList &codingKeys();

    // Decoding from a JSON object (legacy files, export round trips).
    // Throws CaptureDecodingError for a missing or malformed required key, or a
    // present optional of the wrong type; tolerant keys fall back to defaults.
    // Dates are read only in the form toJson writes (2024-05-01T09:30:00Z): a
    // createdAt in any other form fails, a lastReferencedAt reads as absent.
    static Capture fromJson(const QJsonObject &object);
    // The JSON form: dates as ISO 8601 in UTC with whole seconds; absent optionals left out.
    QJsonObject toJson() const;

    bool operator==(const Capture &other) const;
    bool hasEmbedding() const { return embedding && !embedding->empty(); }

    // The most a title holds (the page's, a posted one, an extracted one, an
    // imported one, the user's own): 2,000 user-perceived characters, and no
    // more than 8,000 code units, since one character may carry any number of
    // marks. No real title comes near; a page or a post that hands in
    // megabytes as its title costs no more than a long real one.
    static constexpr qsizetype titleMaximum = 2000;
    static constexpr qsizetype titleMaximumUnits = 8000;
    // The title's front within those bounds (the title itself when it fits).
    static QString boundedTitle(const QString &title);

    // Display helpers: pure, never fail, count user-perceived characters.
    QString displayTitle() const;
    QString embeddingText() const;
    QString sourceEmbeddingText() const;
    std::optional<QString> displayHost() const;
    std::optional<QString> sourceLabel() const;
    QString metaLabel() const;
    QString dateLabel() const;
    // What the search looks through for a screenshot: the lowercased page text,
    // a blank and the lowercased display title.
    QString screenshotText() const;
    // The favicon service's picture of the host, `pixels` wide (the cards ask for 64).
    std::optional<QUrl> faviconURL(int pixels = 64) const;

    // The id a stored id text names; a text that is not a canonical UUID gives a
    // fresh random one. The all-zero UUID is a valid id and is kept.
    static QUuid idFromText(const QString &text);

    // The current time cut to whole milliseconds, as the database keeps it.
    static QDateTime nowMilliseconds();
};
// Lists of captures grow by moving them; a move that could throw would make
// every growth copy each capture, vector and all.
static_assert(std::is_nothrow_move_constructible_v<Capture>);

// The UUID a text names when the text is exactly the canonical 36-character
// hyphenated form (hexadecimal digits of either case), as ids are stored: no
// braces, no blanks, nothing before or after. The all-zero UUID is one of them.
std::optional<QUuid> parseCanonicalUuid(std::string_view text);
std::optional<QUuid> parseCanonicalUuid(QStringView text);

QString toString(Capture::Status status);
QString toString(Capture::Kind kind);
std::optional<Capture::Status> captureStatusFromString(const QString &text);
std::optional<Capture::Kind> captureKindFromString(const QString &text);

class CaptureDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user's tag vocabulary (setting quenlo.coreTags), or the ten built-in tags
// when the setting is missing, empty or holds anything but text.
QStringList coreTags();

// The pretty, key-sorted JSON writing captures for export. Absent when a value
// cannot be written (a non-finite number).
std::optional<QByteArray> encodeCapturesJSON(const QJsonValue &value);

// Date forms.
QString databaseDateText(const QDateTime &date);                   // "yyyy-MM-dd HH:mm:ss.SSS", UTC
std::optional<QDateTime> parseDatabaseDate(const QString &text);   // also other ISO-8601-like forms
QString iso8601Seconds(const QDateTime &date);                     // 2024-05-01T09:30:00Z
std::optional<QDateTime> parseIso8601Seconds(const QString &text); // exactly that form, in UTC

// Display helpers that are not about one capture.
// The opaque sRGB colour of "#RRGGBB"-like text (black when unreadable).
QColor colorFromHex(const QString &text);
// Whether a link host belongs to the short-message service: it equals one of the
// service's domains or ends with "." and one (case-insensitive). A plain substring test
// would claim hosts such as dropbox.com or netflix.com.
bool isShortMessageHost(const QString &host);
// The first line, trimmed, when it is a link whose scheme begins with "http".
std::optional<QString> detectURL(const QString &text);
