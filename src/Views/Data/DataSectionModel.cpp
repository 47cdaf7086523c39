/*
 * Backs the data settings screen: importing bookmarks, exporting captures, deleting the imported
 * ones and telling whether extractions can run. The work is done by the store, the importer and
 * the exporter; this model starts it, passes their change signals on to QML and turns their
 * counters and failures into lines of text. Those lines are computed on each read, so they are
 * current only if the matching signal is emitted after a change. The imported count is cached, and
 * the key is read asynchronously once the model is built.
 */
#include "Views/Data/DataSectionModel.h"

#include "Models/Store.h"
#include "Services/Provider.h"
#include "Views/Components/QmlRegistration.h"
#include "Views/Data/ImportViewModel.h"
#include "Views/Data/WidgetFileDialogs.h"

#include <QDir>
#include <QLocale>
#include <QPointer>

DataSectionModel::DataSectionModel(QObject *parent)
    : DataSectionModel(Store::shared(), BookmarkImporter::shared(), Exporter::shared(), &QDate::currentDate, parent)
{
}

// The services are held by reference and must outlive the model. The clock is passed in, so the
// dated file names follow whatever date today returns.
DataSectionModel::DataSectionModel(Store &store, BookmarkImporter &importer, Exporter &exporter, std::function<QDate()> today,
                                   QObject *parent)
    // clang-format off
    : QObject(parent), m_store(store), m_importer(importer), m_exporter(exporter), m_today(std::move(today))
    , m_needsKey(Provider::current().needsKey())
// clang-format on
{
    connect(&store, &Store::capturesChanged, this, [this] {
        // -1 marks the count as unknown. Counting waits for the next read, so a burst of store
        // changes costs no repeated walks over the captures.
        m_importedCount = -1;
        emit importedCountChanged();
    });
    connect(&importer, &BookmarkImporter::progressChanged, this, &DataSectionModel::importChanged);
    connect(&importer, &BookmarkImporter::failureChanged, this, &DataSectionModel::importChanged);
    connect(&exporter, &Exporter::progressChanged, this, &DataSectionModel::exportChanged);
    connect(&exporter, &Exporter::failureChanged, this, &DataSectionModel::exportChanged);
    readKeyPresence();
}

void DataSectionModel::readKeyPresence()
{
    // The key lives in the Secret Service: asked without holding up the interface.
    QPointer<DataSectionModel> self(this);
    // The pointer is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, while captures would be gone with this temporary lambda once the
    // coroutine first suspends.
    [](QPointer<DataSectionModel> self) -> QCoro::Task<void> {
        const Provider provider = Provider::current();
        auto reading = provider.readAPIKeyAsync();
        const KeyRead read = co_await reading;
        // The model may have been destroyed during the wait; the QPointer is then null and the
        // result is dropped.
        if (!self)
            co_return;
        // The text is compared before and after, so the signal is sent only when the visible note
        // differs. With a provider that needs no key, the note is the same whatever was read.
        const QString before = self->extractionNote();
        self->m_keyRead = read;
        if (self->extractionNote() != before)
            emit self->extractionNoteChanged();
    }(self);
}

int DataSectionModel::importedCount() const
{
    if (m_importedCount < 0) {
        int count = 0;
        for (const SharedCapture &capture : m_store.captures())
            count += capture->isImported ? 1 : 0;
        m_importedCount = count;
    }
    return m_importedCount;
}

QString DataSectionModel::importCountsLine() const
{
    // A failure with nothing written hides the counts. If it came after some were written, they
    // stay visible, since those captures were added.
    if (!m_importer.failure().isEmpty() && m_importer.written() == 0)
        return {};
    return QStringLiteral("%1 added · %2 already present · %3 found")
        .arg(m_importer.written())
        .arg(m_importer.skipped())
        .arg(m_importer.total());
}

double DataSectionModel::importFraction() const
{
    // Skipped entries count as handled: 30 written and 10 skipped of 80 give 0.5. The floor of 1
    // avoids dividing by zero while the total is 0.
    return double(m_importer.written() + m_importer.skipped()) / double(std::max(m_importer.total(), 1));
}

QString DataSectionModel::importFailureLine() const
{
    // The leading :: is needed: without it the name finds this member, which takes no argument,
    // instead of the free function.
    return ::importFailureLine(m_importer);
}

QString DataSectionModel::importNoticeLine() const
{
    return ::importNoticeLine(m_importer);
}

QString DataSectionModel::exportCountsLine() const
{
    return QStringLiteral("%1 of %2").arg(m_exporter.written()).arg(m_exporter.total());
}

