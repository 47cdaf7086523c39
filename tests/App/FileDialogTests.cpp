// The open and save dialogs of the real application on Xvfb, with no desktop
// portal behind them: "Choose file" on the onboarding's import step and in
// Settings → Data, a bookmarks file picked in the dialog itself (its path typed
// into the dialog's location field through xdotool), the import's progress and
// result on screen, and an export written through the real save dialog. Places
// and texts come from the view tree the application publishes.
#include "Platform/Settings.h"
#include "support/AccessibleTree.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

using Node = AccessibleTree::Node;

QByteArray bookmarksFile(const QStringList &links)
{
    QByteArray text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
    for (const QString &link : links)
        text += "    <DT><A HREF=\"" + link.toUtf8() + "\" ADD_DATE=\"1700000000\">" + link.toUtf8() + "</A>\n";
    return text + "</DL><p>\n";
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The real application on a private X display with its view tree published.
struct AppOnScreen {
    XSession x;
    AccessibleTree tree;
    std::unique_ptr<AppProcess> app;

    bool start()
    {
        if (!x.isRunning() || !tree.isRunning())
            return false;
        app = std::make_unique<AppProcess>(tree.environment(x.environment()));
        return true;
    }
    qint64 pid() const { return app->process().processId(); }
    std::optional<Node> waitFor(const QString &name, const QString &role = {}, int timeoutMs = 10000) const
    {
        return tree.waitFor(pid(), name, role, timeoutMs);
    }
    // Clicks the middle of the named node once it shows.
    bool click(const QString &name, const QString &role = {})
    {
        const std::optional<Node> node = waitFor(name, role);
        if (!node)
            return false;
        x.click(node->centre());
        return true;
    }
    std::string explain() { return (tree.dump(pid()) + app->output()).toStdString(); }

    // The dialog is on screen: its location field (Ctrl+L) takes the path, and
    // Return picks that file and closes the dialog.
    void typeIntoDialog(const QString &path)
    {
        QThread::msleep(300);
        x.key(QStringLiteral("ctrl+l"));
        QThread::msleep(300);
        x.key(QStringLiteral("ctrl+a"));
        x.type(path);
        x.key(QStringLiteral("Return"));
    }
};

// What the dialogs must never print: the non-native dialog failing to load.
void expectDialogsLoaded(AppProcess &app)
{
    EXPECT_FALSE(app.output().contains(QStringLiteral("Failed to load non-native"))) << app.output().toStdString();
    EXPECT_FALSE(app.output().contains(QStringLiteral("is not installed"))) << app.output().toStdString();
    EXPECT_EQ(app.process().state(), QProcess::Running) << app.output().toStdString();
}

} // namespace

TEST(FileDialogs, OnboardingChooseFileImportsTheFilePickedInTheDialog)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("bookmarks.html"));
    ASSERT_TRUE(writeFile(file, bookmarksFile({QStringLiteral("https://one.example/"), QStringLiteral("https://two.example/"),
                                               QStringLiteral("https://three.example/")})));
    AppOnScreen screen;
    ASSERT_TRUE(screen.start());
    ASSERT_TRUE(screen.x.waitForWindow(onboardingTitle, true, 20000)) << screen.app->output().toStdString();

    // Welcome, Connect, Capture, then the import step.
    const QString button = QStringLiteral("push button");
    ASSERT_TRUE(screen.click(QStringLiteral("Show me"), button)) << screen.explain();
    ASSERT_TRUE(screen.waitFor(QStringLiteral("Continue"), button)) << screen.explain();
    QThread::msleep(500);
    ASSERT_TRUE(screen.click(QStringLiteral("Skip for now"), button)) << screen.explain();
    ASSERT_TRUE(screen.waitFor(QStringLiteral("Next: Import bookmarks"), button)) << screen.explain();
    QThread::msleep(500);
    ASSERT_TRUE(screen.click(QStringLiteral("Skip for now"), button)) << screen.explain();
    ASSERT_TRUE(screen.waitFor(QStringLiteral("Import your bookmarks"))) << screen.explain();
    QThread::msleep(500);

    ASSERT_TRUE(screen.click(QStringLiteral("Choose file"), button)) << screen.explain();
    ASSERT_TRUE(screen.waitFor(QStringLiteral("Open"), button)) << screen.explain();
    keepPicture(screen.x.grab(*screen.x.visibleWindow(onboardingTitle)), QStringLiteral("onboarding-choose-file-live"));
    expectDialogsLoaded(*screen.app);
    screen.typeIntoDialog(file);

    EXPECT_TRUE(screen.waitFor(QStringLiteral("Imported successfully"))) << screen.explain();
    EXPECT_TRUE(screen.waitFor(QStringLiteral("3 links ready to search"))) << screen.explain();
    keepPicture(screen.x.grab(*screen.x.visibleWindow(onboardingTitle)), QStringLiteral("onboarding-import-result-live"));
    expectDialogsLoaded(*screen.app);
}

