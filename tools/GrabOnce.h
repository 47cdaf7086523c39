#pragma once
// What the drawing tools share: the scheme and picture options every one of
// them takes, and the picture itself, grabbed once the window has settled.
#include "Views/Components/ColorScheme.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <QTimer>

// --dark, --light and --grab FILE; a tool adds its own options to `parser`
// before process(), which also sets the scheme asked for.
struct DrawingToolOptions {
    QCommandLineParser parser;
    const QCommandLineOption dark{QStringLiteral("dark"), QStringLiteral("Draw the dark scheme.")};
    const QCommandLineOption light{QStringLiteral("light"), QStringLiteral("Draw the light scheme.")};
    const QCommandLineOption grab{QStringLiteral("grab"), QStringLiteral("Write the picture here and exit."),
                                  QStringLiteral("FILE")};

    DrawingToolOptions()
    {
        parser.addOptions({dark, light, grab});
        parser.addHelpOption();
    }
    void process(QGuiApplication &app)
    {
        parser.process(app);
        if (parser.isSet(dark))
            ColorScheme::instance().setMode(AppearanceMode::dark);
        else if (parser.isSet(light))
            ColorScheme::instance().setMode(AppearanceMode::light);
    }
    bool grabbing() const { return parser.isSet(grab); }
    QString grabPath() const { return parser.value(grab); }
};

// Once the window has settled (animations, async loads), its grab is written
// as a PNG and the tool ends; 0 when written.
inline int grabOnceAndQuit(QGuiApplication &app, QQuickWindow &window, const QString &path, int settleMs)
{
    int result = 1;
    QTimer::singleShot(settleMs, &app, [&] {
        const QImage image = window.grabWindow();
        result = !image.isNull() && image.save(path, "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return result;
}
