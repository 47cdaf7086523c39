#pragma once

#include "Services/HostLookups.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Stands in for the system resolver of HostLookups: a name server that drops
// queries. A name it answers at once gets its answer; any other holds the
// lookup's thread, as getaddrinfo does, until the test lets go (`release`),
// and then gets its late answer, if any. Every call is recorded.
class StuckNameServer {
public:
    QHash<QByteArray, QList<QHostAddress>> answersAtOnce;
    QHash<QByteArray, QList<QHostAddress>> lateAnswers;

    QList<QHostAddress> resolve(const QByteArray &name)
    {
        std::unique_lock lock(m_mutex);
        m_calls.append(name);
        if (answersAtOnce.contains(name))
            return answersAtOnce.value(name);
        m_released.wait(lock, [this] { return m_open; });
        ++m_ended;
        return lateAnswers.value(name);
    }

    // Every held lookup answers, and every later one at once.
    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_released.notify_all();
    }

    QList<QByteArray> calls() const
    {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

    int ended() const
    {
        const std::lock_guard lock(m_mutex);
        return m_ended;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_open = false;
    QList<QByteArray> m_calls;
    int m_ended = 0;
};

// The resolver call of a HostLookups configuration, sharing the server with
// the lookups' threads, which may outlive the test's own objects.
inline HostLookups::Resolve resolverOf(const std::shared_ptr<StuckNameServer> &server)
{
    return [server](const QByteArray &name) { return server->resolve(name); };
}
