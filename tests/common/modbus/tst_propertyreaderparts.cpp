/*
 * Checks, without a device or bus, the standalone parts the property reader uses. RawDataFormatter
 * turns a list of record maps into nested deviceData trees. TransactionConfirmation derives the
 * read-back values a write should produce and settles them one read at a time.
 * PropertyReaderWorker groups pending writes by _Apply prefixes and checks serials, and
 * ModbusMutexLocker takes its pause and attempt counts from environment variables. Most slots are
 * data-driven: each _data slot fills a table, and its partner runs once per row.
 */
#include <QtTest>

#include "device/devicekeys.h"
#include "modbus/modbusmutexlocker.h"
#include "modbus/propertyreaderworker.h"
#include "modbus/rawdataformatter.h"
#include "modbus/transactionconfirmation.h"

using ApplyGroups = QMap<QString, QVariantMap>;
// The declaration lets ApplyGroups be carried in a QVariant, which addColumn needs before it can
// hold the map as a table column.
Q_DECLARE_METATYPE(ApplyGroups)

// The property reader's pure parts: the raw data trees, the read-back expectations and settings.
class TestPropertyReaderParts : public QObject
{
    Q_OBJECT
private slots:
    void formatterExampleNode();
    void formatterSkipsBadRecords();
    void confirmationRules();
    void confirmationKeepsTheListedNames();
    void applyGroups_data();
    void applyGroups();
    void matches_data();
    void matches();
    void mutexSettings_data();
    void mutexSettings();
    void validSerial_data();
    void validSerial();
};

namespace {
// Builds a record in the shape TransactionConfirmation reads: a name, a meta string whose first
// letter sets how values compare (see matches_data), a storage type that defaults to ram, and a
// number fixed at 1.0.
QVariantMap record(const QString& name, const QString& meta, const QString& type = QStringLiteral("ram"),
                   const QVariant& value = 0)
{
    return {{"name", name}, {"meta", meta}, {"type", type}, {"value", value}, {"number", 1.0}};
}

// Walks deviceData, children, properties, children, the level where the formatter keys each record
// by name. A missing level gives an empty map instead of failing, because toMap on an invalid
// QVariant is empty.
QVariantMap propertiesOf(const QVariantMap& tree)
{
    return tree["deviceData"].toMap()["children"].toMap()["properties"].toMap()["children"].toMap();
}
} // namespace

void TestPropertyReaderParts::formatterExampleNode()
{
    // The next_read timestamp goes into the record so the comparisons below can show it is dropped
    // from both trees.
    const QDateTime next = QDateTime::currentDateTime();
    const QVariantList records{QVariantMap{{"name", "DEV_SN"},
                                           {"number", 3},
                                           {"type", "text"},
                                           {"meta", "srrrr"},
                                           {"value", "ORX1"},
                                           {"next_read", next}},
                               QVariantMap{{"name", "Flow"}, {"number", 4.0}, {"value", 1.5f}}};
    // The meta tree labels its levels DeviceData and PropertyDeviceData. Each node keeps the
    // record's fields except name, which becomes its key, and next_read. Flow has no meta, so its
    // meta comes out as a null string.
    const QVariantMap meta = RawDataFormatter::formatMetaValue(records);
    QCOMPARE(meta["deviceData"].toMap()["type"].toString(), QStringLiteral("DeviceData"));
    QCOMPARE(meta["deviceData"].toMap()["children"].toMap()["properties"].toMap()["type"].toString(),
             QStringLiteral("PropertyDeviceData"));
    const QVariantMap expected{
        {"type", "PropertyDeviceData"},
        {"properties", QVariantMap{{"meta", "srrrr"}, {"number", 3}, {"type", "text"}, {"value", "ORX1"}}}};
    QCOMPARE(propertiesOf(meta)["DEV_SN"].toMap(), expected);
    QCOMPARE(propertiesOf(meta)["Flow"].toMap()["properties"].toMap()["meta"], QVariant(QString()));

    // The value tree has no type labels and keeps only value and ts-mod-value per node. Here the
    // timestamp is either absent or null.
    const QVariantMap value = RawDataFormatter::formatValue(records);
    QVERIFY(!value["deviceData"].toMap().contains("type"));
    const QVariantMap node = propertiesOf(value)["DEV_SN"].toMap();
    QCOMPARE(node.keys(), (QStringList{"ts-mod-value", "value"}));
    QCOMPARE(node["value"], QVariant("ORX1"));
    QVERIFY(!node["ts-mod-value"].isValid() || node["ts-mod-value"].isNull());

    // Empty input still yields a tree, and its properties level is empty.
    QVERIFY(propertiesOf(RawDataFormatter::formatValue({})).isEmpty());
}

