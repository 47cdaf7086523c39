#include "Services/HTMLReader.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <optional>

using namespace HTMLReader;

namespace {

struct OptionalCase {
    const char *name;
    QString html;
    std::optional<QString> expected;
};

void PrintTo(const OptionalCase &c, std::ostream *os) { *os << c.name; }

class TitleTest : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(TitleTest, FirstMatchingRuleDecides)
{
    EXPECT_EQ(extractTitle(GetParam().html), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TitleTest,
    ::testing::Values(
        OptionalCase {"ogPropertyFirst",
                      R"(<meta property="og:title" content="Hello  &amp;  World"><title>Other</title>)",
                      QStringLiteral("Hello & World")},
        OptionalCase {"ogContentFirst",
                      R"(<title>Other</title><META content="Reversed  order" name="x" property="og:title">)",
                      QStringLiteral("Reversed order")},
        OptionalCase {"emptyOgTitleGivesNoTitle", R"(<meta property="og:title" content=""><title>Kept out</title>)",
                      std::nullopt},
        OptionalCase {"singleQuotesFallBackToTitleElement",
                      R"(<meta property='og:title' content='Single'><title>Element</title>)", QStringLiteral("Element")},
        OptionalCase {"titleOverLinesAndTabs", "<TITLE lang=\"en\">\n\tA\t title\n  over\r\nlines </TITLE>",
                      QStringLiteral("A title over lines")},
        OptionalCase {"blankTitleIsAbsent", "<title> \n&nbsp; </title>", std::nullopt},
        OptionalCase {"noTitleAtAll", "<p>No title here</p>", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

class ThemeColorTest : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(ThemeColorTest, DeclaredColourAsWritten)
{
    EXPECT_EQ(extractThemeColor(GetParam().html), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ThemeColorTest,
    ::testing::Values(
        OptionalCase {"nameFirstKeepsBlanks", R"(<meta name="theme-color" content=" #1a2B3c ">)", QStringLiteral(" #1a2B3c ")},
        OptionalCase {"contentFirst", R"(<meta content="#ffffff" name="theme-color">)", QStringLiteral("#ffffff")},
        OptionalCase {"tileColourOnlyWithoutThemeColour",
                      R"(<meta name="msapplication-TileColor" content="#000000"><meta name="theme-color" content="#123456">)",
                      QStringLiteral("#123456")},
        OptionalCase {"tileColourAlone", R"(<meta name="msapplication-tilecolor" content="#00aba9">)", QStringLiteral("#00aba9")},
        OptionalCase {"emptyIsKept", R"(<meta name="theme-color" content="">)", QString()},
        OptionalCase {"entitiesDecoded", R"(<meta name="theme-color" content="rgb(1,2,3)&amp;">)", QStringLiteral("rgb(1,2,3)&")},
        OptionalCase {"none", "<meta name=\"description\" content=\"x\">", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct TextCase {
    const char *name;
    QString html;
    QString expected;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class HtmlToTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(HtmlToTextTest, ReadableText)
{
    EXPECT_EQ(htmlToText(GetParam().html), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, HtmlToTextTest,
    ::testing::Values(
        TextCase {"removedElementsGoWhole",
                  "<body><SCRIPT type=x>var a = '</p>';</script><style>p{}</style><noscript>nojs</noscript>"
                  "<svg><text>svg text</text></svg><nav>menu</nav><header>head</header><footer>foot</footer>"
                  "<aside>side</aside><form>fields</form><iframe src=x>frame</iframe><p>Body text</p></body>",
                  QStringLiteral("Body text")},
        TextCase {"firstArticleOnlyUpToItsClose",
                  "<p>outside</p><article><p>First one</p></article><article><p>Second</p></article>",
                  QStringLiteral("First one")},
        TextCase {"articleBeatsMain", "<main><p>Main text</p></main><article class=a><p>Article text</p></article>",
                  QStringLiteral("Article text")},
        TextCase {"mainWhenNoArticle", "<div>Around</div><main id=m><p>Main text</p></main>", QStringLiteral("Main text")},
        TextCase {"blockTagsBreakLinesSpansBlank", "one<br/>two<P class=\"x\">three</LI>four <span>five</span>six",
                  QStringLiteral("one\ntwo\nthree\nfour  five six")},
        TextCase {"shortAndBlankLinesDropped", "ab\n x \n\n\tabc\t\nq  r\n  \nlast line", QStringLiteral("abc\nq  r\nlast line")},
        TextCase {"linesCountCharactersNotCodeUnits", "e\u0301e\u0301\n\U0001F600\U0001F600\U0001F600",
                  QStringLiteral("\U0001F600\U0001F600\U0001F600")},
        TextCase {"entitiesAfterTags", "<p>&lt;b&gt; is &quot;bold&quot;&nbsp;&mdash; ok</p>",
                  QStringLiteral("<b> is \"bold\" \u2014 ok")},
        TextCase {"unclosedElementLosesOnlyItsTag", "<script>never closed<p>Text after</p>",
                  QStringLiteral("never closed\nText after")},
        TextCase {"otherNewlinesSplit", QStringLiteral("abc\u2028def\u0085ghi\rjkl"), QStringLiteral("abc\ndef\nghi\njkl")}),
    [](const auto &info) { return std::string(info.param.name); });

class EntityTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(EntityTest, Decodes)
{
    EXPECT_EQ(decodeHTMLEntities(GetParam().html), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EntityTest,
    ::testing::Values(
        TextCase {"decimalHexOverflow", "&#65;&#x42;&#99999999999;", QStringLiteral("A&#x42; ")},
        TextCase {"loneSurrogateBecomesBlank", "a&#55357;b", QStringLiteral("a b")},
        TextCase {"astralCharacter", "&#128512;", QStringLiteral("\U0001F600")},
        TextCase {"pastLastCodePoint", "&#1114112;|&#1114111;", QStringLiteral(" |\U0010FFFF")},
        TextCase {"largestUnsigned32BitIsAboveRange", "&#4294967295;&#4294967296;", QStringLiteral("  ")},
        TextCase {"leadingZeros", "&#0000000000000000065;", QStringLiteral("A")},
        TextCase {"zeroIsNul", "x&#0;y", QString::fromUtf16(u"x\0y", 3)},
        TextCase {"decodedAmpersandFormsEntity", "&#38;#60;", QStringLiteral("<")},
        TextCase {"decodedDigitCompletesEarlierDigits", "&#5&#51;;", QStringLiteral("5")},
        TextCase {"decodedSemicolonCompletesEntity", "&#65&#59;", QStringLiteral("A")},
        TextCase {"chainOfFormedEntities", "&#38;#38;#38;#65;", QStringLiteral("A")},
        TextCase {"emptyAndBrokenForms", "&#; &# 1; &#12a; &#", QStringLiteral("&#; &# 1; &#12a; &#")},
        TextCase {"namedAreCaseSensitive", "&AMP; &amp; &Lt;", QStringLiteral("&AMP; & &Lt;")},
        TextCase {"quotesAndDashes", "&rsquo;&lsquo;&rdquo;&ldquo;&ndash;&hellip;&apos;&#39;",
                  QStringLiteral("''\u201D\u201C\u2013\u2026''")},
        TextCase {"nbspIsPlainSpace", "a&nbsp;b", QStringLiteral("a b")},
        TextCase {"escapedEntityNameDecodedOnce", "&amp;lt;", QStringLiteral("&lt;")}),
    [](const auto &info) { return std::string(info.param.name); });

// The restarting scan the one-pass decoder must agree with: decode the first
// numeric entity, then look again from the start.
QString restartingNumericScan(QString text)
{
    static const QRegularExpression numeric(QStringLiteral("&#[0-9]+;"));
    for (;;) {
        const QRegularExpressionMatch match = numeric.match(text);
        if (!match.hasMatch())
            return text;
        const QStringView digits = QStringView(text).sliced(match.capturedStart() + 2, match.capturedLength() - 3);
        bool ok = false;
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
    const QStringList pieces {"&", "#", "3", "8", "5", "9", ";", "6", "0", "a", "&#", "&#38;", "&#59;", "&#35;", "&#51;"};
    quint32 state = 12345;
    for (int round = 0; round < 3000; ++round) {
        QString text;
        const int length = int(state % 12);
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            text += pieces.at(int((state >> 16) % quint32(pieces.size())));
        }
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
    EXPECT_EQ(text.count(u'\n'), 19999);
    EXPECT_FALSE(text.contains(u'x'));
}

TEST(DecodeHTMLEntitiesTest, LongRunOfFormedEntities)
{
    QString text;
    for (int i = 0; i < 200000; ++i)
        text += QStringLiteral("&#38;#38;#65;");
    const QString decoded = decodeHTMLEntities(text);
    EXPECT_EQ(decoded, QString(200000, u'A'));
}

} // namespace
