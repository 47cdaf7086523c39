/*
 * Checks the settings store, the folders derived from it, the JSON reader and writer, and the
 * Unicode text helpers. Fixed inputs are compared with exact results; random ones either make a
 * round trip or are compared with a simpler calculation over the whole text. Settings are
 * process-wide, and Paths reads its base folder from them on each call, so tests that store a key
 * remove it again to bring the default back.
 */
#include "Platform/Json.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include <random>

TEST(Settings, ListsRoundTripWithZeroOneAndManyItems)
{
    // Empty and one-item lists are the hard cases, because the INI format of QSettings does not by
    // itself keep them apart from no value and from plain text.
    for (const QStringList &list : {QStringList(), QStringList{"one"}, QStringList{"a", "b", "c d"}}) {
        Settings::setStringList(QStringLiteral("quenlo.test.list"), list);
        Settings::sync();
        // A fresh reader of the file (as after a restart) sees the same list.
        QSettings fresh(Settings::filePath(), QSettings::IniFormat);
        // An empty list must still be written as a key, or it would be lost on restart.
        EXPECT_TRUE(fresh.contains(QStringLiteral("quenlo.test.list")));
        EXPECT_EQ(Settings::stringList(QStringLiteral("quenlo.test.list")), list);
    }
    Settings::remove(QStringLiteral("quenlo.test.list"));
    // After removal the result has no value, which differs from a stored empty list.
    EXPECT_FALSE(Settings::stringList(QStringLiteral("quenlo.test.list")));
    EXPECT_TRUE(Settings::filePath().endsWith(QStringLiteral("/.config/Quenlo/Quenlo.conf")));
}

// Every row of the table reads back in its own form: a default that did not
// would silently turn into an empty text, false or no tags. A key that begins
// with a per-provider prefix would be taken for that provider's key.
TEST(Settings, TableDefaultsReadInTheirFormAndKeysAreDistinct)
{
    for (const SettingEntry &entry : settingsTable) {
        // Built from pointer and length. The calls below pass only key.data(), so each key in the
        // table must also end with a zero byte.
        const QString key = QString::fromLatin1(entry.key.data(), qsizetype(entry.key.size()));
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(key.startsWith(QStringLiteral("quenlo.")));
        for (const SettingEntry &other : settingsTable) {
            // Rows are told apart by address, not by key, so a second row with the same key is
            // still caught.
            if (&other == &entry)
                continue;
            EXPECT_NE(other.key, entry.key);
            if (entry.perProvider) {
                EXPECT_FALSE(other.key.starts_with(entry.key)) << other.key;
            }
        }
        // Such a row holds only the front of a key, to be completed by a provider's name as in
        // "quenlo.model.quality.openai", so it has no value of its own to read.
        if (entry.perProvider)
            continue;
        const QString fallback = Settings::defaultText(entry.key.data());
        switch (entry.type) {
        case SettingType::flag:
            // An empty default is allowed for a flag; any other word would not be a readable form.
            EXPECT_TRUE(fallback.isEmpty() || fallback == QLatin1String("true") || fallback == QLatin1String("false"));
            break;
        case SettingType::textList:
            // A stored value would hide the default under test.
            Settings::remove(key);
            // Compares without parsing: a default written as ["a","b"] loses its quotes and
            // brackets and becomes a,b, the joined form of the list. A space after a comma in the
            // table would make this fail.
            EXPECT_EQ(Settings::textList(entry.key.data()).join(u','),
                      QString(fallback).remove(u'"').remove(u'[').remove(u']'));
            break;
        case SettingType::text:
            Settings::remove(key);
            EXPECT_EQ(Settings::text(entry.key.data()), fallback);
            break;
        }
    }
    EXPECT_EQ(Settings::textList(SettingKey::coreTags).size(), 10);
    EXPECT_EQ(Settings::text(SettingKey::provider), QStringLiteral("openrouter"));
    EXPECT_FALSE(Settings::flag(SettingKey::onboarded));
    // A stored value wins over the default, also an empty text; an empty list does not.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QString());
    // The empty text is a choice in its own right and must not fall back to the default.
    EXPECT_EQ(Settings::text(SettingKey::faviconServiceURL), QString());
    Settings::setStringList(QLatin1String(SettingKey::coreTags), {});
    EXPECT_EQ(Settings::textList(SettingKey::coreTags).size(), 10);
    Settings::remove(QLatin1String(SettingKey::faviconServiceURL));
    Settings::remove(QLatin1String(SettingKey::coreTags));
    // Legacy keys under the per-provider prefix are secrets; the rest are not.
    EXPECT_TRUE(Settings::isSecret(QStringLiteral("quenlo.key.openai")));
    // Being per provider does not make a key secret; only the prefix of the stored keys does.
    EXPECT_FALSE(Settings::isSecret(QStringLiteral("quenlo.model.quality.openai")));
    EXPECT_FALSE(Settings::isSecret(QLatin1String(SettingKey::provider)));
}

