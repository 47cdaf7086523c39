#include "Services/BookmarkImporter.h"

#include "Models/Store.h"
#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Search/LocalEmbedder.h"
#include "Services/LocalTagger.h"
#include "Platform/WorkerTask.h"

#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QStringDecoder>

#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The needles of the parser are ASCII, so lower-casing only ASCII letters keeps
// every index of the lowered line valid in the line as written.
QString asciiLowered(const QString &line)
{
    QString lowered = line;
    for (QChar &c : lowered) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return lowered;
}

std::optional<char32_t> numericReference(QStringView digits, int base)
{
    if (digits.isEmpty() || digits.size() > 8)
        return std::nullopt;
    bool ok = false;
    const uint value = digits.toString().toUInt(&ok, base);
    if (!ok || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return char32_t(value);
}

// The end of year 9999 in Unix seconds: later dates are not dates a browser wrote.
constexpr double latestAddDate = 253402300799.0;

// How far past its "&" the ";" of the longest reference decoded lies (a number of 8 digits).
constexpr qsizetype longestReference = 10;

// Lines parsed between two looks at the cancel.
constexpr qsizetype linesPerCancelCheck = 4096;

QString couldNotRead(int error)
{
    return QStringLiteral("The file could not be read: ") + QString::fromStdString(std::generic_category().message(error)) + u'.';
}

QString tooLarge()
{
    return QStringLiteral("The file is larger than %1 MB, more than any bookmarks file holds.")
        .arg(BookmarkImporter::maxFileBytes / (1024 * 1024));
}

struct Selection {
    std::vector<ParsedBookmark> fresh;
    int parsed = 0;
};

Selection selectFresh(std::vector<ParsedBookmark> parsed, const QSet<QString> &existing)
{
    Selection selection;
    selection.parsed = int(parsed.size());
    QSet<QString> seen;
    for (ParsedBookmark &bookmark : parsed) {
        const QUrl url(bookmark.url, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty() || !url.scheme().startsWith(QLatin1String("http")))
            continue;
        if (existing.contains(bookmark.url) || seen.contains(bookmark.url))
            continue;
        seen.insert(bookmark.url);
        selection.fresh.push_back(std::move(bookmark));
    }
    return selection;
}

} // namespace

BookmarkImporter::BookmarkImporter(Store &store, Embedder &embedder, QObject *parent)
    : BackgroundJob(parent), m_store(store), m_embedder(embedder)
{
}

BookmarkImporter &BookmarkImporter::shared()
{
    static BookmarkImporter *importer = new BookmarkImporter(Store::shared(), LocalEmbedder::shared());
    return *importer;
}

void BookmarkImporter::setCancelFlag(bool value)
{
    if (m_cancelFlag == value)
        return;
    m_cancelFlag = value;
    // The worker reads the cancel while it reads and parses the file.
    m_workerStop->store(value);
    emit cancelFlagChanged();
}

void BookmarkImporter::setProgress(std::optional<Progress> progress)
{
    publish(m_progress, progress);
}

void BookmarkImporter::fail(const QString &reason, Progress last)
{
    last.isRunning = false;
    setFailure(reason);
    setProgress(last);
    Console::print(QStringLiteral("❌ Import failed: ") + reason);
}

void BookmarkImporter::start(const QUrl &file)
{
    launch([this, path = localPath(file)] { return importFile(path); });
}

QCoro::Task<void> BookmarkImporter::importFile(QString path)
{
    // clang-format off
    return runExclusively([this, path] { return run(path); }, [this](const QString &escaped) {
        fail(escaped.isEmpty() ? QStringLiteral("An unexpected error stopped the import.") : escaped,
             m_progress.value_or(Progress{}));
    });
    // clang-format on
}

