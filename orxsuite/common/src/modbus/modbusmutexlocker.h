#pragma once

#include <functional>

#include <QtGlobal>

class MorvathModbusTcpMaster;

// Scoped claim of a device's property-list iterator around one walk: a random non-zero token in
// register 8004 claims it, 0 releases it. Only a device whose property 4002 is named
// "MGM_ITER_Mutex" has the mutex; on any other nothing is written at all.
class ModbusMutexLocker
{
public:
    // cancelled answers true once the walk must give up (the owner stops or lost its connection);
    // it is asked after every failed claim and during the pause that follows.
    explicit ModbusMutexLocker(MorvathModbusTcpMaster* master, std::function<bool()> cancelled = {});
    ~ModbusMutexLocker();

    // Whether the walk may go ahead: claimed, no mutex, or refused so often that it goes ahead anyway.
    bool isLocked() const { return m_locked; }
    // Decided once, from the name of property 4002 read by the constructor.
    bool hasMutex() const { return m_hasMutex; }

    // Settings from the environment, clamped so that no value turns into an endless sleep.
    static int pauseMs();
    static int attempts();
    static quint16 drawToken();

    Q_DISABLE_COPY(ModbusMutexLocker)

private:
    bool lock();
    void unlock();

    MorvathModbusTcpMaster* m_master;
    std::function<bool()> m_cancelled;
    int m_pauseMs;
    int m_attempts;
    bool m_hasMutex = false;
    bool m_locked = false;
};
