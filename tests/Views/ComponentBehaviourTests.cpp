// Runs the QtQuickTest files of tests/Views/qml, one test per file, offscreen, with the
// design components module set up as the application does it.
#include "Views/Components/DesignComponents.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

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

#include "ComponentBehaviourTests.moc"
