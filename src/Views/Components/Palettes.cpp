/*
 * Answers QML and C++ with a colour for each named role, in the light or the dark scheme. The
 * three palettes share one base class, which decides the scheme and forwards its changes; a role's
 * getter then picks between two constants, or returns a single one when the role looks the same in
 * both schemes. Getters hold no state beyond those constants, so a scheme change needs only the
 * changed signal for QML to read the roles again. Tag colours and card colours are chosen from
 * text instead, by a sum of characters and by exact match.
 */
#include "Views/Components/Palettes.h"

#include "Models/Capture.h"
#include "Views/Components/ColorScheme.h"

#include <QStringView>

// An empty dark means "follow the application"; a value, true or false, fixes the scheme for the
// palette's lifetime.
SchemePalette::SchemePalette(std::optional<bool> dark, QObject *parent) : QObject(parent), m_fixed(dark)
{
    // Only a following palette is connected, so a fixed one doesn't emit changed from here. With
    // this object as the receiver, Qt drops the connection when the palette is destroyed, which
    // matters because ColorScheme is shared and can outlive it.
    if (!m_fixed)
        connect(&ColorScheme::instance(), &ColorScheme::darkChanged, this, &SchemePalette::changed);
}

bool SchemePalette::isDark() const
{
    // Tests whether a scheme was given, not its value: a palette fixed to light holds false and
    // must not fall through to ColorScheme.
    return m_fixed ? *m_fixed : ColorScheme::instance().dark();
}

QColor SchemePalette::hexColor(const char *hex)
{
    return colorFromHex(QString::fromLatin1(hex));
}

// Takes the colour by value, so the caller's own colour keeps its alpha. The alpha is a fraction
// from 0 to 1.
QColor SchemePalette::withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

ZoColors::ZoColors(std::optional<bool> dark, QObject *parent) : SchemePalette(dark, parent) {}

// Returns a new palette per call, without a parent, which the QML engine then owns as its
// singleton. This differs from ZoMotion, whose single object is shared between engines. With no
// arguments the palette follows ColorScheme, so the separate instances still agree.
ZoColors *ZoColors::create(QQmlEngine *, QJSEngine *)
{
    return new ZoColors;
}

QColor ZoColors::background() const
{
    // The light value is the same as surface's, so the two roles can be told apart only in the
    // dark scheme.
    static const QColor light = hexColor("#F7F4ED");
    static const QColor darkValue = hexColor("#18181B");
    return isDark() ? darkValue : light;
}

QColor ZoColors::surface() const
{
    static const QColor light = hexColor("#F7F4ED");
    static const QColor darkValue = hexColor("#27272A");
    return isDark() ? darkValue : light;
}

QColor ZoColors::raised() const
{
    static const QColor light = hexColor("#FEF7F2");
    static const QColor darkValue = hexColor("#3F3F46");
    return isDark() ? darkValue : light;
}

QColor ZoColors::fieldFill() const
{
    static const QColor light = hexColor("#FFFFFF");
    static const QColor darkValue = hexColor("#52525B");
    return isDark() ? darkValue : light;
}

QColor ZoColors::onSurface() const
{
    static const QColor light = hexColor("#1C1C1C");
    static const QColor darkValue = hexColor("#F4F4F5");
    return isDark() ? darkValue : light;
}

QColor ZoColors::muted() const
{
    static const QColor light = hexColor("#5F5F5D");
    static const QColor darkValue = hexColor("#A1A1AA");
    return isDark() ? darkValue : light;
}

QColor ZoColors::border() const
{
    static const QColor light = hexColor("#ECEAE4");
    static const QColor darkValue = hexColor("#3F3F46");
    return isDark() ? darkValue : light;
}

QColor ZoColors::backdrop() const
{
    static const QColor light = hexColor("#FFFFFF");
    static const QColor darkValue = hexColor("#010913");
    return isDark() ? darkValue : light;
}

// The accent family ignores the scheme. Its properties still notify through changed, so a scheme
// switch makes bindings read the same value again.
QColor ZoColors::accent() const
{
    static const QColor value = hexColor("#356AE6");
    return value;
}

QColor ZoColors::accentActive() const
{
    static const QColor value = hexColor("#2558CC");
    return value;
}

QColor ZoColors::accentTint() const
{
    static const QColor value = hexColor("#EAF0FF");
    return value;
}

QColor ZoColors::accentText() const
{
    static const QColor value = hexColor("#1E4DB7");
    return value;
}

QColor ZoColors::success() const
{
    static const QColor light = hexColor("#2E7C57");
    static const QColor darkValue = hexColor("#3A9E6F");
    return isDark() ? darkValue : light;
}

QColor ZoColors::warning() const
{
    static const QColor value = hexColor("#B45309");
    return value;
}

