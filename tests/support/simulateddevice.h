#pragma once

#include <QString>

class FakeModbusSlave;

// Fills a fake slave with the simulator's 21 properties, "DEV_SN" and "PCB_SN" holding serial and
// "Alarm_Action" at 4002 (registers 8004 and 8005, where a mutex would be); with withDeviceType
// also a text property "DEV_TYPE" (number 5005). The stand-in for a real device.
void addSimulatedDeviceProperties(FakeModbusSlave& slave, const QString& serial, bool withDeviceType = false);