QCoro::Task<void> BookmarkImporter::run(QString path)
{
    const QPointer<BookmarkImporter> alive(this);
    setCancelFlag(false);
    setFailure(QString());
    setProgress(Progress{0, 0, 0, true});

    struct Reading {
        QString failure;
        bool hadText = false;
        bool cancelled = false;
        int replacedBytes = 0;
        std::vector<ParsedBookmark> parsed;
    };
    auto reading = runOnWorker(m_worker, [path, cancel = m_workerStop] {
        Reading read;
        FileRead file = readFile(path, cancel.get());
        read.failure = std::move(file.failure);
        const FileText decoded = decodeFileText(std::exchange(file.bytes, QByteArray()));
        read.hadText = !decoded.text.isEmpty();
        read.replacedBytes = decoded.replacedBytes;
        read.parsed = parse(decoded.text, cancel.get());
        read.cancelled = cancel->load();
        return read;
    });
    Reading read = co_await reading;
    if (!alive)
        co_return;
    if (!read.failure.isEmpty()) {
        fail(read.failure, Progress{});
        co_return;
    }
    if (read.cancelled) {
        // Stopped before any bookmark was counted: there are no counts to show.
        setProgress(Progress{0, 0, 0, false});
        Console::print(QStringLiteral("📚 Import cancelled while reading the file"));
        co_return;
    }
    const bool hadText = read.hadText;
    // Stays in every progress of the run, so the result can say that some bytes were replaced.
    const int replaced = read.replacedBytes;
    if (replaced > 0)
        Console::print(QStringLiteral("📚 Import: the file is UTF-8 but for %1 byte%2, each read as U+FFFD")
                           .arg(replaced)
                           .arg(replaced == 1 ? QString() : QStringLiteral("s")));
    std::vector<ParsedBookmark> parsed = std::move(read.parsed);
    if (parsed.empty()) {
        // Counts of nothing would not tell the user why nothing came in: the
        // reason is published with them.
        setFailure(hadText ? QStringLiteral("The file holds no bookmarks: choose the HTML file your browser exports them to.")
                           : QStringLiteral("The file is empty."));
        setProgress(Progress{0, 0, 0, false, 0, replaced});
        if (hadText)
            Console::print(QStringLiteral("📚 Import complete: 0 inserted, 0 skipped (of 0 parsed)"));
        co_return;
    }
    const int parsedCount = int(parsed.size());

    // Without the library's links every bookmark would look new and be stored a
    // second time, so a failed read ends the import with nothing written.
    Store *store = &m_store;
    auto selecting = runOnWorker(m_worker, [store, parsed = std::move(parsed)]() mutable {
        const QSet<QString> existing = store->existingSourceURLs();
        return selectFresh(std::move(parsed), existing);
    });
    std::optional<Selection> selection;
    QString linksError;
    try {
        selection = co_await selecting;
    } catch (const std::exception &error) {
        linksError = QString::fromUtf8(error.what());
    }
    if (!alive)
        co_return;
    if (!selection) {
        fail(QStringLiteral("The library's links could not be read, so nothing was imported: ") + linksError,
             Progress{parsedCount, 0, 0, false, 0, replaced});
        co_return;
    }

    const QStringList vocabulary = Ingest::tagCandidates(m_store.allTags());
    const int freshCount = int(selection->fresh.size());
    const int skipped = parsedCount - freshCount;
    int inserted = 0;
    // Rows a write lost are neither added nor already present: counted apart.
    int failed = 0;

    for (size_t start = 0; start < selection->fresh.size() && !m_cancelFlag; start += batchSize) {
        const size_t end = std::min(selection->fresh.size(), start + batchSize);
        std::vector<ParsedBookmark> batch(selection->fresh.begin() + qsizetype(start), selection->fresh.begin() + qsizetype(end));
        auto making = makeCaptures(std::move(batch), vocabulary);
        std::vector<Capture> captures = co_await making;
        if (!alive)
            co_return;
        const int attempted = int(captures.size());
        auto writing = runOnWorker(m_worker, [store, captures = std::move(captures)] { return store->bulkInsert(captures); });
        const int written = co_await writing;
        if (!alive)
            co_return;
        inserted += written;
        failed += attempted - written;
        setProgress(Progress{parsedCount, inserted, skipped, true, failed, replaced});
    }

    setProgress(Progress{parsedCount, inserted, skipped, false, failed, replaced});
    Console::print(QStringLiteral("📚 Import complete: %1 inserted, %2 skipped (of %3 parsed)").arg(inserted).arg(skipped).arg(parsedCount));
    if (failed > 0)
        Console::print(QStringLiteral("❌ Import: %1 bookmarks could not be written to the library").arg(failed));
}

