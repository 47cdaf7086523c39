#include "Services/HTMLReader.h"

#include "Platform/Text.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QVarLengthArray>

#include <array>
#include <utility>

namespace HTMLReader {
namespace {

constexpr auto pageOptions = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;

// Group 1 of the first match, or absent when the pattern matched without it.
std::optional<QString> firstGroup(const QString &pattern, const QString &input)
{
    const QRegularExpression expression(pattern, pageOptions);
    if (!expression.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = expression.match(input);
    if (!match.hasMatch() || match.capturedStart(1) < 0)
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> firstGroupOf(std::initializer_list<const char *> patterns, const QString &input)
{
    for (const char *pattern : patterns) {
        if (auto group = firstGroup(QString::fromUtf8(pattern), input))
            return group;
    }
    return std::nullopt;
}

// Checks only as far as it needs to: a line is kept once it has 3 user-perceived characters.
bool hasAtLeastThreeCharacters(const QString &line)
{
    if (line.size() < 3)
        return false; // every character is at least one code unit
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count == 3)
            return true;
    }
    return false;
}

QString keepReadableLines(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype lineStart = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i <= size; ++i) {
        // Every line break character lies in the Basic Multilingual Plane, so one code unit decides.
        if (i < size && !Text::isNewline(text.at(i).unicode()))
            continue;
        const QString line = Text::trimBlanksAndTabs(text.sliced(lineStart, i - lineStart));
        if (hasAtLeastThreeCharacters(line)) {
            if (!out.isEmpty())
                out.append(u'\n');
            out.append(line);
        }
        lineStart = i + 1;
    }
    return out;
}

// The decoded character of the digits of one numeric entity, or a blank for a
// number that overflows 32 bits, is a surrogate or lies past the last code point.
void appendCodePoint(QVarLengthArray<char16_t, 8> &reversed, QStringView digits)
{
    quint64 value = 0;
    bool overflow = false;
    for (const QChar digit : digits) {
        value = value * 10 + quint64(digit.unicode() - u'0');
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            break;
        }
    }
    if (overflow || (value >= 0xD800 && value <= 0xDFFF) || value >= 0x110000) {
        reversed.append(u' ');
    } else if (QChar::requiresSurrogates(char32_t(value))) {
        reversed.append(QChar::lowSurrogate(char32_t(value)));
        reversed.append(QChar::highSurrogate(char32_t(value)));
    } else {
        reversed.append(char16_t(value));
    }
}

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Decimal entities in one pass. Decoding the first entity and scanning again from
// the start gives the same text as this: a decoded character is fed back in
// front of the unread input, so an entity it completes (with digits before it,
// or with the characters after it) is found exactly when the restarting scan
// would find it. Matches never overlap (each holds one "&" and one ";"), so the
// first match to end is also the first to begin.
QString decodeNumericEntities(const QString &text)
{
    if (!text.contains(u"&#"))
        return text;
    QString out;
    out.reserve(text.size());
    QVarLengthArray<char16_t, 8> fedBack; // a stack: the next character is at the back
    qsizetype next = 0;
    while (next < text.size() || !fedBack.isEmpty()) {
        QChar c;
        if (!fedBack.isEmpty()) {
            c = QChar(fedBack.back());
            fedBack.pop_back();
        } else {
            c = text.at(next++);
        }
        out.append(c);
        if (c != u';')
            continue;
        qsizetype digitsStart = out.size() - 1;
        while (digitsStart > 0 && isDigit(out.at(digitsStart - 1)))
            --digitsStart;
        const qsizetype digitCount = out.size() - 1 - digitsStart;
        if (digitCount == 0 || digitsStart < 2 || out.at(digitsStart - 1) != u'#' || out.at(digitsStart - 2) != u'&')
            continue;
        appendCodePoint(fedBack, QStringView(out).sliced(digitsStart, digitCount));
        out.truncate(digitsStart - 2);
    }
    return out;
}

} // namespace

