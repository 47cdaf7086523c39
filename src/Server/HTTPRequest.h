#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The head of one request: what the server decides on before the body has
// arrived (who is asking, how much will follow).
struct HTTPRequestHead {
    QString method;
    QString path;
    // The last Content-Length field read as a decimal integer, 0 when missing
    // or unreadable. May be negative: the server refuses such a request.
    qint64 contentLength = 0;
    // Every field that reads as "name: value", in order: names lower-cased,
    // names and values trimmed of blanks and tabs.
    QList<std::pair<QString, QString>> fields;

    // The values of every field with this (lower-case) name, in order.
    QStringList values(const QString &lowerCaseName) const;

    // head: the bytes before the first CR LF CR LF. Absent for a head that is
    // not UTF-8 or whose request line has no blank.
    static std::optional<HTTPRequestHead> parse(const QByteArray &head);
};

// One complete request.
struct HTTPRequest {
    QString method; // exactly as received
    QString path;   // exactly as received, query string included
    QByteArray body;

    // The offset of the first CR LF CR LF, or -1 while none has arrived.
    // from: where to start looking (bytes before it are known to hold none).
    static qsizetype headEnd(const QByteArray &bytes, qsizetype from = 0);

    // Absent while the bytes do not yet hold a complete request (no end of
    // head, a malformed head, or fewer body bytes than declared). Bytes beyond
    // the declared body are ignored; a negative length reads as an empty body.
    static std::optional<HTTPRequest> parse(const QByteArray &bytes);
};
