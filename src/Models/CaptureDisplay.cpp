// Texts a capture shows, searches, sends to a model or embeds. Pure functions.
#include "Models/Capture.h"

#include "Platform/Settings.h"
#include "Platform/Text.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringView>

#include <cmath>
#include <limits>

namespace {

// Turns a capture's fields into the texts that are shown, searched or embedded, and works out a
// favicon link from its host. displayTitle feeds both embeddingText and screenshotText, and
// embeddingText falls back to sourceEmbeddingText when it has nothing of its own. The host labels
// and the favicon link share one path: writtenHost finds the host, hostWithoutWWW shortens it, and
// the labels then ask isShortMessageHost about it. Between calls it keeps just the domain list
// and, per thread, the date pattern of dateLabel.
bool nonEmpty(const std::optional<QString> &s)
{
    return s && !s->isEmpty();
}

// Hosts of the short-message service whose links get account labels.
const QStringList &shortMessageDomains()
{
    static const QStringList domains = {QStringLiteral("twitter.com"), QStringLiteral("x.com")};
    return domains;
}

// The host as written in the link (QUrl lower-cases hosts; labels keep the
// writer's case), or absent when the text is no link with a host.
std::optional<QString> writtenHost(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const qsizetype authorityStart = link.indexOf(QStringLiteral("//"));
    if (authorityStart < 0)
        return url.host();
    qsizetype end = authorityStart + 2;
    while (end < link.size() && link[end] != QLatin1Char('/') && link[end] != QLatin1Char('?')
           && link[end] != QLatin1Char('#'))
        ++end;
    QString authority = link.mid(authorityStart + 2, end - authorityStart - 2);
    // User info goes before the port is looked for, since a password may bring a colon of its own.
    if (const qsizetype at = authority.lastIndexOf(QLatin1Char('@')); at >= 0)
        authority = authority.mid(at + 1);
    // An IPv6 host has colons inside its brackets, so cutting at the last colon would damage it.
    // For "[::1]:80" the bracket closes at 4 and mid(1, 3) gives "::1", the form QUrl::host() has
    // too.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        authority = close < 0 ? authority : authority.mid(1, close - 1);
    } else if (const qsizetype colon = authority.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        authority = authority.left(colon);
    }
    if (authority.compare(url.host(), Qt::CaseInsensitive) != 0)
        return url.host(); // percent-encoded or IDN forms: fall back to the parser's host
    return authority;
}

std::optional<QString> hostWithoutWWW(const std::optional<QString> &sourceURL)
{
    if (!sourceURL)
        return std::nullopt;
    auto host = writtenHost(*sourceURL);
    if (!host)
        return std::nullopt;
    if (host->startsWith(QLatin1String("www.")))
        return host->mid(4);
    return host;
}

// An absent host belongs to no service. The leading :: names the QString overload declared in
// Capture.h, not this one.
bool isShortMessageHost(const std::optional<QString> &host)
{
    return host && ::isShortMessageHost(*host);
}

// Counts the places where a run of non-blank characters begins, so repeated blanks add nothing and
// an empty text gives 0. It walks whole code points, which keeps surrogate pairs together.
qsizetype wordCount(const QString &text)
{
    qsizetype count = 0;
    bool inWord = false;
    for (const char32_t c : QStringView(text).toUcs4()) {
        const bool space = Text::isWhitespaceOrNewline(c);
        if (!space && !inWord)
            ++count;
        inWord = !space;
    }
    return count;
}

} // namespace

// columnValues in CaptureRecord.cpp applies this while storing, so a capture still in memory may
// hold a longer title.
QString Capture::boundedTitle(const QString &title)
{
    return Text::graphemePrefix(title, titleMaximum, titleMaximumUnits);
}

