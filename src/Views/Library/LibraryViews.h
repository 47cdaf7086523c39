#pragma once

#include <QNetworkAccessManager>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickImageProvider>

class QQmlEngine;

// Registers the Quenlo.Library module (after setUpDesignComponents) for an
// engine: its C++ types, the screenshot image provider and the network access
// that favicons and page thumbnails load through. Its screens also post to
// Quenlo.Shell's AppEvents (setUpShellViews).
void setUpLibraryViews(QQmlEngine &engine);

// image://screenshot/screenshots/<UUID>.png — decoded on a worker thread; any
// other path gives no image, so a stored path can never reach another file.
class ScreenshotImageProvider : public QQuickImageProvider {
public:
    ScreenshotImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

// image://screenshot-thumb/screenshots/<UUID>.png — the card's thumbnail: the
// same files, cut to the requested size's shape (the middle of the picture
// kept, nothing letterboxed) and with corners rounded as the card's 48-point
// square with 14-point corners, so every renderer draws them round.
class ScreenshotThumbnailProvider : public ScreenshotImageProvider {
public:
    static constexpr double cornerRatio = 14.0 / 48.0;
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

// Images from outside: http(s) only, never with cookies, with a time limit
// and a size cap, and only raster pictures (a vector picture may point at
// local files). Anything else fails as a bad request or arrives empty.
class SafeImageNetworkAccessManager : public QNetworkAccessManager {
public:
    static constexpr int timeoutMs = 15000;
    static constexpr qint64 sizeCap = 5 * 1024 * 1024;
    explicit SafeImageNetworkAccessManager(QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override;
};

class SafeImageNetworkAccessManagerFactory : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager *create(QObject *parent) override { return new SafeImageNetworkAccessManager(parent); }
};
