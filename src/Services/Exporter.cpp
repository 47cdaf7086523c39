#include "Services/Exporter.h"

#include "Models/Store.h"
#include "Platform/Console.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int htmlProgressStep = 500;
constexpr int markdownProgressStep = 100;
// Whole captures (page texts and vectors) read and encoded at a time by the JSON writer.
constexpr size_t jsonRun = 100;
constexpr qsizetype maximumFileNameBytes = 255;
constexpr qsizetype writeBufferBytes = 1 << 20;

// Front-matter values sit on one line each: a line break would end the value.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (QChar c : text)
        line.append(Text::isNewline(c.unicode()) ? QChar(u' ') : c);
    return line;
}

// A link's raw text is most often the link itself, which the front matter
// holds; a screenshot's is the word its capture is made with, not the user's.
bool rawTextAddsToDocument(const Capture &capture)
{
    if (capture.kind == Capture::Kind::screenshot)
        return false;
    const QString raw = Text::trimmed(capture.raw);
    return !raw.isEmpty() && !(capture.sourceURL && raw == Text::trimmed(*capture.sourceURL));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The name of an export's temporary file: ".quenlo-export-", a 64-bit random
// number in base 36, ".tmp"; a Markdown export's folder in the making has
// ".partial" in place of ".tmp".
constexpr char temporaryPrefix[] = ".quenlo-export-";
constexpr char temporarySuffix[] = ".tmp";
constexpr char stagingSuffix[] = ".partial";

bool isOwnName(std::string_view name, std::string_view suffix)
{
    const std::string_view prefix(temporaryPrefix);
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return number.size() <= 13
           && std::all_of(number.begin(), number.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

QByteArray ownName(const char *suffix)
{
    return temporaryPrefix + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + suffix;
}

// The process's umask, read from /proc: setting it to learn it would change
// it, for a moment, for every thread. Unknown, what the export makes stays its
// owner's alone.
mode_t processUmask()
{
    static const mode_t mask = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (!line.startsWith("Umask:"))
                    continue;
                bool ok = false;
                const uint umask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(umask & 0777);
            }
        }
        return mode_t(0077);
    }();
    return mask;
}

// The modes a file and a folder the process creates get.
mode_t newFileMode()
{
    return 0666 & ~processUmask();
}

mode_t newFolderMode()
{
    return 0777 & ~processUmask();
}

