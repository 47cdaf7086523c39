#include "Services/Exporter.h"

#include "Models/Store.h"
#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Services/WorkerTask.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>

namespace {

constexpr int htmlProgressStep = 500;
constexpr int markdownProgressStep = 100;
constexpr qsizetype maximumFileNameBytes = 255;

// Front-matter values sit on one line each: a line break would end the value.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (QChar c : text)
        line.append(Text::isNewline(c.unicode()) ? QChar(u' ') : c);
    return line;
}

void writeOrFail(QSaveFile &file, const QByteArray &bytes)
{
    if (file.write(bytes) != bytes.size())
        throw Exporter::Error(2, file.errorString());
}

void commitOrFail(QSaveFile &file)
{
    if (!file.commit())
        throw Exporter::Error(2, file.errorString());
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

Exporter::Exporter(Store &store, QObject *parent) : QObject(parent), m_store(store)
{
    m_worker.setMaxThreadCount(1);
}

Exporter::~Exporter()
{
    m_worker.waitForDone();
}

Exporter &Exporter::shared()
{
    static Exporter *exporter = new Exporter(Store::shared());
    return *exporter;
}

void Exporter::setProgress(std::optional<Progress> progress)
{
    if (m_progress == progress)
        return;
    m_progress = progress;
    emit progressChanged();
}

void Exporter::setFailure(const QString &failure)
{
    if (m_failure == failure)
        return;
    m_failure = failure;
    emit failureChanged();
}

void Exporter::start(int format, const QUrl &destination)
{
    if (format < 0 || format > int(ExportFormat::markdown))
        return;
    const QString path = destination.isLocalFile() ? destination.toLocalFile() : destination.toString();
    [](Exporter *exporter, ExportFormat format, QString path) -> QCoro::Task<void> {
        auto running = exporter->exportLibrary(format, std::move(path));
        co_await running;
    }(this, ExportFormat(format), path);
}

QCoro::Task<void> Exporter::exportLibrary(ExportFormat format, QString destination)
{
    if (m_running)
        co_return;
    m_running = true;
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
    // this run is still the current one.
    QPointer<Exporter> self(this);
    ProgressReport report = [self, generation, n](int written) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, n, written] {
                if (self && self->m_running && self->m_generation == generation)
                    self->setProgress(Progress{n, written, true});
            },
            Qt::QueuedConnection);
    };
    Store *store = &m_store;
    auto writing = runOnWorker(m_worker, [format, destination, captures = std::move(captures), store, report] {
        switch (format) {
        case ExportFormat::json: {
            std::vector<QUuid> ids;
            ids.reserve(captures.size());
            for (const SharedCapture &capture : captures)
                ids.push_back(capture->id);
            std::vector<Capture> whole = store->fullCaptures(ids);
            writeJSON(whole, destination, QDateTime::currentDateTimeUtc());
            break;
        }
        case ExportFormat::html:
            writeHTML(captures, destination, report);
            break;
        case ExportFormat::markdown:
            writeMarkdown(captures, destination, [store](const std::vector<QUuid> &ids) { return store->fullCaptures(ids); },
                          report);
            break;
        }
    });
    try {
        co_await writing;
        setProgress(Progress{n, n, false});
    } catch (const std::exception &error) {
        const QString reason = QString::fromUtf8(error.what());
        Console::print(QStringLiteral("❌ Export failed: ") + reason);
        setFailure(reason);
        setProgress(Progress{n, 0, false});
    }
    m_running = false;
    emit finished();
}

void Exporter::writeJSON(const std::vector<Capture> &captures, const QString &path, const QDateTime &exportedAt)
{
    QJsonArray list;
    for (const Capture &capture : captures)
        list.append(capture.toJson());
    QJsonObject envelope;
    envelope.insert(QStringLiteral("format"), QStringLiteral("quenlo-export"));
    envelope.insert(QStringLiteral("version"), 1);
    envelope.insert(QStringLiteral("exportedAt"), iso8601Seconds(exportedAt));
    envelope.insert(QStringLiteral("captures"), list);
    const std::optional<QByteArray> bytes = encodeCapturesJSON(envelope);
    if (!bytes)
        throw Error(3, QStringLiteral("The library holds a value JSON cannot represent."));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(1, QStringLiteral("The file could not be opened for writing: ") + file.errorString());
    writeOrFail(file, *bytes);
    commitOrFail(file);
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

void Exporter::writeHTML(const std::vector<SharedCapture> &captures, const QString &path, const ProgressReport &report)
{
    // Written beside the target and moved into place only when complete, so a
    // failed export never leaves a broken file where an earlier export was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(1, QStringLiteral("The file could not be opened for writing: ") + file.errorString());
    writeOrFail(file, QByteArrayLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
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
        writeOrFail(file, line);
        ++count;
        if (count % htmlProgressStep == 0 && report)
            report(count);
    }
    writeOrFail(file, QByteArrayLiteral("</DL><p>\n"));
    commitOrFail(file);
}

QString Exporter::identifierString(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

void Exporter::writeMarkdown(const std::vector<SharedCapture> &captures, const QString &folder, const WholeCaptures &load,
                             const ProgressReport &report)
{
    if (!QDir().mkpath(folder))
        throw Error(4, QStringLiteral("The folder could not be created: ") + folder);
    const QDir dir(folder);
    for (size_t start = 0; start < captures.size(); start += markdownProgressStep) {
        const size_t end = std::min(captures.size(), start + markdownProgressStep);
        std::vector<QUuid> ids;
        for (size_t i = start; i < end; ++i)
            ids.push_back(captures[i]->id);
        // The listed captures carry no page text: read the whole ones a run at a time.
        std::vector<Capture> whole;
        try {
            whole = load(ids);
        } catch (const std::exception &error) {
            throw Error(5, QStringLiteral("The captures could not be read: ") + QString::fromUtf8(error.what()));
        }
        QHash<QUuid, const Capture *> byId;
        for (const Capture &capture : whole)
            byId.insert(capture.id, &capture);
        for (size_t i = start; i < end; ++i) {
            // A capture deleted since the list was taken is written as it was listed.
            const Capture &capture = *byId.value(captures[i]->id, captures[i].get());
            const QString name = markdownFileName(capture.displayTitle(), identifierString(capture.id)) + QStringLiteral(".md");
            QSaveFile file(dir.filePath(name));
            if (!file.open(QIODevice::WriteOnly))
                throw Error(2, QStringLiteral("The file could not be opened for writing: ") + file.errorString());
            writeOrFail(file, markdownDocument(capture).toUtf8());
            commitOrFail(file);
            if ((i + 1) % markdownProgressStep == 0 && report)
                report(int(i + 1));
        }
    }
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
    name = Text::graphemePrefix(Text::trimmed(name), 80);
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
    if (capture.pageText && !capture.pageText->isEmpty())
        lines << QStringLiteral("---") << QString() << *capture.pageText;
    return lines.join(u'\n');
}
