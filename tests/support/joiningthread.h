#pragma once

#include <thread>
#include <utility>

// A std::thread that is joined when it goes: a check that fails before the join ends the test
// function, not the test binary.
class JoiningThread
{
public:
    template <typename Function>
    explicit JoiningThread(Function&& function)
        : m_thread(std::forward<Function>(function))
    {}
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::thread::id id() const { return m_thread.get_id(); }

private:
    std::thread m_thread;
};
