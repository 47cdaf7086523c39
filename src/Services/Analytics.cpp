/*
 * Turns product events into JSON posts to a configured endpoint. The Analytics helpers fix event
 * names and property types and pass through send() to capture(), which moves the work to the
 * client's thread, redacts text and hands the payload to post(). Identity, pending count and
 * sending are all handled on that thread. Token and endpoint must be configured first, because
 * post() silently drops whatever arrives while either is empty.
 */
#include "Services/Analytics.h"

#include "Platform/Settings.h"
#include "Services/DeviceId.h"
#include "Services/KeyStore.h"
#include "Services/Provider.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QUrl>

namespace {

constexpr int postTimeoutMs = 15'000;

// Only text at the top level is redacted. Numbers, booleans and nested objects or arrays are
// copied as they are, so text belongs directly in the properties.
QJsonObject redacted(const QJsonObject &properties)
{
    QJsonObject out;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        out.insert(it.key(), it.value().isString() ? QJsonValue(KeyStore::shared().redact(it.value().toString())) : it.value());
    return out;
}

// Runs on the client's thread, whatever thread the caller is on.
template<typename Action>
void onClientThread(AnalyticsClient &client, Action action)
{
    // On the client's own thread the action runs before this returns; elsewhere it waits for the
    // event loop. It may outlive the caller's arguments, so actions must capture them by value.
    if (QThread::currentThread() == client.thread())
        action();
    else
        QMetaObject::invokeMethod(&client, action, Qt::QueuedConnection);
}

} // namespace

// The first use may come from any thread, so the object is moved to the application's thread,
// whose event loop then runs the queued actions. With no application object it stays on the thread
// that created it.
AnalyticsClient::AnalyticsClient()
{
    if (QCoreApplication::instance())
        moveToThread(QCoreApplication::instance()->thread());
}

AnalyticsClient &AnalyticsClient::shared()
{
    static AnalyticsClient *client = new AnalyticsClient; // lives as long as the process
    return *client;
}

QString AnalyticsClient::buildToken()
{
    return QStringLiteral(QUENLO_ANALYTICS_TOKEN);
}

QString AnalyticsClient::configuredEndpoint()
{
    return Settings::text(SettingKey::analyticsURL);
}

// An unusable endpoint is stored as empty, which isEnabled() reads as switched off. The members
// are written directly on the calling thread, so call this on the client's thread.
void AnalyticsClient::configure(const QString &token, const QString &endpoint)
{
    const QUrl url(endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool usable = url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    m_token = token;
    m_endpoint = usable ? endpoint : QString();
}

// The order matters: on the client's thread identify() posts at once, and that post would be
// dropped if the token and endpoint were not set yet.
void AnalyticsClient::configureForLaunch()
{
    configure(buildToken(), configuredEndpoint());
    identify(deviceID());
}

bool AnalyticsClient::isEnabled() const
{
    return !m_token.isEmpty() && !m_endpoint.isEmpty();
}

QString AnalyticsClient::distinctId() const
{
    return m_distinctId.isEmpty() ? deviceID() : m_distinctId;
}

void AnalyticsClient::identify(const QString &distinctId, const QJsonObject &personProperties)
{
    onClientThread(*this, [this, distinctId, personProperties] {
        // Stored even when sending is off, so events sent after a later configure() carry this
        // identity.
        m_distinctId = distinctId;
        QJsonObject payload;
        payload.insert(QStringLiteral("event"), QStringLiteral("$identify"));
        payload.insert(QStringLiteral("distinct_id"), distinctId);
        payload.insert(QStringLiteral("$set"), redacted(personProperties));
        post(payload);
    });
}

void AnalyticsClient::capture(const QString &event, const QJsonObject &properties)
{
    onClientThread(*this, [this, event, properties] {
        QJsonObject payload;
        payload.insert(QStringLiteral("event"), event);
        payload.insert(QStringLiteral("distinct_id"), distinctId());
        payload.insert(QStringLiteral("properties"), redacted(properties));
        post(payload);
    });
}

void AnalyticsClient::post(QJsonObject payload)
{
    if (!isEnabled())
        return;
    // The token travels in the body, as the ingestion endpoint expects; never in the address.
    payload.insert(QStringLiteral("api_key"), m_token);
    // Stamped when the payload is posted, so an event queued from another thread gets the time its
    // action ran.
    payload.insert(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    QNetworkRequest request{QUrl(m_endpoint)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(postTimeoutMs);
    QNetworkReply *reply = Provider::network().post(request, QJsonDocument(payload).toJson(QJsonDocument::Compact));
    // Raised and lowered on the client's thread only, so a plain int is enough. finished also
    // follows errors and the transfer timeout, so failed posts are counted down too.
    ++m_pending;
    // Sending is best effort: a failed post is dropped, never retried or reported.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        --m_pending;
        reply->deleteLater();
    });
}

namespace Analytics {
namespace {

void send(const char *event, const QJsonObject &properties)
{
    AnalyticsClient::shared().capture(QString::fromLatin1(event), properties);
}

} // namespace

void trackAppLaunched(qint64 captureCount, const QString &provider)
{
    send("qu_app_launched", {{"capture_count", captureCount}, {"provider", provider}});
}

void trackCaptureCreated(const QString &source, bool hasURL)
{
    send("qu_capture_created", {{"source", source}, {"has_url", hasURL}});
}

void trackExtractionCompleted(const QString &provider, qint64 durationMs)
{
    send("qu_extraction_completed", {{"provider", provider}, {"duration_ms", durationMs}});
}

void trackExtractionFailed(const QString &provider, const QString &reason)
{
    send("qu_extraction_failed", {{"provider", provider}, {"reason", reason}});
}

void trackAskSubmitted(qint64 contextCount)
{
    send("qu_ask_submitted", {{"context_count", contextCount}});
}

void trackAskAnswered(const QString &provider, bool usedBackend)
{
    send("qu_ask_answered", {{"provider", provider}, {"used_backend", usedBackend}});
}

void trackProviderSwitched(const QString &provider)
{
    AnalyticsClient &client = AnalyticsClient::shared();
    // The identity is read on the client's thread, after the event has been queued there.
    onClientThread(client, [&client, provider] {
        send("qu_provider_switched", {{"provider", provider}});
        // Passing the current identity back keeps it unchanged while adding the person property.
        // If none was set, the device identifier is now stored as the identity.
        client.identify(client.distinctId(), {{"qu_provider", provider}});
    });
}

void trackOnboardingCompleted(const QString &provider)
{
    send("qu_onboarding_completed", {{"provider", provider}});
}

} // namespace Analytics
