/*
 * Runs this test executable again as a child process and turns the child's result into one for the
 * running test. The command and environment are put together first, then the child is waited for
 * and its exit code and output collected, and last the verdict is read out of that output. The
 * handing over ends after one step: the child is filtered to a single test, so there
 * hasThisProcessToItself() holds and the test body runs.
 */
#include "support/ChildTest.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <iostream>

void startThisTestInChild(QProcess &child, const QString &filter, const std::map<QString, QString> &variables,
                          const QStringList &wrapper)
{
    QProcessEnvironment environment = environmentAtStart();
    // The child runs what its arguments name, whatever GoogleTest was told here
    // through the environment (a shard of the tests, a report file, brief output).
    for (const QString &name : environment.keys()) {
        // keys() returns a list of its own, so removing entries inside the loop does not disturb
        // it.
        if (name.startsWith(QLatin1String("GTEST_")))
            environment.remove(name);
    }
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList own = {QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
                             QStringLiteral("--gtest_filter=") + filter};
    // The first word is the program: with the wrapper {"unshare", "-m"} that is unshare and the
    // executable becomes an argument; with none it is the executable itself.
    const QStringList command = wrapper + own;
    child.start(command.first(), command.mid(1));
}

std::pair<int, QString> runThisTestInChild(const QString &filter, const std::map<QString, QString> &variables,
                                           const QStringList &wrapper)
{
    QProcess child;
    startThisTestInChild(child, filter, variables, wrapper);
    if (!child.waitForStarted(10000))
        return {-1, child.errorString()};
    child.waitForFinished(240000);
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -2, QString::fromUtf8(child.readAll())};
}

bool hasThisProcessToItself()
{
    return testsStartedInThisProcess() == 1 && ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
}

bool handedToAProcessOfItsOwn()
{
    if (hasThisProcessToItself())
        return false;
    const ::testing::TestInfo &test = *::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromUtf8(test.test_suite_name()) + u'.' + QString::fromUtf8(test.name());
    const auto [code, output] = runThisTestInChild(name, {});
    // The verdict is looked for as well as the exit code, because GoogleTest also exits with 0
    // when a test was skipped or the filter matched nothing. The " (" before the duration keeps a
    // longer name with the same beginning from matching.
    const auto said = [&](const char *verdict) { return output.contains(QLatin1String(verdict) + name + QStringLiteral(" (")); };
    if (code == 0 && said("[       OK ] ")) {
        std::cout << "Passed in a process of its own." << std::endl;
    } else if (code == 0 && said("[  SKIPPED ] ")) {
        // GTEST_SKIP returns from the function it stands in; inside a lambda it leaves only that,
        // and the true below is still returned.
        [&] { GTEST_SKIP() << "Skipped in a process of its own:\n" << output.toStdString(); }();
    } else {
        ADD_FAILURE() << "In a process of its own (exit code " << code << "):\n" << output.toStdString();
    }
    return true;
}
