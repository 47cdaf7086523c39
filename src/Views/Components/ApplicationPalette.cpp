#include "Views/Components/ApplicationPalette.h"

#include "Views/Components/ColorScheme.h"
#include "Views/Components/Palettes.h"

#include <QGuiApplication>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

#include <utility>

namespace {

// Labels as the desktop draws them: black or white at 0.85, dimmed ones at 0.26 or 0.25.
constexpr QRgb label[2] = {qRgba(0, 0, 0, 217), qRgba(255, 255, 255, 217)};
constexpr QRgb dimmedLabel[2] = {qRgba(0, 0, 0, 66), qRgba(255, 255, 255, 64)};

struct RoleColors {
    QPalette::ColorRole role;
    QRgb light;
    QRgb dark;
};

// Surfaces: white with cool greys in light, the dark palette's zinc greys in dark.
// A menu, tool tip or dialog is lighter than the window under it in dark, and is
// outlined by `Dark` in both schemes.
// clang-format off
constexpr RoleColors surfaces[] = {
    {QPalette::Window,        0xFFFFFFFF, 0xFF27272A}, // menus, dialogs, popups
    {QPalette::Base,          0xFFFFFFFF, 0xFF18181B},
    {QPalette::AlternateBase, 0xFFF4F4F5, 0xFF27272A},
    {QPalette::Button,        0xFFE4E4E7, 0xFF3F3F46},
    {QPalette::ToolTipBase,   0xFFFFFFFF, 0xFF3F3F46},
    {QPalette::Light,         0xFFF4F4F5, 0xFF3F3F46}, // a menu item under the pointer
    {QPalette::Midlight,      0xFFE4E4E7, 0xFF52525B}, // a menu item pressed
    {QPalette::Mid,           0xFFA1A1AA, 0xFF71717A}, // separators, scroll bars
    {QPalette::Dark,          0xFF71717A, 0xFF52525B}, // outlines of menus and tool tips
    {QPalette::Shadow,        0xFF000000, 0xFF000000}, // what a modal dialog dims the window with
    {QPalette::HighlightedText, 0xFFFFFFFF, 0xFFFFFFFF},
    {QPalette::BrightText,    0xFFFFFFFF, 0xFFFFFFFF},
};
// clang-format on

// The names Qt Quick's palette gives the roles, in each of its colour groups.
// clang-format off
constexpr std::pair<QPalette::ColorRole, const char *> quickRoleNames[] = {
    {QPalette::Window, "window"}, {QPalette::WindowText, "windowText"}, {QPalette::Base, "base"},
    {QPalette::AlternateBase, "alternateBase"}, {QPalette::Text, "text"}, {QPalette::PlaceholderText, "placeholderText"},
    {QPalette::Button, "button"}, {QPalette::ButtonText, "buttonText"}, {QPalette::BrightText, "brightText"},
    {QPalette::ToolTipBase, "toolTipBase"}, {QPalette::ToolTipText, "toolTipText"}, {QPalette::Light, "light"},
    {QPalette::Midlight, "midlight"}, {QPalette::Mid, "mid"}, {QPalette::Dark, "dark"}, {QPalette::Shadow, "shadow"},
    {QPalette::Highlight, "highlight"}, {QPalette::HighlightedText, "highlightedText"}, {QPalette::Link, "link"},
    {QPalette::LinkVisited, "linkVisited"},
};
constexpr std::pair<QPalette::ColorGroup, const char *> quickGroupNames[] = {
    {QPalette::Active, "active"}, {QPalette::Inactive, "inactive"}, {QPalette::Disabled, "disabled"},
};
// clang-format on

// Qt 6.4 hands its Quick controls the style's palette, not the application's: a window
// takes the application's only when that changes, and a popup (menu, tool tip, dialog)
// not even then unless it is open; and the items inside an open popup keep theirs until
// it opens again. So each window is given the application's palette as it shows, and
// each popup the scheme's as it opens (when it joins its window's overlay). An open
// popup keeps the scheme it opened in, whole: repainting only its frame would leave its
// texts in the other scheme, unreadable.
class QtPaletteFollower : public QObject {
public:
    explicit QtPaletteFollower(ColorScheme &scheme) : QObject(&scheme), m_scheme(scheme)
    {
        apply();
        connect(&scheme, &ColorScheme::darkChanged, this, &QtPaletteFollower::apply);
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *window = qobject_cast<QQuickWindow *>(watched))
                shown(*window);
        }
        return false;
    }

