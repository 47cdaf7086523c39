// The data section and the import view on screen (offscreen), driven as a person
// would: choosing files through their dialogs, clicking, dropping a file.
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Services/BookmarkImporter.h"
#include "Services/Exporter.h"
#include "Services/Provider.h"
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "Views/Data/ImportViewModel.h"

#include "support/AwaitTask.h"
#include "support/ChildTest.h"
#include "support/ColorsOnScreen.h"
#include "support/PrivateSessionBus.h"
#include "support/SharedLibrary.h"
#include "support/TestApplication.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <map>
#include <set>

// The screens' file dialogs fall back to Qt's widget dialog, which needs a QApplication.
[[maybe_unused]] const bool widgets = useTestApplication([](int &argc, char **argv) -> std::unique_ptr<QGuiApplication> {
    return std::make_unique<QApplication>(argc, argv);
});

namespace {

QByteArray bookmarks(const QStringList &links)
{
    QByteArray text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
    for (const QString &link : links)
        text += "    <DT><A HREF=\"" + link.toUtf8() + "\" ADD_DATE=\"1700000000\">" + link.toUtf8() + "</A>\n";
    return text + "</DL><p>\n";
}

// A capture brought in by an import, stored and in the published list.
void storeImported(const QString &url)
{
    Capture imported(url, Capture::Kind::url, url);
    imported.isImported = true;
    Store::shared().insert(imported);
    Store::shared().refreshCapturesNow();
}

class DataViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        emptySharedLibrary();
        installDesignFonts();
        setUpDesignComponents(*view.engine());
        setUpDataViews(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(560, 620);
    }

    void load(const char *name)
    {
        view.setSource(QUrl(QStringLiteral("qrc:/Quenlo/Data/src/Views/Data/") + QLatin1String(name)));
        ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    QObject *find(const char *name) { return view.rootObject()->findChild<QObject *>(QLatin1String(name)); }
    QQuickItem *item(const char *name) { return qobject_cast<QQuickItem *>(find(name)); }
    QString text(const char *name) { return find(name)->property("text").toString(); }
    bool shown(const char *name) { return item(name)->isVisible(); }

    void click(QQuickItem *target)
    {
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isVisible());
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
    }

    // What a person's choice in a file dialog comes to.
    void choose(const char *dialog, const char *property, const QUrl &url)
    {
        QObject *d = find(dialog);
        ASSERT_TRUE(d);
        d->setProperty(property, url);
        QMetaObject::invokeMethod(d, "accepted");
    }

    // The file dialog a button opened: where the desktop offers none of its
    // own (as here), Qt's widget dialog.
    QFileDialog *waitForFileDialog()
    {
        QFileDialog *open = nullptr;
        const auto found = [&] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
                    open = dialog;
            return open != nullptr;
        };
        return QTest::qWaitFor(found, 5000) ? open : nullptr;
    }

    // A window of its own above the screen that opened it, not a panel drawn inside it.
    void expectOwnWindow(QFileDialog &dialog, const QString &title)
    {
        EXPECT_TRUE(dialog.isWindow());
        EXPECT_EQ(dialog.windowTitle(), title);
        ASSERT_TRUE(dialog.windowHandle());
        EXPECT_NE(dialog.windowHandle(), &view);
        EXPECT_EQ(dialog.windowHandle()->transientParent(), &view);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.windowHandle()));
    }

    // The row of `path` once the dialog has listed its folder.
    QModelIndex listedRow(QFileDialog &dialog, const QString &path)
    {
        auto *details = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
        auto *files = details ? qobject_cast<QFileSystemModel *>(details->model()) : nullptr;
        if (!files)
            return {};
        QModelIndex row;
        const bool listed = QTest::qWaitFor([&] {
            row = files->index(path);
            return row.isValid() && !files->data(row.siblingAtColumn(3)).toString().isEmpty()
                   && details->visualRect(row).isValid();
        }, 5000);
        return listed ? row : QModelIndex();
    }

    // The path entered in the name field, then Return. Nothing of the dialog
    // stays on screen once it closed: not the list of names the field proposes
    // as it is typed in, which the folder's listing can bring after a typed
    // path was chosen (as complete() here, at once and a turn later) and which
    // would take the next steps' keys and clicks.
    static void enterInDialog(QFileDialog &dialog, const QString &path)
    {
        auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }));
        for (int turn = 0; turn < 2; ++turn) {
            for (QCompleter *completer : dialog.findChildren<QCompleter *>())
                completer->complete();
            QTest::qWait(0);
        }
        for (QWidget *widget : QApplication::topLevelWidgets())
            EXPECT_FALSE(widget->isVisible() && widget->windowFlags().testFlag(Qt::Popup))
                << "left on screen: " << widget->metaObject()->className();
    }

    void waitImportEnds()
    {
        BookmarkImporter &importer = BookmarkImporter::shared();
        ASSERT_TRUE(QTest::qWaitFor([&] { return importer.hasProgress() && !importer.isRunning(); }, 10000));
        QTest::qWait(20);
    }

    QTemporaryDir dir;
    QQuickView view;
};