double DataSectionModel::exportFraction() const
{
    return double(m_exporter.written()) / double(std::max(m_exporter.total(), 1));
}

QString DataSectionModel::exportFailureLine() const
{
    // A failure is shown only once the exporter has stopped.
    if (m_exporter.isRunning() || m_exporter.failure().isEmpty())
        return {};
    return QStringLiteral("Export failed: ") + m_exporter.failure();
}

QString DataSectionModel::wipeLine() const
{
    // Checked first, because a failed wipe also leaves m_lastWipeCount empty, which would
    // otherwise read as no wipe yet.
    if (m_wipeFailed)
        return QStringLiteral("Couldn't remove the imported captures. Nothing was deleted.");
    if (!m_lastWipeCount)
        return {};
    const int count = *m_lastWipeCount;
    return QStringLiteral("Removed %1 imported capture%2.").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

QString DataSectionModel::deleteButtonLabel() const
{
    return QStringLiteral("Delete %1 imported").arg(importedCount());
}

QString DataSectionModel::confirmationTitle() const
{
    return QStringLiteral("Delete %1 imported captures?").arg(importedCount());
}

QString DataSectionModel::extractionNoteText(bool needsKey, const KeyRead &read)
{
    // A provider that needs no key (a local Ollama server) is ready as it is.
    if (!needsKey)
        return QStringLiteral("Extractions run on your Ollama server; no API key is needed.");
    switch (read.status) {
    case KeyRead::key:
        return QStringLiteral("Extractions run against your own API key.");
    case KeyRead::failed:
        // Nothing is known about the stored key: "add one" could be wrong. With
        // no keyring service, what is needed (the key store logs why it found none).
        if (read.noKeyring())
            return QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save an API key "
                                  "for extractions and Ask.");
        return QStringLiteral("Couldn't read the saved key: %1").arg(read.error);
    // Leaves the switch for the shared answer below, which asks for a key.
    case KeyRead::none:
        break;
    }
    return QStringLiteral("Add an API key in the AI provider section above to enable extractions and Ask.");
}

QString DataSectionModel::extractionNote() const
{
    return extractionNoteText(m_needsKey, m_keyRead);
}

QString DataSectionModel::jsonFileName() const
{
    // Year first and zero-padded, so exports sort by date when sorted by name.
    return QStringLiteral("quenlo-") + m_today().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".json");
}

QString DataSectionModel::htmlFileName() const
{
    return QStringLiteral("quenlo-") + m_today().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".html");
}

QString DataSectionModel::markdownFolderName() const
{
    return QStringLiteral("Quenlo Export ") + m_today().toString(QStringLiteral("yyyy-MM-dd"));
}

void DataSectionModel::importFile(const QUrl &file)
{
    if (!file.isEmpty())
        m_importer.start(file);
}

void DataSectionModel::cancelImport()
{
    // Only raises the importer's flag; nothing here waits for the import to stop.
    m_importer.setCancelFlag(true);
}

void DataSectionModel::wipeImported()
{
    // An empty result means the deletion failed, while 0 is a success that found nothing to
    // delete.
    const std::optional<int> count = m_store.deleteImported();
    m_wipeFailed = !count;
    m_lastWipeCount = count;
    m_importedCount = -1;
    // Both signals come after all three fields are set, so a handler that reads the model sees the
    // new state.
    emit importedCountChanged();
    emit wipeLineChanged();
}

void DataSectionModel::exportTo(int format, const QUrl &destination)
{
    if (destination.isEmpty())
        return;
    if (format == int(ExportFormat::markdown)) {
        // For markdown the destination is the parent folder, and the export goes into a dated
        // folder inside it. For the other formats the destination is the file itself.
        const QString folder = QDir(destination.toLocalFile()).filePath(markdownFolderName());
        m_exporter.start(format, QUrl::fromLocalFile(folder));
        return;
    }
    m_exporter.start(format, destination);
}

QUrl DataSectionModel::proposedFile(int format) const
{
    // Any format other than html gets the JSON name, markdown included.
    const QString name = format == int(ExportFormat::html) ? htmlFileName() : jsonFileName();
    return QUrl::fromLocalFile(QDir::home().filePath(name));
}

// Generated by qt_add_qml_module: registers the module's C++ types.
void qml_register_types_Quenlo_Data();

void setUpDataViews(QQmlEngine &)
{
    // Registers the types on the first call only, while the line below runs for every engine set
    // up.
    registerModuleOnce<qml_register_types_Quenlo_Data>();
    tendWidgetFileDialogs();
}
