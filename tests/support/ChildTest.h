#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <utility>

// The environment this test process was started with (by ctest, or by whoever
// ran the executable), before the shared main gave it a home of its own and
// before any test set or removed a variable: what a child starts from, so it
// sees none of what earlier tests of this process changed.
const QProcessEnvironment &environmentAtStart();
// How many tests this process has started so far, the running one included
// (counted by a listener the shared main installs).
int testsStartedInThisProcess();

// This test executable again, in a child process, running the (disabled)
// tests `filter` names with `variables` set (for what applies to a whole
// process: a file size limit, a private mount, a kill). `wrapper` is a command
// that runs it (unshare, sh -c …). Merged standard output and error.
void startThisTestInChild(QProcess &child, const QString &filter, const std::map<QString, QString> &variables,
                          const QStringList &wrapper = {});

// As above, to its end: the child's exit code (-2 when a signal ended it, -1
// when it did not start) and its output.
std::pair<int, QString> runThisTestInChild(const QString &filter, const std::map<QString, QString> &variables,
                                           const QStringList &wrapper = {});

// Whether the running test has this process to itself, as under ctest (which
// runs each test in a process of its own): no test ran in it before, and the
// process runs no other.
bool hasThisProcessToItself();

// For a test whose set-up belongs to the whole process and so holds only where
// nothing ran before it and nothing runs after it: a session bus of its own
// or none at all (libdbus, Qt and GLib each keep the first bus they find until
// the process ends), a service offered on it, or a shared object that cannot
// be had fresh again. Such a test begins with
//
//     if (handedToAProcessOfItsOwn())
//         return;
//
// When other tests share this process (the executable run whole), the test is
// run again, alone, in a child process and passes, fails or is skipped as it
// did there, with the child's output: true, and nothing is left to do here.
// False when it has this process to itself: it runs here. A fixture whose
// SetUp makes such set-up makes it only when hasThisProcessToItself().
bool handedToAProcessOfItsOwn();
