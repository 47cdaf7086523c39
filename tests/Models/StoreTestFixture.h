#pragma once
// What the store's tests share: a data folder per test on a real SQLite file,
// seeding before the store opens it, and the list a full re-read gives.
#include "Models/Database.h"
#include "Models/Store.h"
#include "Platform/FileLogger.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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

private:
    bool m_done = false;
};
