#pragma once

#include <QString>
#include <QStringList>

struct Capture;

// Local tagging: tags from the user's own vocabulary, chosen without a model
// when the title mentions a tag or a longer tag keeps coming up in the text.
// Free and immediate, so a link has tags before (or without) an extraction.
namespace Ingest {

// The candidate tags of both callers (the ingest and the bookmark importer):
// the core tags, then the library's tags, each once, in order of first appearance.
QStringList tagCandidates(const QStringList &libraryTags);

// The candidates, in their order and their own spelling, that the title contains
// (ignoring case and diacritics) or that occur 3 times, without overlapping, in
// the body (literally, after lower-casing; only tags of 4 or more characters).
QStringList matchTags(const QStringList &candidates, const QString &title, const QString &body);

// matchTags over tagCandidates(libraryTags) with the capture's page title (else
// its title) and its page text (else its raw text). The caller passes the
// library's tags (Store.allTags) so that this stays free of the store.
QStringList autoTag(const Capture &capture, const QStringList &libraryTags);

} // namespace Ingest
