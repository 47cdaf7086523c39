// Black-box test of `make install`: the installed copy must run on its own,
// loading the ONNX Runtime installed beside it rather than the build tree's.
#include "support/AppProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// A file that cannot be opened gives an empty string, so a missing desktop entry or maps file
// fails the positive checks below.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(Install, TheInstalledCopyStartsWithItsOwnRuntimeAndADesktopEntry)
{
    // Declared before the processes, so the folder is removed only after the objects running from
    // it are destroyed.
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    QProcess install;
    // Error output joins standard output, so the failure message below shows both.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(QUENLO_BINARY_DIR),
                                            QStringLiteral("--prefix"), prefix.path()});
    // Also false when cmake cannot be started at all; the limit is two minutes.
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const QString program = prefix.filePath(QStringLiteral("bin/quenlo"));
    const QString runtime = prefix.filePath(QStringLiteral("lib/quenlo/libonnxruntime.so.1"));
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(runtime));
    EXPECT_TRUE(QFileInfo::exists(prefix.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/quenlo.svg"))));
    const QString entry = readAll(prefix.filePath(QStringLiteral("share/applications/quenlo.desktop")));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n"))) << entry.toStdString();
    // The closing newline makes the match exact: the full installed path, with no arguments after
    // it.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=") + program + u'\n')) << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("\nIcon=quenlo\n")));

    AppProcess app(QProcessEnvironment::systemEnvironment(), program);
    // The maps are read only after this line is printed, when the program is up and has its
    // libraries mapped.
    ASSERT_TRUE(app.waitFor(QStringLiteral("🗄 Captures on launch:"))) << app.output().toStdString();
    // The libraries the running process mapped: the runtime must be the installed one.
    const QString maps = readAll(QStringLiteral("/proc/%1/maps").arg(app.process().processId()));
    // The kernel lists mapped files by their resolved path, so a symbolic link named
    // libonnxruntime.so.1 must be followed before comparing.
    EXPECT_TRUE(maps.contains(QFileInfo(runtime).canonicalFilePath())) << maps.toStdString();
    EXPECT_FALSE(maps.contains(QStringLiteral(QUENLO_SOURCE_DIR "/third_party")));
    EXPECT_EQ(app.terminate(), 0);
}
