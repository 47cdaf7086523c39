#pragma once

#include "Platform/Settings.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// One banner: an identifier and the text shown to the user.
struct ServerNotification {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString message MEMBER message)

public:
    QString id;
    QString message;

    bool operator==(const ServerNotification &other) const = default;
};

// What a banner is about, as its raiser knows it. A banner about the AI provider
// (a key it rejected, a request it failed, a key it lacks) no longer applies once
// the user picks another provider, and goes then; any other banner stays.
enum class BannerTopic { general,
                         provider };

// The shared banner service: at most one banner at a time, which the library
// window draws. A request whose text is already showing is dropped.
// Lives on the main thread.
class NotificationService : public QObject {
    Q_OBJECT
    // An empty value when no banner shows, else a ServerNotification.
    Q_PROPERTY(QVariant current READ currentValue NOTIFY currentChanged)

public:
    // Settings key of the ids of the banners the user dismissed (nothing reads it back).
    static constexpr auto dismissedKey = SettingKey::dismissedNotificationIds;

    explicit NotificationService(QObject *parent = nullptr);

    // Created on first use, on the main thread; lives as long as the process.
    static NotificationService &shared();

    const std::optional<ServerNotification> &current() const { return m_current; }
    // Replaces the banner, or removes it with an empty value, whatever it is.
    void setCurrent(std::optional<ServerNotification> notification);
    QVariant currentValue() const;

    Q_INVOKABLE void show(const QString &id, const QString &message) { show(id, message, BannerTopic::general); }
    void show(const QString &id, const QString &message, BannerTopic topic);
    // The user closed a banner: its id is recorded and the banner goes, whichever it was.
    Q_INVOKABLE void dismiss(const QString &id);
    Q_INVOKABLE void clear() { setCurrent(std::nullopt); }
    // The user picked another provider: a banner about the provider goes, any other stays.
    void providerSwitched();

signals:
    void currentChanged();

private:
    void replace(std::optional<ServerNotification> notification, BannerTopic topic);

    std::optional<ServerNotification> m_current;
    BannerTopic m_topic = BannerTopic::general; // of the current banner
};
