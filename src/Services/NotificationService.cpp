/*
 * Holds the one banner on display and signals when it changes. Each change goes through replace,
 * which stays silent when the value is equal. The topic stored beside the banner lets a provider
 * switch remove only a banner about the provider.
 */
#include "Services/NotificationService.h"

#include "Platform/Settings.h"
#include "Platform/FileLogger.h"
#include "Services/ProviderEvents.h"

#include <QSet>

NotificationService::NotificationService(QObject *parent) : QObject(parent)
{
    connect(&ProviderEvents::shared(), &ProviderEvents::providerSwitched, this, &NotificationService::providerSwitched);
}

NotificationService &NotificationService::shared()
{
    // Never deleted, so no destructor runs at exit.
    static NotificationService *instance = new NotificationService;
    return *instance;
}

void NotificationService::setCurrent(std::optional<ServerNotification> notification)
{
    // A banner set directly says nothing of what it is about.
    replace(std::move(notification), BannerTopic::general);
}

void NotificationService::replace(std::optional<ServerNotification> notification, BannerTopic topic)
{
    if (m_current == notification)
        return;
    // Banner and topic are both set before the signal, so a slot that calls back in finds them
    // matching.
    m_current = std::move(notification);
    m_topic = topic;
    emit currentChanged();
}

QVariant NotificationService::currentValue() const
{
    return m_current ? QVariant::fromValue(*m_current) : QVariant();
}

void NotificationService::show(const QString &id, const QString &message, BannerTopic topic)
{
    // Only the text is compared: the same message under another id leaves the first banner's id
    // and topic in place.
    if (m_current && m_current->message == message) {
        FileLogger::log(QStringLiteral("banner DEDUPED same message already showing: ") + message);
        return;
    }
    FileLogger::log(QStringLiteral("banner SHOW id=") + id + QStringLiteral(" message=") + message);
    replace(ServerNotification{id, message}, topic);
}

void NotificationService::providerSwitched()
{
    if (!m_current || m_topic != BannerTopic::provider)
        return;
    // Logged first, since setCurrent empties m_current.
    FileLogger::log(QStringLiteral("banner CLEARED provider switched id=") + m_current->id);
    setCurrent(std::nullopt);
}

void NotificationService::dismiss(const QString &id)
{
    // A missing or unreadable list counts as empty.
    const QStringList stored = Settings::stringList(QLatin1String(dismissedKey)).value_or(QStringList());
    // The set keeps a repeated id once; the saved order is arbitrary.
    QSet<QString> ids(stored.begin(), stored.end());
    ids.insert(id);
    Settings::setStringList(QLatin1String(dismissedKey), QStringList(ids.begin(), ids.end()));
    setCurrent(std::nullopt);
}
