#pragma once

#include <QCoroTask>

#include <chrono>

// Resumes the awaiting coroutine on its own thread once the duration has passed,
// never before: a coarse timer may fire up to 5 % early, so this one is precise.
// The one coroutine sleep; a sleep that a cancellation ends early builds on it.
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration);