TEST_F(DataViewsTest, DataSectionImportsDeletesAndExports)
{
    Store &store = Store::shared();
    load("DataSection.qml");
    EXPECT_FALSE(shown("deleteImported"));
    EXPECT_FALSE(shown("cancelImport"));

    const QString file = dir.filePath(QStringLiteral("bookmarks.html"));
    writeFile(file, bookmarks({"https://one.example/", "https://two.example/", "https://one.example/"}));
    choose("bookmarksDialog", "file", QUrl::fromLocalFile(file));
    waitImportEnds();
    EXPECT_EQ(text("importCounts"), QStringLiteral("2 added · 1 already present · 3 found"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("deleteImported"); }, 3000));
    EXPECT_EQ(text("deleteImported"), QStringLiteral("Delete 2 imported"));

    // Delete n imported asks first: Cancel keeps everything, confirming removes them at once.
    QObject *dialog = find("wipeDialog");
    click(item("deleteImported"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));
    click(item("wipeCancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_EQ(store.count(), 2);
    EXPECT_TRUE(shown("deleteImported"));
    click(item("deleteImported"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Delete 2 imported captures?"));
    click(item("wipeConfirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("wipeLine") == QStringLiteral("Removed 2 imported captures."); })) << text("wipeLine").toStdString();
    EXPECT_FALSE(shown("deleteImported"));
    EXPECT_EQ(store.count(), 0);

    // Three exports through their dialogs.
    Capture kept(QStringLiteral("https://kept.example/"), Capture::Kind::url, QStringLiteral("https://kept.example/"));
    store.insert(kept);
    store.refreshCapturesNow();
    Exporter &exporter = Exporter::shared();
    find("saveDialog")->setProperty("format", 0);
    choose("saveDialog", "file", QUrl::fromLocalFile(dir.filePath(QStringLiteral("lib.json"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && QFile::exists(dir.filePath(QStringLiteral("lib.json"))); }, 5000));
    find("saveDialog")->setProperty("format", 1);
    choose("saveDialog", "file", QUrl::fromLocalFile(dir.filePath(QStringLiteral("lib.html"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && QFile::exists(dir.filePath(QStringLiteral("lib.html"))); }, 5000));
    // The folder dialog's choice cannot be set from outside: its accepted action is called with it.
    QMetaObject::invokeMethod(view.rootObject(), "folderChosen", Q_ARG(QVariant, QUrl::fromLocalFile(dir.path())));
    const QString folder = dir.filePath(QStringLiteral("Quenlo Export ") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && QDir(folder).entryList(QDir::Files).size() == 1; }, 5000));
    EXPECT_TRUE(readAll(dir.filePath(QStringLiteral("lib.json"))).contains("https:\\/\\/kept.example\\/")
                || readAll(dir.filePath(QStringLiteral("lib.json"))).contains("https://kept.example/"));
    EXPECT_TRUE(readAll(dir.filePath(QStringLiteral("lib.html"))).contains("https://kept.example/"));
    EXPECT_FALSE(shown("exportFailure"));

    // A failed export says so in the export block.
    find("saveDialog")->setProperty("format", 1);
    choose("saveDialog", "file", QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing/lib.html"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("exportFailure"); }, 5000));
    EXPECT_TRUE(text("exportFailure").startsWith(QStringLiteral("Export failed: ")));
}

// "Choose file…", the export buttons and the onboarding's "Choose file" open
// their dialogs in windows of their own (where the desktop offers no dialog of
// its own, Qt's widget one), each with the columns of a file's size, kind and
// date shown whole, and what is chosen there is imported or written. It
// starts where the shared importer has never run, which only a process of
// its own has.
TEST_F(DataViewsTest, TheFileDialogsOpenInWindowsOfTheirOwnAndBringBackTheChoice)
{
    if (handedToAProcessOfItsOwn())
        return;
    Store::shared();
    const QString home = QDir::homePath();
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    const QString file = QDir(home).filePath(QStringLiteral("bookmarks.html"));
    writeFile(file, bookmarks({"https://one.example/", "https://two.example/"}));

    // The onboarding's import step, where nothing was imported yet.
    const QString first = dir.filePath(QStringLiteral("first.html"));
    writeFile(first, bookmarks({"https://three.example/"}));
    load("ImportView.qml");
    click(item("chooseFileButton"));
    QFileDialog *dialog = waitForFileDialog();
    ASSERT_TRUE(dialog);
    expectOwnWindow(*dialog, QStringLiteral("Choose bookmarks HTML"));
    enterInDialog(*dialog, first);
    waitImportEnds();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("resultBlock"); }));
    EXPECT_EQ(text("readyLine"), QStringLiteral("1 links ready to search"));

    // The data section.
    load("DataSection.qml");

    click(item("chooseFile"));
    dialog = waitForFileDialog();
    ASSERT_TRUE(dialog);
    expectOwnWindow(*dialog, QStringLiteral("Choose bookmarks HTML"));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->directory().absolutePath(), home);
    const QModelIndex row = listedRow(*dialog, file);
    ASSERT_TRUE(row.isValid());
    auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    for (int column = 1; column <= 3; ++column) {
        const QString shown = row.siblingAtColumn(column).data().toString();
        EXPECT_GE(details->header()->sectionSize(column), details->fontMetrics().horizontalAdvance(shown))
            << "column " << column << " cuts " << shown.toStdString();
    }
    enterInDialog(*dialog, file);
    waitImportEnds();
    EXPECT_EQ(text("importCounts"), QStringLiteral("2 added · 0 already present · 2 found"));
    EXPECT_FALSE(dialog->isVisible());
    // What is exported is the library as published.
    ASSERT_TRUE(QTest::qWaitFor([] { return Store::shared().captures().size() == 3; }));

    // The save dialog proposes the day's name in the home folder, for each format.
    Exporter &exporter = Exporter::shared();
    for (const auto &[button, suffix] : {std::pair{"exportJSON", ".json"}, std::pair{"exportHTML", ".html"}}) {
        SCOPED_TRACE(button);
        click(item(button));
        dialog = waitForFileDialog();
        ASSERT_TRUE(dialog);
        expectOwnWindow(*dialog, QStringLiteral("Save export as"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->directory().absolutePath(), home);
        const QString proposed = QStringLiteral("quenlo-") + today + QLatin1String(suffix);
        EXPECT_EQ(dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text(), proposed);
        QStringList accepting;
        const auto *buttons = dialog->findChild<QDialogButtonBox *>();
        for (QAbstractButton *button : buttons->buttons())
            if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
                accepting << button->text().remove(u'&');
        EXPECT_EQ(accepting, QStringList{QStringLiteral("Save")});
        const QString target = dir.filePath(proposed);
        enterInDialog(*dialog, target);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && readAll(target).contains("two.example"); }, 5000));
    }

    // The folder dialog starts in the home folder; the export's own folder is made in the one chosen.
    click(item("exportMarkdown"));
    dialog = waitForFileDialog();
    ASSERT_TRUE(dialog);
    expectOwnWindow(*dialog, QStringLiteral("Choose export folder"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->directory().absolutePath(), home);
    enterInDialog(*dialog, dir.path());
    const QString folder = dir.filePath(QStringLiteral("Quenlo Export ") + today);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && QDir(folder).entryList(QDir::Files).size() == 3; }, 5000));
}

