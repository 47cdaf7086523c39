/*
 * Pins down the strings and colours derived from a capture for display, together with the text
 * handed to embedding and the URL detection on raw input. The small builders make plain-text and
 * link captures, the tests fill in optional fields directly, and results go through a std::string
 * conversion so that a failure prints readable text. The rule tables hold one input and its
 * expected output per row. No database is involved, but the date test changes the process-wide
 * default locale and puts it back at its end.
 */
#include "Models/Capture.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <QLocale>

namespace {

Capture text(const QString &raw)
{
    return Capture(raw, Capture::Kind::rawText);
}

Capture link(const QString &url)
{
    return Capture(url, Capture::Kind::url, url);
}

std::string s(const QString &q)
{
    return q.toStdString();
}

} // namespace

TEST(CaptureDisplay, DisplayTitleRules)
{
    EXPECT_EQ(s(text(QStringLiteral("  two \n\n words  ")).displayTitle()), "two words");

    // A page title of blanks counts as no title, so the extracted title is used next, with its tab
    // collapsed to one space.
    Capture c = text(QStringLiteral("raw"));
    c.pageTitle = QStringLiteral("   ");
    c.title = QStringLiteral("Extracted\ttitle");
    EXPECT_EQ(s(c.displayTitle()), "Extracted title");

    // With no titles and an empty raw text, the name of the kind is what remains to show.
    Capture shot(QString(), Capture::Kind::screenshot);
    EXPECT_EQ(s(shot.displayTitle()), "Screenshot");

    // Cut at 80 characters first, then collapsed.
    const QString hundred = QString(79, QLatin1Char('a')) + QStringLiteral("  b") + QString(18, QLatin1Char('c'));
    // The input has 100 characters, and the first 80 are the 79 letters and one blank, which
    // collapsing then trims away. Collapsing first and cutting afterwards would leave 80
    // characters, the last one a blank.
    EXPECT_EQ(text(hundred).displayTitle(), QString(79, QLatin1Char('a')));

    // Characters are user-perceived: a flag emoji or a letter with a combining mark counts once.
    const QString flag = QStringLiteral("🇫🇷");
    QString many;
    for (int i = 0; i < 85; ++i)
        many += flag;
    // One flag is four UTF-16 units, so a cut at 80 units would keep just 20 of the 85 flags.
    EXPECT_EQ(Text::graphemeCount(text(many).displayTitle()), 80);
    EXPECT_EQ(Text::graphemeCount(QStringLiteral("e\u0301👍🏽")), 2);
    EXPECT_EQ(Text::graphemePrefix(QStringLiteral("e\u0301x"), 1), QStringLiteral("e\u0301"));
}

TEST(CaptureDisplay, EmbeddingTexts)
{
    // The display title equal to the raw text is left out.
    Capture c = text(QStringLiteral("short line"));
    // The raw text doubles as the title here, so neither appears in the result, just the principle
    // and the comma-joined concepts on their own lines.
    c.principle = QStringLiteral("The idea.");
    c.concepts = {QStringLiteral("one"), QStringLiteral("two")};
    EXPECT_EQ(s(c.embeddingText()), "The idea.\none, two");

    // Nothing extracted: falls back to the source text, which is the first 512 characters of raw.
    const QString long600(600, QLatin1Char('x'));
    EXPECT_EQ(text(long600).embeddingText(), QString(512, QLatin1Char('x')));

    Capture page = link(QStringLiteral("https://a.example"));
    page.pageTitle = QStringLiteral("  Spaced   Title ");
    page.pageText = QString(2500, QLatin1Char('p'));
    // The source text keeps the page title's blanks as they are and takes 2000 of the 2500 page
    // characters.
    EXPECT_EQ(page.sourceEmbeddingText(), QStringLiteral("  Spaced   Title \n") + QString(2000, QLatin1Char('p')));
    // The title differs from the raw link, so it leads the extracted text.
    page.question = QStringLiteral("Why?");
    EXPECT_EQ(s(page.embeddingText()), "Spaced Title\nWhy?");
}

