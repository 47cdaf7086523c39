#include "Platform/Text.h"

#include <QStringView>

#include <algorithm>
#include <QTextBoundaryFinder>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace Text {

QList<qsizetype> graphemeBoundaries(const QString &text)
{
    QList<qsizetype> cuts{0};
    if (text.isEmpty())
        return cuts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype p = finder.toNextBoundary(); p != -1; p = finder.toNextBoundary())
        cuts.append(p);
    return cuts;
}

qsizetype graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

namespace {

// The offset just past the first n user-perceived characters, or -1 when the
// text holds fewer. Only a window at the front is analysed, doubled while it
// is too short: a break before the window's end depends only on the characters
// before it and the one at it, so the result equals the analysis of the whole
// text, which would cost the length of the whole text on every call.
qsizetype offsetAfter(const QString &text, qsizetype n)
{
    qsizetype window = std::min(text.size(), n * 2 + 64);
    for (;;) {
        // The character at a break decides it with those before it, so the
        // window never ends inside a surrogate pair.
        if (window < text.size() && text.at(window - 1).isHighSurrogate())
            ++window;
        const bool whole = window >= text.size();
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), window);
        qsizetype count = 0;
        for (qsizetype p = finder.toNextBoundary(); p != -1; p = finder.toNextBoundary()) {
            if (!whole && p >= window)
                break; // the window's own end is no break of the text
            if (++count == n)
                return p;
        }
        if (whole)
            return -1;
        window = std::min(text.size(), window * 2);
    }
}

} // namespace

bool hasAtLeastGraphemes(const QString &text, qsizetype n)
{
    if (n <= 0)
        return true;
    // Every user-perceived character is at least one code unit.
    if (text.size() < n)
        return false;
    return offsetAfter(text, n) != -1;
}

QString graphemePrefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    // Every grapheme is at least one code unit: a short text needs no scan.
    if (text.size() <= n)
        return text;
    const qsizetype end = offsetAfter(text, n);
    return end == -1 ? text : text.left(end);
}

QString graphemePrefix(const QString &text, qsizetype n, qsizetype maxUnits)
{
    if (text.size() <= maxUnits)
        return graphemePrefix(text, n);
    if (n <= 0 || maxUnits <= 0)
        return {};
    // Only the front is analysed: a break at or before maxUnits is decided by
    // the characters before it and the one at it (both halves of a pair).
    qsizetype window = maxUnits + 1;
    if (text.at(window - 1).isHighSurrogate())
        ++window;
    window = std::min(window, text.size());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), window);
    qsizetype end = 0;
    qsizetype count = 0;
    for (qsizetype p = finder.toNextBoundary(); p != -1 && p <= maxUnits && count < n; p = finder.toNextBoundary()) {
        end = p;
        ++count;
    }
    if (end == 0)
        end = text.at(maxUnits - 1).isHighSurrogate() ? maxUnits - 1 : maxUnits;
    return text.left(end);
}

QString fullLowercase(const QString &text)
{
    icu::UnicodeString s(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
    s.toLower(icu::Locale::getRoot());
    return QString(reinterpret_cast<const QChar *>(s.getBuffer()), s.length());
}

QString foldDiacritics(const QString &text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const char32_t c : QStringView(decomposed).toUcs4()) {
        if (u_charType(UChar32(c)) == U_NON_SPACING_MARK)
            continue;
        if (QChar::requiresSurrogates(c)) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(char16_t(c)));
        }
    }
    return out.normalized(QString::NormalizationForm_C);
}

bool isNewline(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespaceOrNewline(char32_t c)
{
    if (c == 0x09 || isNewline(c))
        return true;
    if (c < 0x80)
        return c == 0x20;
    const int8_t t = u_charType(UChar32(c));
    return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

bool isBlankOrTab(char32_t c)
{
    return isWhitespaceOrNewline(c) && !isNewline(c);
}

bool isPunctuation(char32_t c)
{
    switch (u_charType(UChar32(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

bool isSymbol(char32_t c)
{
    switch (u_charType(UChar32(c))) {
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
        return true;
    default:
        return false;
    }
}

bool isAlphanumeric(char32_t c)
{
    const int32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    return (U_GET_GC_MASK(UChar32(c)) & mask) != 0;
}

namespace {

// Calls fn(start, end) for every run of non-whitespace code units.
template<typename Fn>
void forEachWord(const QString &text, Fn fn)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    qsizetype start = -1;
    while (i < n) {
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (isWhitespaceOrNewline(c)) {
            if (start >= 0) {
                fn(start, i);
                start = -1;
            }
        } else if (start < 0) {
            start = i;
        }
        i += width;
    }
    if (start >= 0)
        fn(start, n);
}

} // namespace

QString collapseWhitespace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    forEachWord(text, [&](qsizetype a, qsizetype b) {
        if (!out.isEmpty())
            out.append(QLatin1Char(' '));
        out.append(QStringView(text).mid(a, b - a));
    });
    return out;
}

QString trimmed(const QString &text)
{
    qsizetype first = -1;
    qsizetype last = -1;
    forEachWord(text, [&](qsizetype a, qsizetype b) {
        if (first < 0)
            first = a;
        last = b;
    });
    return first < 0 ? QString() : text.mid(first, last - first);
}

QString trimBlanksAndTabs(const QString &text)
{
    // Every blank is in the Basic Multilingual Plane, so code units suffice.
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlankOrTab(text.at(start).unicode()))
        ++start;
    while (end > start && isBlankOrTab(text.at(end - 1).unicode()))
        --end;
    return text.mid(start, end - start);
}

QString trimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

} // namespace Text