private:
    void apply()
    {
        const QPalette palette = applicationPalette(m_scheme.dark());
        const auto *colors = m_popupPalette.property("palette").value<QObject *>();
        for (const auto &[group, groupName] : quickGroupNames) {
            auto *colorGroup = colors->property(groupName).value<QObject *>();
            for (const auto &[role, roleName] : quickRoleNames)
                colorGroup->setProperty(roleName, palette.color(group, role));
        }
        QGuiApplication::setPalette(palette);
    }

    void shown(QQuickWindow &window)
    {
        QEvent changed(QEvent::ApplicationPaletteChange);
        QCoreApplication::sendEvent(&window, &changed);
        QQuickItem *content = window.contentItem();
        if (content && watch(*content))
            connect(content, &QQuickItem::childrenChanged, this, [this, content] { watchChildrenOf(*content); });
        if (content)
            watchChildrenOf(*content);
    }

    // The overlay that holds a window's open popups is one of its content's children,
    // made with the window's first popup. It is known by its class only once made, so
    // every child is watched, and asked when its own children change.
    void watchChildrenOf(QQuickItem &content)
    {
        for (QQuickItem *child : content.childItems()) {
            if (!watch(*child))
                continue;
            connect(child, &QQuickItem::childrenChanged, this, [this, child] {
                if (child->inherits("QQuickOverlay"))
                    popupsChanged(*child);
            });
            if (child->inherits("QQuickOverlay"))
                popupsChanged(*child);
        }
    }

    // False when the item is watched already.
    bool watch(QQuickItem &item)
    {
        if (m_watched.contains(&item))
            return false;
        m_watched.insert(&item);
        connect(&item, &QObject::destroyed, this, [this, item = &item] {
            m_watched.remove(item);
            m_shown.remove(item);
        });
        return true;
    }

    // The items of the open popups, and the dimmer of a modal one, are the overlay's
    // children: one that joins it has just opened.
    void popupsChanged(QQuickItem &overlay)
    {
        const QList<QQuickItem *> children = overlay.childItems();
        QSet<QQuickItem *> &shown = m_shown[&overlay];
        const QVariant palette = m_popupPalette.property("palette");
        for (QQuickItem *popup : children) {
            if (!shown.contains(popup))
                popup->setProperty("palette", palette);
        }
        shown = QSet<QQuickItem *>(children.begin(), children.end());
    }

    ColorScheme &m_scheme;
    QQuickItem m_popupPalette; // holds the scheme's palette in Qt Quick's form
    QSet<QQuickItem *> m_watched;
    QHash<QQuickItem *, QSet<QQuickItem *>> m_shown; // each overlay's open popups
};

} // namespace

QPalette applicationPalette(bool dark)
{
    const int scheme = dark ? 1 : 0;
    QPalette palette;
    for (const RoleColors &colors : surfaces)
        palette.setColor(colors.role, QColor::fromRgba(dark ? colors.dark : colors.light));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
        palette.setColor(role, QColor::fromRgba(label[scheme]));
        palette.setColor(QPalette::Disabled, role, QColor::fromRgba(dimmedLabel[scheme]));
    }
    palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(dimmedLabel[scheme]));
    const QColor accent = ZoColors(dark).accent();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::Link, QPalette::LinkVisited})
        palette.setColor(role, accent);
    return palette;
}

void followSchemeWithQtPalette(ColorScheme &scheme)
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        new QtPaletteFollower(scheme);
}
