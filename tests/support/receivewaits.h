#pragma once

#include <QList>
#include <QStringList>
#include <QtGlobal>

#include "treefixtures.h"

// The waits of NetworkHelper's receives while it lives, from the debug lines of
// "orxlink.networkhelper" (which must be enabled). Each wait is told by the receive's own clock,
// so what they show holds at any speed of the machine.
class ReceiveWaits
{
public:
    ReceiveWaits();

    // Milliseconds a receive had left of its time after each wait that ran out, in order.
    QList<qint64> timedOut() const;
    // The length of each wait that what was left of a receive's time cut short of a whole one.
    QList<qint64> shortened() const;
    // Whether a receive used its whole time: a wait ran out with nothing left.
    bool ranOut() const;
    // The lines, for a failure message.
    QString text() const;

    // The same from log lines captured otherwise.
    static QList<qint64> timedOut(const QStringList& messages);
    static QList<qint64> shortened(const QStringList& messages);
    static bool ranOut(const QStringList& messages);

private:
    LogCapture m_log;
};