// The page's title wins over the capture's own. One that collapses to nothing counts as missing
// and lets the next choice have its turn.
QString Capture::displayTitle() const
{
    if (pageTitle) {
        const QString t = Text::collapseWhitespace(*pageTitle);
        if (!t.isEmpty())
            return t;
    }
    if (title) {
        const QString t = Text::collapseWhitespace(*title);
        if (!t.isEmpty())
            return t;
    }
    if (kind == Kind::screenshot)
        return QStringLiteral("Screenshot");
    // Cutting first keeps the work small for a long raw text. The result may be shorter than 80
    // characters, and is empty when raw is empty.
    return Text::collapseWhitespace(Text::graphemePrefix(raw, 80));
}

QString Capture::sourceEmbeddingText() const
{
    QStringList pieces;
    if (nonEmpty(pageTitle))
        pieces.append(*pageTitle);
    if (nonEmpty(pageText))
        pieces.append(Text::graphemePrefix(*pageText, 2000));
    if (!pieces.isEmpty())
        return pieces.join(QLatin1Char('\n'));
    // Raw text is used only when the page gave neither title nor text.
    return Text::graphemePrefix(raw, 512);
}

QString Capture::embeddingText() const
{
    QStringList pieces;
    const QString shown = displayTitle();
    // displayTitle may hand back just the start of raw. Leaving that out lets a capture without
    // principle, concepts or question reach sourceEmbeddingText, which takes in more of the
    // content than 80 characters.
    if (!shown.isEmpty() && shown != Text::graphemePrefix(raw, 80))
        pieces.append(shown);
    if (nonEmpty(principle))
        pieces.append(*principle);
    if (!concepts.isEmpty())
        pieces.append(concepts.join(QStringLiteral(", ")));
    if (nonEmpty(question))
        pieces.append(*question);
    if (!pieces.isEmpty())
        return pieces.join(QLatin1Char('\n'));
    return sourceEmbeddingText();
}

std::optional<QString> Capture::displayHost() const
{
    return hostWithoutWWW(sourceURL);
}

std::optional<QString> Capture::sourceLabel() const
{
    if (kind == Kind::screenshot)
        return QStringLiteral("Screenshot");
    if (kind == Kind::youtube)
        return QStringLiteral("YouTube");
    const auto host = displayHost();
    if (isShortMessageHost(host)) {
        const QStringList parts = QUrl(*sourceURL).path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!parts.isEmpty())
            return QLatin1Char('@') + parts.first();
    }
    if (nonEmpty(siteName))
        return siteName;
    return host;
}

QString Capture::metaLabel() const
{
    if (kind == Kind::screenshot)
        return QStringLiteral("Screenshot");
    if (kind == Kind::youtube)
        return QStringLiteral("Video");
    // Asked before the rawText test, so a plain text whose link leads to the service is still
    // labelled by its host.
    if (isShortMessageHost(displayHost()))
        return QStringLiteral("Tweet");
    if (kind == Kind::rawText)
        return QStringLiteral("Idea");
    if (pageText) {
        const qsizetype words = std::max<qsizetype>(wordCount(*pageText), 1);
        // Reading time at 220 words a minute, rounded, and at least 1: 329 words give 1, 330 words
        // give 1.5 and so 2, and 100 words would round to 0 but show 1.
        const auto minutes = std::max<qint64>(qint64(std::round(double(words) / 220.0)), 1);
        return QString::number(minutes) + QStringLiteral(" min read");
    }
    return QStringLiteral("Article");
}

QString Capture::dateLabel() const
{
    // The locale's long date pattern without the weekday and with the abbreviated
    // month keeps each locale's own order ("May 1, 2024", "1 May 2024", …).
    // Lists ask for it once per row they draw: the pattern is worked out once per locale.
    const QLocale locale;
    // One cached pattern per thread needs no lock. It is rebuilt when the default locale's name
    // changes.
    thread_local QString patternLocale;
    thread_local QString pattern;
    if (pattern.isEmpty() || patternLocale != locale.name()) {
        QString longFormat = locale.dateFormat(QLocale::LongFormat);
        // "dddd, MMMM d, yyyy" loses "dddd, " here and ends as "MMM d, yyyy". The trim below
        // matters for locales that put the weekday last.
        longFormat.remove(QRegularExpression(QStringLiteral("dddd[,.]?\\s*")));
        longFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
        pattern = longFormat.trimmed();
        patternLocale = locale.name();
    }
    // The day is the reader's local one: a capture made at 23:30 UTC shows the next date in a zone
    // one hour ahead.
    return locale.toString(createdAt.toLocalTime().date(), pattern);
}

