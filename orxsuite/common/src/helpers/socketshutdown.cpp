/*
 * Holds the descriptor under a mutex, so abort from any thread shuts down only one still armed;
 * disarm clears it before the socket closes, and the flag survives until reset.
 */
#include "helpers/socketshutdown.h"

#include <sys/socket.h>

#include <QAbstractSocket>

void SocketShutdown::arm(QAbstractSocket* socket)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_descriptor = socket ? socket->socketDescriptor() : -1;
}

void SocketShutdown::disarm()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_descriptor = -1;
}

void SocketShutdown::abort()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_aborted = true;
    if (m_descriptor >= 0)
        ::shutdown(static_cast<int>(m_descriptor), SHUT_RDWR);
}