QColor ZoColors::destructive() const
{
    static const QColor light = hexColor("#C23B29");
    static const QColor darkValue = hexColor("#E2604C");
    return isDark() ? darkValue : light;
}

QColor ZoColors::hoverFill() const
{
    // These are onSurface's two colours made almost transparent, so that what lies beneath shows
    // through. They are written out again here, so a change to onSurface must be repeated by hand.
    // The alpha is applied before the static is stored, and so isn't recomputed on each read.
    static const QColor light = withAlpha(hexColor("#1C1C1C"), 0.04);
    static const QColor darkValue = withAlpha(hexColor("#F4F4F5"), 0.06);
    return isDark() ? darkValue : light;
}

QColor ZoColors::disabled() const
{
    static const QColor value = withAlpha(hexColor("#8A8F98"), 0.4);
    return value;
}

// Equal to onSurface's light value, but it stays this dark in the dark scheme as well.
QColor ZoColors::connection() const
{
    static const QColor value = hexColor("#1C1C1C");
    return value;
}

QColor ZoColors::tooltipSurface() const
{
    static const QColor value = hexColor("#1C1C1C");
    return value;
}

// The card colours from here to cardDefault don't depend on the scheme. cardColor() picks among
// them by content type.
QColor ZoColors::cardEssay() const
{
    static const QColor value = hexColor("#6b7c6e");
    return value;
}

QColor ZoColors::cardResearch() const
{
    static const QColor value = hexColor("#4a5f7f");
    return value;
}

QColor ZoColors::cardNews() const
{
    static const QColor value = hexColor("#c0654a");
    return value;
}

QColor ZoColors::cardTechnical() const
{
    static const QColor value = hexColor("#3d4f5c");
    return value;
}

QColor ZoColors::cardDiscussion() const
{
    static const QColor value = hexColor("#7a5c7a");
    return value;
}

QColor ZoColors::cardDefault() const
{
    static const QColor value = hexColor("#7a6e65");
    return value;
}

// The badge colours come in pairs, one colour and its pale fill, both the same in either scheme.
// Change the two together to keep their contrast.
QColor ZoColors::badgeArticle() const
{
    static const QColor value = hexColor("#5F5F5D");
    return value;
}

QColor ZoColors::badgeArticleFill() const
{
    static const QColor value = hexColor("#F0EEE8");
    return value;
}

QColor ZoColors::badgeVideo() const
{
    static const QColor value = hexColor("#C23B29");
    return value;
}

QColor ZoColors::badgeVideoFill() const
{
    static const QColor value = hexColor("#FCE8E4");
    return value;
}

QColor ZoColors::badgeTweet() const
{
    static const QColor value = hexColor("#2A6BD4");
    return value;
}

QColor ZoColors::badgeTweetFill() const
{
    static const QColor value = hexColor("#E4EEFC");
    return value;
}

QColor ZoColors::badgeIdea() const
{
    static const QColor value = hexColor("#6E4AC4");
    return value;
}

QColor ZoColors::badgeIdeaFill() const
{
    static const QColor value = hexColor("#EDE6F9");
    return value;
}

QColor ZoColors::badgeScreenshot() const
{
    static const QColor value = hexColor("#1C6B4A");
    return value;
}

QColor ZoColors::badgeScreenshotFill() const
{
    static const QColor value = hexColor("#D9F2E8");
    return value;
}

// The match is exact and case-sensitive: "news" gives cardNews, while "News" or an empty text
// gives cardDefault. A new content type needs a branch here as well as its own colour.
QColor ZoColors::cardColor(const QString &contentType) const
{
    if (contentType == QLatin1String("essay"))
        return cardEssay();
    if (contentType == QLatin1String("research"))
        return cardResearch();
    if (contentType == QLatin1String("news"))
        return cardNews();
    if (contentType == QLatin1String("technical"))
        return cardTechnical();
    if (contentType == QLatin1String("discussion"))
        return cardDiscussion();
    return cardDefault();
}

QString ZoColors::hexString(const QColor &color)
{
    // Answered first, so that an invalid colour can't be printed as if it were a real one.
    if (!color.isValid())
        return QStringLiteral("#??????");
    // Converted to RGB first, since a QColor may hold another model such as HSV. The 16-bit
    // channels keep the precision that the truncation below depends on; the alpha isn't printed.
    const QRgba64 c = color.toRgb().rgba64();
    // Exact integer form of "component × 255, truncated": the channel is c / 65535.
    auto channel = [](quint16 v) { return uint(quint32(v) * 255u / 65535u); };
    // A channel of 32768 gives 127.5, which is cut to 127 and printed as 7f, where rounding would
    // print 80. The largest product, 65535 × 255, fits well within 32 bits.
    return QString::asprintf("#%02x%02x%02x", channel(c.red()), channel(c.green()), channel(c.blue()));
}

QNColors::QNColors(std::optional<bool> dark, QObject *parent) : SchemePalette(dark, parent) {}

