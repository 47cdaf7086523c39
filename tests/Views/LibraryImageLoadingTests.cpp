// What the library window loads from outside and from disk: network images
// only over http(s), without cookies, within a size cap and only as raster
// pictures; screenshots only as our own screenshot files; the favicon address
// with its host encoded.
#include "Models/Capture.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/Library/LibraryViews.h"

#include "support/HttpTestServer.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Encodes in memory through a buffer. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value; after a failed save the caller still gets whatever bytes were
// written.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}

QImage filled(QColor colour)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Sends the request and turns the event loop until the reply finishes. After ten seconds without
// an answer the test is marked failed, but the unfinished reply is still returned.
QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url)
{
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // A refused request may come back already finished, and then there is nothing to wait for.
    if (!reply->isFinished()) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000)) << "no answer";
    }
    return reply;
}

TEST(LibraryImageLoading, NetworkImagesComeOnlyOverHttpWithoutCookiesAndWithinTheCap)
{
    HttpTestServer server;
    // Each answer tries to set a cookie for the whole host, so a manager that kept cookies would
    // send it with the second request for the same address.
    server.route("GET", "/icon.png", [](const HttpRequest &) {
        HttpResponse response = HttpResponse::text(200, encoded(filled(Qt::blue), "png"), "image/png");
        response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("tracker=1; Path=/")));
        return response;
    });
    // 1024 bytes past the cap with the length announced: the size can be known before the body is
    // read.
    server.route("GET", "/huge.png", HttpResponse::text(200, QByteArray(SafeImageNetworkAccessManager::sizeCap + 1024, 'x'), "image/png"));
    HttpResponse unannounced = HttpResponse::text(200, QByteArray(SafeImageNetworkAccessManager::sizeCap + 1024, 'x'), "image/png");
    // Without an announced length, only counting the bytes as they arrive shows that the cap is
    // passed.
    unannounced.announceLength = false;
    server.route("GET", "/stream.png", unannounced);

    SafeImageNetworkAccessManagerFactory factory;
    // Created without a parent, so the unique_ptr is the manager's one owner.
    std::unique_ptr<QNetworkAccessManager> manager(factory.create(nullptr));

    QNetworkReply *first = get(*manager, QUrl(server.url("/icon.png")));
    EXPECT_EQ(first->error(), QNetworkReply::NoError);
    EXPECT_EQ(first->readAll(), encoded(filled(Qt::blue), "png"));
    QNetworkReply *second = get(*manager, QUrl(server.url("/icon.png")));
    EXPECT_EQ(second->error(), QNetworkReply::NoError);
    for (const HttpRequest &request : server.requests())
        EXPECT_TRUE(request.header("cookie").isEmpty()) << request.header("cookie").toStdString();

    for (const char *path : {"/huge.png", "/stream.png"}) {
        QNetworkReply *big = get(*manager, QUrl(server.url(QString::fromLatin1(path))));
        // Refused, or delivered empty: never a picture past the cap.
        EXPECT_TRUE(big->error() != QNetworkReply::NoError || big->bytesAvailable() == 0) << path;
        // A reply that ended in an error may still hold bytes, but at most one past the cap.
        EXPECT_LE(big->bytesAvailable(), SafeImageNetworkAccessManager::sizeCap + 1) << path;
    }

    const int before = int(server.requests().size());
    QTemporaryFile local;
    ASSERT_TRUE(local.open());
    local.write("secret");
    // Puts the text on disk, so that a manager which did open the file would return "secret" and
    // fail the check for an empty body.
    local.flush();
    for (const QUrl &url : QList<QUrl>{QUrl::fromLocalFile(local.fileName()), QUrl("qrc:/qt/qml/Quenlo/Shell/icons/quenlo.svg"),
                                       QUrl("data:image/png;base64,AAAA"), QUrl("ftp://127.0.0.1/x.png")}) {
        QNetworkReply *refused = get(*manager, url);
        EXPECT_NE(refused->error(), QNetworkReply::NoError) << url.toString().toStdString();
        EXPECT_TRUE(refused->readAll().isEmpty()) << url.toString().toStdString();
    }
    EXPECT_EQ(server.requests().size(), before);
}

