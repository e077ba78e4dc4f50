/*
 * Keeps each listed property's due time on a millisecond clock that can be injected, and from
 * those due times works out how long the update timer sleeps. longAgo marks "due at once" and
 * never marks "nothing due"; the end of the last pass enforces the pause between passes.
 */
#include "modbus/updateschedule.h"

#include <algorithm>
#include <limits>

#include <QElapsedTimer>

namespace {
constexpr qint64 never = std::numeric_limits<qint64>::max();
// Half the minimum: it compares as earlier than any real time and stays far from overflow when
// offsets are added to it.
constexpr qint64 longAgo = std::numeric_limits<qint64>::min() / 2;
} // namespace

UpdateSchedule::UpdateSchedule(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(&UpdateSchedule::monotonicNow))
    , m_lastPassEnd(longAgo)
{}

qint64 UpdateSchedule::monotonicNow()
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

qint64 UpdateSchedule::now() const
{
    return m_clock();
}

void UpdateSchedule::setIntervals(const QVector<int>& intervals)
{
    // Entries are kept by index, so a shrunk or grown list keeps the due times of the first
    // min(old, new) properties and makes the rest due at once.
    const int kept = std::min(m_due.size(), intervals.size());
    m_intervals = intervals;
    m_due.resize(intervals.size());
    std::fill(m_due.begin() + kept, m_due.end(), longAgo);
}

void UpdateSchedule::readAllAt(qint64 at)
{
    for (int i = 0; i < m_due.size(); ++i)
        m_due[i] = at + m_intervals.at(i);
}

void UpdateSchedule::makeAllDue()
{
    std::fill(m_due.begin(), m_due.end(), longAgo);
}

bool UpdateSchedule::isDue(int index, qint64 now) const
{
    return m_intervals.at(index) >= 0 && now >= m_due.at(index);
}

void UpdateSchedule::markRead(int index, qint64 now)
{
    m_due[index] = now + m_intervals.at(index);
}

void UpdateSchedule::endPass()
{
    m_lastPassEnd = now();
}

qint64 UpdateSchedule::nextWait(bool readBackPending) const
{
    const qint64 current = now();
    qint64 due = readBackPending ? current : never;
    // The scan stops once a due time at or before now is found, because no later entry can shorten
    // the wait.
    for (int i = 0; i < m_due.size() && due > current; ++i) {
        if (m_intervals.at(i) >= 0)
            due = std::min(due, m_due.at(i));
    }
    if (due == never)
        return -1;
    // Passes keep a pause between them, also for intervals shorter than it.
    const qint64 start = std::max(due, m_lastPassEnd + passPauseMs);
    return std::clamp<qint64>(start - current, 0, maxSleepMs);
}
