#include "App/SingleInstance.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <functional>
#include <memory>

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
