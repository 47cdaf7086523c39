#include "support/AwaitTask.h"

#include <QTimer>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

// g++ 12 destroys a braced temporary (a lambda closure with a non-trivial
// capture, an aggregate built with braces) a second time when it is built
// inside a co_await expression, e.g. `co_await run([copy] { ... })`: the heap
// is corrupted. The code base therefore names such arguments, or the whole
// task, before awaiting. These cases pin down that the forms it relies on
// destroy every object exactly once.

namespace {

// Records every live instance, so a second destruction is seen at once.
struct Tally {
    std::set<const void *> alive;
    int constructed = 0;
    int destroyedTwice = 0;
};

class Probe {
public:
    Probe(Tally &tally, int value) : m_tally(&tally), m_value(value) { born(); }
    Probe(const Probe &other) : m_tally(other.m_tally), m_value(other.m_value) { born(); }
    Probe &operator=(const Probe &) = delete;
    ~Probe()
    {
        if (m_tally->alive.erase(this) == 0)
            ++m_tally->destroyedTwice;
    }
    int value() const { return m_value; }

private:
    void born()
    {
        m_tally->alive.insert(this);
        ++m_tally->constructed;
    }
    Tally *m_tally;
    int m_value;
};

struct Bundle {
    Probe probe;
    int extra;
};

// Suspends for real, so arguments must live in the callee's frame across the wait.
QCoro::Task<void> pause()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
}

QCoro::Task<int> callLater(std::function<int()> work)
{
    co_await pause();
    co_return work();
}

QCoro::Task<int> readBundle(Bundle bundle)
{
    co_await pause();
    co_return bundle.probe.value() + bundle.extra;
}

QCoro::Task<int> readProbe(Probe probe)
{
    co_await pause();
    co_return probe.value();
}

struct Case {
    std::string name;
    std::function<QCoro::Task<int>(Tally &)> body;
    int expected;
};

const std::vector<Case> &safeForms()
{
    static const std::vector<Case> cases{
        {"task named before a capturing lambda is awaited",
         [](Tally &tally) -> QCoro::Task<int> {
             const Probe captured(tally, 5);
             auto task = callLater([captured] { return captured.value(); });
             co_return co_await task;
         },
         5},
        {"capturing lambda named before the call",
         [](Tally &tally) -> QCoro::Task<int> {
             const Probe captured(tally, 6);
             const std::function<int()> work = [captured] { return captured.value(); };
             co_return co_await callLater(work);
         },
         6},
        {"task named before an aggregate argument is awaited",
         [](Tally &tally) -> QCoro::Task<int> {
             auto task = readBundle(Bundle{Probe(tally, 3), 4});
             co_return co_await task;
         },
         7},
        {"copy of a named object passed by value inside co_await",
         [](Tally &tally) -> QCoro::Task<int> {
             const Probe named(tally, 8);
             co_return co_await readProbe(named);
         },
         8},
        {"constructor-built temporary passed by value inside co_await",
         [](Tally &tally) -> QCoro::Task<int> { co_return co_await readProbe(Probe(tally, 9)); },
         9},
    };
    return cases;
}

TEST(CoroutineTemporariesTests, SafeFormsDestroyEveryObjectExactlyOnce)
{
    for (const Case &form : safeForms()) {
        SCOPED_TRACE(form.name);
        Tally tally;
        EXPECT_EQ(awaitTask(form.body(tally)), form.expected);
        // The callee's frame may be freed a turn of the event loop later.
        awaitTask(pause());
        EXPECT_GT(tally.constructed, 0);
        EXPECT_EQ(tally.destroyedTwice, 0);
        EXPECT_TRUE(tally.alive.empty());
    }
}

} // namespace
