#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <utility>

// This test executable again, in a child process, running the disabled tests
// `filter` names with `variables` set (for what applies to a whole process: a
// file size limit, a private mount, a kill). `wrapper` is a command that runs
// it (unshare, sh -c …). Merged standard output and error.
inline void startThisTestInChild(QProcess &child, const QString &filter, const std::map<QString, QString> &variables,
                                 const QStringList &wrapper = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList own = {QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
                             QStringLiteral("--gtest_filter=") + filter};
    const QStringList command = wrapper + own;
    child.start(command.first(), command.mid(1));
}

// As above, to its end: the child's exit code (-2 when a signal ended it, -1
// when it did not start) and its output.
inline std::pair<int, QString> runThisTestInChild(const QString &filter, const std::map<QString, QString> &variables,
                                                  const QStringList &wrapper = {})
{
    QProcess child;
    startThisTestInChild(child, filter, variables, wrapper);
    if (!child.waitForStarted(10000))
        return {-1, child.errorString()};
    child.waitForFinished(240000);
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -2, QString::fromUtf8(child.readAll())};
}
