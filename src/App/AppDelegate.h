#pragma once

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <memory>

class CaptureServer;

// The delays of the launch tasks (shortened in tests).
struct AppTiming {
    std::chrono::milliseconds recoveryDelay{500};
    std::chrono::milliseconds embedderRetryDelay{60'000};
};

// The spine of the tray application: brings the subsystems up in a fixed
// order at launch and takes the capture server and the database down at quit.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    using Timing = AppTiming;

    explicit AppDelegate(Timing timing = Timing(), QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence; it waits (without blocking the event loop) only for
    // the Secret Service during the one-time settings migration.
    QCoro::Task<void> applicationDidFinishLaunching();
    // The application entry's source file, named as the caller of the launch log
    // line; main() hands in its own.
    void setEntrySourceFile(const char *file) { m_entrySourceFile = file; }
    void applicationWillTerminate();

    CaptureServer &captureServer();

    // The two launch tasks; public so they can be awaited on their own.
    QCoro::Task<void> recoverStaleRows();
    QCoro::Task<void> warmUpEmbedder();

private:
    Timing m_timing;
    std::unique_ptr<CaptureServer> m_captureServer;
    bool m_terminated = false;
    const char *m_entrySourceFile = "main.cpp";
};

// Awaits the embedder's load and the back-fill of missing vectors.
QCoro::Task<void> loadEmbedderAndBackfill();
