#include "Services/LocalTagger.h"

#include "Models/Capture.h"
#include "Platform/Text.h"

#include <QSet>

namespace Ingest {
namespace {

// Title containment ignores case and diacritics, as a person reading the title would.
QString foldForTitle(const QString &text) { return Text::foldDiacritics(Text::fullLowercase(text)); }

// Literal, but canonically equivalent spellings (a precomposed "é" and "e" with a
// combining accent) are the same characters, so both sides are put in one form.
QString forBody(const QString &lowercased) { return lowercased.normalized(QString::NormalizationForm_C); }

constexpr qsizetype bodyRuleMinimumLength = 4;
constexpr int bodyRuleOccurrences = 3;

bool occursEnoughTimes(const QString &body, const QString &tag)
{
    qsizetype from = 0;
    for (int found = 0; found < bodyRuleOccurrences; ++found) {
        const qsizetype at = body.indexOf(tag, from);
        if (at < 0)
            return false;
        from = at + tag.size();
    }
    return true;
}

} // namespace

QStringList tagCandidates(const QStringList &libraryTags)
{
    QStringList candidates;
    QSet<QString> seen;
    for (const QStringList &source : {coreTags(), libraryTags}) {
        for (const QString &tag : source) {
            if (!seen.contains(tag)) {
                seen.insert(tag);
                candidates.append(tag);
            }
        }
    }
    return candidates;
}

QStringList matchTags(const QStringList &candidates, const QString &title, const QString &body)
{
    QStringList chosen;
    if (candidates.isEmpty())
        return chosen;
    const QString foldedTitle = foldForTitle(title);
    const QString lowerBody = forBody(Text::fullLowercase(body));
    QSet<QString> seen;
    for (const QString &candidate : candidates) {
        if (candidate.isEmpty() || seen.contains(candidate))
            continue;
        seen.insert(candidate);
        const QString lowered = Text::fullLowercase(candidate);
        const QString foldedTag = foldForTitle(lowered);
        // An empty needle would be "contained" in every title.
        if (!foldedTag.isEmpty() && foldedTitle.contains(foldedTag)) {
            chosen.append(candidate);
            continue;
        }
        if (Text::graphemeCount(lowered) >= bodyRuleMinimumLength && occursEnoughTimes(lowerBody, forBody(lowered)))
            chosen.append(candidate);
    }
    return chosen;
}

QStringList autoTag(const Capture &capture, const QStringList &libraryTags)
{
    // Presence decides: an empty page title is used as it is.
    const QString title = capture.pageTitle.value_or(capture.title.value_or(QString()));
    const QString body = capture.pageText.value_or(capture.raw);
    return matchTags(tagCandidates(libraryTags), title, body);
}

} // namespace Ingest
