// Forked children for tests that need a second process of their own.
#pragma once

#include <sys/types.h>

#include <functional>

// Runs `body` in a forked child, which ends with body's result and never returns into the test
// framework (no destructors, no test output of its own).
pid_t Spawn(const std::function<int()>& body);

// The child's exit code, 128 + the signal when a signal ended it, -1 when it cannot be reaped.
int ExitCodeOf(pid_t pid);