// The widget dialog draws in the scheme of the moment: a dark list in dark and
// a light one in light, and in both its folder path, its rows and the chosen
// row stand out from what they are drawn on.
TEST_F(DataViewsTest, TheFileDialogIsReadableInBothSchemes)
{
    const auto lightAgain = qScopeGuard([] { ColorScheme::instance().setMode(AppearanceMode::light); });
    const QString file = QDir(QDir::homePath()).filePath(QStringLiteral("bookmarks.html"));
    writeFile(file, bookmarks({"https://one.example/"}));
    writeFile(QDir(QDir::homePath()).filePath(QStringLiteral("notes.html")), "notes");
    load("DataSection.qml");
    for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light}) {
        const bool dark = mode == AppearanceMode::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        ColorScheme::instance().setMode(mode);
        click(item("chooseFile"));
        QFileDialog *dialog = waitForFileDialog();
        ASSERT_TRUE(dialog);
        // Rows move while the folder is read and sorted: they are followed by their files.
        const QPersistentModelIndex chosen = listedRow(*dialog, file);
        ASSERT_TRUE(chosen.isValid());
        auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        QTest::mouseClick(details->viewport(), Qt::LeftButton, {}, details->visualRect(chosen).center());
        const QPersistentModelIndex other = listedRow(*dialog, QDir(QDir::homePath()).filePath(QStringLiteral("notes.html")));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return details->selectionModel()->isRowSelected(chosen.row(), chosen.parent()) && details->visualRect(chosen).isValid()
                   && details->visualRect(other).isValid();
        }));
        QTest::qWait(50);
        const QImage grab = dialog->grab().toImage();
        const auto inDialog = [&](const QWidget &widget, QRect area) {
            return QRect(widget.mapTo(dialog, area.topLeft()), area.size());
        };
        const auto rowArea = [&](const QPersistentModelIndex &row) {
            const QRect name = details->visualRect(row);
            return inDialog(*details->viewport(), QRect(0, name.top(), details->viewport()->width(), name.height()));
        };

        const QColor listFill = dominantColor(grab, inDialog(*details->viewport(), details->viewport()->rect()));
        EXPECT_EQ(luminance(listFill) < 0.3, dark) << listFill.name().toStdString();
        const QColor rowFill = dominantColor(grab, rowArea(other));
        EXPECT_GT(standOut(grab, rowArea(other), rowFill), 0.5) << "a file's row on " << rowFill.name().toStdString();
        const QColor chosenFill = dominantColor(grab, rowArea(chosen));
        EXPECT_NE(chosenFill, rowFill) << "the chosen row is marked";
        EXPECT_GT(standOut(grab, rowArea(chosen), chosenFill), 0.5) << "the chosen row on " << chosenFill.name().toStdString();
        auto *path = dialog->findChild<QComboBox *>(QStringLiteral("lookInCombo"));
        ASSERT_TRUE(path);
        const QRect pathArea = inDialog(*path, path->rect());
        const QColor pathFill = dominantColor(grab, pathArea);
        EXPECT_GT(standOut(grab, pathArea, pathFill), 0.5) << "the folder's path on " << pathFill.name().toStdString();
        EXPECT_EQ(luminance(pathFill) < 0.5, dark) << pathFill.name().toStdString();
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }));
    }
}

