#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QThreadPool>

#include <QCoroFuture>
#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

// "Run this elsewhere and await it", the one way long reads, writes, parses and
// model runs leave the interface's thread. The awaiting coroutine resumes on its
// own thread with fn's result, or with fn's exception rethrown: an exception
// that left the worker itself would end the process. The promise lives with the
// job, so the caller may go away while it runs.
namespace WorkerTaskDetail {

// `post` hands the job to the thread that runs it, before the first suspension.
template<typename Fn, typename Post>
auto awaitJob(Fn fn, Post post) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using T = std::invoke_result_t<Fn>;
    struct Outcome {
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr error;
    };
    auto promise = std::make_shared<QPromise<std::shared_ptr<Outcome>>>();
    QFuture<std::shared_ptr<Outcome>> future = promise->future();
    promise->start();
    post([promise, fn = std::move(fn)]() mutable {
        auto outcome = std::make_shared<Outcome>();
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                outcome->value.emplace(fn());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        promise->addResult(outcome);
        promise->finish();
    });
    std::shared_ptr<Outcome> outcome = co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

} // namespace WorkerTaskDetail

// On a thread of the pool. Jobs of a higher priority waiting in the pool start first.
template<typename Fn>
auto runOnWorker(QThreadPool &pool, Fn fn, int priority = 0) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    return WorkerTaskDetail::awaitJob(std::move(fn), [&pool, priority](auto job) {
        pool.start(std::move(job), priority);
    });
}

// On the one thread the context object lives on (a dedicated thread whose state
// only it touches), after the jobs already queued there.
template<typename Fn>
auto runOnWorker(QObject *context, Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    return WorkerTaskDetail::awaitJob(std::move(fn), [context](auto job) {
        QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
    });
}