void TestPropertyReaderParts::formatterSkipsBadRecords()
{
    // Both patterns are registered before the call. The test fails if either warning is not
    // emitted: one for the bare 42, which is not a map, and one for the list-valued name.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot be converted to map"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no valid name"));
    const QVariantList records{42, QVariantMap{{"name", QVariantList{1, 2}}},
                               QVariantMap{{"name", "A"}, {"value", 1}},
                               QVariantMap{{"name", "A"}, {"value", 2}}};
    const QVariantMap properties = propertiesOf(RawDataFormatter::formatValue(records));
    // The two records named A collapse into one key, and the later record's value, 2, wins.
    QCOMPARE(properties.keys(), QStringList{"A"});
    QCOMPARE(properties["A"].toMap()["value"], QVariant(2));
}

void TestPropertyReaderParts::confirmationRules()
{
    const QVariantList list{record("Heater_SetL", "dwwww"), record("Heater_SetH", "dwwww"),
                            record("Alarm", "drrrr"),       record("Alarm_Signature", "xrrrr"),
                            record("Alarm_Msg", "srrrr"),   record("Alarm_Action", "dx___", "handler"),
                            record("Mode", "bwwww")};
    // Heater_SetL expects 5. Mode's text True becomes a boolean true for the b-type record.
    // Heater_SetH was not written, yet it is contained, found by a lower-case lookup, with no
    // expected value.
    TransactionConfirmation limits(list, {{"Heater_SetL", "5"}, {"Mode", "True"}});
    QVERIFY(limits.contains("heater_seth"));
    QVERIFY(!limits.hasExpectation("Heater_SetH"));
    QCOMPARE(limits.expectedValue("Mode"), QVariant(true));

    // Writing the handler-type Alarm_Action with 0 adds an expectation of 0 for Alarm and
    // Alarm_Signature and tracks Alarm_Msg without a value. Alarm_Id has no record, so nothing is
    // added for it. The written name keeps its text "0".
    TransactionConfirmation alarm(list, {{"Alarm_Action", "0"}});
    QCOMPARE(alarm.expectedValue("Alarm"), QVariant(0));
    QCOMPARE(alarm.expectedValue("Alarm_Signature"), QVariant(0));
    QVERIFY(alarm.contains("Alarm_Msg") && !alarm.hasExpectation("Alarm_Msg"));
    QVERIFY(!alarm.contains("Alarm_Id"));
    QCOMPARE(alarm.expectedValue("Alarm_Action"), QVariant("0"));

    // Settled once: the entry leaves.
    quint32 image = 1;
    // settle compares the read against the expectation, using the register image where needed, and
    // removes the entry either way. Here true against a read of 1 confirms.
    QCOMPARE(limits.settle(record("Mode", "bwwww"), 1, &image), TransactionStateText::Confirmed);
    QVERIFY(!limits.contains("Mode"));
    // An entry without an expectation confirms whatever is read, here 9.
    QCOMPARE(limits.settle(record("Heater_SetH", "dwwww"), 9, &image), TransactionStateText::Confirmed);
    image = 4;
    // An expectation of 5 against a read of 4 with image 4 fails. After these three settles, no
    // entry is left.
    QCOMPARE(limits.settle(record("Heater_SetL", "dwwww"), 4, &image),
             TransactionStateText::ConfirmationFailed);
    QVERIFY(limits.isEmpty());
}

