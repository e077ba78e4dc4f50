#pragma once

#include <atomic>
#include <mutex>

class QAbstractSocket;

// Aborts a connected socket from any thread: shuts its descriptor down, so a blocking wait in the
// socket's own thread returns at once, and raises a flag the owner checks before the next request.
// QAbstractSocket::abort may only be called in the socket's thread; this may be called anywhere.
class SocketShutdown
{
public:
    // In the socket's thread, once connected.
    void arm(QAbstractSocket* socket);
    // In the socket's thread, before the socket is closed or destroyed (the descriptor may be reused).
    void disarm();
    // Any thread.
    void abort();
    bool isAborted() const { return m_aborted.load(); }
    void reset() { m_aborted = false; }

private:
    std::mutex m_lock;
    long long m_descriptor = -1;
    std::atomic<bool> m_aborted{false};
};
