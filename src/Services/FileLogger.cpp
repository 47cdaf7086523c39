#include "Services/FileLogger.h"

#include "Platform/Console.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileLogger {
namespace {

// Serial writer: appends happen one at a time, in submission order, on one thread.
class Writer {
public:
    static Writer &shared()
    {
        static Writer *writer = new Writer; // never destroyed: lines may still arrive at exit
        return *writer;
    }

    void submit(QByteArray line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(line));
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
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        while (true) {
            std::deque<QByteArray> batch;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                batch.swap(m_queue);
            }
            // Lines that queued up while the disk was busy go out in one append, in order.
            QByteArray bytes;
            for (const QByteArray &line : batch)
                bytes += line;
            append(bytes);
            {
                std::lock_guard lock(m_mutex);
                m_done += batch.size();
            }
            m_idle.notify_all();
        }
    }

    const QString &logFile()
    {
        // The folder is created once per process; if it disappears later the
        // appends fail silently until the next launch.
        static const QString file = [] {
            const QString dir = Paths::logDirectory();
            QDir().mkpath(dir);
            return dir + QStringLiteral("/quenlo.log");
        }();
        return file;
    }

    void append(const QByteArray &line)
    {
        if (line.isEmpty())
            return;
        const QByteArray path = QFile::encodeName(logFile());
        if (QFileInfo::exists(logFile())) {
            const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                qsizetype written = 0;
                while (written < line.size()) {
                    const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
                    if (n <= 0)
                        break;
                    written += n;
                }
                ::close(fd);
            }
        } else {
            writeWhole(line);
        }
        trimIfNeeded();
    }

    // Atomic replacement (written aside, then moved into place), owner-only.
    void writeWhole(const QByteArray &bytes)
    {
        QSaveFile file(logFile());
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(bytes);
        file.commit();
    }

    void trimIfNeeded()
    {
        struct stat st {};
        if (::stat(QFile::encodeName(logFile()).constData(), &st) != 0)
            return;
        if (st.st_size <= trimLimit)
            return;
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray content = file.readAll();
        file.close();
        // Split at every "\n": a final line break leaves a final empty piece, which
        // counts and survives, so the trimmed file still ends with a line break.
        const QList<QByteArray> pieces = content.split('\n');
        const qsizetype drop = pieces.size() / 2;
        QByteArray kept;
        kept.reserve(content.size() / 2 + 1);
        for (qsizetype i = drop; i < pieces.size(); ++i) {
            if (i > drop)
                kept.append('\n');
            kept.append(pieces.at(i));
        }
        writeWhole(kept);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<QByteArray> m_queue;
    quint64 m_submitted = 0;
    quint64 m_done = 0;
};

} // namespace

QString formatLine(const QString &message, const char *file)
{
    const QString name = QFileInfo(QString::fromUtf8(file)).fileName();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return QLatin1Char('[') + stamp + QStringLiteral("] [") + name + QStringLiteral("] ") + message + QLatin1Char('\n');
}

void log(const QString &message, const char *file)
{
    const QByteArray line = formatLine(message, file).toUtf8();
    Console::write(line);
    Writer::shared().submit(line);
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