void TestPropertyReaderParts::confirmationKeepsTheListedNames()
{
    const QVariantList list{record("Pump_Mode", "dwwww"), record("Alarm", "drrrr"),
                            record("Alarm_Action", "dx___", "handler"), record("Alarm_Msg", "srrrr")};
    // Written under other spellings: settled under the device's own names, with a comparison.
    TransactionConfirmation confirmation(list, {{"pump_mode", "7"}, {"ALARM_ACTION", "0"}, {"Nothing", "1"}});
    // The written pump_mode matches Pump_Mode regardless of case, and the expectation is stored
    // under the device's spelling with the written text "7".
    QVERIFY(confirmation.hasExpectation("Pump_Mode"));
    QCOMPARE(confirmation.expectedValue("Pump_Mode"), QVariant("7"));
    // The handler rules hold for the device's name, and say which properties they added.
    QCOMPARE(confirmation.expectedValue("Alarm"), QVariant(0));
    // Only the names the handler rules added are listed, not the written Alarm_Action itself.
    QCOMPARE(confirmation.namedByHandlers(), (QStringList{"Alarm", "Alarm_Msg"}));
    // A name without a property can never be read: it is taken out.
    QCOMPARE(confirmation.takeUnlisted(), QStringList{"Nothing"});
    QVERIFY(!confirmation.contains("Nothing"));
    quint32 image = 0;
    // A read of 0 against the expected "7" fails. The entry is gone under both spellings
    // afterwards.
    QCOMPARE(confirmation.settle(record("Pump_Mode", "dwwww"), 0, &image),
             TransactionStateText::ConfirmationFailed);
    QVERIFY(!confirmation.contains("pump_mode"));
    // The keys left are Alarm, Alarm_Action and Alarm_Msg, in sorted order.
    QCOMPARE(confirmation.expected().keys(), (QStringList{"Alarm", "Alarm_Action", "Alarm_Msg"}));
}

void TestPropertyReaderParts::applyGroups_data()
{
    using Groups = ApplyGroups;
    // Each row gives the device's names, the pending writes, and the groups expected, keyed by the
    // prefix taken from an _Apply name.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QVariantMap>("pending");
    QTest::addColumn<Groups>("groups");
    const QStringList care{"Care_Apply", "CareFilter_Apply", "CareFilter_Interval", "Care_Mode", "Light"};
    // CareFilter_Interval fits both Care (from Care_Apply) and CareFilter (from CareFilter_Apply),
    // and the longer prefix takes it. Care_Mode fits only Care.
    QTest::newRow("longest prefix") << care << QVariantMap{{"CareFilter_Interval", "30"}, {"Care_Mode", "1"}}
                                    << Groups{{"Care", {{"Care_Mode", "1"}}},
                                              {"CareFilter", {{"CareFilter_Interval", "30"}}}};
    // The group is keyed PUMP, the spelling of PUMP_APPLY. Writes of any case join it and keep
    // their written spelling.
    QTest::newRow("without regard to case")
        << QStringList{"PUMP_APPLY", "Pump_Speed"} << QVariantMap{{"Pump_Speed", "3"}, {"pump_mode", "1"}}
        << Groups{{"PUMP", {{"Pump_Speed", "3"}, {"pump_mode", "1"}}}};
    // Light fits no _Apply prefix, so it forms a group under its own name.
    QTest::newRow("no prefix: alone")
        << care << QVariantMap{{"Light", "1"}} << Groups{{"Light", {{"Light", "1"}}}};
}

void TestPropertyReaderParts::applyGroups()
{
    using Groups = ApplyGroups;
    QFETCH(QStringList, names);
    QFETCH(QVariantMap, pending);
    QFETCH(Groups, groups);
    QCOMPARE(PropertyReaderWorker::applyGroups(names, pending), groups);
}

void TestPropertyReaderParts::matches_data()
{
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QVariant>("expected");
    // read is the decoded value and image is the raw 32-bit register content. Both go to matches.
    QTest::addColumn<QVariant>("read");
    QTest::addColumn<uint>("image");
    QTest::addColumn<bool>("matches");
    // With d, the text -1 matches a read of -1 whose image has all 32 bits set.
    QTest::newRow("d") << "dwwww" << QVariant("-1") << QVariant(-1) << 0xFFFFFFFFu << true;
    QTest::newRow("d differs") << "dwwww" << QVariant("5") << QVariant(4) << 4u << false;
    // With T, the seconds-since-epoch text matches a QDateTime built from the same seconds.
    QTest::newRow("T") << "Twwww" << QVariant("1700000000")
                       << QVariant(QDateTime::fromSecsSinceEpoch(1700000000)) << 1700000000u << true;
    // With x, "A" matches 65, the ASCII code of A. With c in the next row, "B" (code 66) does not
    // match 65.
    QTest::newRow("x") << "xwwww" << QVariant("A") << QVariant(65) << 65u << true;
    QTest::newRow("c differs") << "cwwww" << QVariant("B") << QVariant(65) << 65u << false;
    // 0x3FC00000 is the IEEE 754 single-precision bit pattern of 1.5.
    QTest::newRow("f") << "fwwww" << QVariant("1.5") << QVariant(1.5f) << 0x3FC00000u << true;
    // A boolean true expectation matches a read of 1.
    QTest::newRow("b from boolean") << "bwwww" << QVariant(true) << QVariant(1) << 1u << true;
    QTest::newRow("s as text") << "swwww" << QVariant("abc") << QVariant("abc") << 0u << true;
    QTest::newRow("s differs") << "swwww" << QVariant("abc") << QVariant("abd") << 0u << false;
    // The address text matches the equal read text. The image holds the four octets with the first
    // one in the lowest byte.
    QTest::newRow("I") << "Iwwww" << QVariant("192.168.1.1") << QVariant("192.168.1.1") << 0x0101A8C0u
                       << true;
}

