/*
 * Registers a fixed table of properties on a fake Modbus slave, each with a number, name, format,
 * memory kind and start value, so tests can treat the slave as a device. The two serial-number
 * properties take the caller's serial, and one more text property is added on request.
 */
#include "simulateddevice.h"

#include "fakemodbusslave.h"

void addSimulatedDeviceProperties(FakeModbusSlave& slave, const QString& serial, bool withDeviceType)
{
    // Fields in table order; addProperty takes them in another order: name, format, memory, value.
    struct Row
    {
        quint16 number;
        const char* name;
        QVariant value;
        const char* memory;
        const char* format;
    };
    const Row rows[] = {
        {1016, "ComprPressure", 5.0f, "ram", "frrrr3.1"},
        {1018, "ComprPressure_Unit", QStringLiteral("bar"), "text", "srrrr"},
        {2019, "ComprPressure_Max", 10.0f, "eep", "fwr__3.1"},
        {2020, "ComprPressure_SetL", 6.0f, "eep", "fwwwr3.1"},
        {2021, "ComprPressure_SetH", 8.0f, "eep", "fwwwr3.1"},
        {1014, "Humidity", 10, "ram", "prrrr3.0"},
        {2013, "Humidity_SetH", 20, "eep", "prrrr3.0"},
        {1000, "Alarm", 0, "ram", "drr__"},
        {1001, "Alarm_Signature", 0, "ram", "xrrrr"},
        {1002, "Alarm_Id", 0, "ram", "drr__"},
        {1003, "Alarm_Sound", 0, "ram", "drr__"},
        {1004, "Alarm_Cnt", 0, "ram", "drr__"},
        {1005, "Alarm_Tick", 0, "ram", "Trr__"},
        {4002, "Alarm_Action", 0, "ram", "dx___"},
        {4004, "Alarm_Msg", QStringLiteral("No event."), "handler", "srrrr"},
        {5001, "REF", QStringLiteral("7730-18"), "text", "srrrr"},
        {5002, "DEV_SN", serial, "text", "srrrr"},
        {5003, "PCB_SN", serial, "text", "srrrr"},
        {5004, "REF_Name", QStringLiteral("Tarnix"), "text", "srrrr"},
        {5006, "version", QStringLiteral("0.0"), "text", "srrrr"},
        {4005, "Care_TimeNext", 200, "handler", "drrrr"},
    };
    // The table has 21 rows, added in table order rather than by number.
    for (const Row& row : rows)
        slave.addProperty(row.number, {QString::fromLatin1(row.name), QString::fromLatin1(row.format),
                                       QString::fromLatin1(row.memory), row.value});
    // Without withDeviceType the slave has no property 5005.
    if (withDeviceType)
        slave.addProperty(5005, {QStringLiteral("DEV_TYPE"), QStringLiteral("srrrr"), QStringLiteral("text"),
                                 QStringLiteral("Tarnix")});
}
