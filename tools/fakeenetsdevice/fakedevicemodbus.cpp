/*
 * Runs a FakeModbusSlave loaded with the simulated device's properties and reports what Modbus
 * masters do to it. Each property number N is held in registers 2N (low word) and 2N+1 (high
 * word). A 50 ms timer, started by start(), reads the slave's request record, emits connection
 * changes and one line per value write, and clears the alarm when 0 is written to the action
 * property. command() raises alarms by rewriting properties 1000, 1001, 1002, 4002 and 4004
 * through setAlarm().
 */
#include "fakedevicemodbus.h"

#include <cstring>

#include <QTimer>

#include "simulateddevice.h"

namespace {
constexpr quint16 alarmNumber = 1000;
constexpr quint16 signatureNumber = 1001;
constexpr quint16 alarmIdNumber = 1002;
constexpr quint16 actionNumber = 4002;
constexpr quint16 messageNumber = 4004;
const QString noEvent = QStringLiteral("No event.");

// The alarm importances as the devices number them.
int levelNumber(const QString& level)
{
    static const QStringList names{QStringLiteral("error"), QStringLiteral("warning"),
                                   QStringLiteral("notice"), QStringLiteral("info")};
    // The list index is shifted by 3, so error is 3, warning 4, notice 5 and info 6, in any letter
    // case. A non-negative number is taken as it is, and anything else gives -1.
    const int index = names.indexOf(level.toLower());
    if (index >= 0)
        return index + 3;
    bool ok = false;
    const int number = level.toInt(&ok);
    return ok && number >= 0 ? number : -1;
}

// meta picks how the 32 bits are read: a leading 'f' reinterprets them as a float, 'u' as
// unsigned, anything else as signed. 0xFFFFFFFF is shown as "4294967295" with 'u' and "-1"
// otherwise.
QString numberText(quint32 image, const QString& meta)
{
    if (meta.startsWith(QLatin1Char('f'))) {
        float value = 0;
        std::memcpy(&value, &image, sizeof value);
        return QString::number(double(value));
    }
    if (meta.startsWith(QLatin1Char('u')))
        return QString::number(image);
    return QString::number(qint32(image));
}
} // namespace

FakeDeviceModbus::FakeDeviceModbus(const QString& serial, QObject* parent)
    : QObject(parent)
    , m_poll(new QTimer(this))
{
    // The device-type property is added after the simulated properties. Its meta starts with 's',
    // so values() prints its stored text.
    addSimulatedDeviceProperties(m_slave, serial, true);
    m_slave.addProperty(5005, {QStringLiteral("DEV_TYPE"), QStringLiteral("srrrr"), QStringLiteral("text"),
                               QStringLiteral("21123642")});
    m_poll->setInterval(50);
    connect(m_poll, &QTimer::timeout, this, &FakeDeviceModbus::checkRequests);
}

bool FakeDeviceModbus::start(const QHostAddress& address, quint16 port)
{
    if (!m_slave.start(address, port))
        return false;
    // Polling starts only once the slave listens, so no record is read while start() can still
    // fail.
    m_poll->start();
    return true;
}

quint16 FakeDeviceModbus::port() const
{
    return m_slave.port();
}

QStringList FakeDeviceModbus::command(const QString& line)
{
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString& name = words.first();
    if (name == QLatin1String("show") && words.size() == 1)
        return values();
    if (name == QLatin1String("alarm") && words.size() >= 4) {
        bool ok = false;
        // Base 0 accepts decimal, 0x hex and a leading-0 octal code. The code must be 1 to
        // 0x7FFFFFFF, and the level must be above 0, so "0" and unknown names are refused. Every
        // word after the level becomes the message text.
        const qint64 code = words.at(1).toLongLong(&ok, 0);
        const int level = levelNumber(words.at(2));
        if (ok && code > 0 && code <= 0x7FFFFFFF && level > 0) {
            setAlarm(code, level, QStringList(words.mid(3)).join(QLatin1Char(' ')));
            return {QStringLiteral("alarm raised")};
        }
    }
    return {QStringLiteral("error: usage: alarm <code> <level> <text> | show")};
}

QStringList FakeDeviceModbus::values() const
{
    QStringList lines;
    const QMap<quint16, FakeModbusSlave::Property> properties = m_slave.properties();
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        lines << QStringLiteral("value %1 %2").arg(it->name, valueText(it.key(), it.value()));
    return lines;
}

