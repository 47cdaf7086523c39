// Black-box tests: the real quenlo executable, started with this test's own
// temporary home, talked to over real sockets.
#include "App/SingleInstance.h"
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "Services/Provider.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/ProviderStub.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QtEndian>

#include <chrono>
#include <cstring>
#include <future>

namespace {

QString databasePath()
{
    return Paths::dataDirectory() + QStringLiteral("/tovi.db");
}

// Statuses by raw text, read straight from the file the application wrote.
QMap<QString, QString> statuses()
{
    Connection db(databasePath(), true);
    QMap<QString, QString> out;
    Statement s = db.prepare(QStringLiteral("SELECT raw, status FROM captures"));
    while (s.step())
        out.insert(s.text(0), s.text(1));
    return out;
}

qsizetype indexOf(const QString &output, const QString &line)
{
    return output.indexOf(line);
}

} // namespace

TEST(AppLaunch, LaunchLinesInOrderFirstRunAndLaterRuns)
{
    QString firstDevice;
    {
        AppProcess app;
        ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch: 0"))) << app.output().toStdString();
        const QString &out = app.output();
        const QStringList ordered = {
            QStringLiteral("🔍 DEBUG: applicationDidFinishLaunching START"),
            QStringLiteral("🔍 DEBUG: About to call Provider.migrateLegacyDefaults()"),
            QStringLiteral("🔍 DEBUG: Provider.migrateLegacyDefaults() done"),
            QStringLiteral("🆔 device_id: "),
            // The launch line names the application entry as its caller.
            QStringLiteral("] [main.cpp] app launch — provider=openrouter deviceID="),
            QStringLiteral("🗄 DB path: ") + Paths::dataDirectory(),
            QStringLiteral("🗄 Captures on launch: 0"),
        };
        qsizetype last = -1;
        for (const QString &line : ordered) {
            const qsizetype at = indexOf(out, line);
            EXPECT_GT(at, last) << line.toStdString() << "\n"
                                << out.toStdString();
            last = at;
        }
        EXPECT_FALSE(out.contains(QStringLiteral("🅿️ Parked")));
        EXPECT_FALSE(out.contains(QStringLiteral("♻️ Reset")));
        const QString idLabel = QStringLiteral("🆔 device_id: ");
        const qsizetype idAt = out.indexOf(idLabel) + idLabel.size();
        firstDevice = out.mid(idAt, 36);
        EXPECT_FALSE(QUuid::fromString(firstDevice).isNull());
        EXPECT_EQ(firstDevice, firstDevice.toUpper());
        EXPECT_EQ(app.terminate(), 0);
    }
    QSettings settings(Settings::filePath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("quenlo.appearance")).toString(), QStringLiteral("system"));
    EXPECT_EQ(settings.value(QStringLiteral("quenlo.device_id")).toString(), firstDevice);
    {
        AppProcess again;
        ASSERT_TRUE(again.waitFor(QStringLiteral("🗄 Captures on launch:")));
        EXPECT_TRUE(again.output().contains(QStringLiteral("🆔 device_id: ") + firstDevice));
        again.terminate();
    }
    // The log file got the launch lines too.
    QFile log(Paths::logDirectory() + QStringLiteral("/quenlo.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(log.readAll()).count(QStringLiteral("app launch — provider=openrouter deviceID=") + firstDevice), 2);
}

// A lock that cannot be taken at all is no sign of another instance: the start
// stops with one clear line, before the database and the capture port.
TEST(AppLaunch, ALockFileThatCannotBeOpenedStopsTheStartWithOneLine)
{
    const QString lock = SingleInstance::lockPath();
    ASSERT_TRUE(QDir().mkdir(lock));
    AppProcess app;
    ASSERT_TRUE(app.waitForExit(15000)) << app.output().toStdString();
    EXPECT_EQ(app.process().exitCode(), 1);
    EXPECT_TRUE(app.output().contains(QStringLiteral("❌ Quenlo cannot start: the lock file ") + lock)) << app.output().toStdString();
    EXPECT_FALSE(app.output().contains(QStringLiteral("already running")));
    EXPECT_FALSE(app.output().contains(QStringLiteral("🗄 DB path")));
    EXPECT_FALSE(QFileInfo::exists(Paths::dataDirectory() + QStringLiteral("/tovi.db")));
    QDir().rmdir(lock);
}

// Under a file size limit (ulimit -f) a write past it fails and is reported,
// instead of SIGXFSZ ending the application: a capture too large to store is
// refused, and the application goes on answering.
TEST(AppLaunch, AWritePastAFileSizeLimitFailsInsteadOfEndingTheApplication)
{
    AppProcess app;
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch: 0"))) << app.output().toStdString();
    // A limit a little above every file the application has written so far.
    qint64 largest = 0;
    for (const QString &folder : {Paths::dataDirectory(), Paths::logDirectory()}) {
        QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            files.next();
            largest = std::max(largest, files.fileInfo().size());
        }
    }
    const qint64 limit = largest + 64 * 1024;
    const QStringList prlimit = {QStringLiteral("--pid"), QString::number(app.process().processId()),
                                 QStringLiteral("--fsize=%1:").arg(limit)};
    ASSERT_EQ(QProcess::execute(QStringLiteral("prlimit"), prlimit), 0);

    // Stored, this capture alone is larger than the limit.
    const QByteArray reply = postCapture({{"text", QString(int(limit) + 1024 * 1024, u'w')}});
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 500")) << reply.toStdString() << app.output().toStdString();
    EXPECT_TRUE(reply.endsWith(R"({"error":"could not save"})")) << reply.toStdString();
    const QByteArray health = captureServerExchange("GET /health HTTP/1.1\r\nHost: localhost:7434\r\n\r\n");
    EXPECT_TRUE(health.startsWith("HTTP/1.1 200")) << health.toStdString() << app.output().toStdString();
    EXPECT_EQ(app.process().state(), QProcess::Running);
}

