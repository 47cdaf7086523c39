/*
 * Checks how tags are chosen for a capture, from the matching rule up to the full tagging call. A
 * table drives matchTags and compares whole lists, so order and spelling count as well. The plain
 * tests then cover where candidates come from and which capture fields supply the title and body.
 * Those two share the stored core tags setting, so each puts it into a known state first.
 */
#include "Services/LocalTagger.h"

#include "Models/Capture.h"
#include "Platform/Settings.h"

#include <gtest/gtest.h>

namespace {

struct MatchCase {
    const char *name;
    QStringList candidates;
    QString title;
    QString body;
    QStringList expected;
};

// googletest finds this overload through the argument's namespace and prints the row's name on
// failure, in place of a dump of its bytes.
void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.name; }

class MatchTagsTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTagsTest, ChoosesByTitleOrRepeatedBodyMentions)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(Ingest::matchTags(c.candidates, c.title, c.body), c.expected);
}

// A body match takes three separate hits and a tag of more than three characters. "aaaa" fits into
// "aaaaaa" at three offsets but only once without overlap, so that row expects nothing, while
// twelve letters hold it three times.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTagsTest,
    ::testing::Values(
        // clang-format off
        MatchCase {"titleKeepsCandidateSpelling", {"Marketing", "ai"}, "Why Marketing Works", "", {"Marketing"}},
        MatchCase {"titleContainsTagInsideWord", {"Marketing", "ai"}, "Why Marketing Fails", "", {"Marketing", "ai"}},
        MatchCase {"titleFoldsCaseAndDiacritics", {"resume"}, "My RÉSUMÉ tips", "", {"resume"}},
        MatchCase {"titleFoldsCandidateToo", {"Café"}, "the cafe around the corner", "", {"Café"}},
        MatchCase {"shortTagNeverByBody", {"ai"}, "Unrelated", "ai ai ai ai ai ai", {}},
        MatchCase {"threeMentionsInsideWords", {"tech"}, "", "technology, tech and fintech", {"tech"}},
        MatchCase {"twoMentionsAreNotEnough", {"tech"}, "", "technology and fintech", {}},
        MatchCase {"matchesDoNotOverlap", {"aaaa"}, "", "aaaaaa", {}},
        MatchCase {"nonOverlappingThree", {"aaaa"}, "", "aaaaaaaaaaaa", {"aaaa"}},
        MatchCase {"bodyIsLiteral", {"café"}, "", "cafe cafe cafe", {}},
        MatchCase {"bodyIgnoresCaseOnly", {"Café"}, "", "CAFÉ café Cafe\u0301", {"Café"}},
        MatchCase {"lengthCountsCharacters", {"e\u0301e\u0301e\u0301"}, "", "e\u0301e\u0301e\u0301 e\u0301e\u0301e\u0301 e\u0301e\u0301e\u0301", {}},
        MatchCase {"emptySetGivesNothing", {}, "anything", "anything anything anything", {}},
        MatchCase {"emptyCandidateNeverMatches", {"", "\u0301"}, "title", "body", {}},
        MatchCase {"emptyBodyUsesTitleOnly", {"writing", "tech"}, "Tech notes", "", {"tech"}},
        MatchCase {"orderFollowsCandidatesEachOnce", {"life", "tech", "life"}, "tech and life", "", {"life", "tech"}}),
    // clang-format on
    [](const auto &info) { return std::string(info.param.name); });

TEST(LocalTaggerTest, CandidatesAreCoreTagsThenLibraryTagsEachOnce)
{
    // The stored order leads: beta and alpha come again among the library tags but keep their
    // first places, so just gamma and delta are added.
    Settings::setStringList(QString::fromLatin1(SettingKey::coreTags), {"alpha", "beta"});
    EXPECT_EQ(Ingest::tagCandidates({"beta", "gamma", "alpha", "delta"}), (QStringList{"alpha", "beta", "gamma", "delta"}));
    Settings::remove(QString::fromLatin1(SettingKey::coreTags));
    EXPECT_EQ(Ingest::tagCandidates({}), coreTags());
}

TEST(LocalTaggerTest, AutoTagReadsPageFieldsBeforeCaptureFields)
{
    Settings::remove(QString::fromLatin1(SettingKey::coreTags));
    // The raw text holds the tag three times, as many as a body match needs, so the result tells
    // whether the raw text was read.
    Capture capture(QStringLiteral("raw mentions gardening gardening gardening"), Capture::Kind::url);

    // No page title: the extracted title is matched; no page text: the raw text is.
    capture.title = QStringLiteral("Finance for founders");
    EXPECT_EQ(Ingest::autoTag(capture, {"gardening"}), (QStringList{"finance", "gardening"}));

    // A present page title is used even when empty; page text replaces raw.
    capture.pageTitle = QString();
    capture.pageText = QStringLiteral("nothing about plants here");
    EXPECT_EQ(Ingest::autoTag(capture, {"gardening"}), QStringList{});

    capture.pageTitle = QStringLiteral("A career story");
    EXPECT_EQ(Ingest::autoTag(capture, {}), QStringList{"career"});
}

} // namespace
