// The delegate's windows without a display (offscreen): created once and kept,
// their sizes, titles and flags, what presenting one does to the others and
// to the capture panel, and the notifications it posts.
#include "App/AppDelegate.h"
#include "App/CapturePanelController.h"
#include "Views/AppEvents.h"
#include "Views/CaptureBarModel.h"

#include <gtest/gtest.h>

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

TEST(WindowPresentation, AFadeOutThatEndsAfterANewShowingLeavesThePanelShown)
{
    AppDelegate delegate;
    CapturePanelController &panel = delegate.capturePanel();
    panel.show();
    panel.hide();         // the fade-out starts
    panel.show();         // and the panel is shown again before it ends
    QTest::qWait(2 * CapturePanelController::fadeMs + 100);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_DOUBLE_EQ(panel.panel()->opacity(), 1.0);
}

TEST(WindowPresentation, EscapeInTheLibraryWindowPostsTheEscapeNotificationOnceAndClosesTheWindows)
{
    AppDelegate delegate;
    delegate.presentLibraryWindow();
    QQuickWindow *library = delegate.libraryWindow();
    ASSERT_NE(library, nullptr);
    library->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(library));
    ASSERT_EQ(QGuiApplication::focusWindow(), library);
    QSignalSpy escape(&AppEvents::shared(), &AppEvents::escapePressed);
    QTest::keyClick(library, Qt::Key_Escape);
    EXPECT_EQ(escape.count(), 1);
    // The library's content answers it by ordering out the library and settings windows.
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
