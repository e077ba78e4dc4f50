/*
 * Turns the debug lines captured from "orxlink.networkhelper" into the numbers the receive waits
 * logged. Each query reads the capture's current messages and keeps the lines that start with a
 * fixed prefix, so a later call also sees waits logged since the last one.
 */
#include "receivewaits.h"

#include <algorithm>

#include <QString>

namespace {
// Reads what follows prefix as an integer after trimming, so "Retry Reading data, ms left: 250"
// gives 250; text that is not a number gives 0, which ranOut() counts as nothing left.
QList<qint64> numbersAfter(const QStringList& messages, const QString& prefix)
{
    QList<qint64> numbers;
    for (const QString& message : messages) {
        if (message.startsWith(prefix))
            numbers.append(message.mid(prefix.size()).trimmed().toLongLong());
    }
    return numbers;
}
} // namespace

ReceiveWaits::ReceiveWaits()
    : m_log("orxlink.networkhelper")
{}

QList<qint64> ReceiveWaits::timedOut() const
{
    return timedOut(m_log.messages());
}

QList<qint64> ReceiveWaits::shortened() const
{
    return shortened(m_log.messages());
}

bool ReceiveWaits::ranOut() const
{
    return ranOut(m_log.messages());
}

QString ReceiveWaits::text() const
{
    return m_log.messages().join(QStringLiteral("; "));
}

QList<qint64> ReceiveWaits::timedOut(const QStringList& messages)
{
    return numbersAfter(messages, QStringLiteral("Retry Reading data, ms left:"));
}

QList<qint64> ReceiveWaits::shortened(const QStringList& messages)
{
    return numbersAfter(messages, QStringLiteral("Last wait for data within the time, ms:"));
}

// True when any timed-out wait reported zero or fewer milliseconds left; no timed-out waits gives
// false.
bool ReceiveWaits::ranOut(const QStringList& messages)
{
    const QList<qint64> left = timedOut(messages);
    return std::any_of(left.cbegin(), left.cend(), [](qint64 ms) { return ms <= 0; });
}
