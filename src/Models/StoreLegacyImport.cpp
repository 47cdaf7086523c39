// Older versions kept the library in JSON files in the data folder. Whatever
// such files still hold is moved into the database at start-up, in one
// transaction, and each file is removed only after that transaction committed.
#include "Models/Store.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabasePool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sqlite3.h>

namespace {

// The captures of one file, or absent when it cannot be read or is not an
// array of captures (a single bad capture spoils its file, as a decoder would).
std::optional<std::vector<Capture>> readLegacyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    std::vector<Capture> captures;
    const QJsonArray array = document.array();
    captures.reserve(size_t(array.size()));
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            return std::nullopt;
        try {
            captures.push_back(Capture::fromJson(value.toObject()));
        } catch (const CaptureDecodingError &) {
            return std::nullopt;
        }
    }
    return captures;
}

} // namespace

void Store::importLegacyJSON()
{
    const QDir dir(m_dir);
    QStringList chunks;
    // Hidden entries count; a folder that cannot be listed gives no entries.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort)) {
        if (name.startsWith(QLatin1String("captures-")) && QFileInfo(name).suffix() == QLatin1String("json"))
            chunks.append(name);
    }
    // Plain code-unit order: captures-10.json comes before captures-2.json.
    std::sort(chunks.begin(), chunks.end(),
              [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });

    QStringList toRead = chunks;
    if (toRead.isEmpty() && QFileInfo::exists(dir.filePath(QStringLiteral("captures.json"))))
        toRead.append(QStringLiteral("captures.json"));
    if (toRead.isEmpty())
        return;

    std::vector<Capture> all;
    QStringList read;
    for (const QString &name : std::as_const(toRead)) {
        auto captures = readLegacyFile(dir.filePath(name));
        if (!captures)
            continue;
        read.append(name);
        std::move(captures->begin(), captures->end(), std::back_inserter(all));
    }
    if (all.empty())
        return;

    try {
        pool()->write([&](Connection &db) {
            for (const Capture &capture : all) {
                // Already stored, by an earlier start that stopped before removing
                // its files: counts as stored, so the file can go this time.
                if (db.firstInteger(QStringLiteral("SELECT 1 FROM captures WHERE id = ?"),
                                    {CaptureRecord::idText(capture.id)}))
                    continue;
                CaptureRecord::insert(db, capture);
            }
        });
    } catch (const std::exception &) {
        // Every file stays and is tried again at the next start.
        return;
    }
    for (const QString &name : std::as_const(read))
        QFile::remove(dir.filePath(name));
}
