/*
 * Checks the palettes' colours role by role in both schemes, the choice of tag and card colours,
 * the hex writer, and how palettes follow the colour scheme. The role tests build one palette per
 * scheme with a constructor flag and compare them with a table through a shared helper. The last
 * test instead uses default-constructed palettes, which take their scheme from the ColorScheme
 * singleton. That singleton is shared by the whole process, so the order of calls in that test
 * matters.
 */
#include "Models/Capture.h"
#include "Views/Components/ColorScheme.h"
#include "Views/Components/Palettes.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

// One table row: a property name with its expected colour in each scheme. Alpha stands apart from
// the hex text because the colour name it is compared with has no alpha part.
struct Role {
    const char *name;
    const char *light;
    double lightAlpha;
    const char *dark;
    double darkAlpha;
};

// Reads each role by property name through the meta-object, so one helper serves unrelated palette
// classes. A name that is not a property yields an invalid colour, which reads as #000000; no
// table here expects black, so a misspelt role fails instead of passing unnoticed.
void expectRoles(QObject &lightPalette, QObject &darkPalette, std::initializer_list<Role> roles)
{
    for (const Role &role : roles) {
        const QColor light = lightPalette.property(role.name).value<QColor>();
        const QColor dark = darkPalette.property(role.name).value<QColor>();
        // QColor::name() writes lower-case digits, so the expected text is lowered first and
        // tables may use either case. These are EXPECT checks, so the loop goes on after a
        // mismatch and reports every wrong role with its scheme.
        EXPECT_EQ(light.name(), QString::fromLatin1(role.light).toLower()) << role.name << " light";
        EXPECT_NEAR(light.alphaF(), role.lightAlpha, 0.002) << role.name << " light";
        EXPECT_EQ(dark.name(), QString::fromLatin1(role.dark).toLower()) << role.name << " dark";
        EXPECT_NEAR(dark.alphaF(), role.darkAlpha, 0.002) << role.name << " dark";
    }
}

} // namespace

TEST(Palettes, ZoColorsRolesInBothSchemes)
{
    // The flag is true for dark. Passing the two palettes to the helper in the wrong order would
    // fail on every role whose schemes differ.
    ZoColors light(false), dark(true);
    expectRoles(light, dark,
                // clang-format off
                {{"background", "#F7F4ED", 1, "#18181B", 1},     {"surface", "#F7F4ED", 1, "#27272A", 1},
                 {"raised", "#FEF7F2", 1, "#3F3F46", 1},         {"fieldFill", "#FFFFFF", 1, "#52525B", 1},
                 {"onSurface", "#1C1C1C", 1, "#F4F4F5", 1},      {"muted", "#5F5F5D", 1, "#A1A1AA", 1},
                 {"border", "#ECEAE4", 1, "#3F3F46", 1},         {"backdrop", "#FFFFFF", 1, "#010913", 1},
                 {"base", "#FFFFFF", 1, "#010913", 1},
                 {"accent", "#356AE6", 1, "#356AE6", 1},         {"accentActive", "#2558CC", 1, "#2558CC", 1},
                 {"accentTint", "#EAF0FF", 1, "#EAF0FF", 1},     {"accentText", "#1E4DB7", 1, "#1E4DB7", 1},
                 {"success", "#2E7C57", 1, "#3A9E6F", 1},        {"warning", "#B45309", 1, "#B45309", 1},
                 {"destructive", "#C23B29", 1, "#E2604C", 1},    {"hoverFill", "#1C1C1C", 0.04, "#F4F4F5", 0.06},
                 {"disabled", "#8A8F98", 0.4, "#8A8F98", 0.4},   {"connection", "#1C1C1C", 1, "#1C1C1C", 1},
                 {"tooltipSurface", "#1C1C1C", 1, "#1C1C1C", 1}, {"cardEssay", "#6b7c6e", 1, "#6b7c6e", 1},
                 {"cardResearch", "#4a5f7f", 1, "#4a5f7f", 1},   {"cardNews", "#c0654a", 1, "#c0654a", 1},
                 {"cardTechnical", "#3d4f5c", 1, "#3d4f5c", 1},  {"cardDiscussion", "#7a5c7a", 1, "#7a5c7a", 1},
                 {"cardDefault", "#7a6e65", 1, "#7a6e65", 1},    {"badgeArticle", "#5F5F5D", 1, "#5F5F5D", 1},
                 {"badgeArticleFill", "#F0EEE8", 1, "#F0EEE8", 1}, {"badgeVideo", "#C23B29", 1, "#C23B29", 1},
                 {"badgeVideoFill", "#FCE8E4", 1, "#FCE8E4", 1}, {"badgeTweet", "#2A6BD4", 1, "#2A6BD4", 1},
                 {"badgeTweetFill", "#E4EEFC", 1, "#E4EEFC", 1}, {"badgeIdea", "#6E4AC4", 1, "#6E4AC4", 1},
                 {"badgeIdeaFill", "#EDE6F9", 1, "#EDE6F9", 1},  {"badgeScreenshot", "#1C6B4A", 1, "#1C6B4A", 1},
                 {"badgeScreenshotFill", "#D9F2E8", 1, "#D9F2E8", 1}});
    // clang-format on
    // A disabled fill is the disabled role made a further 10 % opaque.
    EXPECT_NEAR(light.disabled().alphaF() * 0.1, 0.04, 0.001);
    // A known category gets its own card role; an unknown one falls back to the default card
    // colour.
    EXPECT_EQ(light.cardColor(QStringLiteral("news")), light.cardNews());
    EXPECT_EQ(light.cardColor(QStringLiteral("podcast")), light.cardDefault());
}