QCoro::Task<std::vector<Capture>> BookmarkImporter::makeCaptures(std::vector<ParsedBookmark> bookmarks, QStringList vocabulary)
{
    const QPointer<BookmarkImporter> alive(this);
    const bool ready = m_embedder.state().is(EmbedderState::Case::ready);
    // Tagging is pure work over the batch: it runs beside the interface.
    auto tagging = runOnWorker(m_worker, [bookmarks = std::move(bookmarks), vocabulary] {
        std::vector<Capture> captures;
        captures.reserve(bookmarks.size());
        const QDateTime now = Capture::nowMilliseconds();
        for (const ParsedBookmark &bookmark : bookmarks) {
            Capture capture;
            capture.createdAt = bookmark.addDate.value_or(now);
            capture.raw = bookmark.url;
            capture.sourceURL = bookmark.url;
            const QString title = Capture::boundedTitle(bookmark.title);
            capture.pageTitle = title;
            capture.title = title;
            capture.tags = Ingest::matchTags(vocabulary, title, QString());
            capture.tagsText = capture.tags.join(u' ');
            capture.status = Capture::Status::deferred;
            capture.kind = Capture::Kind::url;
            capture.isImported = true;
            capture.timesReferenced = 0;
            captures.push_back(std::move(capture));
        }
        return captures;
    });
    std::vector<Capture> captures = co_await tagging;
    if (ready) {
        for (Capture &capture : captures) {
            // Gone: the caller drops the batch without looking at it.
            if (!alive)
                break;
            try {
                auto embedding = m_embedder.embed(*capture.title);
                std::vector<float> vector = co_await embedding;
                if (!vector.empty())
                    capture.embedding = std::move(vector);
            } catch (const std::exception &) {
                // A capture without a vector is still worth keeping.
            }
        }
    }
    co_return captures;
}

BookmarkImporter::FileText BookmarkImporter::decodeFileText(const QByteArray &bytes)
{
    // A byte-order mark names the encoding (some tools save bookmarks as UTF-16);
    // the decoder leaves the mark out of the text.
    const std::optional<QStringConverter::Encoding> marked = QStringConverter::encodingForData(bytes);
    if (marked && *marked != QStringConverter::Utf8) {
        QStringDecoder decoder(*marked, QStringDecoder::Flag::Stateless);
        return {decoder.decode(bytes), 0};
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    FileText decoded{utf8.decode(bytes), 0};
    if (!utf8.hasError())
        return decoded;
    // The decoder puts one U+FFFD in place of each byte that is not UTF-8; those
    // the file itself holds (EF BF BD) are characters of its own.
    const qsizetype replacements = decoded.text.count(QChar::ReplacementCharacter) - bytes.count("\xEF\xBF\xBD");
    qsizetype beyondASCII = 0;
    for (const QChar c : std::as_const(decoded.text))
        beyondASCII += c.unicode() >= 0x80 && !c.isLowSurrogate();
    // Read as Latin-1, each UTF-8 character beyond ASCII would turn into two or
    // more wrong ones; read as UTF-8, each stray byte is lost. The lesser harm
    // wins, and a replaced byte is reported where a garbled title would not be.
    // A file marked as UTF-8 is read as UTF-8 whatever it holds.
    if (!marked && replacements > beyondASCII - replacements)
        return {QString::fromLatin1(bytes), 0};
    decoded.replacedBytes = int(replacements);
    return decoded;
}

BookmarkImporter::FileRead BookmarkImporter::readFile(const QString &path, const std::atomic_bool *cancel)
{
    FileRead read;
    // Opened without waiting: opening a pipe for reading would wait for a writer.
    // Its kind is then read from the opened file itself, so it cannot be swapped
    // for another between the look and the read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        read.failure = couldNotRead(errno);
        return read;
    }
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        read.failure = couldNotRead(errno);
        return read;
    }
    if (S_ISDIR(info.st_mode)) {
        read.failure = QStringLiteral("A folder is not a bookmarks file: choose the HTML file inside it.");
        return read;
    }
    if (!S_ISREG(info.st_mode)) {
        read.failure = QStringLiteral("Only a file can be imported, not a pipe, socket or device.");
        return read;
    }
    if (info.st_size > maxFileBytes) {
        read.failure = tooLarge();
        return read;
    }
    // Read to the end rather than to the size first seen (the file may grow),
    // but never more than one byte past the cap.
    constexpr qsizetype chunk = 1024 * 1024;
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return read;
        const qsizetype before = bytes.size();
        const qsizetype wanted = std::min(chunk, qsizetype(maxFileBytes) + 1 - before);
        bytes.resize(before + wanted);
        const ssize_t got = ::read(fd, bytes.data() + before, size_t(wanted));
        if (got < 0 && errno == EINTR) {
            bytes.resize(before);
            continue;
        }
        if (got < 0) {
            read.failure = couldNotRead(errno);
            return read;
        }
        bytes.resize(before + qsizetype(got));
        if (got == 0)
            break;
        if (bytes.size() > maxFileBytes) {
            read.failure = tooLarge();
            return read;
        }
    }
    read.bytes = std::move(bytes);
    return read;
}

