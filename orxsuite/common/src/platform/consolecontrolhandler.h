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
    // In service mode SIGTERM belongs to the service manager's stop control, not to this handler.
    static void setServiceMode(bool serviceMode);
    // Maps a signal number to its event; -1 when the signal is not a console event.
    static int eventForSignal(int signalNumber, bool serviceMode);
};
