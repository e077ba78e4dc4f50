#pragma once

#include <functional>

class QObject;

// Runs this thread's event loop until done() holds or timeoutMs has passed; false on the time-out.
// The loop never sleeps between its passes, so timers that measure meanwhile keep their pace.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Runs this thread's event loop until the thread of context has handled everything posted to it
// before the call; false on the time-out. For context in this thread, that is what other threads
// queued here before.
bool queuedEventsHandled(QObject* context, int timeoutMs);
