/*
 * Logs messages through FileLogger and reads the log file back, to check the form and order of the
 * lines, the cut of long messages and the trimming of a file past its limit. The calls are static,
 * so the one file at logFilePath() is the state they share, and a test that needs known content
 * overwrites it first. Every test then logs, calls flush() and only afterwards reads: dumps are
 * built on another thread, and the file can be relied on only once flush() has returned.
 */
#include "Platform/FileLogger.h"

#include "Platform/Console.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <random>
#include <thread>

namespace {

// A file that cannot be opened reads as empty, so a missing log and an empty one look the same
// here.
QByteArray readLog()
{
    QFile f(FileLogger::logFilePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeLog(const QByteArray &bytes)
{
    // QFile does not create folders, and in a fresh home the log's folder is not there yet.
    QDir().mkpath(QFileInfo(FileLogger::logFilePath()).absolutePath());
    QFile f(FileLogger::logFilePath());
    // A failed ASSERT returns from this helper only; the calling test runs on with whatever the
    // file then holds.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// Each test runs in a process of its own with a fresh home folder.
TEST(FileLogger, FirstLineCreatesThePrivateLogFile)
{
    ASSERT_FALSE(QFileInfo::exists(FileLogger::logFilePath()));
    // Only the last part of the path may appear in the line: "/deep/dir/Store.cpp" becomes
    // "[Store.cpp]".
    FileLogger::log(QStringLiteral("first line"), "/deep/dir/Store.cpp");
    FileLogger::flush();
    const QByteArray content = readLog();
    const QRegularExpression line(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[Store\.cpp\] first line\n$)"));
    EXPECT_TRUE(line.match(QString::fromUtf8(content)).hasMatch()) << content.toStdString();
    // The mask covers the read, write and execute bits of group and others; the owner's bits lie
    // above it.
    EXPECT_EQ(QFileInfo(FileLogger::logFilePath()).permissions() & 0x0077, 0) << "readable by others";
    EXPECT_TRUE(FileLogger::logFilePath().endsWith(QStringLiteral("/.local/state/Quenlo/quenlo.log")));
}

TEST(FileLogger, MessagesAreWrittenUnchangedAndInOrder)
{
    writeLog({});
    // Without a file argument the line names the calling source file. The line break inside the
    // message is written as it is, so this one message takes two lines and only the first has a
    // prefix.
    FileLogger::log(QStringLiteral("two\nlines"));
    for (int i = 0; i < 50; ++i)
        FileLogger::log(QStringLiteral("n%1").arg(i));
    FileLogger::flush();
    const QList<QByteArray> lines = readLog().split('\n');
    // Two lines from the first message, 50 numbered ones and the empty piece after the last line
    // break make 53; n0 is at index 2, so n49 is at 51.
    ASSERT_EQ(lines.size(), 53);
    EXPECT_TRUE(lines[0].endsWith("] [FileLoggerTests.cpp] two"));
    EXPECT_EQ(lines[1], "lines");
    EXPECT_TRUE(lines[51].endsWith("] n49"));
    EXPECT_TRUE(lines[52].isEmpty());
}

TEST(FileLogger, ManyMessagesAtOnceGiveTheSameLines)
{
    writeLog({});
    FileLogger::log(QStringList{QStringLiteral("one"), QStringLiteral("two")}, "/x/Store.cpp");
    // An empty list must add nothing, not even a bare prefix: the count below is two lines plus
    // the empty last piece.
    FileLogger::log(QStringList{}, "/x/Store.cpp");
    FileLogger::flush();
    const QList<QByteArray> lines = readLog().split('\n');
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression shape(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[Store\.cpp\] (one|two)$)"));
    EXPECT_TRUE(shape.match(QString::fromUtf8(lines[0])).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(shape.match(QString::fromUtf8(lines[1])).hasMatch()) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith("two"));
}

TEST(FileLogger, DumpsAreBuiltOffTheCallerAndANewerOneReplacesAWaitingOne)
{
    writeLog({});
    const auto caller = std::this_thread::get_id();
    // Atomic because the builder writes it from another thread. The builder holds it by reference,
    // so flush() has to finish the waiting dumps before this scope ends.
    std::atomic<bool> builtElsewhere{true};
    for (int i = 0; i < 200; ++i) {
        // All 200 calls share the name "dump", so a newer call may replace one that has not been
        // built yet. How many get written depends on timing, and the checks below hold for any
        // number.
        FileLogger::logSuperseding(
            QStringLiteral("dump"), [i, caller, &builtElsewhere] {
                if (std::this_thread::get_id() == caller)
                    builtElsewhere = false;
                return QStringList{QStringLiteral("dump %1 start").arg(i), QStringLiteral("dump %1 end").arg(i)};
            },
            "/x/Store.cpp");
    }
    FileLogger::flush();
    const QString content = QString::fromUtf8(readLog());
    EXPECT_TRUE(builtElsewhere);
    // The newest dump is always written whole; older ones may have been replaced.
    EXPECT_TRUE(content.contains(QStringLiteral("] [Store.cpp] dump 199 start\n")));
    EXPECT_TRUE(content.endsWith(QStringLiteral("] [Store.cpp] dump 199 end\n")));
    // A dump replaced halfway would leave a start without its end.
    EXPECT_EQ(content.count(QStringLiteral(" start\n")), content.count(QStringLiteral(" end\n")));
}

TEST(FileLogger, TrimsToTheLaterHalfOnlyPastTheLimit)
{
    // Measures a line of the same shape as the one logged below. The time has a fixed width, so
    // the length is the same whenever it is written, and it includes the line break: filler of
    // limit - size plus this line is exactly the limit.
    const QByteArray line = FileLogger::formatLine(QStringLiteral("x"), "F.cpp").toUtf8();
    // Exactly at the limit after the append: kept whole.
    writeLog(QByteArray(FileLogger::trimLimit - line.size() - 1, 'a') + '\n');
    FileLogger::log(QStringLiteral("x"), "F.cpp");
    FileLogger::flush();
    EXPECT_EQ(QFileInfo(FileLogger::logFilePath()).size(), FileLogger::trimLimit);

    // Ten lines over the limit: eleven pieces, five dropped, the last five lines kept.
    QByteArray big;
    // Nine lines of 250,001 bytes put the middle of the file, near byte 1,125,000, inside the line
    // of 4s. The kept half starts at the next whole line, the 5s.
    for (int i = 0; i < 9; ++i)
        big += QByteArray(250'000, char('0' + i)) + '\n';
    writeLog(big);
    FileLogger::log(QStringLiteral("tenth"), "F.cpp");
    FileLogger::flush();
    const QByteArray after = readLog();
    const QList<QByteArray> pieces = after.split('\n');
    ASSERT_EQ(pieces.size(), 6);
    EXPECT_TRUE(pieces[0].startsWith("5555"));
    EXPECT_TRUE(pieces[4].endsWith("] tenth"));
    EXPECT_TRUE(after.endsWith('\n'));
}

TEST(FileLogger, UnwritableFileIsIgnored)
{
    writeLog("kept\n");
    QFile::setPermissions(FileLogger::logFilePath(), QFileDevice::ReadOwner);
    // The line cannot be stored, yet neither log() nor flush() may fail or hang because of it.
    FileLogger::log(QStringLiteral("lost"));
    FileLogger::flush();
    QFile::setPermissions(FileLogger::logFilePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Root ignores permission bits; only check the file is not damaged.
    EXPECT_TRUE(readLog().startsWith("kept\n"));
}

// Pages and posts hand in titles and links of megabytes; a message carries
// at most Console::messageLimit bytes of them, cut at a character.
TEST(FileLogger, AHugeMessageIsCutAtACharacterAndSaysHowLongItWas)
{
    // The limit counts UTF-8 bytes, not QChars: "é" takes 2, "中" 3 and the emoji 4. A letter that
    // would cross the limit is left out whole, so limit - 1 letters and an "é" keep limit - 1
    // bytes, while the note gives the full length, limit + 1.
    const qsizetype limit = Console::messageLimit;
    const QString a = QStringLiteral("a");
    const struct {
        const char *name;
        QString message;
        QString kept; // empty: the whole message
    } cases[] = {
        {"exactlyTheLimit", a.repeated(limit), {}},
        {"oneByteOver", a.repeated(limit + 1), a.repeated(limit) + QStringLiteral("… [cut from %1 bytes]").arg(limit + 1)},
        {"twoByteLetterAcross", a.repeated(limit - 1) + QStringLiteral("é"),
         a.repeated(limit - 1) + QStringLiteral("… [cut from %1 bytes]").arg(limit + 1)},
        {"pairAcross", a.repeated(limit - 2) + QStringLiteral("😀"),
         a.repeated(limit - 2) + QStringLiteral("… [cut from %1 bytes]").arg(limit + 2)},
        {"threeMegabytes", QStringLiteral("中").repeated(1'000'000),
         QStringLiteral("中").repeated(limit / 3) + QStringLiteral("… [cut from 3000000 bytes]")},
    };
    for (const auto &c : cases) {
        writeLog({});
        ::testing::internal::CaptureStdout();
        // Both log() and flush() run inside the capture, since the line is also printed and must
        // equal the file's bytes, cut included.
        FileLogger::log(c.message, "/x/Store.cpp");
        FileLogger::flush();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const QByteArray written = readLog();
        const QString kept = c.kept.isEmpty() ? c.message : c.kept;
        EXPECT_TRUE(written.endsWith("] [Store.cpp] " + kept.toUtf8() + "\n")) << c.name;
        // The 100 bytes leave room for the prefix, the note and the line break, 67 bytes in the
        // three-megabyte case.
        EXPECT_LT(written.size(), limit + 100) << c.name;
        EXPECT_EQ(printed, written.toStdString()) << c.name;
    }
}

// A file that an earlier version left with a line of megabytes in its later
// half: halving by lines kept it over the limit, so every later line rewrote it.
TEST(FileLogger, TrimKeepsTheLaterHalfByBytes)
{
    QByteArray old;
    for (int i = 0; i < 10; ++i)
        old += "small " + QByteArray::number(i) + '\n';
    // This line holds nearly all the bytes, so the middle of the file falls inside it and the kept
    // half begins after it, at "after 0".
    old += QByteArray(3'000'000, 'h') + '\n';
    for (int i = 0; i < 2; ++i)
        old += "after " + QByteArray::number(i) + '\n';
    writeLog(old);
    FileLogger::log(QStringLiteral("next"), "F.cpp");
    FileLogger::flush();
    const QByteArray after = readLog();
    EXPECT_LT(after.size(), FileLogger::trimLimit);
    EXPECT_TRUE(after.startsWith("after 0\n")) << after.left(40).toStdString();
    EXPECT_TRUE(after.endsWith("] [F.cpp] next\n"));
}

// Any mix of message sizes: after each line the file is within its limit,
// holds whole lines only, and ends with that line.
TEST(FileLogger, RandomMessagesNeverKeepTheFileOverItsLimit)
{
    constexpr unsigned seed = 20'240'611;
    // The engine's sequence is fixed by the standard, so a failing seed gives the same messages
    // again.
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    writeLog({});
    for (int i = 0; i < 300; ++i) {
        const bool huge = random() % 10 == 0;
        // About one message in ten has 100,000 to 3,099,999 letters, the rest 10 to 30,009, so the
        // limit is crossed both by single lines and by slow growth.
        const qsizetype size = huge ? 100'000 + qsizetype(random() % 3'000'000) : 10 + qsizetype(random() % 30'000);
        const QString message = QString::number(i) + u' ' + QString(size, QChar(u'a' + char16_t(i % 26)));
        // Flushing after each message makes every state of the file visible, not just the last.
        FileLogger::log(message, "F.cpp");
        FileLogger::flush();
        const QByteArray content = readLog();
        ASSERT_LE(content.size(), FileLogger::trimLimit) << "after message " << i;
        // A cut inside a message would leave a letter in front instead of a prefix.
        ASSERT_TRUE(content.startsWith('[')) << "after message " << i;
        // Starting at size - 2 skips the file's final line break. With a single line nothing is
        // found, and -1 + 1 gives 0, the start of the file.
        const qsizetype lastLine = content.lastIndexOf('\n', content.size() - 2) + 1;
        // The space after the number keeps message 1 from being taken for message 12.
        ASSERT_TRUE(content.mid(lastLine).contains("] [F.cpp] " + QByteArray::number(i) + ' ')) << "after message " << i;
    }
}
