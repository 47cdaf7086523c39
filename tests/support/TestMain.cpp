// Shared main for every test executable: each test process gets its own
// temporary home and XDG folders (settings, data, log, and the runtime folder
// that holds the single-instance lock), so tests never touch the user's files
// nor each other's, and a QGuiApplication on the offscreen
// platform (clipboard, images and the event loop work without a display), or
// the application object the test file asked for (support/TestApplication.h).
// It also keeps what support/ChildTest.h tells about this process: the
// environment it was started with and how many tests it started.
#include "support/ChildTest.h"
#include "support/TestApplication.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

TestApplicationFactory &applicationFactory()
{
    static TestApplicationFactory factory = nullptr;
    return factory;
}

QProcessEnvironment startEnvironment;
int startedTests = 0;

class StartedTestCounter : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { ++startedTests; }
};

} // namespace

const QProcessEnvironment &environmentAtStart()
{
    return startEnvironment;
}

int testsStartedInThisProcess()
{
    return startedTests;
}

bool useTestApplication(TestApplicationFactory factory)
{
    applicationFactory() = factory;
    return true;
}

int main(int argc, char **argv)
{
    startEnvironment = QProcessEnvironment::systemEnvironment();
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quenlo-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray root = QFile::encodeName(home.path());
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/.config");
    qputenv("XDG_DATA_HOME", root + "/.local/share");
    qputenv("XDG_STATE_HOME", root + "/.local/state");
    qputenv("XDG_CACHE_HOME", root + "/.cache");
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return 2;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    const std::unique_ptr<QGuiApplication> app =
        applicationFactory() ? applicationFactory()(argc, argv) : std::make_unique<QGuiApplication>(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new StartedTestCounter);
    return RUN_ALL_TESTS();
}
