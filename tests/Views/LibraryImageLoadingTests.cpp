// What the library window loads from outside and from disk: network images
// only over http(s), without cookies and within a size cap; screenshots only
// as our own screenshot files; the favicon address with its host encoded.
#include "Models/Capture.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/Library/LibraryViews.h"

#include "support/HttpTestServer.h"

#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QUrlQuery>

namespace {

QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url)
{
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    if (!reply->isFinished()) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000)) << "no answer";
    }
    return reply;
}

TEST(LibraryImageLoading, NetworkImagesComeOnlyOverHttpWithoutCookiesAndWithinTheCap)
{
    HttpTestServer server;
    server.route("GET", "/icon.png", [](const HttpRequest &) {
        HttpResponse response = HttpResponse::text(200, "png-bytes", "image/png");
        response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("tracker=1; Path=/")));
        return response;
    });
    server.route("GET", "/huge.png", HttpResponse::text(200, QByteArray(SafeImageNetworkAccessManager::sizeCap + 1024, 'x'), "image/png"));
    HttpResponse unannounced = HttpResponse::text(200, QByteArray(SafeImageNetworkAccessManager::sizeCap + 1024, 'x'), "image/png");
    unannounced.announceLength = false;
    server.route("GET", "/stream.png", unannounced);

    SafeImageNetworkAccessManagerFactory factory;
    std::unique_ptr<QNetworkAccessManager> manager(factory.create(nullptr));

    QNetworkReply *first = get(*manager, QUrl(server.url("/icon.png")));
    EXPECT_EQ(first->error(), QNetworkReply::NoError);
    EXPECT_EQ(first->readAll(), "png-bytes");
    QNetworkReply *second = get(*manager, QUrl(server.url("/icon.png")));
    EXPECT_EQ(second->error(), QNetworkReply::NoError);
    for (const HttpRequest &request : server.requests())
        EXPECT_TRUE(request.header("cookie").isEmpty()) << request.header("cookie").toStdString();

    for (const char *path : {"/huge.png", "/stream.png"}) {
        QNetworkReply *big = get(*manager, QUrl(server.url(QString::fromLatin1(path))));
        // Refused, or delivered empty: never a picture past the cap.
        EXPECT_TRUE(big->error() != QNetworkReply::NoError || big->bytesAvailable() == 0) << path;
        EXPECT_LE(big->bytesAvailable(), SafeImageNetworkAccessManager::sizeCap + 1) << path;
    }

    const int before = int(server.requests().size());
    QTemporaryFile local;
    ASSERT_TRUE(local.open());
    local.write("secret");
    local.flush();
    for (const QUrl &url : QList<QUrl>{QUrl::fromLocalFile(local.fileName()), QUrl("qrc:/qt/qml/Quenlo/Shell/icons/quenlo.svg"),
                            QUrl("data:image/png;base64,AAAA"), QUrl("ftp://127.0.0.1/x.png")}) {
        QNetworkReply *refused = get(*manager, url);
        EXPECT_NE(refused->error(), QNetworkReply::NoError) << url.toString().toStdString();
        EXPECT_TRUE(refused->readAll().isEmpty()) << url.toString().toStdString();
    }
    EXPECT_EQ(server.requests().size(), before);
}

TEST(LibraryImageLoading, TheScreenshotProviderReadsOnlyScreenshotFiles)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const std::optional<QString> saved = ScreenshotStore::save(picture);
    ASSERT_TRUE(saved);

    ScreenshotImageProvider provider;
    QSize size;
    const QImage loaded = provider.requestImage(*saved, &size, QSize());
    EXPECT_EQ(loaded.size(), QSize(40, 30));
    EXPECT_EQ(size, QSize(40, 30));

    const QString name = saved->section(QLatin1Char('/'), 1);
    for (const QString &path : {QStringLiteral("../") + *saved, QStringLiteral("screenshots/../screenshots/") + name,
                                QStringLiteral("/etc/passwd"), QStringLiteral("screenshots/x.png"),
                                saved->toLower() == *saved ? QStringLiteral("x") : saved->toLower(), QString()})
        EXPECT_TRUE(provider.requestImage(path, &size, QSize()).isNull()) << path.toStdString();
}

// A wide screenshot fills the card's square: its sides are cut off, nothing
// is letterboxed, and the corners are round (see-through) in every renderer.
TEST(LibraryImageLoading, TheCardThumbnailIsARoundedSquareCutFromTheMiddle)
{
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

    Capture odd(QStringLiteral("x"), Capture::Kind::url, QStringLiteral("https://b%C3%BCcher.example/a"));
    if (const auto url = odd.faviconURL()) {
        const QUrlQuery query(*url);
        EXPECT_EQ(query.queryItems().size(), 2) << url->toString().toStdString();
        EXPECT_EQ(query.queryItemValue("sz"), "64");
    }
}

} // namespace
