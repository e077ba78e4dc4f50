#pragma once

#include <functional>

// Runs this thread's event loop until done() holds or timeoutMs has passed; false on the time-out.
// The loop never sleeps between its passes, so timers that measure meanwhile keep their pace.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs);
