#include "modbus/modbusmutexlocker.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QThread>

#include "modbus/morvathmodbustcpmaster.h"

Q_LOGGING_CATEGORY(lcModbusMutexLocker, "orxlink.modbusMutexLocker")

namespace {
constexpr quint16 mutexRegister = 8004;
constexpr quint16 mutexPropertyNumber = 4002;
const QString mutexName = QStringLiteral("MGM_ITER_Mutex");

uint environmentNumber(const char* name, uint defaultValue)
{
    if (!qEnvironmentVariableIsSet(name))
        return defaultValue;
    bool ok = false;
    const uint value = qEnvironmentVariable(name).toUInt(&ok, 10);
    return ok ? value : 0;
}
} // namespace

ModbusMutexLocker::ModbusMutexLocker(MorvathModbusTcpMaster* master, std::function<bool()> cancelled)
    : m_master(master)
    , m_cancelled(std::move(cancelled))
    , m_pauseMs(pauseMs())
    , m_attempts(attempts())
{
    m_locked = lock();
}

ModbusMutexLocker::~ModbusMutexLocker()
{
    unlock();
}

int ModbusMutexLocker::pauseMs()
{
    return int(qMin<uint>(environmentNumber("ORXMODBUSMUTEXTIMEOUT", 3000), 32767));
}

int ModbusMutexLocker::attempts()
{
    // Held in eight signed bits: 0, or a value whose low byte reads as negative, gives one attempt.
    const qint8 attempts = qint8(environmentNumber("ORXMODBUSMUTEXRETRIES", 30) & 0xFF);
    return qMax<int>(attempts, 1);
}

quint16 ModbusMutexLocker::drawToken()
{
    // 0 means released: never a token.
    quint16 token = 0;
    while (token == 0)
        token = quint16((quint64(QRandomGenerator::global()->generate()) * 65559u) >> 32);
    return token;
}

bool ModbusMutexLocker::lock()
{
    if (!m_master)
        return false;
    bool error = false;
    const QString name = m_master->readPropertyName(mutexPropertyNumber, &error);
    m_hasMutex = !error && name == mutexName;
    if (!m_hasMutex) {
        qCDebug(lcModbusMutexLocker) << m_master->objectName()
                                     << "The device has no iterator mutex: walking without one";
        return !(m_cancelled && m_cancelled());
    }
    for (int attempt = 0; attempt < m_attempts; ++attempt) {
        error = false;
        m_master->writeMultipleRegisters(mutexRegister, {drawToken()}, &error);
        if (!error)
            return true;
        // A lost connection ends the claim; only a refused token is tried again.
        if (m_cancelled && m_cancelled())
            return false;
        qCInfo(lcModbusMutexLocker) << "error write mutex";
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < m_pauseMs) {
            if (m_cancelled && m_cancelled())
                return false;
            QThread::msleep(ulong(qMin<qint64>(20, m_pauseMs - pause.elapsed())));
        }
    }
    qCWarning(lcModbusMutexLocker)
        << "The device Mutex could not be locked after 30 retries. Assuming device bug, and pretend to lock. "
           "Contact service on this, if you have issues.";
    return true;
}

void ModbusMutexLocker::unlock()
{
    // Released only when this walk found the mutex; also after refused claims, the only way out
    // of a stale hold, and after a failed walk on a connection that is still up. Not over a
    // connection that is gone.
    if (m_master && m_hasMutex && m_master->isConnected()) {
        bool ignored = false;
        m_master->writeMultipleRegisters(mutexRegister, {0}, &ignored);
    }
    m_locked = false;
}
