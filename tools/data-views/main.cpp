// Draws the data section or the onboarding's import view to a PNG, in a library of
// its own (a temporary data folder), for `make screenshots`.
//   quenlo-data-views [--dark|--light] --page data|import|import-result [--confirm] --grab FILE
#include "Models/Store.h"
#include "Services/BookmarkImporter.h"
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "../GrabOnce.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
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
    QGuiApplication app(argc, argv);
    DrawingToolOptions options;
    const QCommandLineOption page(QStringLiteral("page"), QStringLiteral("data, import or import-result."), QStringLiteral("page"),
                                  QStringLiteral("data"));
    options.parser.addOption(page);
    const QCommandLineOption confirm(QStringLiteral("confirm"), QStringLiteral("Ask to delete the imported captures (data page)."));
    options.parser.addOption(confirm);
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
    if (!options.grabbing())
        return app.exec();
    return grabOnceAndQuit(app, view, options.grabPath(), 400);
}
