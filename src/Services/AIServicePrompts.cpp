// The prompt texts: most of the product's judgement about a good extraction
// and a good answer lives in these words, so they are kept exactly as written.
#include "Services/AIService.h"

#include <QDate>
#include <QLocale>
#include <QTimeZone>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace AIService {
namespace {

// Ends with "For tags:" and one blank.
const char *const extractionIntro = R"TXT(You extract the core principle from saved content. Not a summary: the transferable idea the reader should keep. Go one level deeper than the surface claim: name the MECHANISM or WHY behind it, not just what it says. A weak extraction restates the topic ("this is about pricing strategy"). A strong one names the specific, non-obvious move and why it works ("raising your price and adding a higher decoy tier makes the real price feel cheap by contrast. Conversions rise without changing the product").

Structure the principle as three tight beats, each separated by a blank line (

 between beats):
Line 1: The specific mechanism or move (not the topic: the actual technique/claim) + why it works.
Line 2: The concrete example, number, or named case from the source that grounds it. If the source names a person, company, product or technique, NAME IT here rather than abstracting it away ("Kestrane's routine", not "some writers' routines"). Omit this beat only if the source genuinely contains no example. Never invent one.
Line 3 (optional): The implication or what makes this non-obvious. Omit if it restates line 1.
If the source states a claim without justifying it, say so plainly ("stated without evidence") rather than inventing a reason. Prefer the source's own specifics (numbers, named techniques, named people/companies) over generic paraphrase throughout.

The result is a piece of DISTILLED KNOWLEDGE: it must stand entirely on its own, fully understandable and quotable months later without the original source in front of you.

The input may be a clean note, an article, or a messy browser copy-paste full of UI chrome (nav links, cookie banners, "Trending", unrelated headlines, footer text). Ignore all chrome and unrelated fragments. Find the ONE real idea buried in there and extract only that. If, after ignoring chrome, there is truly no coherent idea left, set "principle" to "NO_SIGNAL: <one line describing what was pasted instead>" rather than inventing one.

For tags:)TXT"
                                    " ";

// Continues the sentence that extractionIntro leaves open after "For tags: ", hence the lowercase
// start. The 10 is plain text here, so a change to tagThreshold has to be made in this wording
// too.
const char *const inventTagsRule = R"TXT(the user has fewer than 10 tags so far — invent 1-3 short lowercase tags (single word or hyphenated, e.g. "science", "philosophy", "design") that best describe this content. Be specific and consistent with tags already used.)TXT";

// Shared by the extraction, segment and ask prompts through styleRules(). It has no line break at
// either end, so each prompt supplies its own separation. The dashes are not ASCII, which is why
// the text is read as UTF-8.
const char *const styleRulesText = R"TXT(STYLE. These are not preferences, they are hard rules:
- Never use an em-dash (—) or en-dash (–). Use a full stop, a comma, or a colon.
- Never use the "not just X, it's Y" or "it's not X. it's Y." construction.
- Never open with a wind-up ("In today's...", "In the world of...", "It's worth noting that..."). Start on the substance.
- Never close with a summary flourish ("In conclusion", "Ultimately", "At the end of the day"). Stop when the point is made.
- Never use: delve, leverage, harness, unlock, elevate, robust, seamless, landscape, realm, testament, tapestry, navigate (figuratively), foster, underscore, pivotal, myriad, plethora, game-changer, deep dive.
- No emoji. No exclamation marks.
- Do not pad to three items when there are two. Do not invent parallel structure.
- Vary sentence length. A run of same-length sentences is the clearest machine tell.)TXT";

// Ends with the opening of the "tags" member of the JSON template.
const char *const fieldsAndTemplateStart = R"TXT(The principle is shown as plain text, so use no markdown at all: no asterisks, no bold, no headers, no bullet characters. Plain sentences only.

Also extract three more fields. "question" and "claim" are internal, used for connections and retrieval. "concepts" is partly visible: see below.
- "concepts": 3-6 named mechanisms, frameworks, techniques, named people, or companies this content is specifically about. These are precise named things, NOT category labels. Good: ["price anchoring", "decoy effect", "Jobs-to-be-done"]. Bad: ["pricing", "product"].
Two of these are matched against the principle text and shown to the reader as the terms worth looking up, so wording has to line up exactly:
  * When a concept names a person, company, product or named technique, write it EXACTLY as the principle writes it, with no extra qualifying words appended. "Ilvaro Kestrane", not "Ilvaro Kestrane routine". "Google Wave", not "Google Wave launch failure". "Brevander Install" is correct because that is the phrase used.
  * At least TWO concepts must be findable word-for-word in the principle. Check before answering. The remaining concepts may be normalised analytical labels.