std::optional<QString> extractTitle(const QString &html)
{
    const auto group = firstGroupOf({R"re(<meta[^>]*property="og:title"[^>]*content="(.*?)")re",
                                     R"re(<meta[^>]*content="(.*?)"[^>]*property="og:title")re",
                                     R"re(<title[^>]*>(.*?)</title>)re"},
                                    html);
    if (!group)
        return std::nullopt;
    QString title = Text::collapseWhitespace(decodeHTMLEntities(*group));
    if (title.isEmpty())
        return std::nullopt;
    return title;
}

std::optional<QString> extractThemeColor(const QString &html)
{
    const auto group = firstGroupOf({R"re(<meta[^>]*name="theme-color"[^>]*content="(.*?)")re",
                                     R"re(<meta[^>]*content="(.*?)"[^>]*name="theme-color")re",
                                     R"re(<meta[^>]*name="msapplication-TileColor"[^>]*content="(.*?)")re"},
                                    html);
    if (!group)
        return std::nullopt;
    return decodeHTMLEntities(*group);
}

QString htmlToText(const QString &html)
{
    static constexpr std::array removedElements{"script", "style", "noscript", "svg", "nav",
                                                "header", "footer", "aside", "form", "iframe"};
    static constexpr std::array preferredContainers{"article", "main"};

    QString text = html;
    for (const char *name : removedElements) {
        const QString element = QString::fromLatin1(name);
        const QRegularExpression pattern(QStringLiteral("<") + element + QStringLiteral("[^>]*>.*?</") + element + QStringLiteral(">"), pageOptions);
        if (pattern.isValid())
            text.replace(pattern, QStringLiteral(" "));
    }
    for (const char *name : preferredContainers) {
        const QString element = QString::fromLatin1(name);
        if (auto content = firstGroup(QStringLiteral("<") + element + QStringLiteral("[^>]*>(.*?)</") + element + QStringLiteral(">"), text)) {
            text = std::move(*content);
            break;
        }
    }
    text.replace(QRegularExpression(QStringLiteral("</?(p|div|br|h[1-6]|li|blockquote|tr|section)[^>]*>"),
                                    QRegularExpression::CaseInsensitiveOption),
                 QStringLiteral("\n"));
    text.replace(QRegularExpression(QStringLiteral("<[^>]+>")), QStringLiteral(" "));
    return keepReadableLines(decodeHTMLEntities(text));
}

QString decodeHTMLEntities(const QString &text)
{
    // "&amp;" goes last so that an escaped entity name ("&amp;lt;") reads as the
    // text the page meant ("&lt;") instead of being decoded twice.
    static const std::array<std::pair<QString, QString>, 14> named{{
        {QStringLiteral("&lt;"), QStringLiteral("<")},
        {QStringLiteral("&gt;"), QStringLiteral(">")},
        {QStringLiteral("&quot;"), QStringLiteral("\"")},
        {QStringLiteral("&#39;"), QStringLiteral("'")},
        {QStringLiteral("&apos;"), QStringLiteral("'")},
        {QStringLiteral("&nbsp;"), QStringLiteral(" ")},
        {QStringLiteral("&mdash;"), QString(QChar(0x2014))},
        {QStringLiteral("&ndash;"), QString(QChar(0x2013))},
        {QStringLiteral("&hellip;"), QString(QChar(0x2026))},
        {QStringLiteral("&rsquo;"), QStringLiteral("'")},
        {QStringLiteral("&lsquo;"), QStringLiteral("'")},
        {QStringLiteral("&rdquo;"), QString(QChar(0x201D))},
        {QStringLiteral("&ldquo;"), QString(QChar(0x201C))},
        {QStringLiteral("&amp;"), QStringLiteral("&")},
    }};
    QString decoded = text;
    if (decoded.contains(u'&')) {
        for (const auto &[entity, replacement] : named)
            decoded.replace(entity, replacement);
    }
    return decodeNumericEntities(decoded);
}

} // namespace HTMLReader
