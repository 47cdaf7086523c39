#pragma once

#include <QList>
#include <QString>

// Unicode helpers. Text limits count user-perceived characters (grapheme
// clusters), never bytes or UTF-16 code units.
namespace Text {

qsizetype graphemeCount(const QString &text);
// The first n user-perceived characters (the whole text when it is shorter).
QString graphemePrefix(const QString &text, qsizetype n);
// The same, and no longer than maxUnits UTF-16 code units: it ends at the last
// character boundary within them. One character can hold any number of
// combining marks, so a count of characters alone bounds no memory; a first
// character longer than maxUnits is cut at a code point.
QString graphemePrefix(const QString &text, qsizetype n, qsizetype maxUnits);
// Whether the text holds at least n user-perceived characters; reads no further than it must.
bool hasAtLeastGraphemes(const QString &text, qsizetype n);
// Cut positions of every user-perceived character, as UTF-16 offsets: 0, …, text.size().
QList<qsizetype> graphemeBoundaries(const QString &text);

// Full Unicode lower-case mapping (one character may become several).
QString fullLowercase(const QString &text);
// Removes diacritics: canonical decomposition, combining marks dropped, recomposed.
QString foldDiacritics(const QString &text);

// Character classes, by code point.
// Whitespace and line breaks: tab to carriage return, next line and every space separator,
// line separator and paragraph separator.
bool isWhitespaceOrNewline(char32_t c);
// Line breaks only: line feed, vertical tab, form feed, carriage return, next line,
// line separator and paragraph separator.
bool isNewline(char32_t c);
// Blanks and tabs: the whitespace set without its line breaks.
bool isBlankOrTab(char32_t c);
bool isPunctuation(char32_t c);  // general category P*
bool isSymbol(char32_t c);       // general category S*
bool isAlphanumeric(char32_t c); // letters, marks and digits of any script

// Splits at every whitespace or line-break character and joins the non-empty
// pieces with one blank.
QString collapseWhitespace(const QString &text);
// Trims whitespace and line breaks from both ends.
QString trimmed(const QString &text);
// Trims blanks and tabs (not line breaks) from both ends.
QString trimBlanksAndTabs(const QString &text);
// Trims U+0020 and tabs only from both ends: no other blank, no line break.
QString trimSpacesAndTabs(const QString &text);

} // namespace Text
