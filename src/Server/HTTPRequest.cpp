/*
 * Parses raw request bytes into method, path, header fields and body, without touching a socket.
 * HTTPRequest::parse finds the end of the head, has HTTPRequestHead::parse decode and split it,
 * then cuts out the body by the declared length. A head can also be parsed on its own, before its
 * body has arrived. Nothing is kept between calls, so a caller passes the whole buffer again as it
 * grows.
 */
#include "Server/HTTPRequest.h"

#include <QStringDecoder>

#include <limits>

namespace {

constexpr char headTerminator[] = "\r\n\r\n";
constexpr qsizetype headTerminatorLength = 4;

QString trimBlanksAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto isBlank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// An optional sign followed by ASCII digits, nothing else; absent otherwise,
// and for a value that does not fit in 64 bits.
std::optional<qint64> decimalInteger(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number so that the smallest value fits too.
    qint64 value = 0;
    constexpr qint64 smallest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tested before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580 a digit 8 passes and yields exactly the smallest value; a digit 9
        // moves the bound to -922337203685477579 and is refused.
        if (value < (smallest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The smallest value has no positive counterpart, so 9223372036854775808 without a minus
        // is refused rather than negated.
        if (value == smallest)
            return std::nullopt;
        return -value;
    }
    return value;
}

} // namespace

QStringList HTTPRequestHead::values(const QString &lowerCaseName) const
{
    QStringList found;
    for (const auto &[name, value] : fields) {
        if (name == lowerCaseName)
            found.append(value);
    }
    return found;
}

std::optional<HTTPRequestHead> HTTPRequestHead::parse(const QByteArray &head)
{
    // A byte-order mark stays part of the text: the method must match exactly.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder.decode(head);
    if (decoder.hasError())
        return std::nullopt;

    const QStringList lines = text.split(QStringLiteral("\r\n"));
    const QStringList requestLine = lines.first().split(u' ', Qt::KeepEmptyParts);
    if (requestLine.size() < 2)
        return std::nullopt;

    HTTPRequestHead result;
    result.method = requestLine.at(0);
    result.path = requestLine.at(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const qsizetype colon = line.indexOf(u':');
        // Checked before trimming: "X-A:" is dropped, while "X-A: " with a trailing blank stays as
        // a field with an empty value. Splitting at the first colon keeps the port in "Host:
        // localhost:7434".
        if (colon <= 0 || colon == line.size() - 1)
            continue; // does not give both a name and a value
        const QString name = trimBlanksAndTabs(line.left(colon)).toLower();
        const QString value = trimBlanksAndTabs(line.mid(colon + 1));
        result.fields.append({name, value});
        if (name == u"content-length")
            result.contentLength = decimalInteger(value).value_or(0);
    }
    return result;
}

qsizetype HTTPRequest::headEnd(const QByteArray &bytes, qsizetype from)
{
    return bytes.indexOf(headTerminator, from);
}

std::optional<HTTPRequest> HTTPRequest::parse(const QByteArray &bytes)
{
    const qsizetype end = headEnd(bytes);
    if (end < 0)
        return std::nullopt;
    const auto head = HTTPRequestHead::parse(bytes.left(end));
    if (!head)
        return std::nullopt;
    const qsizetype bodyStart = end + headTerminatorLength;
    const qint64 length = std::max<qint64>(head->contentLength, 0);
    // Subtracting avoids the overflow that adding a huge declared length to bodyStart could cause.
    // For "GET / HTTP/1.1" with "Content-Length: 5" the head ends at 33, the body starts at 37,
    // and 42 bytes complete the request.
    if (bytes.size() - bodyStart < length)
        return std::nullopt;
    return HTTPRequest{head->method, head->path, bytes.mid(bodyStart, length)};
}