std::vector<ParsedBookmark> BookmarkImporter::parse(const QString &text, const std::atomic_bool *cancel)
{
    std::vector<ParsedBookmark> bookmarks;
    qsizetype start = 0;
    qsizetype lines = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && !Text::isNewline(text.at(i).unicode()))
            continue;
        if (cancel && ++lines % linesPerCancelCheck == 0 && cancel->load(std::memory_order_relaxed))
            break;
        const QString line = Text::trimBlanksAndTabs(text.mid(start, i - start));
        start = i + 1;
        if (line.isEmpty())
            continue;
        const QString lowered = asciiLowered(line);
        if (lowered.contains(QLatin1String("<h3")) || lowered.contains(QLatin1String("</dl>")))
            continue;
        if (!lowered.contains(QLatin1String("<a ")) && !lowered.contains(QLatin1String("<a\t")))
            continue;
        const std::optional<QString> href = attributeValue(QStringLiteral("href"), line, lowered);
        if (!href || !(href->startsWith(QLatin1String("http://")) || href->startsWith(QLatin1String("https://"))))
            continue;
        ParsedBookmark bookmark;
        // Exporters write "&" in links as "&amp;": the link itself has a plain one.
        bookmark.url = decodeReferences(*href);
        bookmark.title = innerText(QStringLiteral("a"), line, lowered).value_or(bookmark.url);
        if (const std::optional<QString> added = attributeValue(QStringLiteral("add_date"), line, lowered))
            bookmark.addDate = parseAddDate(*added);
        bookmarks.push_back(std::move(bookmark));
    }
    return bookmarks;
}

std::optional<QString> BookmarkImporter::attributeValue(const QString &name, const QString &line, const QString &lowered)
{
    QChar quote = u'"';
    qsizetype at = lowered.indexOf(name + QStringLiteral("=\""));
    if (at < 0) {
        quote = u'\'';
        at = lowered.indexOf(name + QStringLiteral("='"));
        if (at < 0)
            return std::nullopt;
    }
    const qsizetype valueStart = at + name.size() + 2;
    const qsizetype valueEnd = line.indexOf(quote, valueStart);
    if (valueEnd < 0)
        return std::nullopt;
    return line.mid(valueStart, valueEnd - valueStart);
}

std::optional<QString> BookmarkImporter::innerText(const QString &name, const QString &line, const QString &lowered)
{
    const qsizetype open = lowered.indexOf(u'<' + name);
    if (open < 0)
        return std::nullopt;
    const qsizetype close = lowered.indexOf(u'>', open);
    if (close < 0 || close + 1 >= line.size())
        return std::nullopt;
    const qsizetype textStart = close + 1;
    const qsizetype end = lowered.indexOf(QStringLiteral("</") + name, textStart);
    if (end < 0)
        return std::nullopt;
    return Text::trimBlanksAndTabs(decodeReferences(line.mid(textStart, end - textStart)));
}

QString BookmarkImporter::decodeReferences(const QString &text)
{
    if (!text.contains(u'&'))
        return text;
    QString decoded;
    decoded.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        // The ";" is looked for only as far as the longest reference reaches, so
        // a text of many "&" without one is read once, not once per "&".
        const qsizetype length = c == u'&' ? QStringView(text).mid(i + 1, longestReference).indexOf(u';') + 1 : 0;
        if (length <= 0) {
            decoded.append(c);
            continue;
        }
        const qsizetype semicolon = i + length;
        const QStringView name = QStringView(text).mid(i + 1, length - 1);
        std::optional<char32_t> value;
        if (name == u"amp")
            value = u'&';
        else if (name == u"lt")
            value = u'<';
        else if (name == u"gt")
            value = u'>';
        else if (name == u"quot")
            value = u'"';
        else if (name == u"apos")
            value = u'\'';
        else if (name.startsWith(u"#x") || name.startsWith(u"#X"))
            value = numericReference(name.mid(2), 16);
        else if (name.startsWith(u'#'))
            value = numericReference(name.mid(1), 10);
        if (!value) {
            decoded.append(c);
            continue;
        }
        const char32_t codePoint = *value;
        decoded.append(QString::fromUcs4(&codePoint, 1));
        i = semicolon;
    }
    return decoded;
}

std::optional<QDateTime> BookmarkImporter::parseAddDate(const QString &text)
{
    if (text.isEmpty() || text.front().isSpace() || text.back().isSpace())
        return std::nullopt;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > latestAddDate)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(seconds * 1000.0)), Qt::UTC);
}