- "question": the single question this content answers, as a sentence ending in "?". This is what someone would ask before reading this.
- "claim": the single falsifiable assertion this content makes, one sentence, true/false testable. Strip all nuance, just the core claim.
- "weight": 1-10 integer rating of signal strength. 10 = specific mechanism with evidence, named case, concrete numbers. 1 = vague opinion, no evidence, generic advice.

Respond with ONLY a JSON object, no markdown fences:
{"title": "<=60 chars, specific, names the mechanism, not the topic", "principle": "3 beats separated by \n\n: mechanism+why, named example, implication (optional)", "tags": [")TXT";

// Starts by closing the string and the array that fieldsAndTemplateStart leaves open, so the two
// only make sense with the tag hint between them. The template names the seven members
// Extraction::fromJson() requires, and the weight is a bare number because the JSON types must
// match exactly. Rename a member here and there together.
const char *const templateEnd = R"TXT("], "concepts": ["3-6 named mechanisms/frameworks/people/companies, >=2 word-for-word from the principle"], "question": "the question this content answers?", "claim": "single falsifiable assertion this content makes.", "weight": 7})TXT";

// Ends with two line breaks, then the style rules follow directly.
// clang-format off
const char *const segmentPrompt = R"TXT(Extract 1-2 specific insights from this transcript segment. Focus on concrete mechanisms, techniques, or claims, not summaries. Each insight: 2-3 sentences, specific enough to act on. Respond as JSON only: {"insights": ["...", "..."]})TXT" "\n\n";
// clang-format on

const char *const askInstruction =
    "Answer using ONLY the user's saved captures below. This is their own thinking returned to them. "
    "Synthesize across captures, surface contradictions if they exist, cite which captures you drew from. "
    "If the captures don't cover the question, say so in one line. Never invent.\n\n";

// Used for answers only. It asks for bold and "- " lists, while the extraction prompt forbids all
// markdown because the principle is shown as plain text, so the two sets of rules must stay apart.
const char *const askFormatting = R"TXT(FORMATTING: the reader is skimming, not reading a page:
- Put the single most important claim in **bold**. One or two per answer, never more; bolding everything is the same as bolding nothing.
- When you use the source's own words, put them in "quotation marks" so it's clear which words are theirs and which are yours.
- Short paragraphs, one idea each, blank line between. Never a block longer than three sentences.
- Use a "- " list when you have genuinely parallel items. Do not force prose into a list.
- Name the capture you drew from inline, in plain text, so the claim is traceable.)TXT";

// Begins with a blank because the segment count is put directly before it, and ends with a line
// break so the first insight starts on its own line.
const char *const synthesisMiddle =
    " segments of the same video. A product builder or creator saved this, synthesise ONE transferable principle "
    "they can apply to their own work. Connect threads across segments where they exist; don't just pick the best "
    "single insight.\n\nSEGMENT INSIGHTS:\n";

} // namespace

// The text is converted once, on the first call, and the reference stays valid until the process
// ends.
const QString &styleRules()
{
    static const QString text = QString::fromUtf8(styleRulesText);
    return text;
}

// Joins the intro, the tag rule, the style rules, the field rules and the JSON template into one
// text. The tag count steers two places, the rule and the sample value in the template, and both
// must say the same or the model gets conflicting orders.
QString extractionSystemPrompt(qsizetype tagCount)
{
    // With a threshold of 10, a library of 9 distinct tags still lets the model invent tags, while
    // 10 restricts it to coreTags(). The library's own tags are never listed in the prompt.
    const bool restricted = tagCount >= tagThreshold;
    QString prompt = QString::fromUtf8(extractionIntro);
    if (restricted) {
        prompt += QStringLiteral("you MUST only use tags from this exact list: ") + coreTags().join(QStringLiteral(", "))
                  + QStringLiteral(". Pick 1-3 that genuinely apply. Do NOT invent tags outside this list. If nothing fits "
                                   "well, pick the closest match. Return an empty array only if the content is completely "
                                   "unrelated to all listed tags.");
    } else {
        prompt += QString::fromUtf8(inventTagsRule);
    }
    prompt += QStringLiteral("\n\n") + styleRules() + u'\n' + QString::fromUtf8(fieldsAndTemplateStart);
    // This lands inside the quoted string left open by the template's first half, giving "tags":
    // ["1-3 short lowercase tags you invent"]. A double quote in either wording would break the
    // sample JSON.
    prompt += restricted ? QStringLiteral("1-3 tags ONLY from the exact list above") : QStringLiteral("1-3 short lowercase tags you invent");
    prompt += QString::fromUtf8(templateEnd);
    return prompt;
}

