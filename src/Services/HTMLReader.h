#pragma once

#include <QString>

#include <optional>

// Reads the three things the ingest keeps about a fetched page (title, readable
// text, theme colour) out of its decoded HTML with a handful of regular
// expressions. No parser, no document model: malformed pages go through the
// same text rules without error. Pure functions, safe on any thread.
namespace HTMLReader {

// The Open Graph title (either attribute order), else the title element;
// entity-decoded and collapsed to one line. Absent when nothing matched or the
// first rule that matched gave a blank value.
std::optional<QString> extractTitle(const QString &html);

// The declared theme colour (theme-color either order, else the tile colour),
// entity-decoded, neither trimmed nor checked. May be empty.
std::optional<QString> extractThemeColor(const QString &html);

// Readable text: chrome elements removed, the first article (else main) kept,
// block tags turned into line breaks, other tags into blanks, entities decoded,
// lines trimmed and lines under 3 characters dropped.
QString htmlToText(const QString &html);

// Decodes the 14 named entities and every decimal numeric entity; an entity
// that a decoding forms is decoded in turn. An unusable number becomes a blank.
QString decodeHTMLEntities(const QString &text);

} // namespace HTMLReader
