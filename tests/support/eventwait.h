#pragma once

#include <functional>

class QObject;

// The bound of a wait that ends with the event it waits for: only a failure runs it out, so it
// leaves a loaded two-core machine all the time it needs.
constexpr int eventTimeoutMs = 60000;

// What a late timer, and the answer it starts, may add to a promised time on a loaded two-core
// machine with the sanitizers: 170 ms at most, measured 8 at once. A bound of a promised time
// allows this much; a timer ten times too long adds 900 ms or more and still crosses it.
constexpr int timerLateMs = 500;

// Runs this thread's event loop until done() holds or timeoutMs has passed; false on the time-out.
// The loop never sleeps between its passes, so timers that measure meanwhile keep their pace.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Runs this thread's event loop until the thread of context has handled everything posted to it
// before the call; false on the time-out. For context in this thread, that is what other threads
// queued here before.
bool queuedEventsHandled(QObject* context, int timeoutMs);
