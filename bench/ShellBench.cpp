// The capture panel's two speed figures.
// 1. Return to row stored: the bar's text road (trim, link detection, the
//    store's insert) on a library of 10,000 captures with page texts and
//    vectors. Target: under 20 ms.
// 2. Hot key to first frame: the real quenlo on a private Xvfb (with xcompmgr),
//    Alt+Space sent through XTEST; the application prints the time from the
//    key's arrival to the first frame the panel's window swapped. Target: under
//    100 ms. Also shown: the same measured from outside, xdotool's start included.
#include "BenchLibrary.h"
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Views/CaptureBarModel.h"
#include "RealisticPages.h"
#include "support/XvfbDisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Appends whole words, each followed by a space, until the length is reached, so the text ends in
// a space and can run over. With 40 asked for and 39 present, "retention " still goes in and gives
// 49.
QString words(QRandomGenerator &random, int characters)
{
    static const QStringList vocabulary = QStringLiteral(
                                              // clang-format off
        "the of and to in a is that for it as was with be by on not market product growth pricing customer "
        "retention writing habit focus attention memory research design strategy capital interest compound")
                                              // clang-format on
                                              .split(QLatin1Char(' '));
    QString text;
    while (text.size() < characters)
        text += vocabulary[random.bounded(int(vocabulary.size()))] + QLatin1Char(' ');
    return text;
}

// The index `i` sets both the address and the age, so captures differ in URL and run from newest
// to oldest. For i = 1234 that is site234.test/page/1234, created 1,234 minutes ago; 10,000
// captures spread over 500 hosts, 20 pages each.
Capture makeCapture(QRandomGenerator &random, int i)
{
    Capture c(words(random, 40), Capture::Kind::url, QStringLiteral("https://site%1.test/page/%2").arg(i % 500).arg(i));
    c.createdAt = QDateTime::currentDateTimeUtc().addSecs(-qint64(i) * 60);
    c.pageTitle = words(random, 50);
    // `bounded` excludes its upper end, so the length asked for lies between 300 and 6,299
    // characters.
    c.pageText = words(random, 300 + random.bounded(6000));
    c.title = words(random, 40);
    c.principle = words(random, 400);
    c.status = Capture::Status::extracted;
    c.embedding = BenchPages::unitVector(random);
    return c;
}

// Fills a new database in batches of 2,000 rows per pool write, five for 10,000 captures. The
// fixed generator seed repeats the same texts and vectors on every run; only the creation times
// follow the clock.
void seed(const QString &dataDir, int count)
{
    Database::setup(dataDir + QStringLiteral("/tovi.db"));
    QRandomGenerator random(7);
    for (int start = 0; start < count; start += 2000) {
        Database::pool()->write([&](Connection &db) {
            for (int i = start; i < std::min(count, start + 2000); ++i)
                CaptureRecord::insert(db, makeCapture(random, i));
        });
    }
    // Ends this function's use of the pool before the caller builds its Store over the same
    // folder.
    Database::close();
}

// Times 60 links and 60 thoughts through the bar's `submit`, then 60 plain store inserts for
// comparison. The numbers in the texts keep each round's capture different from the earlier ones.
void returnToRowStored()
{
    // Declared first, so the folder is removed only after the store and the bar that use it are
    // destroyed.
    QTemporaryDir dir;
    const QString data = dir.path() + QStringLiteral("/data");
    QDir().mkpath(data);
    seed(data, 10'000);
    Store store(data);
    CaptureBarHooks hooks;
    // The lambda holds the store by reference, so the store has to outlive the bar.
    hooks.addCapture = [&store](const QString &raw, const std::optional<QString> &url, Capture::Kind kind) {
        return store.addCapture(raw, url, kind);
    };
    hooks.captureCreated = [](bool) {};
    // A fixed answer keeps the figures independent of what the clipboard holds during the run.
    hooks.clipboardHasImage = [] { return false; };
    CaptureBarModel bar(hooks, {});
    std::vector<double> links, thoughts;
    for (int i = 0; i < 60; ++i) {
        bar.reset();
        QElapsedTimer clock;
        clock.start();
        // The spaces on both sides make trimming part of the measured work.
        bar.submit(QStringLiteral("  https://example.com/new/%1  ").arg(i));
        links.push_back(double(clock.nsecsElapsed()) / 1e6);
        // Clearing the bar happens before the clock restarts, so it counts towards neither figure.
        bar.reset();
        clock.restart();
        bar.submit(QStringLiteral("a thought worth keeping, number %1\nwith a second line").arg(i));
        thoughts.push_back(double(clock.nsecsElapsed()) / 1e6);
        // Events queued by the two submissions run here, outside both timings.
        QCoreApplication::processEvents();
    }
    // The share of the row's own write: the rest is the store re-reading its list.
    std::vector<double> inserts;
    for (int i = 0; i < 60; ++i) {
        const Capture c(QStringLiteral("https://example.com/insert/%1").arg(i), Capture::Kind::url,
                        QStringLiteral("https://example.com/insert/%1").arg(i));
        QElapsedTimer clock;
        clock.start();
        store.insert(c);
        inserts.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const BenchLibrary::Spread l = BenchLibrary::spread(links), t = BenchLibrary::spread(thoughts), w = BenchLibrary::spread(inserts);
    std::printf("Return to row stored, 10,000 captures: link median %.2f ms, p95 %.2f ms, worst %.2f ms; "
                "thought median %.2f ms, p95 %.2f ms (target under 20 ms); the row's write alone: median %.2f ms, "
                "p95 %.2f ms (the rest is Store.addCapture's refreshCapturesNow)\n",
                l.median, l.p95, l.worst, t.median, t.p95, w.median, w.p95);
}

// Reads output in waits of up to 20 ms until the pattern matches, then returns its first group, so
// the pattern needs one. A null string means the timeout passed. The caller keeps `buffer` between
// calls.
QString readLineFrom(QProcess &process, const QRegularExpression &pattern, int timeoutMs, QString &buffer)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        process.waitForReadyRead(20);
        buffer += QString::fromUtf8(process.readAll());
        const auto match = pattern.match(buffer);
        if (match.hasMatch()) {
            // Dropping the text up to the match keeps the same line from being found twice, while
            // later output that arrived in the same read stays for the next call.
            buffer = buffer.mid(match.capturedEnd());
            return match.captured(1);
        }
    }
    return {};
}

