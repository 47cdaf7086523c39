/*
 * Lets one asynchronous run through at a time by holding m_busy around it, while m_workerStop
 * carries the destructor's stop to the worker.
 */
#include "Services/BackgroundJob.h"

#include <QPointer>

BackgroundJob::BackgroundJob(QObject *parent) : QObject(parent)
{
    m_worker.setMaxThreadCount(1);
}

BackgroundJob::~BackgroundJob()
{
    // Set first, since the wait below has no time limit.
    m_workerStop->store(true);
    m_worker.waitForDone();
}

void BackgroundJob::setFailure(const QString &failure)
{
    if (m_failure == failure)
        return;
    m_failure = failure;
    emit failureChanged();
}

QCoro::Task<void> BackgroundJob::runExclusively(std::function<QCoro::Task<void>()> body,
                                                std::function<void(const QString &escaped)> failed)
{
    if (m_busy)
        co_return;
    m_busy = true;
    const QPointer<BackgroundJob> alive(this);
    std::optional<QString> escaped;
    try {
        auto running = body();
        co_await running;
    } catch (const std::exception &error) {
        escaped = QString::fromUtf8(error.what());
    } catch (...) {
        // Even a null string engages the optional, so failed() still runs.
        escaped = QString();
    }
    if (!alive)
        co_return;
    // Cleared before the callbacks, so a slot on finished() can start the next run.
    m_busy = false;
    if (escaped)
        failed(*escaped);
    emit finished();
}

void BackgroundJob::launch(std::function<QCoro::Task<void>()> run)
{
    // A parameter, not a capture: the coroutine frame keeps it after this lambda is gone.
    [](std::function<QCoro::Task<void>()> run) -> QCoro::Task<void> {
        auto running = run();
        co_await running;
    }(std::move(run));
}

QString BackgroundJob::localPath(const QUrl &file)
{
    return file.isLocalFile() ? file.toLocalFile() : file.toString();
}