void FakeDeviceModbus::setAlarm(qint64 code, int level, const QString& text)
{
    // Each property is copied from this snapshot with only its value replaced, then written back
    // with addProperty under the same number, so name and meta are kept. Level 0 clears: id 0,
    // action 0 and the noEvent text.
    const QMap<quint16, FakeModbusSlave::Property> properties = m_slave.properties();
    const auto set = [&](quint16 number, const QVariant& value) {
        FakeModbusSlave::Property property = properties.value(number);
        property.value = value;
        m_slave.addProperty(number, property);
    };
    set(alarmNumber, level);
    set(signatureNumber, code);
    set(alarmIdNumber, level == 0 ? 0 : 1);
    set(messageNumber, level == 0 ? noEvent : text);
    // 1: the alarm waits for a confirmation.
    set(actionNumber, level == 0 ? 0 : 1);
}

QString FakeDeviceModbus::valueText(quint16 number, const FakeModbusSlave::Property& property) const
{
    if (property.meta.startsWith(QLatin1Char('s')))
        return property.value.toString();
    // The low word comes from register 2N and the high word from 2N+1. For property 1000 these are
    // registers 2000 and 2001.
    const quint32 image = quint32(m_slave.registerValue(quint16(number * 2))) |
                          (quint32(m_slave.registerValue(quint16(number * 2 + 1))) << 16);
    return numberText(image, property.meta);
}

QString FakeDeviceModbus::writeText(const FakeModbusSlave::Request& request) const
{
    const QMap<quint16, FakeModbusSlave::Property> properties = m_slave.properties();
    // Dividing by 2 gives the property for either of its two registers.
    const quint16 number = quint16(request.address / 2);
    const auto it = properties.constFind(number);
    // For function 104 each register value becomes one byte of text, and the property number is
    // used as the name when no property matches.
    if (request.functionCode == 104) {
        QByteArray text;
        for (quint16 byte : request.values)
            text.append(char(byte));
        const QString name = it != properties.cend() ? it->name : QString::number(number);
        return QStringLiteral("write %1 %2").arg(name, QString::fromUtf8(text));
    }
    // A typed value is shown only for a write that starts on a property's first register and
    // covers exactly its two registers. Any other write is listed as raw register values.
    if (it != properties.cend() && request.address % 2 == 0 && request.values.size() == 2)
        return QStringLiteral("write %1 %2")
            .arg(it->name,
                 numberText(quint32(request.values.at(0)) | (quint32(request.values.at(1)) << 16), it->meta));
    QStringList words;
    for (quint16 value : request.values)
        words << QString::number(value);
    return QStringLiteral("write register %1 %2").arg(request.address).arg(words.join(QLatin1Char(' ')));
}

void FakeDeviceModbus::checkRequests()
{
    // m_connected keeps the last state that was reported, so a line is emitted only when the state
    // changes between polls.
    const bool connected = m_slave.openConnectionCount() > 0;
    if (connected != m_connected) {
        m_connected = connected;
        emit connectionChanged(connected ? QStringLiteral("master connected")
                                         : QStringLiteral("master disconnected"));
    }
    const QList<FakeModbusSlave::Request> record = m_slave.requestRecord();
    // m_seen is the index of the first record entry not yet reported, so each request is handled
    // once across polls.
    for (; m_seen < record.size(); ++m_seen) {
        const FakeModbusSlave::Request& request = record.at(m_seen);
        if (request.functionCode != 16 && request.functionCode != 104)
            continue;
        // The property list's iterator is driven through 8000 to 8003: not a value write.
        if (request.functionCode == 16 && request.address >= 8000 && request.address <= 8003)
            continue;
        emit written(writeText(request));
        // Clearing needs function 16 at register 8004, the first of property 4002, with a first
        // value of 0 and a second value that is either absent or 0.
        const bool clearsAlarm = request.functionCode == 16 && request.address == actionNumber * 2 &&
                                 !request.values.isEmpty() && request.values.at(0) == 0 &&
                                 (request.values.size() < 2 || request.values.at(1) == 0);
        if (clearsAlarm)
            setAlarm(0, 0, QString());
    }
}
