// quenlo-gallery: the design system showcase in a window, for looking at the design and
// for tests. --dark / --light force the scheme; --grab FILE renders the whole page once,
// at its full height, to a PNG and exits.
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"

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
        marks.insert(name, QJsonObject{{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()},
                                       {QStringLiteral("width"), r.width()}, {QStringLiteral("height"), r.height()}});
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

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quenlo design system showcase"));
    parser.addHelpOption();
    const QCommandLineOption dark(QStringLiteral("dark"), QStringLiteral("Draw the dark scheme."));
    const QCommandLineOption light(QStringLiteral("light"), QStringLiteral("Draw the light scheme."));
    const QCommandLineOption grab(QStringLiteral("grab"), QStringLiteral("Render the page to a PNG and exit."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption width(QStringLiteral("width"), QStringLiteral("Window width (default 980)."),
                                   QStringLiteral("PIXELS"), QStringLiteral("980"));
    const QCommandLineOption marks(QStringLiteral("marks"),
                                   QStringLiteral("With --grab: write the named items' places as JSON."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption pageOption(QStringLiteral("page"),
                                        QStringLiteral("showcase (default) or components (the other components)."),
                                        QStringLiteral("NAME"), QStringLiteral("showcase"));
    parser.addOptions({dark, light, grab, width, marks, pageOption});
    parser.process(app);

    installDesignFonts();
    if (parser.isSet(dark))
        ColorScheme::instance().setMode(AppearanceMode::dark);
    else if (parser.isSet(light))
        ColorScheme::instance().setMode(AppearanceMode::light);

    QQmlEngine engine;
    setUpDesignComponents(engine);
    QQmlComponent component(&engine);
    if (parser.value(pageOption) == QLatin1String("components"))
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
    const int pageWidth = parser.value(width).toInt() > 0 ? parser.value(width).toInt() : 980;
    QObject::connect(window.contentItem(), &QQuickItem::widthChanged, page,
                     [&] { page->setSize(window.contentItem()->size()); });
    QObject::connect(window.contentItem(), &QQuickItem::heightChanged, page,
                     [&] { page->setSize(window.contentItem()->size()); });

    if (!parser.isSet(grab)) {
        window.resize(pageWidth, 760);
        window.show();
        return app.exec();
    }

    // Lay the page out at the width first, then give the window the page's full height.
    window.resize(pageWidth, 760);
    page->setSize(QSizeF(pageWidth, 760));
    window.show();
    const QString file = parser.value(grab);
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
        if (result == 0 && parser.isSet(marks)) {
            QJsonObject places;
            collectMarks(window.contentItem(), QString(), places);
            QFile out(parser.value(marks));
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