// A typed name whose list of proposals is on screen, and Return: the list takes
// the key and hands it to the field, whose Return closes the dialog with the
// file while the list is still handling that key; whether the field kept the
// keyboard focus or the window system gave it to the list's own window.
TEST_F(DataViewsTest, ReturnWhileTheProposedNamesShowPicksTheFile)
{
    const QString file = dir.filePath(QStringLiteral("bookmarks.html"));
    writeFile(file, bookmarks({"https://one.example/", "https://two.example/"}));
    writeFile(dir.filePath(QStringLiteral("bookmarks-old.html")), bookmarks({"https://three.example/"}));
    load("DataSection.qml");
    const struct {
        bool fieldKeepsFocus;
        const char *counts;
    } cases[] = {{true, "2 added · 0 already present · 2 found"}, {false, "0 added · 2 already present · 2 found"}};
    for (const auto &[fieldKeepsFocus, counts] : cases) {
        SCOPED_TRACE(fieldKeepsFocus ? "the field keeps the focus" : "the focus left the field");
        click(item("chooseFile"));
        QFileDialog *dialog = waitForFileDialog();
        ASSERT_TRUE(dialog);
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name && name->completer());
        QCompleter *completer = name->completer();
        // The path is typed again while the dialog, opened in the last choice's
        // folder, still writes that choice into the field as it lists it.
        name->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            if (name->text() != file) {
                name->clear();
                QTest::keyClicks(name, file);
            }
            if (!completer->popup()->isVisible())
                completer->complete();
            return name->text() == file && completer->popup()->isVisible();
        }, 5000)) << name->text().toStdString();
        if (!fieldKeepsFocus)
            name->clearFocus();
        QTest::keyClick(completer->popup(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }));
        waitImportEnds();
        EXPECT_EQ(text("importCounts"), QString::fromUtf8(counts));
        QTest::qWait(20);
        EXPECT_FALSE(completer->popup() && completer->popup()->isVisible());
    }
}

// While an export runs the three export buttons rest, and look it, so no second
// export is asked for (and lost); they come back when it ends.
TEST_F(DataViewsTest, WhileAnExportRunsTheExportButtonsRest)
{
    Store &store = Store::shared();
    for (int i = 0; i < 50; ++i) {
        const QString link = QStringLiteral("https://rest.example/%1").arg(i);
        store.insert(Capture(link, Capture::Kind::url, link));
    }
    store.refreshCapturesNow();
    load("DataSection.qml");
    const char *buttons[] = {"exportJSON", "exportHTML", "exportMarkdown"};
    std::map<std::string, qreal> idle;
    for (const char *button : buttons) {
        EXPECT_TRUE(item(button)->isEnabled()) << button;
        idle[button] = item(button)->opacity();
    }

    Exporter &exporter = Exporter::shared();
    find("saveDialog")->setProperty("format", 1);
    choose("saveDialog", "file", QUrl::fromLocalFile(dir.filePath(QStringLiteral("first.html"))));
    ASSERT_TRUE(exporter.isRunning());
    for (const char *button : buttons) {
        EXPECT_FALSE(item(button)->isEnabled()) << button;
        EXPECT_LT(item(button)->opacity(), idle[button]) << button << " looks as it does when it can be pressed";
    }
    EXPECT_TRUE(shown("exportCounts"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning(); }, 5000));
    EXPECT_TRUE(readAll(dir.filePath(QStringLiteral("first.html"))).contains("https://rest.example/49"));
    for (const char *button : buttons) {
        EXPECT_TRUE(item(button)->isEnabled()) << button;
        EXPECT_EQ(item(button)->opacity(), idle[button]) << button;
    }
}

// The delete confirmation opens in the scheme of the moment: a dark dialog with light
// text in the dark scheme, a light one with dark text in the light scheme, whichever way
// the scheme last changed. One that is open when the scheme changes stays readable.
TEST_F(DataViewsTest, TheDeleteConfirmationIsReadableInBothSchemes)
{
    storeImported(QStringLiteral("https://imported.example/"));
    const auto lightAgain = qScopeGuard([] { ColorScheme::instance().setMode(AppearanceMode::light); });
    load("DataSection.qml");
    QObject *dialog = find("wipeDialog");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("deleteImported"); }, 3000));
    const auto readable = [&](const PopupLook &look, const QImage &grab) {
        return look.textStandOut > 0.5 && standOut(grab, *dialog->property("header").value<QQuickItem *>(), look.fill) > 0.5;
    };

    for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light, AppearanceMode::dark}) {
        const bool dark = mode == AppearanceMode::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        ColorScheme::instance().setMode(mode);
        click(item("deleteImported"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));
        QTest::qWait(50);
        QImage grab = view.grabWindow();
        const PopupLook look = popupLook(grab, *dialog);
        EXPECT_EQ(luminance(look.fill) < 0.3, dark) << look.fill.name().toStdString();
        EXPECT_TRUE(readable(look, grab)) << "the title and the message on " << look.fill.name().toStdString();

        ColorScheme::instance().setMode(dark ? AppearanceMode::light : AppearanceMode::dark);
        QTest::qWait(50);
        grab = view.grabWindow();
        EXPECT_TRUE(readable(popupLook(grab, *dialog), grab)) << "once the scheme changed";
        click(item("wipeCancel"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }));
    }
    Store::shared().deleteImported();
    Store::shared().refreshCapturesNow();
}

