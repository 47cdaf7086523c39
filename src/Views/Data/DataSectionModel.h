#pragma once

#include "Services/BookmarkImporter.h"
#include "Services/Exporter.h"
#include "Services/KeyStore.h"

#include <QDate>
#include <QDir>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

class Store;

// What the data section of the settings shows and does: the shared importer's
// and exporter's progress in words, the number of imported captures, the delete
// of those with its result, the extraction note and the names proposed for exports.
class DataSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(BookmarkImporter *importer READ importer CONSTANT)
    Q_PROPERTY(Exporter *exporter READ exporter CONSTANT)
    Q_PROPERTY(int importedCount READ importedCount NOTIFY importedCountChanged)
    Q_PROPERTY(QString importCountsLine READ importCountsLine NOTIFY importChanged)
    Q_PROPERTY(double importFraction READ importFraction NOTIFY importChanged)
    Q_PROPERTY(QString importFailureLine READ importFailureLine NOTIFY importChanged)
    Q_PROPERTY(QString importNoticeLine READ importNoticeLine NOTIFY importChanged)
    Q_PROPERTY(QString exportCountsLine READ exportCountsLine NOTIFY exportChanged)
    Q_PROPERTY(double exportFraction READ exportFraction NOTIFY exportChanged)
    Q_PROPERTY(QString exportFailureLine READ exportFailureLine NOTIFY exportChanged)
    Q_PROPERTY(QString wipeLine READ wipeLine NOTIFY wipeLineChanged)
    Q_PROPERTY(QString deleteButtonLabel READ deleteButtonLabel NOTIFY importedCountChanged)
    Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY importedCountChanged)
    Q_PROPERTY(QString extractionNote READ extractionNote NOTIFY extractionNoteChanged)
    // Where the open and folder dialogs start.
    Q_PROPERTY(QUrl homeFolder READ homeFolder CONSTANT)

public:
    explicit DataSectionModel(QObject *parent = nullptr);
    // `today` gives the local date each time an export is named.
    DataSectionModel(Store &store, BookmarkImporter &importer, Exporter &exporter, std::function<QDate()> today,
                     QObject *parent = nullptr);

    BookmarkImporter *importer() const { return &m_importer; }
    Exporter *exporter() const { return &m_exporter; }
    int importedCount() const;
    // Empty when a run stopped by a failure wrote nothing: its counts are no result.
    QString importCountsLine() const;
    double importFraction() const;
    QString importFailureLine() const;
    QString importNoticeLine() const;
    QString exportCountsLine() const;
    double exportFraction() const;
    QString exportFailureLine() const;
    QString wipeLine() const;
    QString deleteButtonLabel() const;
    QString confirmationTitle() const;
    QString extractionNote() const;
    QString jsonFileName() const;
    QString htmlFileName() const;
    QString markdownFolderName() const;

    static QUrl homeFolder() { return QUrl::fromLocalFile(QDir::homePath()); }
    // Where the save panel starts: the proposed name in the home folder.
    Q_INVOKABLE QUrl proposedFile(int format) const;
    // The chosen bookmarks file.
    Q_INVOKABLE void importFile(const QUrl &file);
    Q_INVOKABLE void cancelImport();
    // The confirmed delete of every imported capture.
    Q_INVOKABLE void wipeImported();
    // format: 0 JSON, 1 HTML (destination: the file), 2 Markdown (destination: the
    // chosen folder, in which the export's own folder is made).
    Q_INVOKABLE void exportTo(int format, const QUrl &destination);
    // The text of the extraction note, for whether the provider needs a key and whether it has one.
    // What the data section says about extractions, from the provider and what
    // reading its key found; a key store that could not be read says so.
    static QString extractionNoteText(bool needsKey, const KeyRead &read);

signals:
    void importedCountChanged();
    void importChanged();
    void exportChanged();
    void wipeLineChanged();
    void extractionNoteChanged();

private:
    void readKeyPresence();

    Store &m_store;
    BookmarkImporter &m_importer;
    Exporter &m_exporter;
    std::function<QDate()> m_today;
    std::optional<int> m_lastWipeCount;
    bool m_wipeFailed = false;
    bool m_needsKey;
    KeyRead m_keyRead; // none until the key store answered
    mutable int m_importedCount = -1;
};

class QQmlEngine;
// Registers the Quenlo.Data module (after setUpDesignComponents) for an engine
// that places the data section or the import view.
void setUpDataViews(QQmlEngine &engine);