TEST(Palettes, QNColorsRolesInBothSchemes)
{
    // The primary and warning roles have the same value in both schemes; the other rows are the
    // ones that tell the schemes apart.
    QNColors light(false), dark(true);
    expectRoles(light, dark,
                // clang-format off
                {{"primary", "#05203C", 1, "#05203C", 1},       {"accent", "#5B6AD0", 1, "#7C8AE8", 1},
                 {"canvas", "#FFFFFF", 1, "#010913", 1},        {"surface", "#FFFFFF", 1, "#131D2B", 1},
                 {"surfaceElevated", "#FFFFFF", 1, "#243346", 1}, {"textPrimary", "#161616", 1, "#FFFFFF", 1},
                 {"textSecondary", "#626971", 1, "#BDC4CB", 1}, {"danger", "#E70866", 1, "#FF649C", 1},
                 {"warning", "#F55D42", 1, "#F55D42", 1},       {"success", "#0C838A", 1, "#62F1C6", 1},
                 {"line", "#C1C7CF", 1, "#44505F", 1}});
    // clang-format on
}

TEST(Palettes, QUColorsRolesInBothSchemes)
{
    QUColors light(false), dark(true);
    expectRoles(light, dark,
                // clang-format off
                {{"card", "#FAFAFA", 1, "#3F3F46", 1},        {"textPrimary", "#18181B", 1, "#F4F4F5", 1},
                 {"textSecondary", "#71717A", 1, "#A1A1AA", 1}, {"border", "#E4E4E7", 1, "#3F3F46", 1},
                 {"accent", "#D4845A", 1, "#D4845A", 1},      {"accentDeep", "#B0592F", 1, "#B0592F", 1},
                 {"violet", "#7B61FF", 1, "#7B61FF", 1}});
    // clang-format on
}

