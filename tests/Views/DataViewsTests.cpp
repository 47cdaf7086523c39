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
#include "support/ColorsOnScreen.h"
#include "support/PrivateSessionBus.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QMimeData>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <set>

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
    choose("bookmarksDialog", "selectedFile", QUrl::fromLocalFile(file));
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
    choose("saveDialog", "selectedFile", QUrl::fromLocalFile(dir.filePath(QStringLiteral("lib.json"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exporter.isRunning() && QFile::exists(dir.filePath(QStringLiteral("lib.json"))); }, 5000));
    find("saveDialog")->setProperty("format", 1);
    choose("saveDialog", "selectedFile", QUrl::fromLocalFile(dir.filePath(QStringLiteral("lib.html"))));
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
    choose("saveDialog", "selectedFile", QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing/lib.html"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("exportFailure"); }, 5000));
    EXPECT_TRUE(text("exportFailure").startsWith(QStringLiteral("Export failed: ")));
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
    choose("bookmarksDialog", "selectedFile", QUrl::fromLocalFile(file));
    waitImportEnds();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(text("importCounts"), QStringLiteral("500 added · 0 already present · 1300 found"));
    EXPECT_FALSE(shown("cancelImport"));
}

TEST_F(DataViewsTest, ImportViewShowsProgressAndResultOfADroppedFile)
{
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
    choose("bookmarksDialog", "selectedFile", QUrl::fromLocalFile(dir.path()));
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
    choose("filePicker", "selectedFile", QUrl::fromLocalFile(file));
    waitImportEnds();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("resultBlock"); }));
    EXPECT_FALSE(shown("failureLine"));
    EXPECT_EQ(text("doneTitle"), QStringLiteral("Imported successfully"));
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
    choose("bookmarksDialog", "selectedFile", QUrl::fromLocalFile(file));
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
    choose("filePicker", "selectedFile", QUrl::fromLocalFile(clean));
    waitImportEnds();
    EXPECT_EQ(text("noticeLine"), QStringLiteral("1 byte of the file was not valid UTF-8 and was replaced with “\uFFFD”."));
    writeFile(clean, bookmarks({"https://stray.example/6"}));
    choose("filePicker", "selectedFile", QUrl::fromLocalFile(clean));
    waitImportEnds();
    EXPECT_FALSE(shown("noticeLine"));
}

TEST(ImportFailureLines, FailedReadsAndWritesAreFailuresInBothViewModels)
{
    Store &store = Store::shared();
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
    Database::close();
}

TEST(ImportViewModelLines, StatesFollowTheImporter)
{
    ImportViewModel model; // over the shared importer, before any import
    EXPECT_EQ(model.stateBlock(), QStringLiteral("dropZone"));
    EXPECT_FALSE(model.showsStartSearching());
    EXPECT_TRUE(model.handleDrop({}));
    DataSectionModel data(Store::shared(), BookmarkImporter::shared(), Exporter::shared(), [] { return QDate(2026, 3, 5); });
    EXPECT_EQ(data.importCountsLine(), QStringLiteral("0 added · 0 already present · 0 found"));
    Database::close();
}

// A section left open past midnight names the next export by the day it is made.
TEST(DataSectionExportNames, EachExportIsNamedByTheDateItIsMade)
{
    Store &store = Store::shared();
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
    Database::close();
}

// The note under "AI extractions" for the provider chosen when the section
// opens, with keys in a keyring of the test's own.
TEST(DataSectionExtractionNote, FollowsTheProviderAndItsKey)
{
    if (const QString missing = ownKeyringMissing(); !missing.isEmpty())
        GTEST_SKIP() << "no keyring of the test's own: " << missing.toStdString();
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
    Store &store = Store::shared();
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
    Database::close();
}

} // namespace