// segmentPrompt already ends with a blank line, so the style rules are appended with no separator.
// No tag count is needed, since a segment reply holds only insights and tags are asked for in the
// extraction prompt.
QString segmentSystemPrompt()
{
    return QString::fromUtf8(segmentPrompt) + styleRules();
}

// The stated number of segments is simply the size of the list, so the caller must pass one string
// per segment, in text order. An empty list would announce 0 segments with nothing under the
// heading.
QString synthesisUserText(const QStringList &insights)
{
    const QString count = QString::number(insights.size());
    QStringList lines;
    // Labels count from 1 and carry the total: three insights become [1/3], [2/3] and [3/3], which
    // lets the model see the order and connect threads across segments.
    for (qsizetype k = 0; k < insights.size(); ++k)
        lines.append(u'[' + QString::number(k + 1) + u'/' + count + QStringLiteral("] ") + insights[k]);
    return QStringLiteral("These are insights extracted from ") + count + QString::fromUtf8(synthesisMiddle)
           + lines.join(QStringLiteral("\n\n"));
}

// The instruction ends with its own blank line, the style rules do not, hence the one explicit
// separator. The captures it calls "below" are not in this text: askUserPrompt() puts them in the
// user message.
QString askSystemPrompt()
{
    return QString::fromUtf8(askInstruction) + styleRules() + QStringLiteral("\n\n") + QString::fromUtf8(askFormatting);
}

namespace {

// The locale's abbreviated-month date without a time ("Oct 17, 2020" in US
// English, "17. Okt. 2020" in German), in the user's locale and time zone.
// ICU's medium style is not that form in every locale (German writes it
// "17.10.2020"), so the pattern comes from the year-month-day skeleton.
QString abbreviatedDate(const QDateTime &date)
{
    const QByteArray localeName = QLocale().name().toUtf8();
    UErrorCode status = U_ZERO_ERROR;
    // The skeleton names only the wanted fields, and ICU picks their order and punctuation for the
    // locale. The caller owns the returned formatter, so it goes straight into a unique_ptr.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createInstanceForSkeleton(
        icu::UnicodeString(u"yMMMd"), icu::Locale(localeName.constData()), status));
    // Without a usable ICU pattern the order is fixed to month, day, year, though the month name
    // still follows the locale. The conversion to local time keeps the day the same as ICU would
    // print.
    if (!format || U_FAILURE(status))
        return QLocale().toString(date.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
    // The zone is set explicitly so that the day is the user's own: a capture made at 23:30 UTC on
    // Oct 17 reads Oct 18 two hours further east.
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    // The formatter takes ownership of the zone object, so it must not be deleted here.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.constData())));
    icu::UnicodeString out;
    // UDate counts milliseconds since the epoch, the same unit Qt returns, so the time zone stored
    // in the QDateTime has no effect on the result.
    format->format(static_cast<UDate>(date.toMSecsSinceEpoch()), out);
    // Both sides hold UTF-16, so the buffer is read without conversion. The length is passed
    // because the buffer need not end in a null, and QString copies the characters before the ICU
    // string goes away.
    return QString(reinterpret_cast<const QChar *>(out.getBuffer()), out.length());
}

} // namespace

// Keeps the order given and writes at most ten entries, so the caller should put the most relevant
// captures first.
QString askContext(const QList<Capture> &captures)
{
    QStringList entries;
    for (const Capture &capture : captures) {
        // Counts entries written, not captures seen, so skipped ones use up no place. Of twelve
        // captures where only the third has no principle, the prompt gets 1, 2 and 4 to 11.
        if (entries.size() == 10)
            break;
        // A principle may be absent or empty, and either way there is nothing to answer from.
        if (!capture.principle || capture.principle->isEmpty())
            continue;
        QString entry = QStringLiteral("- [") + abbreviatedDate(capture.createdAt) + QStringLiteral("] ") + capture.displayTitle();
        // The added lines are indented by two blanks so that they read as part of the "- " entry
        // above them.
        if (capture.question)
            entry += QStringLiteral("\n  answers: ") + *capture.question;
        entry += QStringLiteral("\n  ") + *capture.principle;
        entries.append(entry);
    }
    // The placeholder keeps the captures section from being blank, which goes with the instruction
    // to say in one line when the captures don't cover the question.
    return entries.isEmpty() ? QStringLiteral("(none matched)") : entries.join(u'\n');
}

QString askUserPrompt(const QString &question, const QList<Capture> &captures)
{
    return QStringLiteral("MY CAPTURES:\n") + askContext(captures) + QStringLiteral("\n\nQUESTION: ") + question;
}

} // namespace AIService