TEST_F(DataViewsTest, CancelShowsOnlyWhileAnImportRunsAndStopsItAfterItsBatch)
{
    Store::shared();
    load("DataSection.qml");
    QStringList links;
    for (int i = 0; i < 1300; ++i)
        links << QStringLiteral("https://cancel.example/%1").arg(i);
    const QString file = dir.filePath(QStringLiteral("many.html"));
    writeFile(file, bookmarks(links));
    BookmarkImporter &importer = BookmarkImporter::shared();
    bool clicked = false;
    QObject::connect(&importer, &BookmarkImporter::progressChanged, &view, [&] {
        if (importer.written() == 500 && importer.isRunning() && !clicked) {
            clicked = true;
            QCoreApplication::processEvents();
            click(item("cancelImport"));
        }
    });
    choose("bookmarksDialog", "file", QUrl::fromLocalFile(file));
    waitImportEnds();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(text("importCounts"), QStringLiteral("500 added · 0 already present · 1300 found"));
    EXPECT_FALSE(shown("cancelImport"));
}

// The import view as the onboarding first shows it: the shared importer has
// never run, which only a process of its own has.
TEST_F(DataViewsTest, ImportViewShowsProgressAndResultOfADroppedFile)
{
    if (handedToAProcessOfItsOwn())
        return;
    Store::shared();
    load("ImportView.qml");
    QSignalSpy skipped(view.rootObject(), SIGNAL(skip()));
    EXPECT_TRUE(shown("dropZone"));
    EXPECT_TRUE(shown("skipButton"));
    EXPECT_TRUE(shown("chooseFileButton"));
    EXPECT_FALSE(shown("startSearchingButton"));
    click(item("skipButton"));
    EXPECT_EQ(skipped.count(), 1);

    QStringList links;
    for (int i = 0; i < 1203; ++i)
        links << QStringLiteral("https://drop.example/%1").arg(i);
    const QString file = dir.filePath(QStringLiteral("dropped.html"));
    writeFile(file, bookmarks(links));
    // Three of them are in the library already.
    for (int i = 0; i < 3; ++i)
        Store::shared().insert(Capture(links[i], Capture::Kind::url, links[i]));

    // Only a drag that brings a file of this computer lights the drop zone.
    for (const QList<QUrl> &urls : QList<QList<QUrl>>{{QUrl(QStringLiteral("https://example.org/bookmarks.html"))},
                                                      {QUrl(QStringLiteral("sftp://host/bookmarks.html"))},
                                                      {QUrl(QStringLiteral("https://example.org/")), QUrl::fromLocalFile(file)}}) {
        SCOPED_TRACE(urls.first().toString().toStdString());
        QMimeData links;
        links.setUrls(urls);
        QDragEnterEvent enter(QPoint(280, 60), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &enter);
        QDragMoveEvent move(QPoint(280, 60), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &move);
        EXPECT_FALSE(view.rootObject()->property("isHovering").toBool());
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&view, &leave);
    }

    // A file dragged in from the file manager and dropped anywhere on the view.
    BookmarkImporter &importer = BookmarkImporter::shared();
    std::vector<QString> progressLines;
    // Where the progress block stands, from its first frame (the drop zone still
    // fading out) to its last: the fade must not push it down.
    std::set<qreal> progressPlaces;
    QObject::connect(&importer, &BookmarkImporter::progressChanged, &view, [&] {
        QCoreApplication::processEvents();
        if (shown("progressBlock")) {
            progressLines.push_back(text("importedLine") + QLatin1Char('|') + text("duplicateLine"));
            progressPlaces.insert(item("progressBlock")->mapToScene(QPointF(0, 0)).y());
        }
    });
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file), QUrl::fromLocalFile(dir.filePath(QStringLiteral("second.html")))});
    const QPoint at(280, 60);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &move);
    EXPECT_TRUE(view.rootObject()->property("isHovering").toBool());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &drop);

    waitImportEnds();
    ASSERT_FALSE(progressLines.empty());
    EXPECT_EQ(progressLines.front(), QStringLiteral("Imported: 0 of 0|")) << "right after the start, before the first batch";
    EXPECT_EQ(progressPlaces.size(), 1u);
    EXPECT_NE(std::find(progressLines.begin(), progressLines.end(), QStringLiteral("Imported: 500 of 1203|(3 duplicate)")),
              progressLines.end());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("resultBlock"); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("dropZone"); })) << "the drop zone fades out";
    EXPECT_EQ(text("readyLine"), QStringLiteral("1200 links ready to search"));
    EXPECT_EQ(text("skippedLine"), QStringLiteral("(3 duplicates skipped)"));
    EXPECT_TRUE(shown("startSearchingButton"));
    EXPECT_FALSE(shown("skipButton"));
    QSignalSpy completed(view.rootObject(), SIGNAL(importComplete()));
    click(item("startSearchingButton"));
    EXPECT_EQ(completed.count(), 1);
}