std::optional<QUrl> Capture::faviconURL(int pixels) const
{
    const auto host = displayHost();
    if (!host)
        return std::nullopt;
    QString base = Settings::text(SettingKey::faviconServiceURL);
    // The path added below begins with its own "/", so a base ending in slashes would otherwise
    // double them.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // The host goes in percent-encoded, so no character of it can end the
    // parameter or add one of its own.
    const QUrl url(base + QStringLiteral("/s2/favicons?domain=") + QString::fromLatin1(QUrl::toPercentEncoding(*host))
                       + QStringLiteral("&sz=") + QString::number(pixels),
                   QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

bool isShortMessageHost(const QString &host)
{
    for (const QString &domain : shortMessageDomains()) {
        if (host.compare(domain, Qt::CaseInsensitive) == 0
            || host.endsWith(QLatin1Char('.') + domain, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QColor colorFromHex(const QString &text)
{
    // Strip everything that is not a letter or digit from both ends.
    const QList<uint> codePoints = text.toUcs4();
    qsizetype first = 0;
    qsizetype last = codePoints.size();
    while (first < last && !Text::isAlphanumeric(codePoints[first]))
        ++first;
    while (last > first && !Text::isAlphanumeric(codePoints[last - 1]))
        --last;
    qsizetype i = first;
    if (last - i >= 2 && codePoints[i] == '0' && (codePoints[i + 1] == 'x' || codePoints[i + 1] == 'X'))
        i += 2;
    quint64 value = 0;
    bool overflow = false;
    for (; i < last; ++i) {
        const uint c = codePoints[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = int(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = int(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = int(c - 'A' + 10);
        else
            break;
        // A value above this limit has some of its top four bits set, and the next shift would
        // push them out. The flag remembers that, since the value itself no longer shows it.
        if (value > (std::numeric_limits<quint64>::max() >> 4))
            overflow = true;
        value = (value << 4) | quint64(digit);
    }
    // Too many digits saturate to all ones, which comes out as white.
    if (overflow)
        value = std::numeric_limits<quint64>::max();
    // Only the low 24 bits count: "#FF8000" gives red 255, green 128, blue 0, and in an
    // eight-digit text the first two digits are ignored.
    return QColor::fromRgbF(float(((value >> 16) & 0xff) / 255.0), float(((value >> 8) & 0xff) / 255.0),
                            float((value & 0xff) / 255.0), 1.0f);
}

std::optional<QString> detectURL(const QString &text)
{
    QList<uint> line = text.toUcs4();
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (Text::isNewline(line[i])) {
            line.resize(i);
            break;
        }
    }
    const QString trimmed = Text::trimBlanksAndTabs(
        QString::fromUcs4(reinterpret_cast<const char32_t *>(line.constData()), line.size()));
    if (!trimmed.startsWith(QLatin1String("http")))
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    // The text is known to begin with "http", so a colon position below 4 can only be -1, meaning
    // no colon, as in "httpd".
    const qsizetype colon = trimmed.indexOf(QLatin1Char(':'));
    if (!url.isValid() || colon < 4 || url.scheme().isEmpty())
        return std::nullopt;
    // Returns the text as it was written, not QUrl's normalised form.
    return trimmed;
}

QString Capture::screenshotText() const
{
    // An untitled screenshot still gets the word "screenshot" from displayTitle, so a search for
    // that word can find it.
    QString text = pageText ? Text::fullLowercase(*pageText) : QString();
    const QString title = Text::fullLowercase(displayTitle());
    if (!title.isEmpty())
        text += QLatin1Char(' ') + title;
    return text;
}
