#include "Views/Library/LibraryViews.h"

#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/Components/QmlRegistration.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QQmlEngine>

namespace {
// A jar that neither hands out nor keeps a cookie.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// Whether a body begins as one of the raster formats pictures on the web come
// in (PNG, JPEG, GIF, WebP, BMP, ICO/CUR).
bool isRasterPicture(const QByteArray &head)
{
    static const QByteArray signatures[] = {QByteArray("\x89PNG\r\n\x1a\n", 8), QByteArray("\xff\xd8\xff"),
                                            QByteArray("GIF87a"), QByteArray("GIF89a"), QByteArray("BM"),
                                            QByteArray("\0\0\1\0", 4), QByteArray("\0\0\2\0", 4)};
    for (const QByteArray &signature : signatures)
        if (head.startsWith(signature))
            return true;
    return head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP";
}
} // namespace

ScreenshotImageProvider::ScreenshotImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image, QQuickImageProvider::ForceAsynchronousImageLoading)
{
}

QImage ScreenshotImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const std::optional<QString> file = ScreenshotStore::filePath(id);
    if (!file)
        return {};
    QImageReader reader(*file, "png");
    reader.setAutoTransform(true);
    if (requestedSize.isValid() && reader.size().isValid())
        reader.setScaledSize(reader.size().scaled(requestedSize, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (size)
        *size = image.size();
    return image;
}

QImage ScreenshotThumbnailProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QImage image = ScreenshotImageProvider::requestImage(id, nullptr, requestedSize);
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty()) {
        const QSize target = requestedSize.boundedTo(image.size().scaled(requestedSize, Qt::KeepAspectRatioByExpanding));
        const QSize covering = image.size().scaled(target, Qt::KeepAspectRatioByExpanding);
        if (covering != image.size())
            image = image.scaled(covering, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        image = image.copy((image.width() - target.width()) / 2, (image.height() - target.height()) / 2, target.width(),
                           target.height());
        QImage rounded(target, QImage::Format_ARGB32_Premultiplied);
        rounded.fill(Qt::transparent);
        QPainter painter(&rounded);
        painter.setRenderHint(QPainter::Antialiasing);
        const double radius = cornerRatio * std::min(target.width(), target.height());
        QPainterPath shape;
        shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(target)), radius, radius);
        painter.setClipPath(shape);
        painter.drawImage(0, 0, image);
        painter.end();
        image = rounded;
    }
    if (size)
        *size = image.size();
    return image;
}

SafeImageNetworkAccessManager::SafeImageNetworkAccessManager(QObject *parent) : QNetworkAccessManager(parent)
{
    setCookieJar(new NoCookieJar(this));
    setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    setTransferTimeout(timeoutMs);
}

QNetworkReply *SafeImageNetworkAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                            QIODevice *data)
{
    const QString scheme = request.url().scheme().toLower();
    QNetworkRequest safe(request);
    if (op != GetOperation || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        safe.setUrl(QUrl(QStringLiteral("invalid:refused")));
    safe.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    safe.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    safe.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    safe.setRawHeader("Cookie", QByteArray());
    safe.setTransferTimeout(timeoutMs);
    safe.setMaximumRedirectsAllowed(5);
    QNetworkReply *reply = QNetworkAccessManager::createRequest(GetOperation, safe, data);
    // The reply holds at most one byte past the cap, so a body that arrives
    // faster than the checks below still stops there instead of finishing.
    reply->setReadBufferSize(sizeCap + 1);
    // Connected before any reader of the reply: a body without a length that
    // arrived whole past the cap is thrown away before the image sees it, and
    // so is anything but a raster picture. Qt's SVG reader follows an image's
    // reference to a local file, which would draw that file, or block the
    // engine's only picture thread for good on a pipe.
    connect(reply, &QNetworkReply::finished, reply, [reply] {
        if (reply->bytesAvailable() > sizeCap || !isRasterPicture(reply->peek(12)))
            while (reply->bytesAvailable() > 0 && !reply->read(64 * 1024).isEmpty()) {
            }
    });
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > sizeCap)
            reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > sizeCap)
            reply->abort();
    });
    return reply;
}

// Generated by qt_add_qml_module: registers the module's QML files and the
// C++ types that declare it theirs (and those LibraryForeignTypes.h names).
void qml_register_types_Quenlo_Library();

static SafeImageNetworkAccessManagerFactory imageNetworkFactory;

void setUpLibraryViews(QQmlEngine &engine)
{
    registerModuleOnce<qml_register_types_Quenlo_Library>();
    if (!engine.imageProvider(QStringLiteral("screenshot")))
        engine.addImageProvider(QStringLiteral("screenshot"), new ScreenshotImageProvider);
    if (!engine.imageProvider(QStringLiteral("screenshot-thumb")))
        engine.addImageProvider(QStringLiteral("screenshot-thumb"), new ScreenshotThumbnailProvider);
    if (!engine.networkAccessManagerFactory())
        engine.setNetworkAccessManagerFactory(&imageNetworkFactory);
}
