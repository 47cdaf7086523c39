// The delegate's windows without a display (offscreen): created once and kept,
// their sizes, titles and flags, what presenting one does to the others and
// to the capture panel, and the notifications it posts.
#include "App/AppDelegate.h"
#include "App/CapturePanelController.h"
#include "Views/AppEvents.h"
#include "Views/CaptureBarModel.h"
#include "Models/Store.h"
#include "Views/Library/LibraryViewModel.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

TEST(WindowPresentation, EachWindowIsCreatedOnceWithItsSizeTitleAndFlags)
{
    AppDelegate delegate;
    QSignalSpy reset(&AppEvents::shared(), &AppEvents::resetToLibrary);
    EXPECT_EQ(delegate.libraryWindow(), nullptr);

    delegate.presentLibraryWindow();
    QQuickWindow *library = delegate.libraryWindow();
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(library->isVisible());
    EXPECT_EQ(library->title(), QStringLiteral("Quenlo"));
    EXPECT_EQ(library->size(), QSize(980, 640));
    EXPECT_EQ(library->minimumSize(), QSize(780, 600));
    EXPECT_EQ(library->color(), QColor(QStringLiteral("#F7F4ED")));

    // Closed and shown again: the same window, and the library pane again.
    library->close();
    EXPECT_FALSE(library->isVisible());
    delegate.presentLibraryWindow();
    EXPECT_EQ(delegate.libraryWindow(), library);
    EXPECT_TRUE(library->isVisible());
    EXPECT_EQ(reset.count(), 2);

    delegate.presentSettingsWindow();
    QQuickWindow *settings = delegate.settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->title(), QStringLiteral("Quenlo Settings"));
    EXPECT_EQ(settings->size(), QSize(460, 640));
    EXPECT_FALSE(settings->flags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(settings->flags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(settings->flags() & Qt::WindowCloseButtonHint);
    delegate.presentSettingsWindow();
    EXPECT_EQ(delegate.settingsWindow(), settings);

    // The library screen's close request hides both.
    delegate.hideLibraryWindows();
    EXPECT_FALSE(library->isVisible());
    EXPECT_FALSE(settings->isVisible());
}

TEST(WindowPresentation, OnboardingHandsOverToThePanelAndTheLibraryHidesThePanel)
{
    AppDelegate delegate;
    delegate.presentOnboardingWindow();
    QQuickWindow *onboarding = delegate.onboardingWindow();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_EQ(onboarding->title(), QStringLiteral("Welcome to Quenlo"));
    EXPECT_EQ(onboarding->size(), QSize(560, 620));

    delegate.onboardingDone();
    EXPECT_FALSE(onboarding->isVisible());
    EXPECT_TRUE(delegate.capturePanel().isVisible());
    EXPECT_EQ(delegate.libraryWindow(), nullptr); // not opened by onboarding

    QQuickWindow *panel = delegate.capturePanel().panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->width(), 680);
    EXPECT_TRUE(panel->flags() & Qt::Tool);
    EXPECT_TRUE(panel->flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->flags() & Qt::WindowStaysOnTopHint);

    // Presenting the library hides the panel (after its fade).
    delegate.presentLibraryWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));

    // The capture hot key toggles the panel and hides the library first.
    delegate.handleHotKey(1);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(delegate.libraryWindow()->isVisible());
    delegate.handleHotKey(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));
    // Ids that name no hot key do nothing.
    delegate.handleHotKey(0);
    delegate.handleHotKey(4);
    EXPECT_FALSE(panel->isVisible());
}

TEST(WindowPresentation, TheLibrarysFirstShowingSearchesOnceAndBuildsNoCapturePanel)
{
    AppDelegate delegate;
    delegate.presentLibraryWindow();
    ASSERT_NE(delegate.libraryWindow(), nullptr);
    // The whole library is searched as the window comes on screen, and not once more as it is built.
    auto *vm = delegate.libraryWindow()->findChild<QQuickItem *>(QStringLiteral("libraryView"))->property("vm").value<LibraryViewModel *>();
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->searchCount(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return vm->searchCount() == 1; }, 2000));
    // The panel (the shell's one tool window) is built when it is first asked for, not to be hidden.
    for (QWindow *window : QGuiApplication::topLevelWindows())
        EXPECT_NE(window->type(), Qt::Tool) << window->title().toStdString();
    delegate.showCapture();
    EXPECT_TRUE(delegate.capturePanel().isVisible());
    EXPECT_FALSE(delegate.libraryWindow()->isVisible());
}

TEST(WindowPresentation, AFadeOutThatEndsAfterANewShowingLeavesThePanelShown)
{
    AppDelegate delegate;
    CapturePanelController &panel = delegate.capturePanel();
    panel.show();
    panel.hide(); // the fade-out starts
    panel.show(); // and the panel is shown again before it ends
    QTest::qWait(2 * CapturePanelController::fadeMs + 100);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_DOUBLE_EQ(panel.panel()->opacity(), 1.0);
}

