#include "Services/NotificationService.h"

#include "Platform/Settings.h"
#include "Platform/FileLogger.h"

#include <QSet>

NotificationService::NotificationService(QObject *parent) : QObject(parent) {}

NotificationService &NotificationService::shared()
{
    static NotificationService *instance = new NotificationService;
    return *instance;
}

void NotificationService::setCurrent(std::optional<ServerNotification> notification)
{
    if (m_current == notification)
        return;
    m_current = std::move(notification);
    emit currentChanged();
}

QVariant NotificationService::currentValue() const
{
    return m_current ? QVariant::fromValue(*m_current) : QVariant();
}

void NotificationService::show(const QString &id, const QString &message)
{
    if (m_current && m_current->message == message) {
        FileLogger::log(QStringLiteral("banner DEDUPED same message already showing: ") + message);
        return;
    }
    FileLogger::log(QStringLiteral("banner SHOW id=") + id + QStringLiteral(" message=") + message);
    setCurrent(ServerNotification{id, message});
}

void NotificationService::dismiss(const QString &id)
{
    // A missing or unreadable list counts as empty.
    const QStringList stored = Settings::stringList(QLatin1String(dismissedKey)).value_or(QStringList());
    QSet<QString> ids(stored.begin(), stored.end());
    ids.insert(id);
    Settings::setStringList(QLatin1String(dismissedKey), QStringList(ids.begin(), ids.end()));
    setCurrent(std::nullopt);
}