TEST_F(DataViewsTest, AFolderChosenInsteadOfAFileSaysWhyNothingWasImported)
{
    Store::shared();
    load("DataSection.qml");
    EXPECT_FALSE(shown("importFailure"));
    choose("bookmarksDialog", "file", QUrl::fromLocalFile(dir.path()));
    waitImportEnds();
    const QString why = QStringLiteral("Import failed: A folder is not a bookmarks file: choose the HTML file inside it.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("importFailure"); }));
    EXPECT_EQ(text("importFailure"), why);
    EXPECT_FALSE(shown("importCounts")) << "no counts read as a result";

    // The onboarding's view shows the same failure under its drop zone.
    load("ImportView.qml");
    EXPECT_TRUE(shown("dropZone"));
    EXPECT_TRUE(shown("failureLine"));
    EXPECT_EQ(text("failureLine"), why);

    // A file that imports clears it.
    const QString file = dir.filePath(QStringLiteral("good.html"));
    writeFile(file, bookmarks({"https://good.example/"}));
    choose("filePicker", "file", QUrl::fromLocalFile(file));
    waitImportEnds();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("resultBlock"); }));
    EXPECT_FALSE(shown("failureLine"));
    EXPECT_EQ(text("doneTitle"), QStringLiteral("Imported successfully"));
}

// A file from which no bookmark can be read ends with the reason in both
// views, never with counts of nothing.
TEST_F(DataViewsTest, AFileWithNothingToReadSaysWhyInBothViews)
{
    Store::shared();
    struct Case {
        const char *name;
        QByteArray bytes;
        QString why;
    };
    const QString noBookmarks = QStringLiteral("Import failed: The file holds no bookmarks: choose the HTML file your browser exports them to.");
    const std::vector<Case> cases = {
        {"empty.html", QByteArray(), QStringLiteral("Import failed: The file is empty.")},
        {"picture.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20), noBookmarks},
        {"notes.txt", "Bookmarks to sort out:\nhttps://one.example/\n", noBookmarks},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QLatin1String(c.name));
        writeFile(file, c.bytes);
        load("DataSection.qml");
        choose("bookmarksDialog", "file", QUrl::fromLocalFile(file));
        waitImportEnds();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("importFailure"); }));
        EXPECT_EQ(text("importFailure"), c.why);
        EXPECT_FALSE(shown("importCounts")) << text("importCounts").toStdString();

        load("ImportView.qml");
        choose("filePicker", "file", QUrl::fromLocalFile(file));
        waitImportEnds();
        EXPECT_TRUE(shown("dropZone"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("failureLine"); }));
        EXPECT_EQ(text("failureLine"), c.why);
    }
}