namespace {

// The library window presented and given the keyboard.
QQuickWindow *activeLibraryWindow(AppDelegate &delegate)
{
    delegate.presentLibraryWindow();
    QQuickWindow *library = delegate.libraryWindow();
    if (!library)
        return nullptr;
    library->requestActivate();
    if (!QTest::qWaitForWindowActive(library) || QGuiApplication::focusWindow() != library)
        return nullptr;
    return library;
}

// The first visible item of that name under `from` that `accept` takes.
QQuickItem *firstNamed(QQuickItem *from, const QString &name, const std::function<bool(QQuickItem *)> &accept = {})
{
    for (QQuickItem *child : from->childItems()) {
        if (child->objectName() == name && child->isVisible() && (!accept || accept(child)))
            return child;
        if (QQuickItem *found = firstNamed(child, name, accept))
            return found;
    }
    return nullptr;
}

} // namespace

TEST(WindowPresentation, EscapeInTheLibraryWindowPostsTheEscapeNotificationOnceAndClosesTheWindows)
{
    AppDelegate delegate;
    QQuickWindow *library = activeLibraryWindow(delegate);
    ASSERT_NE(library, nullptr);
    QSignalSpy escape(&AppEvents::shared(), &AppEvents::escapePressed);
    QTest::keyClick(library, Qt::Key_Escape);
    EXPECT_EQ(escape.count(), 1);
    // The library's content answers it by ordering out the library and settings windows.
    EXPECT_FALSE(library->isVisible());
}

TEST(WindowPresentation, EscapeInARenameFieldCancelsTheRenameAndKeepsTheWindowOpen)
{
    Store &store = Store::shared();
    const QString path = QStringLiteral("screenshots/") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                         + QStringLiteral(".png");
    const Capture shot = store.addScreenshot(path, QStringLiteral("Board photo"), std::nullopt).capture;
    const auto storedTitle = [&] { return store.fullCapture(shot.id).value().pageTitle.value_or(QString()); };
    AppDelegate delegate;
    QQuickWindow *library = activeLibraryWindow(delegate);
    ASSERT_NE(library, nullptr);
    auto *vm = library->findChild<QQuickItem *>(QStringLiteral("libraryView"))->property("vm").value<LibraryViewModel *>();
    ASSERT_TRUE(vm);
    QSignalSpy escape(&AppEvents::shared(), &AppEvents::escapePressed);
    const auto holdsShot = [](QQuickItem *item) { return item->property("title").toString() == QStringLiteral("Board photo"); };

    const struct {
        const char *layout;
        LibraryViewModel::ViewMode mode;
        const char *view;
        const char *field;
    } cases[] = {{"card", LibraryViewModel::ViewMode::editorial, "captureCard", "renameField"},
                 {"tile", LibraryViewModel::ViewMode::canvas, "canvasTile", "tileRenameField"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.layout);
        vm->setViewMode(c.mode);
        QQuickItem *view = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (view = firstNamed(library->contentItem(), QLatin1String(c.view), holdsShot)); }, 5000));
        QMetaObject::invokeMethod(view, "beginRename");
        QQuickItem *field = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (field = firstNamed(view, QLatin1String(c.field))) && field->hasActiveFocus(); }, 5000));
        for (const QChar ch : QStringLiteral(" draft"))
            QTest::keyClick(library, ch.toLatin1());
        ASSERT_EQ(field->property("text").toString(), QStringLiteral("Board photo draft"));

        QTest::keyClick(library, Qt::Key_Escape);
        EXPECT_FALSE(view->property("isRenaming").toBool());
        EXPECT_TRUE(library->isVisible());
        EXPECT_EQ(escape.count(), 0);
        // Nothing was written, also not by the focus the field lost.
        QTest::qWait(300);
        EXPECT_EQ(storedTitle(), QStringLiteral("Board photo"));
        EXPECT_EQ(view->property("title").toString(), QStringLiteral("Board photo"));
    }

    // With no field edited, Escape closes the window as before.
    QTest::keyClick(library, Qt::Key_Escape);
    EXPECT_EQ(escape.count(), 1);
    EXPECT_FALSE(library->isVisible());
}

TEST(WindowPresentation, AskHotKeyShowsTheLibraryAndPostsOpenAsk)
{
    AppDelegate delegate;
    QSignalSpy ask(&AppEvents::shared(), &AppEvents::openAsk);
    delegate.handleHotKey(3);
    ASSERT_NE(delegate.libraryWindow(), nullptr);
    EXPECT_TRUE(delegate.libraryWindow()->isVisible());
    EXPECT_EQ(ask.count(), 1);
    delegate.showAskPane();
    EXPECT_EQ(ask.count(), 2);
}

TEST(WindowPresentation, TheShowSettingsNotificationOpensSettingsOnTheNextTurn)
{
    AppDelegate delegate;
    delegate.observeShowSettings();
    emit AppEvents::shared().showSettings();
    EXPECT_EQ(delegate.settingsWindow(), nullptr); // not from inside the poster's call
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.settingsWindow() && delegate.settingsWindow()->isVisible(); }, 2000));
}
