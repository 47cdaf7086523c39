// Runs the QtQuickTest files of tests/Views/qml, one test per file, offscreen, with the
// design components module set up as the application does it.
#include "Views/Components/DesignComponents.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QTest>

#include <memory>
#include <string>

namespace {

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        installDesignFonts();
        setUpDesignComponents(*engine);
    }
};

int runQmlTest(const char *file)
{
    const QByteArray input = QByteArray(QUENLO_SOURCE_DIR "/tests/Views/qml/") + file;
    QByteArray program("ComponentBehaviourTests");
    QByteArray inputFlag("-input");
    QByteArray path = input;
    char *argv[] = {program.data(), inputFlag.data(), path.data(), nullptr};
    Setup setup;
    return quick_test_main_with_setup(3, argv, "components", nullptr, &setup);
}

} // namespace

TEST(ComponentBehaviour, ChipTogglesOnClick) { EXPECT_EQ(runQmlTest("tst_Chip.qml"), 0); }
TEST(ComponentBehaviour, TabStripPillMovesToTheChosenTab) { EXPECT_EQ(runQmlTest("tst_TabStrip.qml"), 0); }
TEST(ComponentBehaviour, SearchFieldWritesBackAndShowsItsAskHint) { EXPECT_EQ(runQmlTest("tst_SearchField.qml"), 0); }
TEST(ComponentBehaviour, ShowcaseTextFieldsMirrorEachOther) { EXPECT_EQ(runQmlTest("tst_ShowcaseInputs.qml"), 0); }
TEST(ComponentBehaviour, TagDotShowsItsPopoverOnHover) { EXPECT_EQ(runQmlTest("tst_TagDot.qml"), 0); }
TEST(ComponentBehaviour, ButtonsAndPicker) { EXPECT_EQ(runQmlTest("tst_Controls.qml"), 0); }

// Emoji in a title or a note draw in colour, in the application's own fonts
// (which have none) as in its monospaced one, not as boxes or outlines.
TEST(ComponentBehaviour, EmojiDrawInColourInTheDesignFonts)
{
    installDesignFonts();
    QQmlEngine engine;
    setUpDesignComponents(engine);
    for (const char *family : {"system", "mono"}) {
        for (const char *emoji : {"\U0001F600", "\U0001F34E", "\U0001F389"}) {
            SCOPED_TRACE(std::string(family) + " " + emoji);
            QQmlComponent component(&engine);
            component.setData(QByteArray("import QtQuick\nimport Quenlo.Components\n"
                                         "Window { width: 120; height: 80; color: 'white'; visible: true\n"
                                         "  Text { x: 10; y: 10; font.family: ZoFonts.")
                                  + family + "; font.pixelSize: 40; color: 'black'; text: '" + emoji + "' } }",
                              QUrl());
            std::unique_ptr<QObject> object(component.create());
            auto *window = qobject_cast<QQuickWindow *>(object.get());
            ASSERT_TRUE(window) << component.errorString().toStdString();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            const QImage picture = window->grabWindow();
            int coloured = 0;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    const QColor pixel = picture.pixelColor(x, y);
                    coloured += pixel.hsvSaturation() > 100 && pixel.value() > 80;
                }
            }
            // A box, an outline or nothing at all is black and white only.
            EXPECT_GT(coloured, 200);
        }
    }
}

#include "ComponentBehaviourTests.moc"
