#pragma once
// The real `quenlo` executable started for a black-box test, with its output
// (stdout and stderr together) collected as it comes.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

class AppProcess {
public:
    // Offscreen, with this test's environment.
    AppProcess();
    // With the given environment (a private X display, for example).
    explicit AppProcess(const QProcessEnvironment &environment);
    // Asks the application to quit, and kills it if it does not within 10 s.
    ~AppProcess();
    AppProcess(const AppProcess &) = delete;
    AppProcess &operator=(const AppProcess &) = delete;

    // Waits until the output holds the text.
    bool waitFor(const QString &text, int timeoutMs = 20000);
    // The whole output so far.
    const QString &output();
    // Waits for the process to end by itself.
    bool waitForExit(int timeoutMs);
    // SIGTERM, as a session manager would send it; returns the exit code.
    int terminate();
    QProcess &process() { return m_process; }

    // Model files come from a loopback server that has none, so the application
    // never reaches outside this machine. Called by the constructors before the
    // start; tests that write the settings themselves may call it earlier.
    static void keepModelFilesLocal();

private:
    QProcess m_process;
    QString m_output;
};
