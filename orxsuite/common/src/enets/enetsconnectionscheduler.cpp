/*
 * Runs discovery on a timer. start() draws one interval from the given bounds and starts a
 * repeating timer that asks the peer to discover on each timeout. It then starts the peer on
 * request and response ports read from the environment. stop() halts the timer first, then the
 * peer. The static drawInterval and portFromText hold the checks and can be driven with a fixed
 * draw or fixed text.
 */
#include "enets/enetsconnectionscheduler.h"

#include <climits>

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTimer>

#include "enets/enetspeer.h"

namespace {
Q_LOGGING_CATEGORY(lcScheduler, "orx.enetsScheduler")

constexpr int cappedIntervalSeconds = 24 * 60 * 60;

// Reads the variable on every call; an unset variable gives the default with no warning.
quint16 portFromEnvironment(const char* variable, quint16 defaultPort)
{
    return EnetsConnectionScheduler::portFromText(variable, qgetenv(variable),
                                                  qEnvironmentVariableIsSet(variable), defaultPort);
}
} // namespace

class EnetsConnectionSchedulerPrivate
{
public:
    EnetsPeer* peer = nullptr;
    // Until the first start, interval() reports the lower default of 20 seconds.
    int interval = EnetsConnectionScheduler::defaultIntervalMin;
    QTimer timer;
};

EnetsConnectionScheduler::EnetsConnectionScheduler(EnetsPeer* peer)
    : QObject(peer)
    , d(std::make_unique<EnetsConnectionSchedulerPrivate>())
{
    Q_ASSERT(peer);
    d->peer = peer;
    // Gives the timer a valid interval before start() replaces it.
    d->timer.setInterval(d->interval * 1000);
    // The first discover request goes out one interval after the start.
    connect(&d->timer, &QTimer::timeout, peer, [peer] { peer->discover(); });
}

EnetsConnectionScheduler::~EnetsConnectionScheduler() = default;

int EnetsConnectionScheduler::interval() const
{
    return d->interval;
}

int EnetsConnectionScheduler::drawInterval(int min, int max, const std::function<quint32()>& draw)
{
    // A bound that is not positive replaces both bounds, so 0 and 40 become 20 and 30.
    if (min <= 0 || max <= 0) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("Discovery interval bounds %1 and %2 are not positive, using %3 and %4.")
                   .arg(min)
                   .arg(max)
                   .arg(defaultIntervalMin)
                   .arg(defaultIntervalMax);
        min = defaultIntervalMin;
        max = defaultIntervalMax;
    }
    qint64 seconds = min;
    if (min != max) {
        if (max < min) {
            qCWarning(lcScheduler) << Q_FUNC_INFO
                                   << "Range arguments were provided in wrong order, will swap them.";
        }
        // Widened to 64 bits: both factors below are under 2^32, so their product cannot overflow.
        const quint64 lo = static_cast<quint64>(qMin(min, max));
        const quint64 hi = static_cast<quint64>(qMax(min, max));
        // The 32-bit draw shifted right by 32 scales (hi - lo) into [0, hi - lo). With 20 and 30
        // and a draw of 2^31, this gives 20 + 5 = 25; the largest draw gives 29.
        seconds = static_cast<qint64>(lo + (((hi - lo) * static_cast<quint64>(draw())) >> 32));
    }
    // seconds is 64-bit, so the product cannot wrap. For example, 3,000,000 seconds is 3e9 ms,
    // which is over INT_MAX, so it becomes 86400.
    if (seconds * 1000 > INT_MAX) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("Discovery interval of %1 seconds is too long for a timer, using %2 seconds.")
                   .arg(seconds)
                   .arg(cappedIntervalSeconds);
        seconds = cappedIntervalSeconds;
    }
    return static_cast<int>(seconds);
}

quint16 EnetsConnectionScheduler::portFromText(const char* variable, const QByteArray& text, bool isSet,
                                               quint16 defaultPort)
{
    // A variable that is set but empty fails the checks below and gets a warning.
    if (!isSet)
        return defaultPort;
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    // toUInt accepts blanks around the digits and a leading "+"; a port is digits alone.
    bool digitsOnly = !text.isEmpty();
    for (const char c : text)
        digitsOnly = digitsOnly && c >= '0' && c <= '9';
    // This also rejects 0, and values such as 70000 that parse but do not fit 16 bits.
    if (!ok || !digitsOnly || port < 1 || port > 65535) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("%1 is not a port number from 1 to 65535, using %2.")
                   .arg(QString::fromLatin1(variable))
                   .arg(defaultPort);
        return defaultPort;
    }
    return static_cast<quint16>(port);
}

void EnetsConnectionScheduler::start(int detectionIntervalMin, int detectionIntervalMax)
{
    // A fresh interval is drawn on every start, so a restart can change the pace.
    d->interval = drawInterval(detectionIntervalMin, detectionIntervalMax,
                               [] { return QRandomGenerator::global()->generate(); });
    d->timer.setInterval(d->interval * 1000);
    d->timer.start();
    // Ports are read at each start, so a changed environment takes effect on the next start.
    const quint16 requestPort = portFromEnvironment("ORXENETSREQUESTPORT", 45123);
    const quint16 responsePort = portFromEnvironment("ORXENETSRESPONSEPORT", 45124);
    // The timer is already running, so the first discover request goes out one interval after
    // this.
    d->peer->start(requestPort, responsePort);
}

void EnetsConnectionScheduler::stop()
{
    d->timer.stop();
    d->peer->stop();
}
