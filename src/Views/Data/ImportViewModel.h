#pragma once

#include "Services/BookmarkImporter.h"

#include <QDir>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// What went wrong in the importer's last (or current) run, as the screens say
// it: the reason a run stopped, and the bookmarks a write lost. Empty when
// nothing did.
QString importFailureLine(const BookmarkImporter &importer);
// What the importer changed while reading the last (or current) file: the
// bytes of a UTF-8 file that were not UTF-8. Empty when it changed nothing.
QString importNoticeLine(const BookmarkImporter &importer);

// What the onboarding's import screen shows for the shared importer's progress:
// which block (drop zone, progress, result), its lines, and which buttons.
class ImportViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString stateBlock READ stateBlock NOTIFY changed)
    Q_PROPERTY(bool showsStartSearching READ showsStartSearching NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QString importedLine READ importedLine NOTIFY changed)
    Q_PROPERTY(QString duplicateLine READ duplicateLine NOTIFY changed)
    Q_PROPERTY(QString readyLine READ readyLine NOTIFY changed)
    Q_PROPERTY(QString skippedLine READ skippedLine NOTIFY changed)
    Q_PROPERTY(QString doneTitle READ doneTitle NOTIFY changed)
    Q_PROPERTY(QString failureLine READ failureLine NOTIFY changed)
    Q_PROPERTY(QString noticeLine READ noticeLine NOTIFY changed)
    // Where the file picker starts.
    Q_PROPERTY(QUrl homeFolder READ homeFolder CONSTANT)

public:
    explicit ImportViewModel(QObject *parent = nullptr);
    explicit ImportViewModel(BookmarkImporter &importer, QObject *parent = nullptr);

    // "dropZone", "progress" or "result".
    QString stateBlock() const;
    bool showsStartSearching() const;
    double fraction() const;
    QString importedLine() const;
    QString duplicateLine() const;
    QString readyLine() const;
    QString skippedLine() const;
    // "Imported successfully", unless some bookmarks were lost on the way.
    QString doneTitle() const;
    QString failureLine() const;
    QString noticeLine() const;

    // The first dropped (or picked) file is imported; further ones are ignored.
    // Always true: the drop is handled also when it brings nothing usable.
    Q_INVOKABLE bool handleDrop(const QList<QUrl> &urls);
    Q_INVOKABLE void importFile(const QUrl &file);
    static QUrl homeFolder() { return QUrl::fromLocalFile(QDir::homePath()); }

signals:
    void changed();

private:
    BookmarkImporter &m_importer;
};
