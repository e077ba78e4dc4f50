/*
 * Checks the Modbus frame types: ProtocolDataUnit holds a function code byte and its data, and
 * TcpApplicationDataUnit carries one behind a seven-byte header of transaction identifier,
 * protocol identifier, length field and unit identifier. The tests build frames from fields and
 * from bytes, read back short or inconsistent input, measure the first frame in a byte stream, and
 * use a frame through IApplicationDataUnit.
 */
#include <QtTest>

#include "protocoldataunit.h"
#include "tcpapplicationdataunit.h"

// The frame library on its own: it links nothing but QtCore.
class TestModbusFrames : public QObject
{
    Q_OBJECT
private slots:
    void pduRoundTrip_data();
    void pduRoundTrip();
    void pduFromEmptyInput();
    void encode_data();
    void encode();
    void decode_data();
    void decode();
    void frameSize_data();
    void frameSize();
    void polymorphicInterface();
};

namespace {
QByteArray hex(const char* text)
{
    // QByteArray::fromHex skips the spaces, so frames can be written grouped by field.
    return QByteArray::fromHex(text);
}
} // namespace

void TestModbusFrames::pduRoundTrip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("functionCode");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("read registers") << hex("031f420002") << 3 << hex("1f420002");
    QTest::newRow("code only") << hex("64") << 100 << QByteArray();
    // An exception reply keeps its function code with the high bit set, 0x90 for code 16.
    QTest::newRow("exception") << hex("9002") << 0x90 << hex("02");
}

void TestModbusFrames::pduRoundTrip()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, functionCode);
    QFETCH(QByteArray, data);
    const ProtocolDataUnit pdu = ProtocolDataUnit::fromByteArray(bytes);
    QCOMPARE(int(pdu.functionCode()), functionCode);
    QCOMPARE(pdu.data(), data);
    QCOMPARE(pdu.toByteArray(), bytes);
    // Building from the code and data gives the same bytes as parsing them.
    QCOMPARE(ProtocolDataUnit(quint8(functionCode), data).toByteArray(), bytes);
}

void TestModbusFrames::pduFromEmptyInput()
{
    const ProtocolDataUnit pdu = ProtocolDataUnit::fromByteArray({});
    // Empty input gives function code 0 and no data.
    QCOMPARE(int(pdu.functionCode()), 0);
    QVERIFY(pdu.data().isEmpty());
}

void TestModbusFrames::encode_data()
{
    QTest::addColumn<int>("transaction");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("unit");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("frame");
    // The length field counts the unit identifier and the PDU: 1 + 10 = 11, 0x000b.
    QTest::newRow("write two zeros at 8002")
        << 2 << 0 << 255 << hex("101f42000204 00000000") << hex("0002 0000 000b ff 10 1f42 0002 04 00000000");
    QTest::newRow("write reply") << 2 << 0 << 255 << hex("101f420002")
                                 << hex("0002 0000 0006 ff 10 1f42 0002");
    QTest::newRow("name request") << 3 << 0 << 255 << hex("64f007") << hex("0003 0000 0004 ff 64 f007");
    QTest::newRow("name reply") << 3 << 0 << 255
                                << QByteArray("\x64"
                                              "ComprPressure")
                                << hex("0003 0000 000f ff 64") + "ComprPressure";
    // Every two-byte field is big-endian: 0xABCD goes out as ab cd.
    QTest::newRow("big-endian identifiers")
        << 0xABCD << 0x1234 << 1 << hex("03") << hex("abcd 1234 0002 01 03");
    // An empty PDU is still written with function code 0, so the length is 2.
    QTest::newRow("default pdu") << 0 << 0 << 0 << QByteArray() << hex("0000 0000 0002 00 00");
}

void TestModbusFrames::encode()
{
    QFETCH(int, transaction);
    QFETCH(int, protocol);
    QFETCH(int, unit);
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, frame);
    const TcpApplicationDataUnit adu(quint16(transaction), quint16(protocol), quint8(unit),
                                     ProtocolDataUnit::fromByteArray(pdu));
    // Compared as spaced hex so that a failure shows which byte differs.
    QCOMPARE(adu.toByteArray().toHex(' '), frame.toHex(' '));
}

