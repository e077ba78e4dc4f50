/*
 * Stands in for the service manager. With a nonzero error, startDispatcher fails at once.
 * Otherwise it runs the service main on a thread of its own after the configured delay and returns
 * only once some setStatus reported Stopped. m_lock guards the handler, the status list, the
 * stopped flag and the scripted control. setStatus can also fire that control once, on a separate
 * thread.
 */
#include "fakeservicecontrol.h"

#include <memory>
#include <utility>

FakeServiceControl::FakeServiceControl(unsigned long dispatcherError)
    : m_error(dispatcherError)
{}

FakeServiceControl::~FakeServiceControl()
{
    // setStatus waits at most 200 ms for the scripted control, so its thread may still be running
    // and is joined here.
    if (m_controlThread.joinable())
        m_controlThread.join();
}

void FakeServiceControl::setControlOnStatus(int state, unsigned long control)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_controlState = state;
    m_control = control;
}

bool FakeServiceControl::startDispatcher(const QString&, ServiceMain serviceMain)
{
    if (m_error)
        return false;
    // The delay is read at dispatch time, so setServiceMainDelay only counts before
    // startDispatcher.
    std::thread main([serviceMain = std::move(serviceMain), delay = m_serviceMainDelayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        serviceMain();
    });
    {
        std::unique_lock<std::mutex> locker(m_lock);
        // The dispatcher returns only after a Stopped status, whatever the service main does
        // before that.
        m_changed.wait(locker, [this] { return m_stopped; });
    }
    main.join();
    return true;
}

quintptr FakeServiceControl::registerHandler(const QString&, Handler handler)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_handler = std::move(handler);
    // The handle is always 1, a nonzero value that setStatus accepts.
    return 1;
}

bool FakeServiceControl::setStatus(quintptr handle, int state)
{
    if (!handle)
        return false;
    // Shared, because the control thread may still signal them after this call stopped waiting.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    bool sent = false;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_statuses.append(state);
        if (state == Stopped)
            m_stopped = true;
        m_changed.notify_all();
        // The control fires once per object at most: after the first start, m_controlThread stays
        // joinable until the destructor. The handler and control are copies, so the thread never
        // reads members.
        if (state == m_controlState && m_handler && !m_controlThread.joinable()) {
            m_controlThread = std::thread([handler = m_handler, control = m_control, done, finished] {
                // The handler runs without m_lock, so it may call setStatus itself; that call
                // waits only until the outer setStatus leaves its locked block.
                handler(control);
                std::lock_guard<std::mutex> locker(done->first);
                *finished = true;
                done->second.notify_all();
            });
            sent = true;
        }
    }
    if (sent) {
        std::unique_lock<std::mutex> locker(done->first);
        // Returns after 200 ms even when the handler is still busy; setStatus reports true either
        // way.
        done->second.wait_for(locker, std::chrono::milliseconds(200), [finished] { return *finished; });
    }
    return true;
}

void FakeServiceControl::sendControl(unsigned long control)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        handler = m_handler;
    }
    if (handler)
        std::thread([handler, control] { handler(control); }).join();
}

QList<int> FakeServiceControl::statuses() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_statuses;
}