TEST(AppLaunch, PostedCaptureIsStoredAndEnrichedThenQuitLeavesNoLog)
{
    ProviderStub stub;
    stub.install();
    // A later run: the one-time provider migration is behind us, Ollama is chosen.
    Settings::setValue(QLatin1String(SettingKey::providerMigratedV1), true);
    Provider::setCurrent(Provider::fromRawValue(QStringLiteral("ollama")).value());
    AppProcess app;
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:")));

    const QString pageText = QString(40, QLatin1Char('w')) + QStringLiteral(" ") + QString(300, QLatin1Char('x'));
    const QByteArray reply = postCapture({{"url", "https://example.com/post"}, {"title", "A post"}, {"pageText", pageText}});
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.toStdString();
    EXPECT_TRUE(reply.endsWith("{\"saved\":true}")) << reply.toStdString();

    // A web page may not write captures.
    const QByteArray refused = postCapture({{"text", "from a page"}}, "Origin: https://evil.example\r\n");
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 403")) << refused.toStdString();
    EXPECT_TRUE(refused.endsWith("{\"error\":\"forbidden\"}"));

    const QByteArray health = captureServerExchange("GET /health HTTP/1.1\r\nHost: localhost:7434\r\n\r\n");
    EXPECT_TRUE(health.endsWith("\"captures\":1}")) << health.toStdString();

    // The ingest asked the provider for an extraction, and the row ends extracted.
    const bool asked = waitUntil([&] {
        return !stub.requests(Provider::fromRawValue(QStringLiteral("ollama")).value(), ProviderStub::Kind::chat).isEmpty();
    },
                                 20000);
    app.waitFor(QStringLiteral("never printed"), 100);
    ASSERT_TRUE(asked) << app.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return statuses().value(QStringLiteral("https://example.com/post")) == QStringLiteral("extracted"); }, 20000))
        << app.output().toStdString();
    {
        Connection db(databasePath(), true);
        Statement s = db.prepare(QStringLiteral("SELECT sourceURL, pageTitle, kind, title FROM captures"));
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), QStringLiteral("https://example.com/post"));
        EXPECT_EQ(s.text(1), QStringLiteral("A post"));
        EXPECT_FALSE(s.isNull(3));
    }

    EXPECT_EQ(app.terminate(), 0);
    // The port is free again and the write-ahead log was folded into the database.
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), 7434);
    EXPECT_FALSE(probe.waitForConnected(1000));
    const QFileInfo wal(databasePath() + QStringLiteral("-wal"));
    EXPECT_TRUE(!wal.exists() || wal.size() == 0);
}

