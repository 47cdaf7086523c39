#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// A small product-analytics client of our own: each event is posted as one
// JSON object to the ingestion endpoint. With no token or no endpoint it sends
// nothing, and sending never fails for the caller. Lives on the main thread;
// capture() and identify() may be called from any thread.
class AnalyticsClient : public QObject {
    Q_OBJECT
public:
    static AnalyticsClient &shared();

    // The build's project token (empty unless the build sets one).
    static QString buildToken();
    // The endpoint setting quenlo.analyticsURL (empty by default: nothing is sent).
    static QString configuredEndpoint();

    // Launch: the token and endpoint; an endpoint that is not http(s) sends nothing.
    void configure(const QString &token, const QString &endpoint);
    // Launch with the build's token and the configured endpoint, identified by the device.
    void configureForLaunch();
    bool isEnabled() const;

    // The identity events are sent under: the last one identified, else the
    // device identifier. On the client's thread.
    QString distinctId() const;
    // Sets the identity and, when given, person properties for it.
    void identify(const QString &distinctId, const QJsonObject &personProperties = {});
    // Sends one event; text properties are passed through key redaction first.
    void capture(const QString &event, const QJsonObject &properties);

    // Posts still in flight (tests wait for zero).
    int pendingCount() const { return m_pending; }

private:
    AnalyticsClient();
    void post(QJsonObject payload);

    QString m_token;
    QString m_endpoint;
    QString m_distinctId;
    int m_pending = 0;
};

// One helper per product event, so every caller sends the same names and types.
namespace Analytics {
void trackAppLaunched(qint64 captureCount, const QString &provider);
void trackCaptureCreated(const QString &source, bool hasURL);
void trackExtractionCompleted(const QString &provider, qint64 durationMs);
void trackExtractionFailed(const QString &provider, const QString &reason);
void trackAskSubmitted(qint64 contextCount);
void trackAskAnswered(const QString &provider, bool usedBackend);
// Also sets the person property qu_provider for the current identity.
void trackProviderSwitched(const QString &provider);
void trackOnboardingCompleted(const QString &provider);
} // namespace Analytics
