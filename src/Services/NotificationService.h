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

    Q_INVOKABLE void show(const QString &id, const QString &message);
    // The user closed a banner: its id is recorded and the banner goes, whichever it was.
    Q_INVOKABLE void dismiss(const QString &id);
    Q_INVOKABLE void clear() { setCurrent(std::nullopt); }

signals:
    void currentChanged();

private:
    std::optional<ServerNotification> m_current;
};
