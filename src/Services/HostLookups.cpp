#include "Services/HostLookups.h"

#include <QFile>
#include <QRegularExpression>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// One name being looked up: queued until a thread takes it, then in the resolver.
struct Job {
    QByteArray name;
    int callers = 0;
    bool started = false;
    bool finished = false;
    QList<QHostAddress> addresses;
    std::condition_variable done;
};

struct NameHash {
    size_t operator()(const QByteArray &name) const { return qHash(name); }
};

QList<QHostAddress> addressesOf(const addrinfo *list)
{
    QList<QHostAddress> found;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        const QHostAddress address(entry->ai_addr);
        if (!address.isNull() && !found.contains(address))
            found.append(address);
    }
    return found;
}

// Whether the system's "hosts:" line names the hosts file first. Without a
// line (or a file) the C library asks the name server first.
bool hostsFileComesFirst(const QString &nameServiceSwitch)
{
    QFile file(nameServiceSwitch);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    static const QRegularExpression actions(QStringLiteral(R"(\[[^\]]*\])"));
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        line.truncate(line.indexOf(u'#') < 0 ? line.size() : line.indexOf(u'#'));
        line = line.trimmed();
        if (!line.startsWith(QLatin1String("hosts:")))
            continue;
        const QStringList services = line.mid(6).remove(actions).split(QRegularExpression(QStringLiteral(R"(\s+)")), Qt::SkipEmptyParts);
        return !services.isEmpty() && services.first() == u"files";
    }
    return false;
}

} // namespace

struct HostLookups::State {
    explicit State(Configuration c) : configuration(std::move(c)) {}

    const Configuration configuration;
    mutable std::mutex mutex;
    // Every name queued or in the resolver, so a second caller joins its lookup.
    std::unordered_map<QByteArray, std::shared_ptr<Job>, NameHash> jobs;
    std::deque<std::shared_ptr<Job>> queue;
    int threads = 0;
    int resolving = 0;
    int waiting = 0;
};

// Takes queued names until none is left, then ends.
void HostLookups::work(const std::shared_ptr<State> &state)
{
    std::unique_lock lock(state->mutex);
    while (!state->queue.empty()) {
        const std::shared_ptr<Job> job = state->queue.front();
        state->queue.pop_front();
        job->started = true;
        ++state->resolving;
        lock.unlock();
        QList<QHostAddress> found = state->configuration.resolve(job->name);
        lock.lock();
        --state->resolving;
        job->addresses = std::move(found);
        job->finished = true;
        state->jobs.erase(job->name);
        job->done.notify_all();
    }
    --state->threads;
}

HostLookups::HostLookups() : HostLookups(Configuration{}) {}

HostLookups::HostLookups(Configuration configuration)
    : m_state(std::make_shared<State>(std::move(configuration)))
{
}

HostLookups::~HostLookups() = default;

HostLookups &HostLookups::shared()
{
    // Never destroyed: lookups still in the resolver at exit hold up nothing.
    static HostLookups *const lookups = new HostLookups;
    return *lookups;
}

HostLookups::Answer HostLookups::lookUp(const QString &host, const QDeadlineTimer &deadline) const
{
    if (const std::optional<QHostAddress> address = numericAddress(host))
        return QList<QHostAddress>{*address};
    const Configuration &configuration = m_state->configuration;
    if (std::optional<QList<QHostAddress>> listed = fromHostsFile(host, configuration.hostsFile, configuration.nameServiceSwitch))
        return std::move(*listed);
    if (deadline.hasExpired())
        return Answer::End::timedOut;

    // Names are not case-sensitive: "Example.org" and "example.org" share a lookup.
    const QByteArray name = host.toUtf8().toLower();
    State &state = *m_state;
    std::unique_lock lock(state.mutex);
    std::shared_ptr<Job> job;
    if (const auto found = state.jobs.find(name); found != state.jobs.end()) {
        job = found->second;
    } else {
        if (state.resolving >= configuration.maxThreads && int(state.queue.size()) >= configuration.maxQueued)
            return Answer::End::refused;
        job = std::make_shared<Job>();
        job->name = name;
        state.jobs.emplace(name, job);
        state.queue.push_back(job);
        // A thread not in the resolver takes the queue's next name before it ends.
        if (state.threads < configuration.maxThreads && int(state.queue.size()) > state.threads - state.resolving) {
            try {
                std::thread(work, m_state).detach();
                ++state.threads;
            } catch (const std::system_error &) {
                // No thread to be had: one already running may still take it.
                if (state.threads == 0) {
                    state.queue.pop_back();
                    state.jobs.erase(name);
                    return Answer::End::refused;
                }
            }
        }
    }

    ++job->callers;
    ++state.waiting;
    while (!job->finished && !deadline.hasExpired()) {
        if (deadline.isForever())
            job->done.wait(lock);
        else
            job->done.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
    }
    --state.waiting;
    --job->callers;
    if (job->finished)
        return job->addresses;
    // Nobody waits for it any more: a name not yet started never is.
    if (job->callers == 0 && !job->started) {
        state.queue.erase(std::find(state.queue.begin(), state.queue.end(), job));
        state.jobs.erase(name);
    }
    return Answer::End::timedOut;
}

QList<QHostAddress> HostLookups::systemResolve(const QByteArray &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &list) != 0)
        return {};
    QList<QHostAddress> found = addressesOf(list);
    ::freeaddrinfo(list);
    return found;
}

std::optional<QHostAddress> HostLookups::numericAddress(const QString &host)
{
    QHostAddress literal;
    if (literal.setAddress(host))
        return literal;
    // The resolver's own reading of an address, which never asks a name server.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &list) != 0)
        return std::nullopt;
    const QList<QHostAddress> found = addressesOf(list);
    ::freeaddrinfo(list);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

std::optional<QList<QHostAddress>> HostLookups::fromHostsFile(const QString &host, const QString &hostsFile,
                                                              const QString &nameServiceSwitch)
{
    if (host.isEmpty() || !hostsFileComesFirst(nameServiceSwitch))
        return std::nullopt;
    QFile file(hostsFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // As the C library reads it: an address, then the host's names, each
    // compared without case; "#" starts a comment; every line naming the host counts.
    QList<QHostAddress> found;
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        if (const qsizetype comment = line.indexOf(u'#'); comment >= 0)
            line.truncate(comment);
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        if (fields.size() < 2)
            continue;
        QHostAddress address;
        if (!address.setAddress(fields.first()))
            continue;
        const bool names = std::any_of(fields.begin() + 1, fields.end(), [&host](const QString &field) {
            return field.compare(host, Qt::CaseInsensitive) == 0;
        });
        if (names && !found.contains(address))
            found.append(address);
    }
    if (found.isEmpty())
        return std::nullopt;
    return found;
}

int HostLookups::threads() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->threads;
}

int HostLookups::resolving() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->resolving;
}

int HostLookups::queued() const
{
    const std::lock_guard lock(m_state->mutex);
    return int(m_state->queue.size());
}

int HostLookups::waiting() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}
