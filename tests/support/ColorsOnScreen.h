#pragma once
// Colours as a grab of the screen shows them: how light a colour looks, how far
// something drawn stands out from what it is drawn on, and how a popup of Qt's own
// controls (a menu, a tool tip, a dialog) looks.
#include <QColor>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QRect>

#include <algorithm>
#include <cmath>

// How light a colour looks, 0 to 1 (the stored sRGB values, weighted as the eye weighs them).
inline double luminance(const QColor &c)
{
    return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
}

// The largest difference in luminance between `fill` and any pixel of `area` in
// `grab`: text drawn there stands out by about this much.
inline double standOut(const QImage &grab, const QRect &area, const QColor &fill)
{
    const QRect inside = area & grab.rect();
    double most = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            most = std::max(most, std::abs(luminance(grab.pixelColor(x, y)) - luminance(fill)));
    return most;
}

inline double standOut(const QImage &grab, const QQuickItem &item, const QColor &fill)
{
    return standOut(grab, item.mapRectToScene(QRectF(0, 0, item.width(), item.height())).toAlignedRect(), fill);
}

// The colour most pixels of `area` in `grab` have: what text there is drawn on.
inline QColor dominantColor(const QImage &grab, const QRect &area)
{
    const QRect inside = area & grab.rect();
    QHash<QRgb, int> counts;
    QRgb most = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = grab.pixel(x, y);
            if (++counts[pixel] > counts.value(most))
                most = pixel;
        }
    return QColor::fromRgba(most);
}

struct PopupLook {
    QColor fill;
    double textStandOut = 0; // of the popup's content (a dialog's message, a menu's items, a tip's text)
};

// `popup`: a QtQuick.Controls popup that is open in the grabbed window. Its fill is
// taken 3 pixels inside the left edge of its background, half-way down: inside the
// outline, left of every padding.
inline PopupLook popupLook(const QImage &grab, const QObject &popup)
{
    const auto *background = popup.property("background").value<QQuickItem *>();
    const auto *content = popup.property("contentItem").value<QQuickItem *>();
    if (!background || !content)
        return {};
    PopupLook look;
    look.fill = grab.pixelColor(background->mapToScene(QPointF(3, background->height() / 2)).toPoint());
    look.textStandOut = standOut(grab, *content, look.fill);
    return look;
}
