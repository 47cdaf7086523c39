// Draws the data section or the onboarding's import view to a PNG, in a library of
// its own (a temporary data folder), for `make screenshots`; with --dialog, the
// file dialog the data section opens instead, as it looks where the desktop
// offers none of its own (Qt's widget dialog, in a home folder of a few files).
//   quenlo-data-views [--dark|--light] --page data|import|import-result [--confirm] [--dialog open|save|folder] --grab FILE
#include "Models/Store.h"
#include "Services/BookmarkImporter.h"
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "../GrabOnce.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    // The dialogs start in the home folder: a made-up one, with a few files to list.
    qputenv("HOME", home.path().toUtf8());
    for (const char *folder : {"Documents", "Downloads", "Pictures"})
        QDir(home.path()).mkpath(QLatin1String(folder));
    for (const char *name : {"Firefox bookmarks 2024-05-01.html", "reading-list.htm", "notes.txt"}) {
        QFile sample(home.filePath(QLatin1String(name)));
        sample.open(QIODevice::WriteOnly);
        sample.write(QByteArray(1500, 'x'));
    }
    // Qt's widget file dialog is what a desktop without a dialog of its own gets.
    QApplication app(argc, argv);
    DrawingToolOptions options;
    const QCommandLineOption page(QStringLiteral("page"), QStringLiteral("data, import or import-result."), QStringLiteral("page"),
                                  QStringLiteral("data"));
    options.parser.addOption(page);
    const QCommandLineOption confirm(QStringLiteral("confirm"), QStringLiteral("Ask to delete the imported captures (data page)."));
    options.parser.addOption(confirm);
    const QCommandLineOption dialog(QStringLiteral("dialog"), QStringLiteral("Open a file dialog (data page): open, save or folder."),
                                    QStringLiteral("kind"));
    options.parser.addOption(dialog);
    options.process(app);

    const QString which = options.parser.value(page);
    if (which != QLatin1String("import")) {
        // A finished import of a small file with one duplicate, so the counts show.
        const QString file = home.filePath(QStringLiteral("bookmarks.html"));
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write("<DL><p>\n");
        for (int i = 0; i < 12; ++i)
            out.write("<DT><A HREF=\"https://example.com/" + QByteArray::number(i % 11) + "\" ADD_DATE=\"1700000000\">Post</A>\n");
        out.close();
        QCoro::waitFor(BookmarkImporter::shared().importFile(file));
        Store::shared().refreshCapturesNow();
    }

    installDesignFonts();
    QQuickView view;
    setUpDesignComponents(*view.engine());
    setUpDataViews(*view.engine());
    view.setColor(ColorScheme::instance().dark() ? QColor(0x1C, 0x1C, 0x1E) : QColor(Qt::white));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(which == QLatin1String("data") ? QStringLiteral("qrc:/Quenlo/Data/src/Views/Data/DataSection.qml")
                                                       : QStringLiteral("qrc:/Quenlo/Data/src/Views/Data/ImportView.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    view.resize(which == QLatin1String("data") ? 560 : 600, which == QLatin1String("data") ? 460 : 560);
    view.show();
    if (options.parser.isSet(confirm))
        view.rootObject()->setProperty("confirmingWipe", true);
    if (options.parser.isSet(dialog)) {
        const QString kind = options.parser.value(dialog);
        QObject *root = view.rootObject();
        // As the section's buttons open them.
        if (kind == QLatin1String("save")) {
            QMetaObject::invokeMethod(root, "chooseExportFile", Q_ARG(QVariant, 0));
        } else if (kind == QLatin1String("folder")) {
            QMetaObject::invokeMethod(root, "chooseExportFolder");
        } else {
            QObject *shown = root->findChild<QObject *>(QStringLiteral("bookmarksDialog"));
            if (!shown)
                return 1;
            QMetaObject::invokeMethod(shown, "open");
            // A row chosen, so the selection's colours show.
            shown->setProperty("currentFile", QUrl::fromLocalFile(home.filePath(QStringLiteral("bookmarks.html"))));
        }
        if (!options.grabbing())
            return app.exec();
        const auto grabDialog = [] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *fileDialog = qobject_cast<QFileDialog *>(widget); fileDialog && fileDialog->isVisible())
                    return fileDialog->grab().toImage();
            return QImage();
        };
        return grabOnceAndQuit(app, grabDialog, options.grabPath(), 400);
    }
    if (!options.grabbing())
        return app.exec();
    return grabOnceAndQuit(app, view, options.grabPath(), 400);
}