TEST(CaptureDisplay, HostsAndLabels)
{
    struct Case {
        const char *url;
        const char *siteName;
        std::optional<std::string> host;
        std::optional<std::string> sourceLabel;
        const char *metaLabel;
    };
    const Case cases[] = {
        {"https://www.Example.com/page", nullptr, "Example.com", "Example.com", "Article"},
        {"https://news.example.org/a", "Example News", "news.example.org", "Example News", "Article"},
        {"https://x.com/jack/status/20", "X", "x.com", "@jack", "Tweet"},
        {"https://mobile.twitter.com/someone", nullptr, "mobile.twitter.com", "@someone", "Tweet"},
        {"https://twitter.com/", "Twitter", "twitter.com", "Twitter", "Tweet"},
        // Ends in the same letters but is another site.
        {"https://dropbox.com/s/file", nullptr, "dropbox.com", "dropbox.com", "Article"},
        {"bareword", nullptr, std::nullopt, std::nullopt, "Article"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Capture capture = link(QString::fromLatin1(c.url));
        if (c.siteName)
            capture.siteName = QString::fromLatin1(c.siteName);
        const auto host = capture.displayHost();
        EXPECT_EQ(host ? std::optional<std::string>(s(*host)) : std::nullopt, c.host);
        const auto label = capture.sourceLabel();
        EXPECT_EQ(label ? std::optional<std::string>(s(*label)) : std::nullopt, c.sourceLabel);
        EXPECT_EQ(s(capture.metaLabel()), c.metaLabel);
    }
    EXPECT_EQ(s(*Capture(QString(), Capture::Kind::youtube).sourceLabel()), "YouTube");
    EXPECT_EQ(s(Capture(QString(), Capture::Kind::youtube).metaLabel()), "Video");
    EXPECT_EQ(s(text(QStringLiteral("idea")).metaLabel()), "Idea");

    const auto favicon = link(QStringLiteral("https://www.example.com/x")).faviconURL();
    ASSERT_TRUE(favicon);
    EXPECT_TRUE(favicon->toString().endsWith(QStringLiteral("/s2/favicons?domain=example.com&sz=64")));
    EXPECT_FALSE(text(QStringLiteral("no link")).faviconURL());
}

TEST(CaptureDisplay, ReadingTime)
{
    auto words = [](int n) {
        QStringList w;
        for (int i = 0; i < n; ++i)
            w.append(QStringLiteral("word"));
        return w.join(QLatin1Char(' '));
    };
    struct Case {
        int words;
        const char *label;
    };
    // The limits fit words / 220 rounded to the nearest minute, with a minimum of one: 329 gives
    // 1.495 and stays at 1, 330 gives 1.5 and becomes 2, 550 gives 2.5 and becomes 3.
    for (const Case &c : {Case{0, "1 min read"}, Case{329, "1 min read"}, Case{330, "2 min read"},
                          Case{549, "2 min read"}, Case{550, "3 min read"}}) {
        Capture capture = link(QStringLiteral("https://a.example"));
        capture.pageText = words(c.words);
        EXPECT_EQ(s(capture.metaLabel()), c.label) << c.words;
    }
}

TEST(CaptureDisplay, DateLabelInEnglish)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Capture c = text(QStringLiteral("x"));
    // Built from local noon and stored as UTC, so the expected day is May 1 in whatever time zone
    // the test runs.
    c.createdAt = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::LocalTime).toUTC();
    EXPECT_EQ(s(c.dateLabel()), "May 1, 2024");
    QLocale::setDefault(QLocale::system());
}

TEST(CaptureDisplay, ColorFromHex)
{
    struct Case {
        const char *text;
        int r, g, b;
    };
    // Digits are read as one number whose low 24 bits are the colour. "FFF" is therefore 0x000FFF
    // and not the CSS shorthand for white, and the leading 80 of an eight-digit value is ignored,
    // leaving the colour opaque.
    const Case cases[] = {
        {"#1A2B3C", 0x1A, 0x2B, 0x3C},
        {"FFF", 0x00, 0x0F, 0xFF},
        {"#80FF0000", 0xFF, 0x00, 0x00},
        {"#zzzzzz", 0, 0, 0},
        {"#abcdef;", 0xAB, 0xCD, 0xEF},
        {"0x102030", 0x10, 0x20, 0x30},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        const QColor color = colorFromHex(QString::fromLatin1(c.text));
        EXPECT_EQ(color.red(), c.r) << c.text;
        EXPECT_EQ(color.green(), c.g) << c.text;
        EXPECT_EQ(color.blue(), c.b) << c.text;
        EXPECT_EQ(color.alphaF(), 1.0) << c.text;
    }
    // Overflowing digits saturate, giving white.
    EXPECT_EQ(colorFromHex(QStringLiteral("#FFFFFFFFFFFFFFFFFF")), QColor(255, 255, 255));
}

TEST(CaptureDisplay, DetectURL)
{
    struct Case {
        const char *text;
        std::optional<std::string> url;
    };
    // What counts is the first line with its outer blanks trimmed: a link on the second line is
    // not found, and a blank inside the address rejects it. A host without a dot, such as
    // localhost, is accepted.
    const Case cases[] = {
        {"  https://example.com/a?b=c \t\nsecond line", "https://example.com/a?b=c"},
        {"first line\nhttps://example.com", std::nullopt},
        {"ftp://example.com/file", std::nullopt},
        {"http://localhost:8080", "http://localhost:8080"},
        {"just some words", std::nullopt},
        {"https://exa mple.com", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto url = detectURL(QString::fromUtf8(c.text));
        EXPECT_EQ(url ? std::optional<std::string>(s(*url)) : std::nullopt, c.url) << c.text;
    }
}
