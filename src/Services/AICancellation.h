#pragma once

#include "Platform/Cancellation.h"

// The token that aborts language-model requests: a caller that gives up (a
// time limit, an abandoned Ask) cancels it, and every request in flight under
// it is aborted at once rather than left to run on.
using AICancellation = Cancellation;
