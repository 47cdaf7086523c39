#include "App/SingleInstance.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Each test process has a runtime folder of its own, so the lock here is this test's.
TEST(SingleInstance, OnlyALockHeldByALiveInstanceMeansAnotherRuns)
{
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(first->acquire(), SingleInstance::Outcome::acquired);
    QSignalSpy reopened(first.get(), &SingleInstance::reopenRequested);

    SingleInstance second;
    EXPECT_EQ(second.acquire(), SingleInstance::Outcome::anotherRuns);
    EXPECT_TRUE(second.failure().isEmpty());
    EXPECT_TRUE(reopened.wait(5000)) << "the running one is asked to come forward";

    // Once the first has gone, the next start takes the lock.
    first.reset();
    SingleInstance third;
    EXPECT_EQ(third.acquire(), SingleInstance::Outcome::acquired);
}

TEST(SingleInstance, ALockFileThatCannotBeOpenedStopsTheStart)
{
    const QString lock = SingleInstance::lockPath();
    QFile::remove(lock);
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { QDir().mkdir(lock); }},
        {"a link", [&] { QFile::link(lock + QStringLiteral(".elsewhere"), lock); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        SingleInstance instance;
        EXPECT_EQ(instance.acquire(), SingleInstance::Outcome::failed);
        EXPECT_TRUE(instance.failure().contains(lock)) << instance.failure().toStdString();
        QFile::remove(lock) || QDir().rmdir(lock);
    }
}

// Without a runtime folder of the user's own (Qt's in the temporary folder is
// taken by someone else), the lock goes to quenlo-<uid> in the temporary
// folder, which anyone could have made first: it is used only when it is this
// user's own folder, no link, mode 0700; otherwise the start stops with a line
// that names it, and nothing is written into it.
TEST(SingleInstance, TheFallbackFolderIsUsedOnlyWhenItIsPrivate)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmpBefore = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", runtimeBefore);
        if (tmpBefore.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpBefore);
    });
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    // Qt's own fallback folder, runtime-<user name>, is not a folder: Qt offers none.
    const passwd *user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user);
    QFile blocker(temporary.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(user->pw_name)));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const QString folder = temporary.filePath(QStringLiteral("quenlo-%1").arg(::getuid()));
    ASSERT_EQ(SingleInstance::lockPath(), folder + QStringLiteral("/quenlo.lock"));
    const QString elsewhere = temporary.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    ASSERT_TRUE(QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const auto withMode = [&](mode_t mode) {
        return [&folder, mode] { QDir().mkdir(folder) && ::chmod(QFile::encodeName(folder).constData(), mode) == 0; };
    };

    struct Case {
        const char *name;
        std::function<void()> make; // the folder as found
        bool rootOnly;
        const char *why; // empty: acquired
    };
    const Case cases[] = {
        {"missing: made private", [] {}, false, ""},
        {"ours, 0700", withMode(0700), false, ""},
        {"ours, open to everyone", withMode(0777), false, "others may use it (mode 0777, not 0700)"},
        {"ours, readable by others", withMode(0755), false, "others may use it (mode 0755, not 0700)"},
        {"ours, sticky", withMode(01700), false, "others may use it (mode 1700, not 0700)"},
        {"a link to a private folder", [&] { QFile::link(elsewhere, folder); }, false, "it is a link"},
        {"a file", [&] { QFile f(folder); f.open(QIODevice::WriteOnly); }, false, "it is not a folder"},
        {"another user's, 0700",
         [&] {
             withMode(0700)();
             ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
         },
         true, "it belongs to another user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0)
            continue; // only root can give a folder to another user
        c.make();
        {
            SingleInstance instance;
            const SingleInstance::Outcome outcome = instance.acquire();
            if (*c.why == '\0') {
                EXPECT_EQ(outcome, SingleInstance::Outcome::acquired) << instance.failure().toStdString();
                struct stat made {};
                ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &made), 0);
                EXPECT_TRUE(S_ISDIR(made.st_mode));
                EXPECT_EQ(made.st_mode & 07777, 0700u);
                EXPECT_TRUE(QFileInfo::exists(SingleInstance::lockPath()));
            } else {
                EXPECT_EQ(outcome, SingleInstance::Outcome::failed);
                EXPECT_EQ(instance.failure().toStdString(),
                          QStringLiteral("the folder %1 cannot hold the lock: %2").arg(folder, QString::fromUtf8(c.why)).toStdString());
                EXPECT_TRUE(QDir(elsewhere).isEmpty()) << "the lock went through the link";
                if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
                    EXPECT_TRUE(QDir(folder).isEmpty()) << "the lock went into the folder";
                }
            }
        }
        if (QFileInfo(folder).isSymLink() || QFileInfo(folder).isFile())
            QFile::remove(folder);
        else
            QDir(folder).removeRecursively();
    }
}
