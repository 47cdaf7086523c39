#include "Platform/FileLogger.h"

#include "Platform/Console.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileLogger {
namespace {

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

QString fileName(const char *file)
{
    return QFileInfo(QString::fromUtf8(file)).fileName();
}

QString timestamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QByteArray formatLines(const QStringList &messages, const char *file)
{
    if (messages.isEmpty())
        return {};
    const QString prefix = QLatin1Char('[') + timestamp() + QStringLiteral("] [") + fileName(file) + QStringLiteral("] ");
    QString text;
    for (const QString &message : messages)
        text += prefix + Console::bounded(message) + QLatin1Char('\n');
    return text.toUtf8();
}

// Serial writer: appends happen one at a time, in submission order, on one
// thread. It is never destroyed and its file work uses only the C library, so
// lines still queued while the process exits cannot meet torn-down objects.
class Writer {
public:
    static Writer &shared()
    {
        static Writer *writer = [] {
            auto *w = new Writer;
            // Lines logged just before exit still reach the file.
            std::atexit([] { Writer::shared().flush(); });
            return w;
        }();
        return *writer;
    }

    struct Item {
        std::string bytes;
        // When set, the lines are built on the writer thread (and printed there).
        QString key;
        std::function<QStringList()> build;
        std::string file;
    };

    void submit(Item item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (item.build) {
                // A newer group replaces one with the same key that is still waiting.
                for (Item &queued : m_queue) {
                    if (queued.build && queued.key == item.key) {
                        queued.build = {};
                        queued.key.clear();
                    }
                }
            }
            m_queue.push_back(std::move(item));
            ++m_submitted;
        }
        m_wake.notify_all();
    }

    void flush()
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = m_submitted;
        m_idle.wait(lock, [&] { return m_done >= target; });
    }

private:
    Writer()
    {
        // The folder is created once per process; if it disappears later the
        // appends fail silently until the next launch.
        const QString dir = Paths::logDirectory();
        QDir().mkpath(dir);
        m_path = QFile::encodeName(dir + QStringLiteral("/quenlo.log")).toStdString();
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        while (true) {
            std::deque<Item> batch;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                batch.swap(m_queue);
            }
            // Lines that queued up while the disk was busy go out in one append, in order.
            std::string bytes;
            for (Item &item : batch) {
                if (item.build) {
                    const QByteArray built = formatLines(item.build(), item.file.c_str());
                    Console::write(built);
                    bytes.append(built.constData(), size_t(built.size()));
                } else {
                    bytes += item.bytes;
                }
            }
            append(bytes);
            {
                std::lock_guard lock(m_mutex);
                m_done += batch.size();
            }
            m_idle.notify_all();
        }
    }

    void append(const std::string &bytes)
    {
        if (bytes.empty())
            return;
        struct stat st {};
        if (::stat(m_path.c_str(), &st) == 0) {
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                writeAll(fd, bytes.data(), bytes.size());
                ::close(fd);
            }
        } else {
            writeWhole(bytes);
        }
        trimIfNeeded();
    }

    // Atomic replacement (written aside, then moved into place), owner-only.
    void writeWhole(const std::string &bytes)
    {
        const std::string temporary = m_path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const bool ok = writeAll(fd, bytes.data(), bytes.size());
        ::close(fd);
        if (!ok || ::rename(temporary.c_str(), m_path.c_str()) != 0)
            ::unlink(temporary.c_str());
    }

    // Keeps the later half of the file by bytes, from the first line that
    // starts in it. Halving by lines would keep a file of a few huge lines over
    // the limit, and every later append would rewrite it whole. A file far
    // over the limit (left by an earlier version) keeps no more than the limit.
    void trimIfNeeded()
    {
        struct stat st {};
        if (::stat(m_path.c_str(), &st) != 0 || st.st_size <= trimLimit)
            return;
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // From the byte before the later half: a line starts where a line break ends.
        const off_t from = std::max<off_t>(st.st_size / 2, st.st_size - trimLimit) - 1;
        std::string content;
        char buffer[65536];
        off_t offset = from;
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n)
            content.append(buffer, size_t(n));
        ::close(fd);
        // No line starts in the later half: nothing of it is kept. A final line
        // break survives, so the trimmed file still ends with one.
        const size_t lineBreak = content.find('\n');
        writeWhole(lineBreak == std::string::npos ? std::string() : content.substr(lineBreak + 1));
    }

    std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Item> m_queue;
    quint64 m_submitted = 0;
    quint64 m_done = 0;
};

} // namespace

QString formatLine(const QString &message, const char *file)
{
    return QLatin1Char('[') + timestamp() + QStringLiteral("] [") + fileName(file) + QStringLiteral("] ")
           + Console::bounded(message) + QLatin1Char('\n');
}

void log(const QString &message, const char *file)
{
    const QByteArray line = formatLine(message, file).toUtf8();
    Console::write(line);
    Writer::shared().submit({line.toStdString(), {}, {}, {}});
}

void log(const QStringList &messages, const char *file)
{
    if (messages.isEmpty())
        return;
    const QByteArray bytes = formatLines(messages, file);
    Console::write(bytes);
    Writer::shared().submit({bytes.toStdString(), {}, {}, {}});
}

void logSuperseding(const QString &key, std::function<QStringList()> buildMessages, const char *file)
{
    Writer::shared().submit({{}, key, std::move(buildMessages), file});
}

QString logFilePath()
{
    return Paths::logDirectory() + QStringLiteral("/quenlo.log");
}

void flush()
{
    Writer::shared().flush();
}

} // namespace FileLogger