// Qt's SVG reader follows an <image> reference to a local file: a picture from
// outside would draw that file, or hang the engine's picture thread on a pipe
// (and with it every later picture and the engine's shutdown).
TEST(LibraryImageLoading, ARemoteVectorPictureNeverReachesALocalFile)
{
    QTemporaryDir dir;
    const QString local = dir.filePath(QStringLiteral("local.png"));
    ASSERT_TRUE(filled(Qt::red).save(local));
    const QString pipe = dir.filePath(QStringLiteral("pipe.png"));
    // Opening a named pipe for reading blocks until a writer opens it, so a picture reader that
    // follows the reference hangs here instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // The reference is written as given, which lets the same local picture be tried both as a
    // plain path and as a file URL.
    const auto svg = [](const QString &href) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"16\" height=\"16\">"
               "<image x=\"0\" y=\"0\" width=\"16\" height=\"16\" xlink:href=\""
               + href.toUtf8() + "\"/></svg>";
    };
    HttpTestServer server;
    server.route("GET", "/pipe.svg", HttpResponse::text(200, svg(pipe), "image/svg+xml"));
    server.route("GET", "/local.svg", HttpResponse::text(200, svg(local), "image/svg+xml"));
    server.route("GET", "/local-url.svg", HttpResponse::text(200, svg(QUrl::fromLocalFile(local).toString()), "image/svg+xml"));
    // Vector data under a raster name and content type: neither the address nor the declared type
    // gives it away, only the bytes do.
    server.route("GET", "/disguised.png", HttpResponse::text(200, svg(local), "image/png"));
    server.route("GET", "/icon.png", HttpResponse::text(200, encoded(filled(Qt::green), "png"), "image/png"));
    server.route("GET", "/icon.ico", HttpResponse::text(200, encoded(filled(Qt::green), "ico"), "image/x-icon"));
    server.route("GET", "/thumb.jpg", HttpResponse::text(200, encoded(filled(Qt::green), "jpg"), "image/jpeg"));

    // The engine does not take ownership of the factory, so it is declared before the view and
    // outlives it.
    SafeImageNetworkAccessManagerFactory factory;
    auto view = std::make_unique<QQuickView>();
    view->engine()->setNetworkAccessManagerFactory(&factory);
    // Should a reader wait on the pipe after all, a writer that comes and goes
    // ends its wait before the view is closed.
    const auto unblock = qScopeGuard([&] {
        // With O_NONBLOCK the open fails at once when nobody is reading, instead of blocking the
        // test. If a reader is waiting, the open releases it and the close gives it end of file.
        const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    const QString qml = dir.filePath(QStringLiteral("Pictures.qml"));
    QFile source(qml);
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    // The pipe first: everything after it would wait behind a reader stuck on it.
    const QStringList paths = {"/pipe.svg", "/local.svg", "/local-url.svg", "/disguised.png", "/icon.png", "/icon.ico", "/thumb.jpg"};
    // One Image per path, side by side: picture 4 starts at x 64. A source stays empty until the
    // list is long enough to hold its index, so nothing loads before the test sets the addresses.
    QByteArray pictures;
    for (int i = 0; i < paths.size(); ++i)
        pictures += QStringLiteral("    Image { objectName: \"picture%1\"; x: %1 * 16; width: 16; height: 16; cache: false;"
                                   " source: sources.length > %1 ? sources[%1] : \"\" }\n")
                        .arg(i)
                        .toUtf8();
    source.write("import QtQuick\nRectangle {\n    width: 16 * 8; height: 16; color: \"black\"\n    property var sources: []\n"
                 + pictures + "}\n");
    // Closing writes out the buffered text; the engine reads the file by its path next.
    source.close();
    view->setSource(QUrl::fromLocalFile(qml));
    ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));

    QStringList sources;
    for (const QString &path : paths)
        sources << server.url(path);
    enum { Ready = 1,
           Error = 3 }; // Image.status
    // A picture that is not found gives -1, which is neither Ready nor Error, so the waits below
    // time out rather than pass.
    auto status = [&](int index) {
        QObject *picture = view->rootObject()->findChild<QObject *>(QStringLiteral("picture%1").arg(index));
        return picture ? picture->property("status").toInt() : -1;
    };
    view->rootObject()->setProperty("sources", QStringList{sources[0]});
    ASSERT_TRUE(QTest::qWaitFor([&] { return status(0) == Error || status(0) == Ready; }, 10000)) << "the pipe holds the reader";
    view->rootObject()->setProperty("sources", sources);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (int i = 0; i < paths.size(); ++i)
            if (status(i) != Error && status(i) != Ready)
                return false;
        return true;
    },
                                10000));
    // The three vector files and the disguised one must end in Error, the three raster pictures in
    // Ready.
    for (int i = 0; i < paths.size(); ++i)
        EXPECT_EQ(status(i), paths[i].endsWith(QLatin1String(".svg")) || paths[i] == QLatin1String("/disguised.png") ? Error : Ready)
            << paths[i].toStdString();

    // Nothing of the local picture is on screen; the raster pictures are.
    const QImage shot = view->grabWindow();
    for (int i = 0; i < paths.size(); ++i) {
        // The middle of each picture, in the grabbed image's own pixels: picture 4 at a ratio of 2
        // is read at x (64 + 8) * 2 = 144, y 16.
        const QColor at = shot.pixelColor(int((i * 16 + 8) * shot.devicePixelRatio()), int(8 * shot.devicePixelRatio()));
        EXPECT_NE(at, QColor(Qt::red)) << paths[i].toStdString();
        if (status(i) == Ready) {
            // Some room below 255, since JPEG does not keep colours exactly.
            EXPECT_GT(at.green(), 200) << paths[i].toStdString();
        }
    }
    // The engine's picture thread is free, so the view closes.
    view.reset();
    // Reached only when closing the view returned; a stuck picture thread would show as a hang,
    // not as a failed check.
    SUCCEED();
}

