/*
 * Turns the state of a BookmarkImporter into the block name, fraction and sentences that an import
 * screen binds to. The model keeps no copy of the counts: the getters read the importer when
 * asked, and its progress and failure signals both become the one changed(), after which bound
 * properties are read again. Files go the other way, from a drop or a picker into the importer's
 * start().
 */
#include "Views/Data/ImportViewModel.h"

ImportViewModel::ImportViewModel(QObject *parent) : ImportViewModel(BookmarkImporter::shared(), parent) {}

ImportViewModel::ImportViewModel(BookmarkImporter &importer, QObject *parent) : QObject(parent), m_importer(importer)
{
    connect(&importer, &BookmarkImporter::progressChanged, this, &ImportViewModel::changed);
    connect(&importer, &BookmarkImporter::failureChanged, this, &ImportViewModel::changed);
}

QString importFailureLine(const BookmarkImporter &importer)
{
    QStringList lines;
    if (importer.failed() > 0)
        lines << QStringLiteral("%1 bookmark%2 could not be saved to the library.")
                     .arg(importer.failed())
                     .arg(importer.failed() == 1 ? QString() : QStringLiteral("s"));
    // Both parts can apply: one lost bookmark and a failure text give two sentences joined by a
    // blank. With neither, the join is empty, which doneTitle() takes as full success.
    if (!importer.failure().isEmpty())
        lines << QStringLiteral("Import failed: ") + importer.failure();
    return lines.join(u' ');
}

QString importNoticeLine(const BookmarkImporter &importer)
{
    const int replaced = importer.replacedBytes();
    if (replaced == 0)
        return {};
    if (replaced == 1)
        return QStringLiteral("1 byte of the file was not valid UTF-8 and was replaced with “\uFFFD”.");
    return QStringLiteral("%1 bytes of the file were not valid UTF-8 and were replaced with “\uFFFD”.").arg(replaced);
}

QString ImportViewModel::stateBlock() const
{
    if (m_importer.isRunning())
        return QStringLiteral("progress");
    // Tested after isRunning(), so bookmarks written midway do not bring up the result early. A
    // run that ended with nothing written falls through to the drop zone.
    if (m_importer.hasProgress() && m_importer.written() >= 1)
        return QStringLiteral("result");
    return QStringLiteral("dropZone");
}

bool ImportViewModel::showsStartSearching() const
{
    return m_importer.hasProgress() && m_importer.written() != 0;
}

double ImportViewModel::fraction() const
{
    // A total of 0 would divide by zero, so it counts as no progress; 30 of 120 gives 0.25.
    return m_importer.total() > 0 ? double(m_importer.written()) / double(m_importer.total()) : 0.0;
}

QString ImportViewModel::importedLine() const
{
    return QStringLiteral("Imported: %1 of %2").arg(m_importer.written()).arg(m_importer.total());
}

QString ImportViewModel::duplicateLine() const
{
    return m_importer.skipped() >= 1 ? QStringLiteral("(%1 duplicate)").arg(m_importer.skipped()) : QString();
}

QString ImportViewModel::readyLine() const
{
    return QStringLiteral("%1 links ready to search").arg(m_importer.written());
}

QString ImportViewModel::skippedLine() const
{
    return m_importer.skipped() >= 1 ? QStringLiteral("(%1 duplicates skipped)").arg(m_importer.skipped()) : QString();
}

QString ImportViewModel::doneTitle() const
{
    return ::importFailureLine(m_importer).isEmpty() ? QStringLiteral("Imported successfully") : QStringLiteral("Imported in part");
}

QString ImportViewModel::failureLine() const
{
    return ::importFailureLine(m_importer);
}

QString ImportViewModel::noticeLine() const
{
    return ::importNoticeLine(m_importer);
}

bool ImportViewModel::handleDrop(const QList<QUrl> &urls)
{
    // Only the first URL is looked at: if it is not a local file, a later one that is does not
    // take its place.
    if (!urls.isEmpty() && urls.first().isLocalFile())
        m_importer.start(urls.first());
    return true;
}

void ImportViewModel::importFile(const QUrl &file)
{
    if (!file.isEmpty())
        m_importer.start(file);
}