// A UTF-8 file with a few bytes that are not UTF-8 imports whole; both views
// say that those bytes were replaced, and the next clean file clears it.
TEST_F(DataViewsTest, BytesReplacedInTheFileAreNamedInBothViews)
{
    Store::shared();
    load("DataSection.qml");
    EXPECT_FALSE(shown("importNotice"));
    const QString file = dir.filePath(QStringLiteral("stray.html"));
    writeFile(file, "<DT><A HREF=\"https://stray.example/1\">Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
                    "e</A>\n"
                    "<DT><A HREF=\"https://stray.example/2\">Caf\xe9 \xe0 emporter</A>\n");
    choose("bookmarksDialog", "file", QUrl::fromLocalFile(file));
    waitImportEnds();
    const QString replaced = QStringLiteral("2 bytes of the file were not valid UTF-8 and were replaced with “\uFFFD”.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("importNotice"); }));
    EXPECT_EQ(text("importNotice"), replaced);
    EXPECT_EQ(text("importCounts"), QStringLiteral("2 added · 0 already present · 2 found"));
    EXPECT_FALSE(shown("importFailure")) << "nothing failed";

    load("ImportView.qml");
    EXPECT_TRUE(shown("resultBlock"));
    EXPECT_EQ(text("doneTitle"), QStringLiteral("Imported successfully"));
    EXPECT_TRUE(shown("noticeLine"));
    EXPECT_EQ(text("noticeLine"), replaced);
    EXPECT_FALSE(shown("failureLine"));

    const QString clean = dir.filePath(QStringLiteral("clean.html"));
    writeFile(clean, "<DT><A HREF=\"https://stray.example/3\">Caf\xc3\xa9</A>\n<DT><A HREF=\"https://stray.example/4\">\xff</A>\n"
                     "<DT><A HREF=\"https://stray.example/5\">\xc3\xa0 la carte</A>\n");
    choose("filePicker", "file", QUrl::fromLocalFile(clean));
    waitImportEnds();
    EXPECT_EQ(text("noticeLine"), QStringLiteral("1 byte of the file was not valid UTF-8 and was replaced with “\uFFFD”."));
    writeFile(clean, bookmarks({"https://stray.example/6"}));
    choose("filePicker", "file", QUrl::fromLocalFile(clean));
    waitImportEnds();
    EXPECT_FALSE(shown("noticeLine"));
}

TEST(ImportFailureLines, FailedReadsAndWritesAreFailuresInBothViewModels)
{
    Store &store = emptySharedLibrary();
    BookmarkImporter &importer = BookmarkImporter::shared();
    DataSectionModel data(store, importer, Exporter::shared(), [] { return QDate(2026, 3, 5); });
    ImportViewModel view(importer);
    QTemporaryDir dir;
    QStringList links;
    for (int i = 0; i < 1300; ++i)
        links << QStringLiteral("https://f.example/%1").arg(i);
    const QString file = dir.filePath(QStringLiteral("bookmarks.html"));
    writeFile(file, bookmarks(links));
    auto execute = [](const char *sql) { Database::pool()->write([sql](Connection &db) { db.execute(QString::fromUtf8(sql)); }); };

    // The library's links cannot be read: nothing is imported, and "0 added · 0
    // already present · 1300 found" would read as a result.
    execute("ALTER TABLE captures RENAME COLUMN sourceURL TO sourceLink");
    awaitTask(importer.importFile(file));
    execute("ALTER TABLE captures RENAME COLUMN sourceLink TO sourceURL");
    EXPECT_EQ(data.importCountsLine(), QString());
    EXPECT_TRUE(data.importFailureLine().startsWith(
        QStringLiteral("Import failed: The library's links could not be read, so nothing was imported: ")))
        << data.importFailureLine().toStdString();
    EXPECT_EQ(view.stateBlock(), QStringLiteral("dropZone"));
    EXPECT_EQ(view.failureLine(), data.importFailureLine());

    // The second batch's write is lost: its 500 bookmarks are failures, not already present.
    execute("CREATE TRIGGER lose_batch BEFORE INSERT ON captures WHEN new.raw = 'https://f.example/700' "
            "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
    awaitTask(importer.importFile(file));
    const QString lost = QStringLiteral("500 bookmarks could not be saved to the library.");
    EXPECT_EQ(data.importCountsLine(), QStringLiteral("800 added · 0 already present · 1300 found"));
    EXPECT_EQ(data.importFailureLine(), lost);
    EXPECT_EQ(view.stateBlock(), QStringLiteral("result"));
    EXPECT_EQ(view.doneTitle(), QStringLiteral("Imported in part"));
    EXPECT_EQ(view.readyLine(), QStringLiteral("800 links ready to search"));
    EXPECT_EQ(view.skippedLine(), QString());
    EXPECT_EQ(view.failureLine(), lost);

    // Once the write goes through, the rest come in and nothing is said to have failed.
    execute("DROP TRIGGER lose_batch");
    awaitTask(importer.importFile(file));
    EXPECT_EQ(data.importCountsLine(), QStringLiteral("500 added · 800 already present · 1300 found"));
    EXPECT_EQ(data.importFailureLine(), QString());
    EXPECT_EQ(view.doneTitle(), QStringLiteral("Imported successfully"));
    EXPECT_EQ(view.failureLine(), QString());
}

// Over the shared importer before it ever ran, which only a process of its own has.
TEST(ImportViewModelLines, StatesFollowTheImporter)
{
    if (handedToAProcessOfItsOwn())
        return;
    ImportViewModel model; // over the shared importer, before any import
    EXPECT_EQ(model.stateBlock(), QStringLiteral("dropZone"));
    EXPECT_FALSE(model.showsStartSearching());
    EXPECT_TRUE(model.handleDrop({}));
    DataSectionModel data(Store::shared(), BookmarkImporter::shared(), Exporter::shared(), [] { return QDate(2026, 3, 5); });
    EXPECT_EQ(data.importCountsLine(), QStringLiteral("0 added · 0 already present · 0 found"));
}

// A section left open past midnight names the next export by the day it is made.
TEST(DataSectionExportNames, EachExportIsNamedByTheDateItIsMade)
{
    Store &store = emptySharedLibrary();
    store.insert(Capture(QStringLiteral("https://dated.example/"), Capture::Kind::url, QStringLiteral("https://dated.example/")));
    store.refreshCapturesNow();
    QDate today(2026, 3, 5);
    DataSectionModel data(store, BookmarkImporter::shared(), Exporter::shared(), [&] { return today; });
    EXPECT_EQ(data.proposedFile(0).fileName(), QStringLiteral("quenlo-2026-03-05.json"));
    EXPECT_EQ(data.proposedFile(1).fileName(), QStringLiteral("quenlo-2026-03-05.html"));

    today = QDate(2026, 3, 6);
    EXPECT_EQ(data.proposedFile(0).fileName(), QStringLiteral("quenlo-2026-03-06.json"));
    EXPECT_EQ(data.proposedFile(1).fileName(), QStringLiteral("quenlo-2026-03-06.html"));
    QTemporaryDir dir;
    Exporter &exporter = Exporter::shared();
    data.exportTo(2, QUrl::fromLocalFile(dir.path()));
    const QString folder = dir.filePath(QStringLiteral("Quenlo Export 2026-03-06"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && QDir(folder).entryList(QDir::Files).size() == 1; }, 5000))
        << QDir(dir.path()).entryList().join(u' ').toStdString();
}

// The note under "AI extractions" for the provider chosen when the section
// opens, with keys in a keyring of the test's own.
TEST(DataSectionExtractionNote, FollowsTheProviderAndItsKey)
{
    if (const QString missing = ownKeyringMissing(); !missing.isEmpty())
        GTEST_SKIP() << "no keyring of the test's own: " << missing.toStdString();
    // The keyring's bus must be the process's first.
    if (handedToAProcessOfItsOwn())
        return;
    ASSERT_TRUE(useOwnKeyring());
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    const QString addKey = QStringLiteral("Add an API key in the AI provider section above to enable extractions and Ask.");
    const QString ownKey = QStringLiteral("Extractions run against your own API key.");
    const QString local = QStringLiteral("Extractions run on your Ollama server; no API key is needed.");
    ASSERT_TRUE(awaitTask(Provider(Provider::openrouter).setAPIKeyAsync(std::nullopt)));
    ASSERT_TRUE(awaitTask(Provider(Provider::anthropic).setAPIKeyAsync(QStringLiteral("sk-ant-note"))));

    const auto noteFor = [](Provider provider) {
        Provider::setCurrent(provider);
        DataSectionModel data;
        QSignalSpy changed(&data, &DataSectionModel::extractionNoteChanged);
        // The key is read from the Secret Service without holding up the interface.
        changed.wait(provider.needsKey() ? 2000 : 0);
        return data.extractionNote();
    };
    EXPECT_EQ(noteFor(Provider::openrouter), addKey);
    EXPECT_EQ(noteFor(Provider::anthropic), ownKey);
    EXPECT_EQ(noteFor(Provider::ollama), local);
    ASSERT_TRUE(awaitTask(Provider(Provider::anthropic).setAPIKeyAsync(std::nullopt)));
}

// A keyring that cannot be read says nothing about the key: the note says
// the key couldn't be read, as the provider section does, and does not ask
// for a key that may well be stored.
TEST(DataSectionExtractionNote, AKeyringThatCannotBeReadIsNotShownAsNoKey)
{
    auto backend = std::make_unique<MemoryKeyStoreBackend>();
    backend->shared->failReads = true;
    KeyStore::shared().setBackend(std::move(backend));
    Provider::setCurrent(Provider::anthropic);
    DataSectionModel data;
    EXPECT_TRUE(QTest::qWaitFor([&] { return data.extractionNote() == QStringLiteral("Couldn't read the saved key: read refused"); }, 5000))
        << data.extractionNote().toStdString();
    Provider::setCurrent(Provider::ollama);
}

// No keyring service at all (a session bus without a Secret Service, or no
// session bus), through the real key store: the note says that one is needed,
// never the bus's words (those go to the log) nor that a keyring is locked.
class DataSectionWithoutKeyringService : public ::testing::TestWithParam<NoKeyringService> {};

TEST_P(DataSectionWithoutKeyringService, TheExtractionNoteSaysAKeyringServiceIsNeeded)
{
    if (handedToAProcessOfItsOwn())
        return;
    ASSERT_TRUE(useNoKeyringService(GetParam()));
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    Provider::setCurrent(Provider::anthropic);
    DataSectionModel data;
    const QString needed = QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save an API key "
                                          "for extractions and Ask.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return data.extractionNote() == needed; }, 15000)) << data.extractionNote().toStdString();
    Provider::setCurrent(Provider::ollama);
}

INSTANTIATE_TEST_SUITE_P(NoKeyring, DataSectionWithoutKeyringService,
                         ::testing::Values(NoKeyringService::busWithoutOne, NoKeyringService::noSessionBus),
                         [](const auto &info) { return noKeyringServiceName(info.param); });

} // namespace

