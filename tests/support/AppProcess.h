#pragma once
// The real `quenlo` executable started for a black-box test, with its output
// (stdout and stderr together) collected as it comes.
#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// The titles by which tests find the application's windows on the X display.
inline const QString panelTitle = QStringLiteral("Quenlo Capture");
inline const QString libraryTitle = QStringLiteral("Quenlo");
inline const QString settingsTitle = QStringLiteral("Quenlo Settings");
inline const QString onboardingTitle = QStringLiteral("Welcome to Quenlo");

// One request to the application's capture server on 127.0.0.1:7434; the whole
// reply ("" when nothing listens).
QByteArray captureServerExchange(const QByteArray &request);
// POST /capture with the JSON body, as the browser extension sends it.
QByteArray postCapture(const QJsonObject &body, const QByteArray &extraHeaders = {});

// Keeps a picture of what a user sees in the build's screenshots folder, for
// people to look at (never compared).
void keepPicture(const QImage &image, const QString &name);

class AppProcess {
public:
    // Offscreen, with this test's environment.
    AppProcess();
    // With the given environment (a private X display, for example).
    explicit AppProcess(const QProcessEnvironment &environment);
    // Another copy of the executable (an installed one, for example).
    AppProcess(const QProcessEnvironment &environment, const QString &program);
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
