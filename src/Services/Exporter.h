#pragma once

#include "Models/Capture.h"
#include "Models/StoreSnapshot.h"
#include "Services/BackgroundJob.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

class Store;

enum class ExportFormat { json,
                          html,
                          markdown };

// The format's name in lists and on its button's identity.
QString rawValue(ExportFormat format);
const std::vector<ExportFormat> &allExportFormats();

// Writes the whole library to files the user owns: a JSON file that keeps every
// field, an HTML bookmarks file the bookmark importer (and browsers) read back, or
// a folder with one Markdown file per capture.
//
// The reading of whole captures, the encoding and the writing run on the job's
// worker thread.
class Exporter : public BackgroundJob {
    Q_OBJECT
    Q_PROPERTY(bool hasProgress READ hasProgress NOTIFY progressChanged)
    Q_PROPERTY(int total READ total NOTIFY progressChanged)
    Q_PROPERTY(int written READ written NOTIFY progressChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY progressChanged)

public:
    struct Progress {
        int total = 0;
        int written = 0;
        bool isRunning = false;
        bool operator==(const Progress &) const = default;
    };

    class Error : public std::runtime_error {
    public:
        Error(int code, const QString &message) : std::runtime_error(message.toStdString()), code(code) {}
        int code;
    };

    explicit Exporter(Store &store, QObject *parent = nullptr);

    static Exporter &shared();

    const std::optional<Progress> &progress() const { return m_progress; }
    bool hasProgress() const { return m_progress.has_value(); }
    int total() const { return m_progress ? m_progress->total : 0; }
    int written() const { return m_progress ? m_progress->written : 0; }
    bool isRunning() const { return m_progress && m_progress->isRunning; }

    // Exports every capture of the store. For json and html the destination is
    // the file, for markdown the folder to create and fill. A request while an
    // export runs is ignored: both would write into one progress and one target.
    QCoro::Task<void> exportLibrary(ExportFormat format, QString destination);
    // Starts exportLibrary in a task of its own (for the screens); format is the enum's value.
    Q_INVOKABLE void start(int format, const QUrl &destination);

    // The writers, callable from any thread. They read what the list leaves out
    // (page texts, vectors) a run at a time through `load` and write as they go,
    // so a large library is never held whole in memory. They throw Exporter::Error.
    // Each first removes from the folder it writes in the temporary files that
    // an export killed midway left there. None leaves a part of an export: a
    // file is renamed into place when whole, and the Markdown files are
    // written into a folder beside the destination and put in place only when
    // every one is written (an earlier export there stays as it was until then).
    // `load` of the JSON writer: a run of listed captures as whole ones.
    using WholeCaptures = std::function<std::vector<Capture>(const std::vector<QUuid> &ids)>;
    // What a writer reports to the export that runs it, and asks of it.
    struct Steps {
        std::function<void(int written)> report; // the count written at each progress step
        const std::atomic<bool> *stop = nullptr; // set when the export is abandoned
        // Throws when the export is to stop; the file being written is then left out.
        void checkStop() const;
    };
    static void writeJSON(const std::vector<SharedCapture> &captures, const QString &path, const QDateTime &exportedAt,
                          const WholeCaptures &load, const Steps &steps);
    static void writeHTML(const std::vector<SharedCapture> &captures, const QString &path, const Steps &steps);
    // The page texts of a run of captures by id (the one field a Markdown file
    // takes that the list leaves out); captures without one are left out.
    using PageTexts = std::function<QHash<QUuid, QString>(const std::vector<QUuid> &ids)>;
    static void writeMarkdown(const std::vector<SharedCapture> &captures, const QString &folder, const PageTexts &load,
                              const Steps &steps);
    static QString escapeHTML(const QString &text);
    // Front matter, title, extractions, the raw text (unless it is only the
    // link), then the page text.
    static QString markdownDocument(const Capture &capture);
    static QString markdownFileName(const QString &title, const QString &identifier);
    static QString identifierString(const QUuid &id);

private:
    QCoro::Task<void> run(ExportFormat format, QString destination);
    void setProgress(std::optional<Progress> progress);
    // Ends the current run as failed: the reason is published and printed.
    void fail(const QString &reason);

    Store &m_store;
    std::optional<Progress> m_progress;
    quint64 m_generation = 0;
};
