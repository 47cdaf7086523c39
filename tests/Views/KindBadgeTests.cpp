/*
 * Checks which badge a capture gets from its kind and its link. A table of cases goes through
 * kindBadge, and the host rule behind the "Tweet" label is then tried alone through
 * isShortMessageHost. The same decision is last read through ZoKindBadge, which takes the kind as
 * text and answers with a map of label and variant.
 */
#include "Views/Components/KindBadge.h"

#include <gtest/gtest.h>

TEST(KindBadge, DecidesLabelAndVariant)
{
    using K = Capture::Kind;
    // The kind is weighed before the link: a screenshot or youtube capture keeps its own label
    // even with a post's address, while url and rawText give way to the host.
    const struct {
        K kind;
        std::optional<QString> link;
        const char *label;
    } cases[] = {
        {K::screenshot, QStringLiteral("https://x.com/a/status/1"), "Screenshot"},
        {K::youtube, QStringLiteral("https://twitter.com/a"), "Video"},
        {K::url, QStringLiteral("https://twitter.com/a/status/1"), "Tweet"},
        {K::url, QStringLiteral("https://X.COM/a/status/1"), "Tweet"},
        {K::rawText, QStringLiteral("https://x.com/a"), "Tweet"},
        {K::url, QStringLiteral("https://mobile.twitter.com/a"), "Tweet"},
        // Only the domain or its subdomains: a plain substring test would badge these as posts.
        {K::url, QStringLiteral("https://www.dropbox.com/s/1"), "Article"},
        {K::url, QStringLiteral("https://netflix.com/title/1"), "Article"},
        {K::url, QStringLiteral("https://notx.com/"), "Article"},
        {K::url, QStringLiteral("https://x.com.example.org/"), "Article"},
        {K::rawText, std::nullopt, "Idea"},
        {K::rawText, QStringLiteral("https://example.com"), "Idea"},
        {K::url, std::nullopt, "Article"},
        {K::url, QStringLiteral("not a link"), "Article"},
        {K::url, QStringLiteral("mailto:someone"), "Article"},
        {K::urlUnreachable, QStringLiteral("https://example.com"), "Article"},
    };
    for (const auto &c : cases) {
        const KindBadge badge = kindBadge(c.kind, c.link);
        EXPECT_EQ(badge.label, QLatin1String(c.label)) << c.link.value_or(QStringLiteral("(none)")).toStdString();
        // The variant is expected to be the label in lower case, "Tweet" giving "tweet", so the
        // table needs no column for it.
        EXPECT_EQ(badge.variant, QString::fromLatin1(c.label).toLower());
    }
}

TEST(KindBadge, TheSourceLabelUsesTheSameHostRule)
{
    EXPECT_TRUE(isShortMessageHost(QStringLiteral("x.com")));
    EXPECT_TRUE(isShortMessageHost(QStringLiteral("Mobile.Twitter.com")));
    EXPECT_FALSE(isShortMessageHost(QStringLiteral("dropbox.com")));
    // Holds "twitter.com" but ends in another domain, so only a match at the host's end refuses
    // it.
    EXPECT_FALSE(isShortMessageHost(QStringLiteral("twitter.com.evil.org")));
    ZoKindBadge qml;
    const QVariantMap badge = qml.forCapture(QStringLiteral("url"), QStringLiteral("https://x.com/a"));
    EXPECT_EQ(badge.value(QStringLiteral("label")).toString(), QStringLiteral("Tweet"));
    EXPECT_EQ(qml.forCapture(QStringLiteral("screenshot"), {}).value(QStringLiteral("variant")).toString(),
              QStringLiteral("screenshot"));
}
