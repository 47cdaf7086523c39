// The carets of the design components' text fields, on screen (offscreen): they
// blink while the user works, stop blinking (drawn, still) once the field is
// left alone, so the window draws nothing more, and blink again at the next key,
// click or change of focus.
#include "Views/Components/CaretBlink.h"
#include "Views/Components/DesignComponents.h"
#include "support/ColorsOnScreen.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>

#include <memory>

namespace {

using namespace std::chrono_literals;

// A short blink and a short wait before it stops, so a test sees many blinks in little time.
constexpr int blinkPeriod = 200;
constexpr auto idleTimeout = 600ms;

class CaretBlinkTest : public ::testing::Test {
protected:
    void SetUp() override { QGuiApplication::styleHints()->setCursorFlashTime(blinkPeriod); }
    void TearDown() override { QGuiApplication::styleHints()->setCursorFlashTime(-1); }

    // The component, with `properties` and a text whose end is clear of letters (where the
    // caret goes at a click), alone in a window; `field` is its text item.
    void show(const QByteArray &component, const QByteArray &properties)
    {
        installDesignFonts();
        setUpDesignComponents(engine);
        QQmlComponent made(&engine);
        made.setData("import QtQuick\nimport Quenlo.Components\n"
                     "Window { width: 300; height: 120; color: ZoColors.surface; visible: true\n  "
                         + component + " { objectName: 'component'; x: 20; y: 20; width: 260; text: 'abc   '; "
                         + properties + " } }",
                     QUrl());
        window.reset(qobject_cast<QQuickWindow *>(made.create()));
        ASSERT_TRUE(window) << made.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        auto *root = window->findChild<QQuickItem *>(QStringLiteral("component"));
        ASSERT_TRUE(root);
        field = root->property("input").value<QQuickItem *>();
        ASSERT_TRUE(field);
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, [this] { sinceLastFrame.start(); });
        sinceLastFrame.start();
    }

    // Whether the caret is drawn now: the strip it takes stands out from the field's fill beside it.
    bool caretDrawn()
    {
        const QImage grab = window->grabWindow();
        const QRectF caret = field->mapRectToScene(field->property("cursorRectangle").toRectF());
        const QColor fill = grab.pixelColor(QPointF(caret.right() + 6, caret.center().y()).toPoint());
        double most = 0;
        for (int y = int(caret.top()) + 2; y < int(caret.bottom()) - 2; ++y)
            for (int x = int(caret.left()) - 1; x <= int(caret.right()) + 1; ++x)
                most = std::max(most, std::abs(luminance(grab.pixelColor(x, y)) - luminance(fill)));
        return most > 0.3;
    }
    // The caret goes off and on again.
    bool blinks()
    {
        return QTest::qWaitFor([&] { return !caretDrawn(); }, 3 * blinkPeriod)
               && QTest::qWaitFor([&] { return caretDrawn(); }, 3 * blinkPeriod);
    }
    // The window has drawn nothing for several blinks.
    bool quiet()
    {
        return QTest::qWaitFor([&] { return sinceLastFrame.elapsed() > 3 * blinkPeriod; }, 4 * int(idleTimeout.count()));
    }
    void clickInField()
    {
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, field->mapToScene(QPointF(field->width() - 4, field->height() / 2)).toPoint());
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem *field = nullptr;
    QElapsedTimer sinceLastFrame;
};

} // namespace

// Every kind of text item the components are made of: a line (TextField), a
// growing area (TextArea) and the bare input of the search capsule (TextInput).
TEST_F(CaretBlinkTest, AFieldLeftAloneHoldsItsCaretStillAndDrawnUntilTheNextKeyOrClick)
{
    const CaretBlink blink(idleTimeout);
    const struct {
        QByteArray component;
        QByteArray properties;
    } fields[] = {{"ZoTextField", ""}, {"ZoTextField", "axis: Qt.Vertical"}, {"QNSearchField", ""}};
    for (const auto &[component, properties] : fields) {
        SCOPED_TRACE((component + " " + properties).toStdString());
        show(component, properties);
        ASSERT_FALSE(HasFatalFailure());
        clickInField();
        ASSERT_TRUE(field->hasActiveFocus());
        EXPECT_TRUE(blinks()) << "a field just clicked blinks";

        EXPECT_TRUE(quiet()) << "the window still draws, " << sinceLastFrame.elapsed() << " ms after its last frame";
        EXPECT_TRUE(caretDrawn()) << "the caret is drawn while it no longer blinks";

        QTest::keyClick(window.get(), Qt::Key_Space);
        EXPECT_TRUE(blinks()) << "a key makes it blink again";
        EXPECT_TRUE(quiet());
        clickInField();
        EXPECT_TRUE(blinks()) << "a click makes it blink again";
        EXPECT_TRUE(quiet());
        // As when a pane opens with its field focused, or the capture panel comes up at its hot key.
        field->setFocus(false);
        ASSERT_FALSE(field->hasActiveFocus());
        field->forceActiveFocus();
        EXPECT_TRUE(blinks()) << "a field that takes the focus blinks again";
        window.reset();
    }
}
