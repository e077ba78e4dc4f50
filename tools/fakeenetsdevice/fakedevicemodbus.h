#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "fakemodbusslave.h"

class QTimer;

// The Modbus side of the fake device program: a fake slave with the simulator's properties, typed
// as device type 21123642 of the mapping table. It raises alarms on command, clears its alarm when
// 0 is written to "Alarm_Action" as a device does, and reports every value write it receives.
class FakeDeviceModbus : public QObject
{
    Q_OBJECT
public:
    explicit FakeDeviceModbus(const QString& serial, QObject* parent = nullptr);

    bool start(const QHostAddress& address, quint16 port);
    quint16 port() const;

    // One command line ("alarm <code> <level> <text>", "show"); the lines to print.
    QStringList command(const QString& line);
    // "value <name> <value>" per property, by number.
    QStringList values() const;

signals:
    // One line per write: "write <name> <value>".
    void written(const QString& line);
    // "master connected" when a master's connection opens, "master disconnected" when the last one
    // closes.
    void connectionChanged(const QString& line);

private:
    void checkRequests();
    void setAlarm(qint64 code, int level, const QString& text);
    QString valueText(quint16 number, const FakeModbusSlave::Property& property) const;
    QString writeText(const FakeModbusSlave::Request& request) const;

    FakeModbusSlave m_slave;
    QTimer* m_poll = nullptr;
    int m_seen = 0;
    bool m_connected = false;
};
