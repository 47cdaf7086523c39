#pragma once
// The drawing tools' picture: once the window has settled (animations, async
// loads), its grab is written as a PNG and the tool ends; 0 when written.
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <QTimer>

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