TEST(Paths, BaseFolderFollowsTheSetting)
{
    EXPECT_TRUE(Paths::baseDirectory().endsWith(QStringLiteral("/.local/share/Quenlo")));
    // The trailing slash is dropped, so the folders below are joined with a single one.
    Settings::setValue(QLatin1String(SettingKey::basePath), QStringLiteral("/tmp/elsewhere/"));
    EXPECT_EQ(Paths::baseDirectory(), QStringLiteral("/tmp/elsewhere"));
    EXPECT_EQ(Paths::modelsDirectory(), QStringLiteral("/tmp/elsewhere/models"));
    EXPECT_EQ(Paths::screenshotsDirectory(), QStringLiteral("/tmp/elsewhere/data/screenshots"));
    // A value of blanks counts as not set.
    Settings::setValue(QLatin1String(SettingKey::basePath), QStringLiteral("  "));
    EXPECT_TRUE(Paths::baseDirectory().endsWith(QStringLiteral("/.local/share/Quenlo")));
    Settings::remove(QLatin1String(SettingKey::basePath));
    EXPECT_TRUE(Paths::logDirectory().endsWith(QStringLiteral("/.local/state/Quenlo")));
}

TEST(Json, FloatArraysUseShortestRoundTripForms)
{
    const std::vector<float> values = {0.1f, -2.5e-5f, 3.0f, 1.0f / 3.0f, 0.0f};
    const auto text = Json::compactFloatArray(values);
    ASSERT_TRUE(text);
    // Each number has the fewest digits that still give the same float back: 0.1 rather than
    // 0.100000001, and 3 without a decimal point.
    EXPECT_EQ(*text, QByteArray("[0.1,-2.5e-05,3,0.33333334,0]"));
    EXPECT_EQ(Json::parseFloatArray(text->toStdString()), values);
    // JSON has no form for not-a-number, so one such value refuses the whole array.
    EXPECT_FALSE(Json::compactFloatArray({1.0f, std::numeric_limits<float>::quiet_NaN()}));

    // Every float survives the trip bit for bit.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> random(384);
    for (float &f : random)
        f = dist(rng);
    EXPECT_EQ(Json::parseFloatArray(Json::compactFloatArray(random)->toStdString()), random);

    // Besides broken brackets and commas, the parser refuses number forms outside JSON, such as
    // "+1", ".5" and "nan", and values too large for a float, whose maximum is about 3.4e38.
    for (const char *bad : {"", "[", "[1,]", "[1 2]", "{}", "[\"1\"]", "[1]x", "[+1]", "[nan]", "[-inf]", "[1,NaN]",
                            "[.5]", "[1e39]", "[-1e39]"})
        EXPECT_FALSE(Json::parseFloatArray(bad)) << bad;
    // An empty array is a valid result, not a failure, and blanks around the brackets are
    // accepted.
    EXPECT_EQ(Json::parseFloatArray(" [ ] "), std::vector<float>());
    EXPECT_EQ(Json::parseFloatArray("[1e-3, 2E2]"), (std::vector<float>{0.001f, 200.0f}));
}

TEST(Json, PrettySortedWriter)
{
    const QJsonObject o{{"b", QJsonArray{1, 2.5}}, {"a", "x/y é"}, {"c", QJsonObject{{"z", true}}}, {"d", QJsonArray{}}};
    // The layout is fixed byte for byte: sorted keys, a space on both sides of the colon, escaped
    // slashes, letters such as é as plain UTF-8, a blank line inside an empty array and no line
    // break at the end.
    EXPECT_EQ(*Json::prettySorted(o), QByteArray("{\n  \"a\" : \"x\\/y \xc3\xa9\",\n  \"b\" : [\n    1,\n    2.5\n  ],\n"
                                                 "  \"c\" : {\n    \"z\" : true\n  },\n  \"d\" : [\n\n  ]\n}"));
}

