#pragma once
// What the store's tests share: a data folder per test on a real SQLite file,
// seeding before the store opens it, and the list a full re-read gives.
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Models/StoreSnapshotReader.h"
#include "Platform/FileLogger.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

class StoreTestBase : public ::testing::Test {
protected:
    void TearDown() override
    {
        store.reset();
        Database::close();
    }

    QString dataDir() const { return root.filePath(QStringLiteral("data")); }
    QString dbPath() const { return dataDir() + QStringLiteral("/tovi.db"); }

    // Rows written before the store opens the database (Database::setup creates the folder).
    void seed(const std::vector<Capture> &captures, const QStringList &extraSQL = {})
    {
        Database::setup(dbPath());
        Database::pool()->write([&](Connection &db) {
            for (const Capture &c : captures)
                CaptureRecord::insert(db, c);
            for (const QString &sql : extraSQL)
                db.execute(sql);
        });
        Database::close();
    }

    Store &open(StoreOptions options = {})
    {
        store = std::make_unique<Store>(dataDir(), options);
        return *store;
    }

    // Waits out the observation's first publication, so later counts start at zero.
    void settle()
    {
        QTest::qWait(int(StoreOptions().debounce.count()) + 150);
    }

    static Capture capture(const QString &raw, qint64 secondsAgo = 0, std::optional<QString> url = std::nullopt)
    {
        Capture c(raw, url ? Capture::Kind::url : Capture::Kind::rawText, std::move(url));
        c.createdAt = Capture::nowMilliseconds().addSecs(-secondsAgo - 60);
        return c;
    }

    // Every capture, newest first (equal dates: the later row first), straight from the table.
    static std::vector<Capture> fullRead()
    {
        return Database::pool()->read([](Connection &db) {
            return CaptureRecord::fetchAll(
                db, CaptureRecord::selectAllColumns() + QStringLiteral(" ORDER BY createdAt DESC, rowid DESC"));
        });
    }

    static QStringList raws(const std::vector<Capture> &list)
    {
        QStringList out;
        for (const Capture &c : list)
            out.append(c.raw);
        return out;
    }
    static QStringList raws(const CaptureList &list)
    {
        QStringList out;
        for (const SharedCapture &c : list)
            out.append(c->raw);
        return out;
    }

    // Whether a published list is what a full read of the table gives: every
    // capture in the same place with the same fields (the page text, which the
    // list holds only for screenshots, and the vector, which it holds in its
    // matrix, included), and the matrix laid out for exactly these captures.
    static ::testing::AssertionResult matchesTable(const CaptureSnapshot &list)
    {
        const std::vector<Capture> table = fullRead();
        if (list.size() != table.size())
            return ::testing::AssertionFailure() << "list of " << list.size() << ", table of " << table.size();
        const QHash<QUuid, QString> texts = Database::pool()->read([&](Connection &db) {
            std::vector<QUuid> ids;
            for (const Capture &c : table)
                ids.push_back(c.id);
            return StoreSnapshotReader::readPageTexts(db, ids);
        });
        size_t present = 0;
        for (size_t i = 0; i < table.size(); ++i) {
            const Capture &full = table[i];
            const auto at = [&] { return ::testing::AssertionFailure() << "position " << i << " (" << full.raw.toStdString() << "): "; };
            if (list.at(i) != StoreSnapshotReader::light(full))
                return at() << "fields differ";
            if (list.hasPageText(i) != full.pageText.has_value())
                return at() << "page text presence differs";
            if (full.pageText && texts.value(full.id) != *full.pageText)
                return at() << "page text read on demand differs";
            if (list.hasEmbedding(i) != full.hasEmbedding())
                return at() << "vector presence differs";
            const bool inMatrix = full.hasEmbedding() && full.embedding->size() == list.embeddings.dimension();
            present += inMatrix ? 1 : 0;
            if (list.vector(i) != (inMatrix ? full.embedding : std::nullopt))
                return at() << "vector differs";
            const size_t row = list.matrixRow(i);
            if (list.positionOfRow(row) != i || list.embeddings.id(row) != full.id || !list.embeddings.occupied(row)
                || list.embeddings.rowOf(full.id) != row || list.positionOf(full.id) != i
                || list.embeddings.isScreenshot(row) != (full.kind == Capture::Kind::screenshot))
                return at() << "matrix row " << row << " does not belong to it";
        }
        if (list.embeddings.rows() - list.embeddings.holeCount() != list.size())
            return ::testing::AssertionFailure() << "matrix rows " << list.embeddings.rows() << " with "
                                                 << list.embeddings.holeCount() << " holes for " << list.size();
        if (list.embeddings.presentCount() != present)
            return ::testing::AssertionFailure() << "matrix holds " << list.embeddings.presentCount() << " vectors, not " << present;
        // The tag counts carried from list to list are a full count of the table.
        QHash<QString, int> counts;
        for (const Capture &c : table)
            for (const QString &tag : c.tags)
                ++counts[tag];
        if (list.tagCounts->counts != counts)
            return ::testing::AssertionFailure() << "tag counts differ from a full count";
        QStringList ordered = counts.keys();
        std::sort(ordered.begin(), ordered.end(), [&](const QString &a, const QString &b) {
            return counts[a] != counts[b] ? counts[a] > counts[b] : QString::compare(a, b, Qt::CaseSensitive) < 0;
        });
        if (list.tags() != ordered)
            return ::testing::AssertionFailure() << "tags in the wrong order: " << list.tags().join(QLatin1Char(' ')).toStdString();
        return ::testing::AssertionSuccess();
    }

    // The log lines written since this test began.
    QString logText() const { return wholeLog().mid(m_logStart); }

    static QString wholeLog()
    {
        FileLogger::flush();
        QFile f(FileLogger::logFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir root;
    std::unique_ptr<Store> store;

private:
    qsizetype m_logStart = wholeLog().size();
};

// Standard output while it lives (Console writes through stdio).
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (!m_done)
            ::testing::internal::GetCapturedStdout();
    }
    QString take()
    {
        m_done = true;
        return QString::fromStdString(::testing::internal::GetCapturedStdout());
    }
    // What has been printed so far, the capture going on: standard output
    // leads to the capture's file.
    QString peek() const
    {
        std::fflush(stdout);
        QFile file(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/1")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    bool m_done = false;
};
