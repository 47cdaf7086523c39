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

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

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