void hotKeyToFirstFrame()
{
    // The application binds the capture port: wait for any test using it.
    const int lock = ::open("/tmp/quenlo-7434.lock", O_RDWR | O_CREAT, 0666);
    // Blocks until any other holder lets go. If the file could not be opened, the run continues
    // without the lock.
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    const XvfbDisplay xvfb;
    if (xvfb.display().isEmpty()) {
        std::printf("Hot key to first frame: Xvfb did not start\n");
        return;
    }
    QTemporaryDir home;
    // Home, settings, data and state all point into the temporary folder, so the started
    // application works on an empty library and leaves the user's own alone.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QUENLO_TIME_PANEL"), QStringLiteral("1"));
    // Model files from nowhere: the embedder fails at once and stays out of the way.
    QDir().mkpath(home.path() + QStringLiteral("/config/Quenlo"));
    QFile conf(home.path() + QStringLiteral("/config/Quenlo/Quenlo.conf"));
    if (conf.open(QIODevice::WriteOnly))
        conf.write("[General]\nquenlo.modelURL=http://127.0.0.1:9/model.onnx\nquenlo.vocabularyURL=http://127.0.0.1:9/vocab.txt\nquenlo.onboarded=true\n");
    conf.close();
    QProcess compositor;
    compositor.setProcessEnvironment(env);
    compositor.start(QStringLiteral("xcompmgr"), {});
    QProcess app;
    app.setProcessEnvironment(env);
    // Joins standard output and standard error, so the awaited lines are found whichever one they
    // are written to.
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(QUENLO_BINARY_DIR "/quenlo"), {});
    QString buffer;
    // The application prints this line from a task queued behind its hot key registration, so the
    // first key press is not sent too early.
    readLineFrom(app, QRegularExpression(QStringLiteral("🗄 Captures on launch: (\\d+)")), 30000, buffer);
    const QRegularExpression frameLine(QStringLiteral("⏱ capture panel first frame ([0-9.]+) ms"));
    std::vector<double> inside, outside;
    // Starts a separate xdotool for each press and waits for it to exit, so the outside figure
    // contains that whole run.
    const auto key = [&](const QString &keys) {
        QProcess xdotool;
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
        xdotool.waitForFinished(5000);
    };
    // 31 showings give at most 30 samples: round 0 is left out, and so is a round whose line does
    // not arrive within 5 seconds.
    for (int i = 0; i < 31; ++i) {
        QElapsedTimer clock;
        clock.start();
        key(QStringLiteral("alt+space"));
        const QString ms = readLineFrom(app, frameLine, 5000, buffer);
        const double wall = double(clock.nsecsElapsed()) / 1e6;
        if (!ms.isEmpty() && i > 0) { // the first showing also builds the window's scene
            inside.push_back(ms.toDouble());
            outside.push_back(wall);
        }
        // The pauses let the panel settle before Escape and close again before the next press.
        QThread::msleep(250);
        key(QStringLiteral("Escape"));
        QThread::msleep(250);
    }
    const BenchLibrary::Spread in = BenchLibrary::spread(inside), out = BenchLibrary::spread(outside);
    std::printf("Hot key to panel mapped and first frame (%zu showings): median %.1f ms, p95 %.1f ms, worst %.1f ms "
                "(target under 100 ms); from outside, xdotool's own start included: median %.1f ms, p95 %.1f ms\n",
                inside.size(), in.median, in.p95, in.worst, out.median, out.p95);
    app.terminate();
    app.waitForFinished(10000);
    compositor.kill();
    compositor.waitForFinished(3000);
    // Released after the wait for the application to exit, so that a test waiting on the lock does
    // not meet it still holding the port.
    if (lock >= 0)
        ::close(lock);
}

} // namespace

// The targets are only printed beside the figures; a missed one does not change the exit code.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    returnToRowStored();
    hotKeyToFirstFrame();
    return 0;
}
