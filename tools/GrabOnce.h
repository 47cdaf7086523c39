#pragma once
// What the drawing tools share: the scheme and picture options every one of
// them takes, and the picture itself, grabbed once the window has settled.
#include "Views/Components/ColorScheme.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <QTimer>

#include <functional>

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

// Once the picture `grab` takes has settled, it is written as a PNG and the
// tool ends; 0 when written. Settled: at least `settleMs` have passed
// (asynchronous loads) and three grabs 100 ms apart show the same picture, so
// no animation is caught half-way; a window that never stops moving is taken
// after 10 s. A null picture (nothing to grab yet) is never settled.
inline int grabOnceAndQuit(QGuiApplication &app, const std::function<QImage()> &grab, const QString &path, int settleMs)
{
    int result = 1;
    QImage last;
    int sameInARow = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const QImage image = grab();
        sameInARow = !image.isNull() && image == last ? sameInARow + 1 : 0;
        last = image;
        if ((clock.elapsed() < settleMs || sameInARow < 2) && clock.elapsed() < 10000)
            return;
        poll.stop();
        result = !image.isNull() && image.save(path, "PNG") ? 0 : 1;
        app.quit();
    });
    poll.start();
    app.exec();
    return result;
}

inline int grabOnceAndQuit(QGuiApplication &app, QQuickWindow &window, const QString &path, int settleMs)
{
    return grabOnceAndQuit(app, [&window] { return window.grabWindow(); }, path, settleMs);
}
