#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The frame of a long job a screen starts and watches (the bookmark import, the
// export). It lives on the main thread and publishes its progress there; its
// long parts run on its one worker thread. One run at a time: a request while a
// run goes on is ignored, since two runs would write into one progress and one
// target. Every run ends ready for the next, also one an exception stopped.
class BackgroundJob : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)

public:
    // Stops the worker at its next look at the stop and waits for it, so a job
    // on the worker never outlives what it reports to.
    ~BackgroundJob() override;

    // Why the last run stopped early, said as a sentence; empty while a run goes
    // well and after one that did.
    const QString &failure() const { return m_failure; }

signals:
    void progressChanged();
    void failureChanged();
    // Emitted when a run ends (also one that did nothing or failed).
    void finished();

protected:
    explicit BackgroundJob(QObject *parent = nullptr);

    // True from a run's start to its end.
    bool busy() const { return m_busy; }
    void setFailure(const QString &failure);
    template<typename Progress>
    void publish(std::optional<Progress> &current, std::optional<Progress> next)
    {
        if (current == next)
            return;
        current = std::move(next);
        emit progressChanged();
    }

    // Runs `body` unless a run goes on. What escapes it is handed to `failed`
    // (its message, empty when it has none). The owner may be destroyed while
    // the run waits: nothing of it is touched after that.
    QCoro::Task<void> runExclusively(std::function<QCoro::Task<void>()> body,
                                     std::function<void(const QString &escaped)> failed);
    // Starts the run in a task of its own (for the screens).
    static void launch(std::function<QCoro::Task<void>()> run);
    // The path a screen's file dialog gave.
    static QString localPath(const QUrl &file);

    QThreadPool m_worker;
    // Read by the worker between steps; set when the job is to stop.
    const std::shared_ptr<std::atomic_bool> m_workerStop = std::make_shared<std::atomic_bool>(false);

private:
    QString m_failure;
    bool m_busy = false;
};
