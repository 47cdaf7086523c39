// quenlo-gallery: the design system showcase in a window, for looking at the design and
// for tests. --dark / --light force the scheme; --grab FILE renders the whole page once,
// at its full height, to a PNG and exits.
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "../GrabOnce.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace {

// Where the named items of the page lie in the picture, for tests that sample colours:
// "<name>" for a named item, "<nearest named ancestor>/swatch" for the swatch of a row.
void collectMarks(QQuickItem *item, const QString &owner, QJsonObject &marks)
{
    QString name = item->objectName();
    if (name == QLatin1String("swatch"))
        name = owner + QStringLiteral("/swatch");
    if (!name.isEmpty()) {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        // clang-format off
        marks.insert(name, QJsonObject{{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()},
                                       {QStringLiteral("width"), r.width()}, {QStringLiteral("height"), r.height()}});
        // clang-format on
    }
    const QString nextOwner = item->objectName().isEmpty() ? owner : item->objectName();
    for (QQuickItem *child : item->childItems())
        collectMarks(child, nextOwner, marks);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quenlo-gallery"));

    DrawingToolOptions options;
    options.parser.setApplicationDescription(QStringLiteral("Quenlo design system showcase"));
    const QCommandLineOption width(QStringLiteral("width"), QStringLiteral("Window width (default 980)."),
                                   QStringLiteral("PIXELS"), QStringLiteral("980"));
    const QCommandLineOption marks(QStringLiteral("marks"),
                                   QStringLiteral("With --grab: write the named items' places as JSON."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption pageOption(QStringLiteral("page"),
                                        QStringLiteral("showcase (default) or components (the other components)."),
                                        QStringLiteral("NAME"), QStringLiteral("showcase"));
    options.parser.addOptions({width, marks, pageOption});
    options.process(app);

    installDesignFonts();

    QQmlEngine engine;
    setUpDesignComponents(engine);
    QQmlComponent component(&engine);
    if (options.parser.value(pageOption) == QLatin1String("components"))
        component.loadUrl(QUrl(QStringLiteral("qrc:/quenlo-gallery/ComponentSheet.qml")));
    else
        component.setData("import QtQuick\nimport Quenlo.Components\n"
                          "DesignSystemView { sampleText: \"Sample text\" }\n",
                          QUrl(QStringLiteral("qrc:/quenlo-gallery/Gallery.qml")));
    QScopedPointer<QObject> object(component.create());
    auto *page = qobject_cast<QQuickItem *>(object.data());
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }

    QQuickWindow window;
    window.setTitle(QStringLiteral("Quenlo design system"));
    page->setParentItem(window.contentItem());
    const int pageWidth = options.parser.value(width).toInt() > 0 ? options.parser.value(width).toInt() : 980;
    QObject::connect(window.contentItem(), &QQuickItem::widthChanged, page,
                     [&] { page->setSize(window.contentItem()->size()); });
    QObject::connect(window.contentItem(), &QQuickItem::heightChanged, page,
                     [&] { page->setSize(window.contentItem()->size()); });

    if (!options.grabbing()) {
        window.resize(pageWidth, 760);
        window.show();
        return app.exec();
    }

    // Lay the page out at the width first, then give the window the page's full height.
    window.resize(pageWidth, 760);
    page->setSize(QSizeF(pageWidth, 760));
    window.show();
    const QString file = options.grabPath();
    int result = 1;
    // Let layout settle (items that size themselves after the first frame), then give the
    // window the page's full height and grab it.
    qreal lastHeight = -1;
    int stableTurns = 0;
    QTimer settle;
    settle.setInterval(20);
    QObject::connect(&settle, &QTimer::timeout, &app, [&] {
        const qreal height = page->property("contentHeight").toReal();
        stableTurns = qFuzzyCompare(height, lastHeight) ? stableTurns + 1 : 0;
        lastHeight = height;
        if (stableTurns < 3 && window.height() >= int(std::ceil(height)))
            return;
        if (window.height() != std::max(int(std::ceil(height)), 100)) {
            window.resize(pageWidth, std::max(int(std::ceil(height)), 100));
            stableTurns = 0;
            return;
        }
        if (stableTurns < 3)
            return;
        settle.stop();
        const QImage image = window.grabWindow();
        result = !image.isNull() && image.save(file, "PNG") ? 0 : 1;
        if (result == 0 && options.parser.isSet(marks)) {
            QJsonObject places;
            collectMarks(window.contentItem(), QString(), places);
            QFile out(options.parser.value(marks));
            if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(places).toJson()) < 0)
                result = 1;
        }
        if (result != 0)
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        app.quit();
    });
    settle.start();
    app.exec();
    return result;
}