// Like ZoColors::create(), gives each engine its own palette that follows ColorScheme.
QNColors *QNColors::create(QQmlEngine *, QJSEngine *)
{
    return new QNColors;
}

QColor QNColors::primary() const
{
    static const QColor value = hexColor("#05203C");
    return value;
}

QColor QNColors::accent() const
{
    static const QColor light = hexColor("#5B6AD0");
    static const QColor darkValue = hexColor("#7C8AE8");
    return isDark() ? darkValue : light;
}

// In the light scheme canvas, surface and surfaceElevated are all white, so only the dark scheme
// separates the layers by colour.
QColor QNColors::canvas() const
{
    static const QColor light = hexColor("#FFFFFF");
    static const QColor darkValue = hexColor("#010913");
    return isDark() ? darkValue : light;
}

QColor QNColors::surface() const
{
    static const QColor light = hexColor("#FFFFFF");
    static const QColor darkValue = hexColor("#131D2B");
    return isDark() ? darkValue : light;
}

QColor QNColors::surfaceElevated() const
{
    static const QColor light = hexColor("#FFFFFF");
    static const QColor darkValue = hexColor("#243346");
    return isDark() ? darkValue : light;
}

QColor QNColors::textPrimary() const
{
    static const QColor light = hexColor("#161616");
    static const QColor darkValue = hexColor("#FFFFFF");
    return isDark() ? darkValue : light;
}

QColor QNColors::textSecondary() const
{
    static const QColor light = hexColor("#626971");
    static const QColor darkValue = hexColor("#BDC4CB");
    return isDark() ? darkValue : light;
}

QColor QNColors::danger() const
{
    static const QColor light = hexColor("#E70866");
    static const QColor darkValue = hexColor("#FF649C");
    return isDark() ? darkValue : light;
}

QColor QNColors::warning() const
{
    static const QColor value = hexColor("#F55D42");
    return value;
}

QColor QNColors::success() const
{
    static const QColor light = hexColor("#0C838A");
    static const QColor darkValue = hexColor("#62F1C6");
    return isDark() ? darkValue : light;
}

QColor QNColors::line() const
{
    static const QColor light = hexColor("#C1C7CF");
    static const QColor darkValue = hexColor("#44505F");
    return isDark() ? darkValue : light;
}

QUColors::QUColors(std::optional<bool> dark, QObject *parent) : SchemePalette(dark, parent) {}

QUColors *QUColors::create(QQmlEngine *, QJSEngine *)
{
    return new QUColors;
}

// In the dark scheme card and border share one value, so a border drawn there can't be seen
// against the card.
QColor QUColors::card() const
{
    static const QColor light = hexColor("#FAFAFA");
    static const QColor darkValue = hexColor("#3F3F46");
    return isDark() ? darkValue : light;
}

QColor QUColors::textPrimary() const
{
    static const QColor light = hexColor("#18181B");
    static const QColor darkValue = hexColor("#F4F4F5");
    return isDark() ? darkValue : light;
}

QColor QUColors::textSecondary() const
{
    static const QColor light = hexColor("#71717A");
    static const QColor darkValue = hexColor("#A1A1AA");
    return isDark() ? darkValue : light;
}

QColor QUColors::border() const
{
    static const QColor light = hexColor("#E4E4E7");
    static const QColor darkValue = hexColor("#3F3F46");
    return isDark() ? darkValue : light;
}

QColor QUColors::accent() const
{
    static const QColor value = hexColor("#D4845A");
    return value;
}

QColor QUColors::accentDeep() const
{
    static const QColor value = hexColor("#B0592F");
    return value;
}

QColor QUColors::violet() const
{
    static const QColor value = hexColor("#7B61FF");
    return value;
}

// The reference stays valid after the call because the list is a function-local static. The order
// matters: tagColor() uses the position, so reordering, adding or removing an entry gives existing
// tags other colours.
const QList<QColor> &QUColors::tagPalette()
{
    static const QList<QColor> palette = {hexColor("#D4845A"), hexColor("#7B61FF"), hexColor("#3A9E6F"),
                                          hexColor("#4A6FA5"), hexColor("#B8860B"), hexColor("#9B6B6B")};
    return palette;
}

QColor QUColors::tagColor(const QString &tag)
{
    quint64 sum = 0;
    // Going through UCS-4 counts a character outside the basic plane once, by its full value,
    // instead of as two surrogates.
    for (const char32_t scalar : QStringView(tag).toUcs4())
        sum += scalar;
    // "ai" sums to 97 + 105 = 202, and 202 % 6 = 4 picks #B8860B; "AI" sums to 138 and picks the
    // first colour, as does an empty tag. Letter order has no effect, so "ia" matches "ai". The
    // remainder is taken while still unsigned, so the index stays inside the list.
    return tagPalette().at(int(sum % quint64(tagPalette().size())));
}
