/*
 * Runs HTML readers over tables of inputs and expected results, then checks the entity decoder
 * against a slow reference and on long inputs. readBy pairs one reader with its cases, so a single
 * parameterised body serves the title, theme colour, text and entity suites. The reference,
 * restartingNumericScan, is compared with decodeHTMLEntities on generated texts that are the same
 * in every run. The remaining tests build inputs of millions of characters, where deep recursion
 * or repeated rescanning would show.
 */
#include "Services/HTMLReader.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <optional>

using namespace HTMLReader;

namespace {

using Reader = std::optional<QString> (*)(const QString &);

// Reader is a plain function pointer, which converts no return type, so readers that give a bare
// string need these wrappers to join the table.
std::optional<QString> readText(const QString &html) { return htmlToText(html); }
std::optional<QString> readEntities(const QString &text) { return decodeHTMLEntities(text); }

struct Case {
    // Becomes part of the test's name through caseName, so it must be unique within its suite and
    // hold only letters, digits and underscores.
    const char *name;
    QString input;
    // std::nullopt means the reader found nothing. An empty string is a different result:
    // EXPECT_EQ tells the two apart.
    std::optional<QString> expected;
};

struct ReaderCase {
    Reader read;
    Case c;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.c.name; }

std::vector<ReaderCase> readBy(Reader read, std::initializer_list<Case> cases)
{
    // The cases are copied because the storage behind an initializer list ends with the expression
    // that made it.
    std::vector<ReaderCase> all;
    for (const Case &c : cases)
        all.push_back({read, c});
    return all;
}

std::string caseName(const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.c.name; }

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, Reads)
{
    EXPECT_EQ(GetParam().read(GetParam().c.input), GetParam().c.expected);
}

// An og:title with double quotes wins over the title element wherever it stands, and an empty one
// still ends the search. Runs of white space become one blank and the ends are trimmed, so a title
// of only blanks and &nbsp; counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Title, ReaderTest,
    // clang-format off
    ::testing::ValuesIn(readBy(extractTitle, {
        {"ogPropertyFirst",
            R"(<meta property="og:title" content="Hello  &amp;  World"><title>Other</title>)",
            QStringLiteral("Hello & World")},
        {"ogContentFirst",
            R"(<title>Other</title><META content="Reversed  order" name="x" property="og:title">)",
            QStringLiteral("Reversed order")},
        {"emptyOgTitleGivesNoTitle", R"(<meta property="og:title" content=""><title>Kept out</title>)",
            std::nullopt},
        {"singleQuotesFallBackToTitleElement",
            R"(<meta property='og:title' content='Single'><title>Element</title>)", QStringLiteral("Element")},
        {"titleOverLinesAndTabs", "<TITLE lang=\"en\">\n\tA\t title\n  over\r\nlines </TITLE>",
            QStringLiteral("A title over lines")},
        {"blankTitleIsAbsent", "<title> \n&nbsp; </title>", std::nullopt},
        {"noTitleAtAll", "<p>No title here</p>", std::nullopt}})),
    // clang-format on
    caseName);

