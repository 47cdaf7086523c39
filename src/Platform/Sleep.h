#pragma once

#include "Platform/Cancellation.h"

#include <QCoroTask>

#include <chrono>

// The one coroutine sleep. Resumes the awaiting coroutine on its own thread once
// the duration has passed, never before: a coarse timer may fire up to 5 % early,
// so this one is precise. Cancelling the token ends the wait at once; then, as
// when it was cancelled before, the sleep throws CancelledError.
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, Cancellation cancellation = {});