TEST(FileDialogs, SettingsDataImportsThroughTheOpenDialogAndExportsThroughTheSaveDialog)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("bookmarks.html"));
    ASSERT_TRUE(writeFile(file, bookmarksFile({QStringLiteral("https://alpha.example/"), QStringLiteral("https://beta.example/")})));
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    // Favicons from a closed loopback port, never from the public service.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
    Settings::sync();
    AppOnScreen screen;
    ASSERT_TRUE(screen.start());
    ASSERT_TRUE(screen.x.waitForWindow(libraryTitle, true, 20000)) << screen.app->output().toStdString();
    QThread::msleep(300);
    screen.x.key(QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(screen.x.waitForWindow(settingsTitle, true, 5000)) << screen.app->output().toStdString();
    ASSERT_TRUE(screen.click(QStringLiteral("Data"), QStringLiteral("push button"))) << screen.explain();

    // Import: the open dialog, the file typed into it, the counts under the bar.
    ASSERT_TRUE(screen.click(QStringLiteral("Choose file…"), QStringLiteral("push button"))) << screen.explain();
    ASSERT_TRUE(screen.waitFor(QStringLiteral("Choose bookmarks HTML"))) << screen.explain();
    EXPECT_TRUE(screen.waitFor(QStringLiteral("Open"), QStringLiteral("push button"))) << screen.explain();
    expectDialogsLoaded(*screen.app);
    screen.typeIntoDialog(file);
    EXPECT_TRUE(screen.waitFor(QStringLiteral("2 added · 0 already present · 2 found"))) << screen.explain();
    keepPicture(screen.x.grab(*screen.x.visibleWindow(settingsTitle)), QStringLiteral("settings-data-imported-live"));

    // Export JSON: a save dialog whose button reads Save, and the file it names written.
    // The export row is scrolled up into view first.
    const QRect settings = *screen.x.visibleWindow(settingsTitle);
    screen.x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(settings.center().x()),
                                             QString::number(settings.center().y()), QStringLiteral("click"),
                                             QStringLiteral("--repeat"), QStringLiteral("6"), QStringLiteral("5")});
    QThread::msleep(500);
    ASSERT_TRUE(screen.click(QStringLiteral("Export JSON"), QStringLiteral("push button"))) << screen.explain();
    ASSERT_TRUE(screen.waitFor(QStringLiteral("Save export as"))) << screen.explain();
    EXPECT_TRUE(screen.waitFor(QStringLiteral("Save"), QStringLiteral("push button"))) << screen.explain();
    EXPECT_FALSE(screen.tree.find(screen.pid(), QStringLiteral("Open"), QStringLiteral("push button"))) << screen.explain();
    keepPicture(screen.x.grab(*screen.x.visibleWindow(settingsTitle)), QStringLiteral("settings-export-dialog-live"));
    const QString exported = folder.filePath(QStringLiteral("library.json"));
    screen.typeIntoDialog(exported);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(exported) && QFile(exported).size() > 0; }, 10000)) << screen.explain();
    QFile json(exported);
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QByteArray text = json.readAll();
    EXPECT_TRUE(text.contains("quenlo-export")) << text.constData();
    EXPECT_TRUE(text.contains("alpha.example")) << text.constData();
    EXPECT_TRUE(text.contains("beta.example")) << text.constData();
    expectDialogsLoaded(*screen.app);
}