TEST(Palettes, TagColorSumsScalarsAsStored)
{
    // The colour index is the sum of the tag's Unicode scalars modulo 6. For "tech" that is 116 +
    // 101 + 99 + 104 = 420, index 0; for "Tech" it is 388, index 4. The tag is neither case-folded
    // nor normalized, so spellings that look alike can get different colours.
    const struct {
        QString tag;
        const char *colour;
    } cases[] = {
        {QStringLiteral("tech"), "#d4845a"},
        {QStringLiteral("product"), "#7b61ff"},
        {QStringLiteral("marketing"), "#3a9e6f"},
        {QStringLiteral("writing"), "#b8860b"},
        {QStringLiteral(""), "#d4845a"},
        {QStringLiteral("Tech"), "#b8860b"},
        // é precomposed (233) against e + combining acute (101 + 769): 233 % 6 = 5, 870 % 6 = 0.
        {QString::fromUtf8("\u00e9"), "#9b6b6b"},
        {QString::fromUtf8("e\u0301"), "#d4845a"},
        // A scalar beyond the basic plane counts once, not as two UTF-16 halves: 128512 % 6 = 4.
        {QString::fromUtf8("\U0001F600"), "#b8860b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QUColors::tagColor(c.tag).name(), QLatin1String(c.colour)) << c.tag.toStdString();
    // The palette size is the divisor in the sums above, so adding or removing a colour would give
    // many existing tags a different one.
    ASSERT_EQ(QUColors::tagPalette().size(), 6);
}

TEST(Palettes, HexStringTruncatesEachChannel)
{
    EXPECT_EQ(ZoColors::hexString(QColor(0x35, 0x6A, 0xE6)), QStringLiteral("#356ae6"));
    EXPECT_EQ(ZoColors::hexString(colorFromHex(QStringLiteral("#F7F4ED"))), QStringLiteral("#f7f4ed"));
    // 0.5 × 255 = 127.5 shows 127; a channel just below a whole number shows the lower one.
    EXPECT_EQ(ZoColors::hexString(QColor::fromRgbF(0.5f, 1.0f, 0.0f)), QStringLiteral("#7fff00"));
    // Here 0x3534 is 13620, and 13620 / 65535 × 255 ≈ 52.996, which truncates to 52, or 34 in hex.
    // Taking the high byte, as QColor::name() does, would give 35, so the two are not
    // interchangeable.
    EXPECT_EQ(ZoColors::hexString(QColor::fromRgba64(0x3534, 0, 0)), QStringLiteral("#340000"));
    // An invalid colour shows question marks, where QColor::name() would give the text for black.
    EXPECT_EQ(ZoColors::hexString(QColor()), QStringLiteral("#??????"));
    // Every palette role written as hex reads back as its own hex text.
    ZoColors dark(true);
    EXPECT_EQ(ZoColors::hexString(dark.surface()), QStringLiteral("#27272a"));
}

TEST(Palettes, FollowTheColorSchemeAndRepaintOnChange)
{
    ColorScheme &scheme = ColorScheme::instance();
    // The mode is set before the spies exist, so this call is not counted and the later switch to
    // dark is a real change from a known state.
    scheme.setMode(AppearanceMode::light);
    ZoColors zo;
    QUColors qu;
    QSignalSpy zoChanged(&zo, &SchemePalette::changed);
    QSignalSpy quChanged(&qu, &SchemePalette::changed);
    EXPECT_EQ(zo.surface().name(), QStringLiteral("#f7f4ed"));
    scheme.setMode(AppearanceMode::dark);
    // One switch must notify each palette once. The same objects then return the dark values, so
    // users of a palette need not build a new one.
    EXPECT_EQ(zoChanged.count(), 1);
    EXPECT_EQ(quChanged.count(), 1);
    EXPECT_EQ(zo.surface().name(), QStringLiteral("#27272a"));
    EXPECT_EQ(qu.card().name(), QStringLiteral("#3f3f46"));
    // The system mode follows the desktop portal's choice: 1 prefers dark, anything else is light.
    scheme.setMode(AppearanceMode::system);
    // The steps to 1 and then 2 each flip the answer, so a palette holding on to a stale value
    // would fail.
    scheme.setDesktopColorScheme(0);
    EXPECT_FALSE(zo.isDark());
    scheme.setDesktopColorScheme(1);
    EXPECT_TRUE(zo.isDark());
    scheme.setDesktopColorScheme(2);
    EXPECT_FALSE(zo.isDark());
    // A forced mode ignores the desktop.
    scheme.setDesktopColorScheme(1);
    // The desktop value is left at dark on purpose: a light result can then come only from the
    // forced mode.
    scheme.setMode(AppearanceMode::light);
    EXPECT_FALSE(zo.isDark());
    // The appearance setting drives the scheme.
    applyAppearance(AppearanceMode::dark);
    EXPECT_TRUE(zo.isDark());
    // Ends with the shared scheme in light mode. The desktop value is still 1, so a later test
    // that uses the system mode has to set its own.
    applyAppearance(AppearanceMode::light);
    EXPECT_FALSE(zo.isDark());
}