// Opens the entry `name` of the folder, never through a symbolic link, and
// only when it is what was looked at (of this user, of the kind `kind`) and no
// export holds it (a running one holds a lock on what it writes). The
// descriptor then holds that lock; -1 otherwise.
int openLeftover(int folderFd, const char *name, mode_t kind)
{
    struct stat named {};
    if (::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || (named.st_mode & S_IFMT) != kind
        || named.st_uid != ::geteuid())
        return -1;
    const int flags = kind == S_IFDIR ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY;
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino
        && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Removes the folder `name` of `parentFd` (`fd`, opened) with the files in it:
// not a folder inside it, which then keeps it too. Links are removed, never followed.
void removeStagingFolder(int parentFd, const char *name, int fd)
{
    const int listingFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (DIR *listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr) {
        std::vector<std::string> entries;
        while (const dirent *entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries.emplace_back(entry->d_name);
        ::closedir(listing); // closes listingFd
        for (const std::string &entry : entries) {
            struct stat info {};
            if (::fstatat(fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
                ::unlinkat(fd, entry.c_str(), 0);
        }
    } else if (listingFd >= 0) {
        ::close(listingFd);
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Removes what exports killed midway (a crash, a power cut) left in the
// folder: their temporary files and Markdown folders in the making hold the
// library's text and would stay there, hidden, for ever. Only names of our
// own pattern, only files and folders of this user, and only those no export
// still writes. A symbolic link is never followed and anything else is left alone.
void removeLeftoverTemporaries(const QString &folder)
{
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return;
    DIR *listing = ::fdopendir(folderFd);
    if (!listing) {
        ::close(folderFd);
        return;
    }
    std::vector<std::pair<std::string, mode_t>> names;
    while (const dirent *entry = ::readdir(listing)) {
        if (isOwnName(entry->d_name, temporarySuffix))
            names.emplace_back(entry->d_name, S_IFREG);
        else if (isOwnName(entry->d_name, stagingSuffix))
            names.emplace_back(entry->d_name, S_IFDIR);
    }
    for (const auto &[name, kind] : names) {
        const int fd = openLeftover(folderFd, name.c_str(), kind);
        if (fd < 0)
            continue;
        if (kind == S_IFDIR)
            removeStagingFolder(folderFd, name.c_str(), fd);
        else
            ::unlinkat(folderFd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(listing); // closes folderFd
}

// A file written beside its target and renamed over it only when whole, so a
// failed or abandoned export never leaves a broken file where an earlier one
// was, nor a partial one beside it. The rename replaces whatever has the
// target's name: a symbolic link planted there is replaced, never followed.
// Every write, the last buffered one included, is checked before the rename
// (a full disk must fail the export, not end it with an empty file).
// Until then the file is readable by its owner alone and locked, so that the
// removal of leftovers by a later export never takes it while it is written.
class ExportFile {
public:
    // `modeOf`: the file whose permissions it keeps, when not the target itself.
    explicit ExportFile(const QString &target, const QString &modeOf = {}) : m_target(QFile::encodeName(target))
    {
        const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
        for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
            m_temporary = folder + '/' + ownName(temporarySuffix);
            m_fd = ::open(m_temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd < 0 && errno != EEXIST)
                break;
        }
        if (m_fd < 0)
            throw Exporter::Error(1, QStringLiteral("The file could not be opened for writing: ") + systemError(errno));
        // The lock is held through a second descriptor, which stays open until the
        // file is renamed or removed: the first is closed before the rename, so
        // that an error the close reports still fails the export.
        m_lock = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        if (m_lock >= 0)
            ::flock(m_lock, LOCK_EX | LOCK_NB);
        // A file exported again keeps the permissions its owner gave it; a new
        // one gets those of any file the user makes.
        struct stat existing {};
        const QByteArray kept = modeOf.isEmpty() ? m_target : QFile::encodeName(modeOf);
        m_mode = ::lstat(kept.constData(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 07777
                                                                                        : newFileMode();
    }
    ExportFile(const ExportFile &) = delete;
    ExportFile &operator=(const ExportFile &) = delete;
    ~ExportFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_committed)
            ::unlink(m_temporary.constData());
        if (m_lock >= 0)
            ::close(m_lock);
    }

    void write(const QByteArray &bytes)
    {
        m_buffer.append(bytes);
        if (m_buffer.size() >= writeBufferBytes)
            flush();
    }

    // Writes what is left and puts the file in place; `sync` first waits until
    // the bytes are on the disk.
    void commit(bool sync)
    {
        flush();
        if (sync && ::fdatasync(m_fd) != 0 && errno != EINVAL)
            fail(errno);
        if (::fchmod(m_fd, m_mode) != 0)
            fail(errno);
        const int closed = ::close(m_fd);
        m_fd = -1;
        if (closed != 0 && errno != EINTR)
            fail(errno);
        if (::rename(m_temporary.constData(), m_target.constData()) != 0)
            fail(errno);
        m_committed = true;
    }

private:
    void flush()
    {
        const char *data = m_buffer.constData();
        qsizetype left = m_buffer.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, data, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(n < 0 ? errno : EIO);
            data += n;
            left -= n;
        }
        m_buffer.clear();
    }

    [[noreturn]] static void fail(int error) { throw Exporter::Error(2, systemError(error)); }

    QByteArray m_target;
    QByteArray m_temporary;
    int m_fd = -1;
    int m_lock = -1;
    mode_t m_mode = 0600; // the file's once in place
    QByteArray m_buffer;
    bool m_committed = false;
};

// A Markdown export's folder, made beside its destination (a hidden folder in
// the same parent, so on the same disk) and put in place only when every file
// is written: a failed or abandoned export leaves the destination as it was,
// and removes what it made, the folders it had to create for it included.
// Into a destination that is not there yet the whole folder is renamed at
// once. Into an existing one (an earlier export, or files of the user's own
// that stay) the files are moved one by one, each trading places with the
// file of its name, so that a move that fails (a directory can need room for
// a new name) puts back every file moved before it.
class StagedFolder {
public:
    explicit StagedFolder(const QString &destination)
        : m_destination(QDir::cleanPath(QDir(destination).absolutePath())), m_parent(QFileInfo(m_destination).absolutePath())
    {
        const QFileInfo target(m_destination);
        if (target.exists() || target.isSymLink()) {
            if (!target.isDir())
                throw Exporter::Error(4, QStringLiteral("The folder could not be created: ") + destination);
            removeLeftoverTemporaries(m_destination);
        }
        // The folders that lead to it: those missing are made, and removed again unless the export ends well.
        for (QFileInfo up(m_parent); !up.exists() && !up.isRoot(); up = QFileInfo(up.absolutePath()))
            m_madeFolders.push_back(up.absoluteFilePath());
        if (QDir().mkpath(m_parent)) {
            removeLeftoverTemporaries(m_parent);
            m_parentFd = ::open(QFile::encodeName(m_parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        for (int attempt = 0; attempt < 16 && m_parentFd >= 0 && m_fd < 0; ++attempt) {
            m_staging = ownName(stagingSuffix);
            if (::mkdirat(m_parentFd, m_staging.constData(), 0700) == 0)
                m_fd = ::openat(m_parentFd, m_staging.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            else if (errno != EEXIST)
                break;
        }
        if (m_fd < 0) {
            const int error = errno;
            removeStaging();
            removeMadeFolders();
            throw Exporter::Error(4, QStringLiteral("The folder could not be created: ") + destination + QStringLiteral(": ")
                                         + systemError(error));
        }
        // Held while it exists, so that no other export removes it as a leftover.
        ::flock(m_fd, LOCK_EX | LOCK_NB);
    }
    StagedFolder(const StagedFolder &) = delete;
    StagedFolder &operator=(const StagedFolder &) = delete;
    ~StagedFolder()
    {
        removeStaging();
        if (!m_placed)
            removeMadeFolders();
    }

    // Where the file of that name is written, and the file it will replace.
    QString path(const QString &name) const { return m_parent + u'/' + QFile::decodeName(m_staging) + u'/' + name; }
    QString destinationPath(const QString &name) const { return m_destination + u'/' + name; }
    // A file of that name is written (two captures may give one name: the later file replaces the earlier).
    void written(const QString &name)
    {
        const QByteArray encoded = QFile::encodeName(name);
        if (!m_seen.contains(encoded)) {
            m_seen.insert(encoded);
            m_names.push_back(encoded);
        }
    }

    void place()
    {
        if (::fchmod(m_fd, newFolderMode()) != 0)
            fail(errno);
        const QByteArray name = QFile::encodeName(QFileInfo(m_destination).fileName());
        if (renameNew(m_parentFd, m_staging.constData(), m_parentFd, name.constData()) == 0) {
            m_staging.clear();
            m_placed = true;
            return;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            fail(errno);
        const int destinationFd = ::open(QFile::encodeName(m_destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (destinationFd < 0)
            fail(errno);
        const auto closing = qScopeGuard([destinationFd] { ::close(destinationFd); });
        // What each move did, so that a failed one can be undone.
        enum class Move { added, traded, replaced };
        std::vector<Move> moves;
        for (const QByteArray &encoded : m_names) {
            const char *file = encoded.constData();
            struct stat there {};
            const bool taken = ::fstatat(destinationFd, file, &there, AT_SYMLINK_NOFOLLOW) == 0;
            int error = 0;
            // A folder of the same name is never replaced: it is the user's.
            if (taken && S_ISDIR(there.st_mode))
                error = EISDIR;
            else if (!taken && renameNew(m_fd, file, destinationFd, file) == 0)
                moves.push_back(Move::added);
            else if (taken && ::renameat2(m_fd, file, destinationFd, file, RENAME_EXCHANGE) == 0)
                moves.push_back(Move::traded);
            // A file system without exchanges: replaced, and then not put back.
            else if (taken && errno == EINVAL && ::renameat(m_fd, file, destinationFd, file) == 0)
                moves.push_back(Move::replaced);
            else
                error = errno;
            if (error == 0)
                continue;
            for (size_t i = moves.size(); i-- > 0;) {
                const char *moved = m_names[i].constData();
                if (moves[i] == Move::traded)
                    ::renameat2(m_fd, moved, destinationFd, moved, RENAME_EXCHANGE);
                else if (moves[i] == Move::added)
                    ::unlinkat(destinationFd, moved, 0);
            }
            fail(error);
        }
        m_placed = true;
    }

private:
    // A rename that never replaces what has the new name (EEXIST then), also
    // on a file system that cannot say so in one step.
    static int renameNew(int fromFd, const char *from, int toFd, const char *to)
    {
        if (::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL)
            return -1;
        struct stat there {};
        if (::fstatat(toFd, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
        return ::renameat(fromFd, from, toFd, to);
    }

    // With the files it holds: those not placed, and the earlier ones placed files traded places with.
    void removeStaging()
    {
        if (m_fd >= 0 && !m_staging.isEmpty())
            removeStagingFolder(m_parentFd, m_staging.constData(), m_fd);
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_parentFd >= 0)
            ::close(m_parentFd);
        m_fd = m_parentFd = -1;
    }

    void removeMadeFolders()
    {
        for (const QString &folder : std::as_const(m_madeFolders))
            ::rmdir(QFile::encodeName(folder).constData());
    }

    [[noreturn]] static void fail(int error) { throw Exporter::Error(2, systemError(error)); }

    QString m_destination;
    QString m_parent;
    QByteArray m_staging; // the folder in the making, in the parent
    QStringList m_madeFolders; // deepest first
    int m_parentFd = -1;
    int m_fd = -1;
    std::vector<QByteArray> m_names;
    QSet<QByteArray> m_seen;
    bool m_placed = false;
};

// The listed captures [from, to) as whole ones, in list order; a capture
// deleted since the list was taken is left out.
std::vector<Capture> wholeRun(const std::vector<SharedCapture> &captures, size_t from, size_t to,
                              const Exporter::WholeCaptures &load)
{
    std::vector<QUuid> ids;
    ids.reserve(to - from);
    for (size_t i = from; i < to; ++i)
        ids.push_back(captures[i]->id);
    try {
        return load(ids);
    } catch (const std::exception &error) {
        throw Exporter::Error(5, QStringLiteral("The captures could not be read: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace

QString rawValue(ExportFormat format)
{
    switch (format) {
    case ExportFormat::json: return QStringLiteral("JSON (full fidelity)");
    case ExportFormat::html: return QStringLiteral("HTML bookmarks (re-importable)");
    case ExportFormat::markdown: return QStringLiteral("Markdown (one file per capture)");
    }
    return {};
}

const std::vector<ExportFormat> &allExportFormats()
{
    static const std::vector<ExportFormat> formats{ExportFormat::json, ExportFormat::html, ExportFormat::markdown};
    return formats;
}

Exporter::Exporter(Store &store, QObject *parent) : BackgroundJob(parent), m_store(store)
{
}

void Exporter::Steps::checkStop() const
{
    if (stop && stop->load())
        throw Error(6, QStringLiteral("The export was stopped."));
}

Exporter &Exporter::shared()
{
    static Exporter *exporter = new Exporter(Store::shared());
    return *exporter;
}

void Exporter::setProgress(std::optional<Progress> progress)
{
    publish(m_progress, progress);
}

void Exporter::fail(const QString &reason)
{
    Console::print(QStringLiteral("❌ Export failed: ") + reason);
    setFailure(reason);
    setProgress(Progress{total(), 0, false});
}

void Exporter::start(int format, const QUrl &destination)
{
    if (format < 0 || format > int(ExportFormat::markdown))
        return;
    launch([this, format = ExportFormat(format), path = localPath(destination)] { return exportLibrary(format, path); });
}

QCoro::Task<void> Exporter::exportLibrary(ExportFormat format, QString destination)
{
    return runExclusively([this, format, destination] { return run(format, destination); },
                          [this](const QString &escaped) {
                              fail(escaped.isEmpty() ? QStringLiteral("An unexpected error stopped the export.") : escaped);
                          });
}

QCoro::Task<void> Exporter::run(ExportFormat format, QString destination)
{
    const quint64 generation = ++m_generation;
    const std::shared_ptr<const CaptureSnapshot> snapshot = m_store.snapshot();
    const int n = int(snapshot->size());
    std::vector<SharedCapture> captures;
    captures.reserve(size_t(n));
    for (const SharedCapture &capture : CaptureList(*snapshot))
        captures.push_back(capture);

    setFailure(QString());
    setProgress(Progress{n, 0, true});

    // Steps are reported from the worker and published here, in order, while
    // this run is still the current one. The job's destructor waits for the
    // worker, so the exporter outlives every report; a report still queued when it goes is
    // dropped with it.
    Steps steps;
    steps.stop = m_workerStop.get(); // set when the exporter goes away
    steps.report = [this, generation, n](int written) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, n, written] {
                if (busy() && m_generation == generation)
                    setProgress(Progress{n, written, true});
            },
            Qt::QueuedConnection);
    };
    Store *store = &m_store;
    const WholeCaptures load = [store](const std::vector<QUuid> &ids) { return store->fullCaptures(ids); };
    const PageTexts pageTexts = [store](const std::vector<QUuid> &ids) { return store->pageTexts(ids); };
    auto writing = runOnWorker(m_worker, [format, destination, captures = std::move(captures), load, pageTexts, steps] {
        // What the runs took on the encoding threads goes back to the system when the export ends.
        struct Trim {
            ~Trim() { malloc_trim(0); }
        } trim;
        switch (format) {
        case ExportFormat::json:
            writeJSON(captures, destination, QDateTime::currentDateTimeUtc(), load, steps);
            break;
        case ExportFormat::html:
            writeHTML(captures, destination, steps);
            break;
        case ExportFormat::markdown:
            writeMarkdown(captures, destination, pageTexts, steps);
            break;
        }
    });
    // A writer's error (Exporter::Error) ends the run through fail().
    const QPointer<Exporter> alive(this);
    co_await writing;
    if (alive)
        setProgress(Progress{n, n, false});
}

namespace {

// A run of the listed captures, read whole and written as JSON at the depth of
// the envelope's list, joined by the list's separators; empty when every
// capture of the run was deleted since the list was taken.
QByteArray encodeRun(const std::vector<SharedCapture> &captures, size_t from, size_t to, const Exporter::WholeCaptures &load)
{
    std::vector<Capture> whole = wholeRun(captures, from, to, load);
    QByteArray out;
    for (Capture &capture : whole) {
        if (!out.isEmpty())
            out += QByteArrayLiteral(",\n    ");
        // The vector, most of a capture's text, is written straight from its floats.
        std::optional<std::vector<float>> vector;
        if (capture.embedding)
            vector = std::move(*capture.embedding);
        capture.embedding = std::nullopt;
        const QJsonObject object = capture.toJson();
        const bool encodable = vector ? Json::appendPrettySorted(out, object, 2, QStringLiteral("embedding"), *vector)
                                      : Json::appendPrettySorted(out, object, 2);
        if (!encodable)
            throw Exporter::Error(3, QStringLiteral("The library holds a value JSON cannot represent."));
    }
    return out;
}

} // namespace

void Exporter::writeJSON(const std::vector<SharedCapture> &captures, const QString &path, const QDateTime &exportedAt,
                         const WholeCaptures &load, const Steps &steps)
{
    // The envelope's keys in their sorted order, the captures written a run at a
    // time in the form the whole envelope would take at once. Runs are read and
    // encoded on a few threads at once and written in their order; short runs
    // keep what those threads hold, during the export and after it, small.
    removeLeftoverTemporaries(QFileInfo(path).absolutePath());
    ExportFile file(path);
    file.write(QByteArrayLiteral("{\n  \"captures\" : [\n"));
    const size_t inFlight = size_t(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    std::deque<std::future<QByteArray>> runs;
    size_t next = 0;
    bool first = true;
    while (next < captures.size() || !runs.empty()) {
        while (next < captures.size() && runs.size() < inFlight) {
            steps.checkStop();
            const size_t from = next;
            next = std::min(captures.size(), next + jsonRun);
            runs.push_back(std::async(std::launch::async, [&captures, &load, from, to = next] {
                return encodeRun(captures, from, to, load);
            }));
        }
        const QByteArray encoded = runs.front().get();
        runs.pop_front();
        if (encoded.isEmpty())
            continue;
        file.write(first ? QByteArrayLiteral("    ") : QByteArrayLiteral(",\n    "));
        file.write(encoded);
        first = false;
    }
    QByteArray closing = QByteArrayLiteral("\n  ],\n  \"exportedAt\" : ");
    Json::appendPrettySorted(closing, iso8601Seconds(exportedAt), 1);
    closing += QByteArrayLiteral(",\n  \"format\" : \"quenlo-export\",\n  \"version\" : 1\n}");
    file.write(closing);
    steps.checkStop();
    file.commit(true);
}

QString Exporter::escapeHTML(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'&', QLatin1String("&amp;"));
    escaped.replace(u'<', QLatin1String("&lt;"));
    escaped.replace(u'>', QLatin1String("&gt;"));
    escaped.replace(u'"', QLatin1String("&quot;"));
    return escaped;
}

void Exporter::writeHTML(const std::vector<SharedCapture> &captures, const QString &path, const Steps &steps)
{
    removeLeftoverTemporaries(QFileInfo(path).absolutePath());
    ExportFile file(path);
    file.write(QByteArrayLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                                 "<!-- This is an automatically generated file. -->\n"
                                 "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
                                 "<TITLE>Quenlo</TITLE>\n"
                                 "<H1>Quenlo</H1>\n"
                                 "<DL><p>\n"));
    int count = 0;
    QByteArray line;
    for (const SharedCapture &capture : captures) {
        if (!capture->sourceURL)
            continue;
        const qint64 seconds = capture->createdAt.toMSecsSinceEpoch() / 1000; // truncated toward zero
        line = QByteArrayLiteral("    <DT><A HREF=\"") + escapeHTML(*capture->sourceURL).toUtf8()
               + QByteArrayLiteral("\" ADD_DATE=\"") + QByteArray::number(seconds) + QByteArrayLiteral("\">")
               + escapeHTML(capture->displayTitle()).toUtf8() + QByteArrayLiteral("</A>\n");
        file.write(line);
        ++count;
        if (count % htmlProgressStep == 0) {
            steps.checkStop();
            if (steps.report)
                steps.report(count);
        }
    }
    file.write(QByteArrayLiteral("</DL><p>\n"));
    steps.checkStop();
    file.commit(true);
}

QString Exporter::identifierString(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

void Exporter::writeMarkdown(const std::vector<SharedCapture> &captures, const QString &folder, const PageTexts &load,
                             const Steps &steps)
{
    StagedFolder staged(folder);
    for (size_t start = 0; start < captures.size(); start += markdownProgressStep) {
        steps.checkStop();
        const size_t end = std::min(captures.size(), start + markdownProgressStep);
        // The listed captures carry no page text: read the texts a run at a time.
        std::vector<QUuid> ids;
        for (size_t i = start; i < end; ++i)
            ids.push_back(captures[i]->id);
        QHash<QUuid, QString> texts;
        try {
            texts = load(ids);
        } catch (const std::exception &error) {
            throw Error(5, QStringLiteral("The captures could not be read: ") + QString::fromUtf8(error.what()));
        }
        for (size_t i = start; i < end; ++i) {
            Capture capture = *captures[i];
            // A capture deleted since the list was taken is written as it was listed.
            if (const auto text = texts.constFind(capture.id); text != texts.cend())
                capture.pageText = *text;
            const QString name = markdownFileName(capture.displayTitle(), identifierString(capture.id)) + QStringLiteral(".md");
            // A file exported again keeps the permissions given to the one it replaces.
            ExportFile file(staged.path(name), staged.destinationPath(name));
            file.write(markdownDocument(capture).toUtf8());
            // No wait for the disk per file: at about 10 ms each it would
            // dominate a large export. A full disk still fails the write or the close.
            file.commit(false);
            staged.written(name);
            if ((i + 1) % markdownProgressStep == 0 && steps.report)
                steps.report(int(i + 1));
        }
    }
    steps.checkStop();
    staged.place();
}

QString Exporter::markdownFileName(const QString &title, const QString &identifier)
{
    QString name = title;
    name.replace(u'/', u'-');
    name.replace(u':', u'-');
    name.replace(u'\\', u'-');
    name.remove(u'?');
    name.remove(u'*');
    name.remove(u'"');
    name.remove(u'<');
    name.remove(u'>');
    name.replace(u'|', u'-');
    // Control characters (line breaks among them) have no place in a file name.
    name.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    name = Text::trimmed(name);
    // A name that starts with a dot would be a hidden file.
    while (name.startsWith(u'.'))
        name = Text::trimmed(name.sliced(1));
    name = Text::graphemePrefix(name, 80);
    if (name.isEmpty())
        name = QStringLiteral("capture");
    const QString suffix = QStringLiteral(" - ") + identifier.left(8);
    // Name, suffix and ".md" must fit the file system's 255 bytes; cut whole characters.
    const qsizetype budget = maximumFileNameBytes - suffix.toUtf8().size() - 3;
    while (name.toUtf8().size() > budget) {
        const qsizetype keep = Text::graphemeCount(name) - 1;
        name = Text::graphemePrefix(name, keep);
    }
    if (name.isEmpty())
        name = QStringLiteral("capture");
    return name + suffix;
}

QString Exporter::markdownDocument(const Capture &capture)
{
    QStringList lines;
    lines << QStringLiteral("---") << QStringLiteral("id: ") + identifierString(capture.id)
          << QStringLiteral("created: ") + iso8601Seconds(capture.createdAt);
    if (capture.sourceURL)
        lines << QStringLiteral("source: ") + oneLine(*capture.sourceURL);
    if (!capture.tags.isEmpty())
        lines << QStringLiteral("tags: [") + oneLine(capture.tags.join(QStringLiteral(", "))) + u']';
    if (!capture.concepts.isEmpty())
        lines << QStringLiteral("concepts: [") + oneLine(capture.concepts.join(QStringLiteral(", "))) + u']';
    lines << QStringLiteral("---") << QString() << QStringLiteral("# ") + capture.displayTitle() << QString();
    if (capture.principle && !capture.principle->isEmpty())
        lines << *capture.principle << QString();
    if (capture.question && !capture.question->isEmpty())
        lines << QStringLiteral("**Q:** ") + *capture.question << QString();
    if (capture.claim && !capture.claim->isEmpty())
        lines << QStringLiteral("**Claim:** ") + *capture.claim << QString();
    // The capture as it was typed or pasted: the title keeps only its first 80
    // characters, and a link may carry a note after it. It comes after every
    // line the document held before it and ahead of the page text, which stays
    // last behind its rule.
    if (rawTextAddsToDocument(capture))
        lines << QStringLiteral("**Captured text:**") << QString() << capture.raw << QString();
    if (capture.pageText && !capture.pageText->isEmpty())
        lines << QStringLiteral("---") << QString() << *capture.pageText;
    return lines.join(u'\n');
}
