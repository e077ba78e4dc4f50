#pragma once

#include <functional>

// Console control events (Ctrl-C, Ctrl-Break, console closed, log-off, shutdown) delivered on a
// thread of their own. On Linux they come from signals: SIGINT is 0, SIGQUIT 1, SIGHUP 2 and,
// outside service mode, SIGTERM 2. Handlers run in reverse order of installation on that thread;
// each returns whether it handled the event (a handled event stops the chain).
class ConsoleControlHandler
{
public:
    enum Event { CtrlC = 0, CtrlBreak = 1, Close = 2, Logoff = 5, Shutdown = 6 };
    using Handler = std::function<bool(unsigned long event)>;

    // Adds a handler; it is never removed. The first installation starts the signal thread.
    static void install(Handler handler);
    // Runs the handlers for one event on the calling thread (the signal thread, or a test).
    static void dispatch(unsigned long event);
    // Under a service manager SIGTERM is its stop control: set, it goes to this function on the
    // signal thread instead of being a console event.
    static void setServiceStopHandler(std::function<void()> stop);
    // Starts the signal thread if no handler has yet. Signals that come before the first handler
    // (or the service stop handler) are held, in order, and delivered once it is there.
    static void ensureStarted();
    // How many signals wait for a handler.
    static int heldCount();
    // Maps a signal number to its event; -1 when the signal is not a console event.
    static int eventForSignal(int signalNumber, bool serviceMode);
};
