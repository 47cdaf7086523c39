#pragma once

#include "Models/Capture.h"
#include "Services/BackgroundJob.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class Store;
class Embedder;

// One anchor of a bookmarks file.
struct ParsedBookmark {
    QString url;   // the HREF with its character references decoded
    QString title; // the anchor text, decoded and trimmed, else the link
    std::optional<QDateTime> addDate;
    bool operator==(const ParsedBookmark &) const = default;
};

// Turns a browser's bookmarks file (the Netscape bookmark format that browsers
// and read-later services export) into imported captures: every new web link
// becomes a deferred, locally tagged capture, embedded at once when the local
// embedder is ready, written in batches of 500.
//
// Reading, parsing and the database writes run on the job's worker thread and
// the embeddings on the embedder's own thread, so the interface keeps drawing
// during a large import.
class BookmarkImporter : public BackgroundJob {
    Q_OBJECT
    Q_PROPERTY(bool hasProgress READ hasProgress NOTIFY progressChanged)
    Q_PROPERTY(int total READ total NOTIFY progressChanged)
    Q_PROPERTY(int written READ written NOTIFY progressChanged)
    Q_PROPERTY(int skipped READ skipped NOTIFY progressChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY progressChanged)
    Q_PROPERTY(int failed READ failed NOTIFY progressChanged)
    Q_PROPERTY(int replacedBytes READ replacedBytes NOTIFY progressChanged)
    Q_PROPERTY(bool cancelFlag READ cancelFlag WRITE setCancelFlag NOTIFY cancelFlagChanged)

public:
    struct Progress {
        int total = 0;
        int written = 0;
        int skipped = 0;
        bool isRunning = false;
        int failed = 0; // fresh bookmarks whose write to the library failed
        // Bytes of a UTF-8 file that were not UTF-8, each read as U+FFFD.
        int replacedBytes = 0;
        bool operator==(const Progress &) const = default;
    };

    static constexpr int batchSize = 500;
    // Far more than any browser writes; a larger input is not a bookmarks file.
    static constexpr qint64 maxFileBytes = 64 * 1024 * 1024;

    BookmarkImporter(Store &store, Embedder &embedder, QObject *parent = nullptr);

    // The importer the screens share, over the shared store and embedder.
    static BookmarkImporter &shared();

    const std::optional<Progress> &progress() const { return m_progress; }
    bool hasProgress() const { return m_progress.has_value(); }
    int total() const { return m_progress ? m_progress->total : 0; }
    int written() const { return m_progress ? m_progress->written : 0; }
    int skipped() const { return m_progress ? m_progress->skipped : 0; }
    bool isRunning() const { return m_progress && m_progress->isRunning; }
    int failed() const { return m_progress ? m_progress->failed : 0; }
    int replacedBytes() const { return m_progress ? m_progress->replacedBytes : 0; }

    bool cancelFlag() const { return m_cancelFlag; }
    void setCancelFlag(bool value);

    // Imports the file; reports nothing but the captures written, `progress` and
    // `failure` (the file, the library's links, an error). A request while an
    // import runs is ignored: two runs would insert the same links twice and a
    // new run would clear the first one's cancel.
    QCoro::Task<void> importFile(QString path);
    // Starts importFile in a task of its own (for the screens).
    Q_INVOKABLE void start(const QUrl &file);

    // The file's text. A file that starts with a byte-order mark is read in the
    // encoding it names (UTF-8, UTF-16 or UTF-32). Browsers write UTF-8, so an
    // unmarked file that is UTF-8 but for a few bytes (no more of them than it
    // has UTF-8 characters beyond ASCII) is read as UTF-8 with each of those
    // bytes replaced by U+FFFD, and says how many; any other unmarked file that
    // is not UTF-8 is read as Latin-1.
    struct FileText {
        QString text;
        int replacedBytes = 0;
    };
    static FileText decodeFileText(const QByteArray &bytes);
    // The bytes of a regular file of at most maxFileBytes, or why it cannot be
    // imported. A pipe, a device or a folder is refused without reading it, so
    // nothing blocks or reads without end. Stops early (with nothing) once
    // `cancel` is set.
    struct FileRead {
        QByteArray bytes;
        QString failure;
    };
    static FileRead readFile(const QString &path, const std::atomic_bool *cancel = nullptr);
    // Stops early, with the bookmarks found so far, once `cancel` is set.
    static std::vector<ParsedBookmark> parse(const QString &text, const std::atomic_bool *cancel = nullptr);
    // Both take the line as written and the same line with ASCII letters lower-cased.
    static std::optional<QString> attributeValue(const QString &name, const QString &line, const QString &lowered);
    static std::optional<QString> innerText(const QString &name, const QString &line, const QString &lowered);
    // Decodes &amp; &lt; &gt; &quot; &#39; &apos; and numeric references in one
    // pass, looking at most a reference's length ahead of each "&".
    static QString decodeReferences(const QString &text);
    // Seconds since 1970 when the text is one finite number within 0 ... the end of year 9999.
    static std::optional<QDateTime> parseAddDate(const QString &text);

    // The captures of one batch, in bookmark order.
    QCoro::Task<std::vector<Capture>> makeCaptures(std::vector<ParsedBookmark> bookmarks, QStringList vocabulary);

signals:
    void cancelFlagChanged();

private:
    QCoro::Task<void> run(QString path);
    void setProgress(std::optional<Progress> progress);
    // Ends the current run as failed: the reason is published and printed.
    void fail(const QString &reason, Progress last);

    Store &m_store;
    Embedder &m_embedder;
    std::optional<Progress> m_progress;
    bool m_cancelFlag = false;
};