void TestModbusFrames::decode_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("transaction");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("functionCode");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("write request") << hex("0002 0000 000b ff 10 1f42 0002 04 00000000") << 2 << 0 << 255 << 16
                                   << hex("1f42000204 00000000");
    QTest::newRow("name request") << hex("0003 0000 0004 ff 64 f007") << 3 << 0 << 255 << 100 << hex("f007");
    // The length field plays no part: the PDU is whatever follows the header.
    QTest::newRow("length too large")
        << hex("0001 0000 0010 ff 03 02 1234") << 1 << 0 << 255 << 3 << hex("021234");
    QTest::newRow("length too small")
        << hex("0001 0000 0002 ff 03 02 1234") << 1 << 0 << 255 << 3 << hex("021234");
    // Seven bytes give the header fields and an empty PDU with code 0.
    QTest::newRow("header only") << hex("0007 0001 0001 05") << 7 << 1 << 5 << 0 << QByteArray();
    // Shorter than the header: nothing is read from it.
    QTest::newRow("empty") << QByteArray() << 0 << 0 << 0 << 0 << QByteArray();
    // Six bytes hold transaction identifier 9, yet every field comes back 0.
    QTest::newRow("six bytes") << hex("0009 0000 0002") << 0 << 0 << 0 << 0 << QByteArray();
    QTest::newRow("one byte") << hex("ff") << 0 << 0 << 0 << 0 << QByteArray();
}

void TestModbusFrames::decode()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, transaction);
    QFETCH(int, protocol);
    QFETCH(int, unit);
    QFETCH(int, functionCode);
    QFETCH(QByteArray, data);
    const TcpApplicationDataUnit adu = TcpApplicationDataUnit::fromByteArray(frame);
    QCOMPARE(int(adu.transactionIdentifier()), transaction);
    QCOMPARE(int(adu.protocolIdentifier()), protocol);
    QCOMPARE(int(adu.unitIdentifier()), unit);
    QCOMPARE(int(adu.pdu().functionCode()), functionCode);
    QCOMPARE(adu.pdu().data(), data);
}

void TestModbusFrames::frameSize_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("size");
    // The size is 6 plus the length field, known once the first six bytes are there, whether or
    // not the rest has arrived; fewer than six give 0.
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("length field cut") << hex("0001 0000 00") << 0;
    QTest::newRow("header only") << hex("0001 0000 0006") << 12;
    QTest::newRow("complete") << hex("0002 0000 0006 ff 10 1f42 0002") << 12;
    // Only the first frame is measured: 6 + 3 = 9.
    QTest::newRow("two frames") << hex("0002 0000 0003 ff 90 02 0003 0000 0003 ff 90 02") << 9;
    // Valid lengths run from 2, a unit identifier and a function code, to 254 (0xfe), which makes
    // a 6 + 254 = 260-byte frame; lengths outside give -1.
    QTest::newRow("smallest") << hex("0000 0000 0002 ff 03") << 8;
    QTest::newRow("largest") << hex("0000 0000 00fe") << 260;
    QTest::newRow("length 0") << hex("0000 0000 0000 ff") << -1;
    QTest::newRow("length 1") << hex("0000 0000 0001 ff") << -1;
    QTest::newRow("length 255") << hex("0000 0000 00ff") << -1;
    QTest::newRow("length 65535") << hex("0000 0000 ffff") << -1;
}

void TestModbusFrames::frameSize()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, size);
    QCOMPARE(TcpApplicationDataUnit::frameSize(stream), size);
}

void TestModbusFrames::polymorphicInterface()
{
    TcpApplicationDataUnit adu;
    IApplicationDataUnit& frame = adu;
    // The PDU is set through the interface and the identifiers through the concrete type; both end
    // up in one frame.
    frame.setPdu(ProtocolDataUnit(3, hex("02abcd")));
    adu.setTransactionIdentifier(0x0102);
    adu.setProtocolIdentifier(0x0304);
    adu.setUnitIdentifier(0x05);
    // Length 5: the unit identifier and the four PDU bytes.
    QCOMPARE(frame.toByteArray(), hex("0102 0304 0005 05 03 02abcd"));
    QCOMPARE(int(frame.pdu().functionCode()), 3);
}

QTEST_GUILESS_MAIN(TestModbusFrames)
#include "tst_modbusframes.moc"
