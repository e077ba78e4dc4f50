#pragma once

#include <functional>

#include <QVector>
#include <QtGlobal>

// When each property of a reader's list is read next, on a monotonic clock in milliseconds: a
// property's interval (-1: never by schedule), its due time, and the pause between two passes.
// Indexes are those of the reader's property list.
class UpdateSchedule
{
public:
    using Clock = std::function<qint64()>;

    // Pause kept between the end of one pass and the start of the next.
    static constexpr int passPauseMs = 150;
    // Longest sleep while anything is scheduled: a clock that its owner moves is noticed within it.
    static constexpr int maxSleepMs = 1000;

    // Without a clock: the system's monotonic one.
    explicit UpdateSchedule(Clock clock = {});

    static qint64 monotonicNow();
    qint64 now() const;

    // The intervals of the listed properties. Due times of properties still listed stay; a new one
    // is due at once.
    void setIntervals(const QVector<int>& intervals);
    int size() const { return m_intervals.size(); }
    int interval(int index) const { return m_intervals.at(index); }

    // Every property due its interval after at (read at that time), or at once.
    void readAllAt(qint64 at);
    void makeAllDue();

    // Whether the property is due by schedule at now; never for an interval below 0.
    bool isDue(int index, qint64 now) const;
    // The property was read at now: due again one interval later.
    void markRead(int index, qint64 now);
    // A pass ended now, whether or not it read anything.
    void endPass();

    // Milliseconds until the next pass, or -1 when nothing will ever be due. readBackPending: a
    // read-back waits, the next pass is due at once.
    qint64 nextWait(bool readBackPending) const;

private:
    Clock m_clock;
    QVector<int> m_intervals;
    QVector<qint64> m_due;
    qint64 m_lastPassEnd;
};
