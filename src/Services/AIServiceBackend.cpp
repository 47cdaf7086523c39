// The one call to the managed backend that the screens make: posting a small
// JSON object (the feedback form) and reading back its true/false members.
#include "Services/AIService.h"

#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Services/AIError.h"
#include "Services/KeyStore.h"
#include "Services/Provider.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoroNetworkReply>

#include <memory>

namespace AIService {

// Hands out a reference to one function-local value, so writing through it changes the limit for
// later requests. postToBackend() reads it when it starts its timer, so a request already running
// keeps the limit it began with.
std::chrono::milliseconds &backendTimeout()
{
    static std::chrono::milliseconds limit{30'000};
    return limit;
}

// Paths start with "/", so every trailing slash is removed to leave exactly one at the join. A
// setting of only blanks and slashes ends up empty, which postToBackend() refuses.
QString backendBaseURL()
{
    QString base = Settings::text(SettingKey::backendURL).trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

// An address with a user name or password in it is refused even over https.
bool isTrustedBackendURL(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    // Plain http carries the device identifier in clear: only to this computer.
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    // QHostAddress parses only literal IP addresses and looks up no names, so any other host name
    // gives a null address and is refused.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

namespace {

// The coroutine can resume from inside the reply's own finished signal, where deleting the reply
// directly would destroy the object still emitting. As a unique_ptr deleter it also covers every
// throw below.
struct DeleteLater {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

} // namespace

QCoro::Task<BackendReply> postToBackend(QString path, QJsonObject body)
{
    const QString urlText = backendBaseURL() + path;
    const QUrl url(urlText, QUrl::StrictMode);
    if (backendBaseURL().isEmpty() || !isTrustedBackendURL(url))
        throw AIError::badResponse(QStringLiteral("Invalid URL: ") + urlText);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The device identifier goes only to the address checked above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);

    FileLogger::log(QStringLiteral("→ POST ") + path + QStringLiteral(" (") + QString::number(payload.size())
                    + QStringLiteral(" bytes)"));

    std::unique_ptr<QNetworkReply, DeleteLater> reply(Provider::network().post(request, payload));
    QNetworkReply *raw = reply.get();
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    // abort() emits finished at once, which could resume the coroutine and destroy the timer while
    // its timeout signal is still being delivered. Queuing the abort lets that signal return
    // first.
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, &timedOut] {
        timedOut = true;
        QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    timer.start(backendTimeout());
    auto replyWaiter = qCoro(raw);
    auto finished = replyWaiter.waitForFinished(std::chrono::milliseconds(-1));
    co_await finished;
    timer.stop();

    // Tested before the error code, because an aborted reply carries an error too and would be
    // reported with the wrong text.
    if (timedOut)
        throw TransportError(QStringLiteral("The request timed out."));
    const QVariant statusValue = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int error = raw->error();
    // Qt numbers network and proxy errors below 200 and those derived from an HTTP status from 201
    // up. A 404 therefore passes on to the status check, while a connection lost after the headers
    // throws here despite having a status.
    if (!statusValue.isValid() || (error > 0 && error < 200))
        throw TransportError(KeyStore::shared().redact(raw->errorString()));
    const int status = statusValue.toInt();
    const QByteArray data = raw->readAll();

    FileLogger::log(QStringLiteral("← POST ") + path + QStringLiteral(" HTTP ") + QString::number(status)
                    + QStringLiteral(", ") + QString::number(data.size()) + QStringLiteral(" bytes"));

    // Redirects end here as well: the manual policy leaves them unfollowed, so a 302 is an error.
    if (status < 200 || status > 299)
        throw AIError::badResponse(QStringLiteral("Server error (") + QString::number(status)
                                   + QStringLiteral(") — please try again."));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw JsonParseError(QStringLiteral("The reply is not a JSON object."));
    BackendReply result;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One member of another type rejects the whole reply: {"ok": 1} throws, while {} gives an
        // empty map.
        if (!it.value().isBool())
            throw JsonParseError(QStringLiteral("The reply member ") + it.key() + QStringLiteral(" is not true or false."));
        result.insert(it.key(), it.value().toBool());
    }
    co_return result;
}

} // namespace AIService