TEST(LibraryImageLoading, TheScreenshotProviderReadsOnlyScreenshotFiles)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const std::optional<QString> saved = ScreenshotStore::save(picture);
    ASSERT_TRUE(saved);

    ScreenshotImageProvider provider;
    QSize size;
    // An invalid requested size asks for no scaling, so the picture comes back at its stored 40 by
    // 30.
    const QImage loaded = provider.requestImage(*saved, &size, QSize());
    EXPECT_EQ(loaded.size(), QSize(40, 30));
    EXPECT_EQ(size, QSize(40, 30));

    const QString name = saved->section(QLatin1Char('/'), 1);
    // The second path leads back to the real file and is still refused, so the path's form counts
    // and not just where it ends up. The lower-cased path is swapped for "x" if the saved one is
    // already lower case, as it would then be the valid path and load.
    for (const QString &path : {QStringLiteral("../") + *saved, QStringLiteral("screenshots/../screenshots/") + name,
                                QStringLiteral("/etc/passwd"), QStringLiteral("screenshots/x.png"),
                                saved->toLower() == *saved ? QStringLiteral("x") : saved->toLower(), QString()})
        EXPECT_TRUE(provider.requestImage(path, &size, QSize()).isNull()) << path.toStdString();
}

// A wide screenshot fills the card's square: its sides are cut off, nothing
// is letterboxed, and the corners are round (see-through) in every renderer.
TEST(LibraryImageLoading, TheCardThumbnailIsARoundedSquareCutFromTheMiddle)
{
    // Red covers columns 0 to 299, blue 1300 to 1599, and green the rest. A centred square of 900
    // takes columns 350 to 1249, all green; a square cut from either side, or the whole width
    // squeezed in, would show red or blue.
    QImage wide(1600, 900, QImage::Format_RGB32);
    wide.fill(Qt::green);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 300; ++x) {
            wide.setPixelColor(x, y, Qt::red);
            wide.setPixelColor(1599 - x, y, Qt::blue);
        }
    const std::optional<QString> saved = ScreenshotStore::save(wide);
    ASSERT_TRUE(saved);

    ScreenshotThumbnailProvider provider;
    for (const QSize requested : {QSize(48, 48), QSize(96, 96)}) {
        QSize size;
        const QImage thumbnail = provider.requestImage(*saved, &size, requested);
        ASSERT_EQ(thumbnail.size(), requested);
        EXPECT_EQ(size, requested);
        const int w = requested.width();
        // Points one pixel in from the middle of each edge, where bars or leftover sides would
        // show first; for 48 these are (24,1), (1,24), (46,24) and (24,46).
        for (const QPoint inside : {QPoint(w / 2, 1), QPoint(1, w / 2), QPoint(w - 2, w / 2), QPoint(w / 2, w - 2)}) {
            const QColor c = thumbnail.pixelColor(inside);
            EXPECT_TRUE(c.green() > 200 && c.red() < 60 && c.blue() < 60 && c.alpha() == 255)
                << requested.width() << " at " << inside.x() << "," << inside.y() << ": " << c.name(QColor::HexArgb).toStdString();
        }
        for (const QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, w - 1), QPoint(w - 1, w - 1)})
            EXPECT_EQ(thumbnail.pixelColor(corner).alpha(), 0) << requested.width();
    }
    // The same rule as the full picture: another path gives nothing.
    QSize size;
    EXPECT_TRUE(provider.requestImage(QStringLiteral("../") + *saved, &size, QSize(48, 48)).isNull());
}

TEST(LibraryImageLoading, TheFaviconAddressEncodesItsHost)
{
    Capture plain(QStringLiteral("x"), Capture::Kind::url, QStringLiteral("https://www.example.org/a"));
    EXPECT_EQ(plain.faviconURL()->toString(), "https://www.google.com/s2/favicons?domain=example.org&sz=64");

    // The host holds a percent-encoded "ü". Giving no address is accepted; if there is one, the
    // host must stay inside the domain value, leaving exactly two query items with the size
    // intact.
    Capture odd(QStringLiteral("x"), Capture::Kind::url, QStringLiteral("https://b%C3%BCcher.example/a"));
    if (const auto url = odd.faviconURL()) {
        const QUrlQuery query(*url);
        EXPECT_EQ(query.queryItems().size(), 2) << url->toString().toStdString();
        EXPECT_EQ(query.queryItemValue("sz"), "64");
    }
}

} // namespace