TEST(AppLaunch, LaunchRecoveryRepairsRowsLeftByAnEarlierRun)
{
    Database::setup(databasePath());
    Database::pool()->write([](Connection &db) {
        const char *rows[][3] = {{"https://a.example", "pending", "https://a.example"},
                                 {"typed thought", "pending", nullptr},
                                 {"https://b.example", "extracting", "https://b.example"},
                                 {"pasted text", "extracting", nullptr}};
        for (const auto &row : rows) {
            Capture c(QString::fromLatin1(row[0]), row[2] ? Capture::Kind::url : Capture::Kind::rawText,
                      row[2] ? std::optional<QString>(QString::fromLatin1(row[2])) : std::nullopt);
            c.status = *captureStatusFromString(QString::fromLatin1(row[1]));
            CaptureRecord::insert(db, c);
        }
    });
    Database::close();

    AppProcess app;
    ASSERT_TRUE(app.waitFor(QStringLiteral("♻️ Reset 2 stale .extracting rows (app quit mid-extraction)"))) << app.output().toStdString();
    EXPECT_TRUE(app.output().contains(QStringLiteral("🅿️ Parked 1 .pending URL rows as .deferred")));
    const auto byRaw = statuses();
    EXPECT_EQ(byRaw.value(QStringLiteral("https://a.example")), QStringLiteral("deferred"));
    EXPECT_EQ(byRaw.value(QStringLiteral("typed thought")), QStringLiteral("pending"));
    EXPECT_EQ(byRaw.value(QStringLiteral("https://b.example")), QStringLiteral("deferred"));
    EXPECT_EQ(byRaw.value(QStringLiteral("pasted text")), QStringLiteral("failed"));
    app.terminate();
}

namespace {

// The pages the write-ahead log holds a version of (every frame's, valid or not).
QSet<qint64> pagesInLog(const QByteArray &log)
{
    QSet<qint64> pages;
    if (log.size() < 32)
        return pages;
    const auto bigEndian = [&](qsizetype at) { return qFromBigEndian<quint32>(log.constData() + at); };
    const qsizetype frame = 24 + qsizetype(bigEndian(8));
    for (qsizetype at = 32; at + frame <= log.size(); at += frame)
        pages.insert(bigEndian(at));
    return pages;
}

QStringList rawTexts(const QString &path, const QString &query = QStringLiteral("SELECT raw FROM captures"))
{
    Connection db(path, true);
    QStringList out;
    Statement s = db.prepare(query);
    while (s.step())
        out.append(s.text(0));
    return out;
}

} // namespace