TEST(Text, UnicodeHelpers)
{
    // The last letter becomes two code units, i and a combining dot, so offsets into the original
    // text do not fit the lowercased one.
    EXPECT_EQ(Text::fullLowercase(QStringLiteral("STRASSE İ")), QStringLiteral("strasse i\u0307"));
    EXPECT_EQ(Text::foldDiacritics(QStringLiteral("Crème Brûlée naïve")), QStringLiteral("Creme Brulee naive"));
    // Runs of any Unicode space become one plain space, and those at the ends disappear.
    EXPECT_EQ(Text::collapseWhitespace(QStringLiteral("\u2003a\u00a0\u00a0b\u2028c\r\n")), QStringLiteral("a b c"));
    EXPECT_EQ(Text::trimmed(QStringLiteral(" \n x y \t")), QStringLiteral("x y"));
    EXPECT_TRUE(Text::isPunctuation(U'!'));
    EXPECT_TRUE(Text::isPunctuation(U'、'));
    EXPECT_TRUE(Text::isSymbol(U'$'));
    EXPECT_TRUE(Text::isSymbol(U'+'));
    EXPECT_FALSE(Text::isPunctuation(U'a'));
    EXPECT_TRUE(Text::isAlphanumeric(U'é'));
    EXPECT_TRUE(Text::isAlphanumeric(U'٣'));
    EXPECT_FALSE(Text::isAlphanumeric(U'#'));
    EXPECT_EQ(Text::graphemeCount(QString()), 0);
    // The emoji and its skin tone are two surrogate pairs, four code units, forming one character
    // from 1 to 5. Both ends of the text are listed, so three characters give four boundaries.
    EXPECT_EQ(Text::graphemeBoundaries(QStringLiteral("a👍🏽b")), (QList<qsizetype>{0, 1, 5, 6}));
}

// The prefix and the threshold test read only the front of a text; they must
// give what the analysis of the whole text gives, also where clusters (combining
// marks, emoji sequences, flag pairs, CR LF) straddle the part they read.
TEST(Text, PrefixAndThresholdAgreeWithTheWholeTextsBoundaries)
{
    // Neighbouring pieces can merge: marks attach to what stands before them, and a lone flag
    // letter pairs with the first half of a following flag and shifts the pairs after it. The
    // number of characters is therefore not the number of pieces.
    const QStringList pieces{QStringLiteral("a"), QStringLiteral("e\u0301"), QStringLiteral("\u0301\u0302"),
                             QStringLiteral("👍🏽"), QStringLiteral("👩\u200d👩\u200d👧"), QStringLiteral("🇩🇪"),
                             QStringLiteral("\r\n"), QStringLiteral("\r"), QStringLiteral("한"), QStringLiteral("\u1100\u1161\u11a8"),
                             QStringLiteral(" "), QStringLiteral("\U0001F1E6")};
    quint32 seed = 12345;
    const auto next = [&seed] {
        // Unsigned overflow wraps, which the generator relies on. The lowest bits of such a
        // sequence repeat after a few steps, so they are shifted out.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        QString text;
        const int length = int(next() % 400);
        for (int i = 0; i < length; ++i)
            text += pieces.at(qsizetype(next() % pieces.size()));
        const QList<qsizetype> cuts = Text::graphemeBoundaries(text);
        const qsizetype count = cuts.size() - 1;
        // Includes the exact count and one more, where the answers change from a part to the whole
        // text and from true to false.
        for (const qsizetype n : {qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(50), qsizetype(201), count, count + 1,
                                  qsizetype(next() % 300)}) {
            // The random candidate can be 0, and so can the count of an empty text.
            if (n <= 0)
                continue;
            SCOPED_TRACE(QStringLiteral("round %1, n %2").arg(round).arg(n).toStdString());
            const QString expected = n >= count ? text : text.left(cuts.at(n));
            ASSERT_EQ(Text::graphemePrefix(text, n), expected);
            ASSERT_EQ(Text::hasAtLeastGraphemes(text, n), count >= n);
            // Within a number of code units too: the last boundary that fits both
            // bounds, or a code point when the first character alone is longer.
            for (const qsizetype units : {qsizetype(1), qsizetype(5), qsizetype(1 + next() % 300)}) {
                qsizetype end = 0;
                // The index is checked against count before cuts.at(k) is read; the order of the
                // two conditions matters.
                for (qsizetype k = 1; k <= std::min(n, count) && cuts.at(k) <= units; ++k)
                    end = cuts.at(k);
                // Not even the first character fits, so the cut falls inside it but never between
                // the halves of a surrogate pair. For a thumb with skin tone (4 units) and units
                // 3, the unit at index 2 is a high surrogate, so 2 units remain; with units 1 the
                // result is empty.
                if (end == 0 && text.size() > units)
                    end = text.at(units - 1).isHighSurrogate() ? units - 1 : units;
                ASSERT_EQ(Text::graphemePrefix(text, n, units), text.left(end)) << "units " << units;
            }
        }
    }
    // A threshold of zero is met even by an empty text.
    EXPECT_TRUE(Text::hasAtLeastGraphemes(QString(), 0));
    EXPECT_FALSE(Text::hasAtLeastGraphemes(QStringLiteral("ab"), 3));
}