// Unlike a title, a colour keeps its blanks and may be empty. The tile colour is only a fallback:
// it loses to theme-color even when it comes first in the page.
INSTANTIATE_TEST_SUITE_P(
    ThemeColor, ReaderTest,
    // clang-format off
    ::testing::ValuesIn(readBy(extractThemeColor, {
        {"nameFirstKeepsBlanks", R"(<meta name="theme-color" content=" #1a2B3c ">)", QStringLiteral(" #1a2B3c ")},
        {"contentFirst", R"(<meta content="#ffffff" name="theme-color">)", QStringLiteral("#ffffff")},
        {"tileColourOnlyWithoutThemeColour",
            R"(<meta name="msapplication-TileColor" content="#000000"><meta name="theme-color" content="#123456">)",
            QStringLiteral("#123456")},
        {"tileColourAlone", R"(<meta name="msapplication-tilecolor" content="#00aba9">)", QStringLiteral("#00aba9")},
        {"emptyIsKept", R"(<meta name="theme-color" content="">)", QString()},
        {"entitiesDecoded", R"(<meta name="theme-color" content="rgb(1,2,3)&amp;">)", QStringLiteral("rgb(1,2,3)&")},
        {"none", "<meta name=\"description\" content=\"x\">", std::nullopt}})),
    // clang-format on
    caseName);

// Tags are replaced before entities are decoded, so &lt;b&gt; stays as text. A span tag leaves a
// blank: "four <span>five" has its own blank plus the tag's, hence two. Lines under three
// characters go, counted as the reader sees them: two accented letters are four code units but two
// characters, while three emoji are six units and stay.
INSTANTIATE_TEST_SUITE_P(
    Text, ReaderTest,
    // clang-format off
    ::testing::ValuesIn(readBy(readText, {
        {"removedElementsGoWhole",
            "<body><SCRIPT type=x>var a = '</p>';</script><style>p{}</style><noscript>nojs</noscript>"
            "<svg><text>svg text</text></svg><nav>menu</nav><header>head</header><footer>foot</footer>"
            "<aside>side</aside><form>fields</form><iframe src=x>frame</iframe><p>Body text</p></body>",
            QStringLiteral("Body text")},
        {"firstArticleOnlyUpToItsClose",
            "<p>outside</p><article><p>First one</p></article><article><p>Second</p></article>",
            QStringLiteral("First one")},
        {"articleBeatsMain", "<main><p>Main text</p></main><article class=a><p>Article text</p></article>",
            QStringLiteral("Article text")},
        {"mainWhenNoArticle", "<div>Around</div><main id=m><p>Main text</p></main>", QStringLiteral("Main text")},
        {"blockTagsBreakLinesSpansBlank", "one<br/>two<P class=\"x\">three</LI>four <span>five</span>six",
            QStringLiteral("one\ntwo\nthree\nfour  five six")},
        {"shortAndBlankLinesDropped", "ab\n x \n\n\tabc\t\nq  r\n  \nlast line", QStringLiteral("abc\nq  r\nlast line")},
        {"linesCountCharactersNotCodeUnits", "e\u0301e\u0301\n\U0001F600\U0001F600\U0001F600",
            QStringLiteral("\U0001F600\U0001F600\U0001F600")},
        {"entitiesAfterTags", "<p>&lt;b&gt; is &quot;bold&quot;&nbsp;&mdash; ok</p>",
            QStringLiteral("<b> is \"bold\" \u2014 ok")},
        {"unclosedElementLosesOnlyItsTag", "<script>never closed<p>Text after</p>",
            QStringLiteral("never closed\nText after")},
        {"otherNewlinesSplit", QStringLiteral("abc\u2028def\u0085ghi\rjkl"), QStringLiteral("abc\ndef\nghi\njkl")}})),
    // clang-format on
    caseName);

// A decoded number may complete another entity: in "&#5&#51;;" the inner part gives 3, which makes
// "&#53;" and then 5. Named entities get one pass, so "&amp;lt;" stops at "&lt;". Surrogates and
// values above 1114111 give a blank; 4294967296 is there because it would wrap to 0 in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Entities, ReaderTest,
    ::testing::ValuesIn(readBy(readEntities, {{"decimalHexOverflow", "&#65;&#x42;&#99999999999;", QStringLiteral("A&#x42; ")},
                                              {"loneSurrogateBecomesBlank", "a&#55357;b", QStringLiteral("a b")},
                                              {"astralCharacter", "&#128512;", QStringLiteral("\U0001F600")},
                                              {"pastLastCodePoint", "&#1114112;|&#1114111;", QStringLiteral(" |\U0010FFFF")},
                                              {"largestUnsigned32BitIsAboveRange", "&#4294967295;&#4294967296;", QStringLiteral("  ")},
                                              {"leadingZeros", "&#0000000000000000065;", QStringLiteral("A")},
                                              {"zeroIsNul", "x&#0;y", QString::fromUtf16(u"x\0y", 3)},
                                              {"decodedAmpersandFormsEntity", "&#38;#60;", QStringLiteral("<")},
                                              {"decodedDigitCompletesEarlierDigits", "&#5&#51;;", QStringLiteral("5")},
                                              {"decodedSemicolonCompletesEntity", "&#65&#59;", QStringLiteral("A")},
                                              {"chainOfFormedEntities", "&#38;#38;#38;#65;", QStringLiteral("A")},
                                              {"emptyAndBrokenForms", "&#; &# 1; &#12a; &#", QStringLiteral("&#; &# 1; &#12a; &#")},
                                              {"namedAreCaseSensitive", "&AMP; &amp; &Lt;", QStringLiteral("&AMP; & &Lt;")},
                                              {"quotesAndDashes", "&rsquo;&lsquo;&rdquo;&ldquo;&ndash;&hellip;&apos;&#39;",
                                               QStringLiteral("''\u201D\u201C\u2013\u2026''")},
                                              {"nbspIsPlainSpace", "a&nbsp;b", QStringLiteral("a b")},
                                              {"escapedEntityNameDecodedOnce", "&amp;lt;", QStringLiteral("&lt;")}})),
    caseName);

// The restarting scan the one-pass decoder must agree with: decode the first
// numeric entity, then look again from the start.
QString restartingNumericScan(QString text)
{
    static const QRegularExpression numeric(QStringLiteral("&#[0-9]+;"));
    // Ends for every input, since each round shortens the text: a match has at least four code
    // units and its replacement at most two.
    for (;;) {
        const QRegularExpressionMatch match = numeric.match(text);
        if (!match.hasMatch())
            return text;
        // Skips "&#" and leaves out the semicolon: "&#65;" has five units, of which two are
        // digits. The view points into text, so it must be used before the replace below.
        const QStringView digits = QStringView(text).sliced(match.capturedStart() + 2, match.capturedLength() - 3);
        bool ok = false;
        // On overflow toULongLong returns 0, so without the check of ok a huge number would become
        // a NUL instead of a blank.
        const qulonglong value = digits.toULongLong(&ok);
        QString replacement = QStringLiteral(" ");
        if (ok && value < 0x110000 && !(value >= 0xD800 && value <= 0xDFFF)) {
            const char32_t c = char32_t(value);
            replacement = QString::fromUcs4(&c, 1);
        }
        text.replace(match.capturedStart(), match.capturedLength(), replacement);
    }
}

TEST(DecodeHTMLEntitiesTest, OnePassAgreesWithRestartingScan)
{
    // Single characters mixed with the encoded forms of &, ;, # and 3, so that entities often
    // arise from decoded pieces. No named entity can be spelled from these, which matters because
    // the reference decodes numeric ones only.
    const QStringList pieces{"&", "#", "3", "8", "5", "9", ";", "6", "0", "a", "&#", "&#38;", "&#59;", "&#35;", "&#51;"};
    quint32 state = 12345;
    for (int round = 0; round < 3000; ++round) {
        QString text;
        // Between 0 and 11 pieces; the first round has 12345 % 12 = 9.
        const int length = int(state % 12);
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            // Takes the upper bits because the low bits of such a generator repeat after short
            // periods.
            text += pieces.at(int((state >> 16) % quint32(pieces.size())));
        }
        // Needed for rounds of length 0: the inner loop does not run there, so without this step
        // the state would stand still and every later round would be empty too.
        state = state * 1103515245u + 12345u;
        ASSERT_EQ(decodeHTMLEntities(text), restartingNumericScan(text)) << text.toStdString();
    }
}

TEST(HtmlToTextTest, LargePageIsReadWhole)
{
    // A backtracking engine that recurses per character overflows on pages like this.
    QString html = QStringLiteral("<html><head><script>") + QString(2'000'000, u'x') + QStringLiteral("</script></head><body>");
    for (int i = 0; i < 20000; ++i)
        html += QStringLiteral("<p>Paragraph number %1 &amp; more</p>").arg(i);
    html += QStringLiteral("</body></html>");
    const QString text = htmlToText(html);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Paragraph number 0 & more\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("Paragraph number 19999 & more")));
    // 20000 paragraphs give 20000 lines with a newline only between them, none at the end.
    EXPECT_EQ(text.count(u'\n'), 19999);
    // The paragraphs hold no x, so one found here could only come from the script.
    EXPECT_FALSE(text.contains(u'x'));
}

TEST(DecodeHTMLEntitiesTest, LongRunOfFormedEntities)
{
    // Each piece takes three decodings, "&#38;#38;#65;" to "&#38;#65;" to "&#65;" to A. Going back
    // to the start after each of the 600000 would take far too long.
    QString text;
    for (int i = 0; i < 200000; ++i)
        text += QStringLiteral("&#38;#38;#65;");
    const QString decoded = decodeHTMLEntities(text);
    EXPECT_EQ(decoded, QString(200000, u'A'));
}

} // namespace
