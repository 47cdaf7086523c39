// Qt's own palette follows the colour scheme: the application's (the tray's widget
// menu draws with it) and that of every Qt Quick window, the ones already showing
// and the ones made after a change, whichever way the scheme goes.
#include "Views/Components/ApplicationPalette.h"
#include "Views/Components/ColorScheme.h"
#include "support/ColorsOnScreen.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {

// A colour as it shows over an opaque one.
QColor over(const QColor &top, const QColor &under)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)), float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}

// A window of Qt's own controls with a dialog open in it.
std::unique_ptr<QQuickWindow> windowWithDialog(QQmlEngine &engine)
{
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        Window {
            width: 320; height: 200
            color: "#808080"
            Dialog { objectName: "dialog"; x: 40; y: 40; width: 240; height: 120; title: "Title"
                     contentItem: Label { text: "A message in the dialog's own colour" } }
        })",
                      QUrl::fromLocalFile(QStringLiteral("/Dialog.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    EXPECT_TRUE(window) << component.errorString().toStdString();
    if (window) {
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    return window;
}

// The window's dialog, opened in the scheme of the moment.
PopupLook dialogLook(QQuickWindow &window)
{
    QObject *dialog = window.contentItem()->findChild<QObject *>(QStringLiteral("dialog"));
    QMetaObject::invokeMethod(dialog, "open");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));
    const PopupLook look = popupLook(window.grabWindow(), *dialog);
    QMetaObject::invokeMethod(dialog, "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }));
    return look;
}

} // namespace

// Labels read on every surface Qt's controls draw them on, in both schemes; the
// scheme decides whether the surfaces are dark.
TEST(ApplicationPalette, EveryLabelReadsOnItsSurfaceInBothSchemes)
{
    const struct {
        QPalette::ColorRole text;
        QPalette::ColorRole surface;
        const char *where;
    } pairs[] = {
        {QPalette::WindowText, QPalette::Window, "menu item, dialog title"},
        {QPalette::WindowText, QPalette::Light, "menu item under the pointer"},
        {QPalette::WindowText, QPalette::Midlight, "menu item pressed"},
        {QPalette::Text, QPalette::Base, "field"},
        {QPalette::ButtonText, QPalette::Button, "button"},
        {QPalette::ToolTipText, QPalette::ToolTipBase, "tool tip"},
        {QPalette::HighlightedText, QPalette::Highlight, "selection"},
    };
    for (bool dark : {false, true}) {
        const QPalette palette = applicationPalette(dark);
        for (const auto &p : pairs) {
            const QColor surface = palette.color(p.surface);
            const QColor text = over(palette.color(p.text), surface);
            EXPECT_GT(std::abs(luminance(text) - luminance(surface)), 0.5)
                << (dark ? "dark " : "light ") << p.where << ": " << text.name().toStdString() << " on "
                << surface.name().toStdString();
        }
        for (QPalette::ColorRole surface : {QPalette::Window, QPalette::Base, QPalette::ToolTipBase})
            EXPECT_EQ(luminance(palette.color(surface)) < 0.3, dark) << (dark ? "dark " : "light ") << surface;
        // Menus, tips and dialogs are outlined.
        EXPECT_GT(std::abs(luminance(palette.color(QPalette::Dark)) - luminance(palette.color(QPalette::Window))), 0.1);
    }
}

TEST(ApplicationPalette, FollowsTheSchemeIntoQtAndEveryQuickWindowBothWays)
{
    ColorScheme &scheme = ColorScheme::instance();
    const auto lightAgain = qScopeGuard([&] { scheme.setMode(AppearanceMode::light); });
    scheme.setMode(AppearanceMode::light);
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> before = windowWithDialog(engine);
    ASSERT_TRUE(before);
    EXPECT_GT(luminance(dialogLook(*before).fill), 0.85);

    // The desktop turns dark while the application follows it: the application's palette
    // (what the tray's widget menu draws with), the open window, and one made afterwards.
    scheme.setMode(AppearanceMode::system);
    scheme.setDesktopColorScheme(1);
    EXPECT_LT(luminance(QGuiApplication::palette().color(QPalette::Window)), 0.3);
    std::unique_ptr<QQuickWindow> after = windowWithDialog(engine);
    ASSERT_TRUE(after);
    for (QQuickWindow *window : {before.get(), after.get()}) {
        const PopupLook look = dialogLook(*window);
        EXPECT_LT(luminance(look.fill), 0.3) << look.fill.name().toStdString();
        EXPECT_GT(look.textStandOut, 0.5);
    }

    // And back to light, forced this time.
    scheme.setMode(AppearanceMode::light);
    EXPECT_GT(luminance(QGuiApplication::palette().color(QPalette::Window)), 0.85);
    for (QQuickWindow *window : {before.get(), after.get()}) {
        const PopupLook look = dialogLook(*window);
        EXPECT_GT(luminance(look.fill), 0.85) << look.fill.name().toStdString();
        EXPECT_GT(look.textStandOut, 0.5);
    }
}