// Every capture the server acknowledged is in the library after a kill -9 and
// a start that finds a damaged page in the file: also those committed only to
// the write-ahead log when the process died. The damaged file and its log are
// set aside as the kill left them.
TEST(AppLaunch, EveryAcknowledgedCaptureSurvivesAKillAndTheRepairOfADamagedPage)
{
    const QString folder = Paths::dataDirectory();
    QStringList acknowledged;
    {
        // A library made by an earlier run that quit: its schema is in the file.
        AppProcess first;
        ASSERT_TRUE(first.waitFor(QStringLiteral("🗄 Captures on launch: 0"))) << first.output().toStdString();
        EXPECT_EQ(first.terminate(), 0);
    }
    {
        AppProcess app;
        ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch: 0"))) << app.output().toStdString();
        const auto post = [&](int from, int to) {
            std::future<QStringList> posting = std::async(std::launch::async, [from, to] {
                QStringList saved;
                for (int i = from; i < to; ++i) {
                    const QString text = QStringLiteral("acknowledged post %1").arg(i);
                    if (postCapture({{"text", text}}).endsWith("{\"saved\":true}"))
                        saved.append(text);
                }
                return saved;
            });
            // The application's output is read meanwhile: a full pipe would stop it.
            EXPECT_TRUE(waitUntil([&] {
                app.output();
                return posting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
                                  120000));
            acknowledged += posting.get();
        };
        post(0, 250);
        // A read that keeps its snapshot (a long search, an export) holds the
        // checkpoints behind it, so the later half stays in the log alone.
        Connection reader(databasePath(), true);
        reader.execute(QStringLiteral("BEGIN"));
        reader.firstInteger(QStringLiteral("SELECT count(*) FROM captures"));
        post(250, 500);
        app.process().kill();
        ASSERT_TRUE(app.process().waitForFinished(10000));
    }
    ASSERT_EQ(acknowledged.size(), 500);
    const QString fileAlone = QUrl::fromLocalFile(databasePath()).toString() + QStringLiteral("?immutable=1");
    ASSERT_LT(rawTexts(fileAlone).size(), 500) << "every capture reached the file: nothing shows the log is read";

    // One damaged page in the file, of an index that holds no capture and
    // that the log holds no newer version of.
    QByteArray fileLeft = readAll(databasePath());
    const QByteArray logLeft = readAll(databasePath() + QStringLiteral("-wal"));
    const qint64 page = rawTexts(fileAlone, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'drafts_created_at'")).value(0).toLongLong();
    const qint64 pageSize = rawTexts(fileAlone, QStringLiteral("PRAGMA page_size")).value(0).toLongLong();
    ASSERT_GT(page, 1);
    ASSERT_FALSE(pagesInLog(logLeft).contains(page));
    std::memset(fileLeft.data() + (page - 1) * pageSize, 0xA5, size_t(pageSize));
    writeFile(databasePath(), fileLeft);

    AppProcess again;
    ASSERT_TRUE(again.waitFor(QStringLiteral("🗄 Captures on launch:"))) << again.output().toStdString();
    const QString out = again.output();
    EXPECT_TRUE(out.contains(QStringLiteral("🗄 Captures on launch: 500"))) << out.toStdString();
    const QRegularExpression copied(QStringLiteral("♻️ Database.setup: copied 500 captures from (\\S+) and its write-ahead log into"));
    const QRegularExpressionMatch match = copied.match(out);
    EXPECT_TRUE(match.hasMatch()) << out.toStdString();
    const QStringList library = rawTexts(databasePath());
    QStringList missing;
    for (const QString &text : acknowledged) {
        if (!library.contains(text))
            missing.append(text);
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " acknowledged captures missing, among them "
                                   << missing.value(0).toStdString();
    again.terminate();

    // The evidence is as the kill left it, and the copies the repair read are gone.
    const QStringList setAside = QDir(folder).entryList({QStringLiteral("tovi.db*.corrupt.*")}, QDir::Files);
    const auto setAsideAs = [&](const char *prefix) {
        return folder + QLatin1Char('/') + setAside.filter(QLatin1String(prefix)).value(0);
    };
    EXPECT_EQ(match.captured(1), setAsideAs("tovi.db.corrupt."));
    EXPECT_TRUE(readAll(setAsideAs("tovi.db.corrupt.")) == fileLeft);
    EXPECT_TRUE(readAll(setAsideAs("tovi.db-wal.corrupt.")) == logLeft);
    EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.reading-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
}