void TestPropertyReaderParts::matches()
{
    QFETCH(QString, meta);
    QFETCH(QVariant, expected);
    QFETCH(QVariant, read);
    QFETCH(uint, image);
    QFETCH(bool, matches);
    // matches takes a pointer to quint32, so the fetched uint is copied into a local of exactly
    // that type.
    const quint32 registers = image;
    QCOMPARE(TransactionConfirmation::matches(meta, expected, read, &registers), matches);
}

void TestPropertyReaderParts::mutexSettings_data()
{
    QTest::addColumn<QByteArray>("timeout");
    QTest::addColumn<QByteArray>("retries");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<int>("attempts");
    // With both variables unset, the pause is 3000 ms and there are 30 attempts.
    QTest::newRow("defaults") << QByteArray() << QByteArray() << 3000 << 30;
    QTest::newRow("given") << QByteArray("20") << QByteArray("2") << 20 << 2;
    // Text that is not a number gives a pause of 0 and one attempt.
    QTest::newRow("no number") << QByteArray("soon") << QByteArray("many") << 0 << 1;
    QTest::newRow("zero attempts still try once") << QByteArray("0") << QByteArray("0") << 0 << 1;
    // Oversized timeouts are held at 32767 ms, and retry counts of 255 here and 200 below still
    // give a single attempt.
    QTest::newRow("pause beyond 16 bits is clamped")
        << QByteArray("4294967295") << QByteArray("255") << 32767 << 1;
    QTest::newRow("negative low byte") << QByteArray("32768") << QByteArray("200") << 32767 << 1;
}

void TestPropertyReaderParts::mutexSettings()
{
    QFETCH(QByteArray, timeout);
    QFETCH(QByteArray, retries);
    QFETCH(int, pauseMs);
    QFETCH(int, attempts);
    // A null byte array in the row means the variable is unset, so a value set by an earlier row
    // cannot leak into this one.
    if (timeout.isNull())
        qunsetenv("ORXMODBUSMUTEXTIMEOUT");
    else
        qputenv("ORXMODBUSMUTEXTIMEOUT", timeout);
    if (retries.isNull())
        qunsetenv("ORXMODBUSMUTEXRETRIES");
    else
        qputenv("ORXMODBUSMUTEXRETRIES", retries);
    QCOMPARE(ModbusMutexLocker::pauseMs(), pauseMs);
    QCOMPARE(ModbusMutexLocker::attempts(), attempts);
    // drawToken is sampled 1000 times, and zero must never come out.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(ModbusMutexLocker::drawToken() != 0);
}

void TestPropertyReaderParts::validSerial_data()
{
    QTest::addColumn<QVariant>("serial");
    QTest::addColumn<bool>("valid");
    // Only a serial that is neither blank, missing nor SN_not_set is accepted. That placeholder is
    // rejected in any case and with surrounding blanks.
    QTest::newRow("serial") << QVariant("ORX-4711") << true;
    QTest::newRow("blank") << QVariant("  ") << false;
    QTest::newRow("empty") << QVariant() << false;
    QTest::newRow("not set") << QVariant("SN_not_set") << false;
    QTest::newRow("not set, other case, blanks") << QVariant(" sn_NOT_set ") << false;
}

void TestPropertyReaderParts::validSerial()
{
    QFETCH(QVariant, serial);
    QFETCH(bool, valid);
    QCOMPARE(PropertyReaderWorker::isValidSerial(serial), valid);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPropertyReaderParts)
#include "tst_propertyreaderparts.moc"