namespace {

TEST(DataSectionWipe, AFailedRemovalSaysSoAndASuccessCountsTheCaptures)
{
    Store &store = emptySharedLibrary();
    storeImported(QStringLiteral("https://i.example/"));
    DataSectionModel data(store, BookmarkImporter::shared(), Exporter::shared(), [] { return QDate(2026, 3, 5); });
    EXPECT_EQ(data.importedCount(), 1);
    EXPECT_EQ(data.deleteButtonLabel(), QStringLiteral("Delete 1 imported"));
    EXPECT_EQ(data.confirmationTitle(), QStringLiteral("Delete 1 imported captures?"));

    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("ALTER TABLE captures RENAME COLUMN isImported TO wasImported")); });
    data.wipeImported();
    EXPECT_EQ(data.wipeLine(), QStringLiteral("Couldn't remove the imported captures. Nothing was deleted."));

    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("ALTER TABLE captures RENAME COLUMN wasImported TO isImported")); });
    data.wipeImported();
    EXPECT_EQ(data.wipeLine(), QStringLiteral("Removed 1 imported capture."));
    EXPECT_EQ(data.importedCount(), 0);
    data.wipeImported();
    EXPECT_EQ(data.wipeLine(), QStringLiteral("Removed 0 imported captures."));
}

} // namespace
