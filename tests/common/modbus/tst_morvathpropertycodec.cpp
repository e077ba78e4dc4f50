/*
 * Exercises the pure parts of the Modbus TCP master and its maker's dialect through data-driven
 * QtTest slots, with no socket involved. MorvathPropertyCodec converts between a meta string,
 * whose first letter picks the conversion, and a 32-bit value split into a low and a high 16-bit
 * register; each successful encode is decoded again to show it reads back. ModbusTcpMasterPrivate
 * is checked on parsing read-holding-registers replies, on taking the awaited frame out of a
 * received byte stream, and on the 16-bit transaction counter in request headers.
 * MorvathModbusTcpMasterPrivate is checked on its string replies and on the exact bytes of its
 * address and write-string requests.
 */
#include <limits>

#include <QtTest>

#include "modbus/frames/protocoldataunit.h"
#include "modbus/modbustcpmaster_p.h"
#include "modbus/morvathmodbustcpmaster_p.h"
#include "modbus/morvathpropertycodec.h"

// Pure parts of the master and the maker's dialect: reply parsing and the value codec.
class TestMorvathPropertyCodec : public QObject
{
    Q_OBJECT
private slots:
    // By the QtTest convention each slot ending in _data fills a table whose rows are run one by
    // one through the slot of the same name without the suffix.
    void decode_data();
    void decode();
    void decodeDateTime();
    void encode_data();
    void encode();
    void readHoldingRegistersReply_data();
    void readHoldingRegistersReply();
    void takeReply_data();
    void takeReply();
    void customStringReply_data();
    void customStringReply();
    void requests_data();
    void requests();
    void transactionCounterWraps();
};

// The low register holds bits 0..15 and the high register bits 16..31, so the "d" row's low 0x0002
// and high 0x0001 give 0x00010002 = 65538.
void TestMorvathPropertyCodec::decode_data()
{
    QTest::addColumn<QString>("meta");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<QVariant>("value");
    // Both registers at 0xFFFF give 0xFFFFFFFF, which "d" reads as a signed 32-bit -1, while the
    // "u" row reads the same bits as unsigned 4294967295.
    QTest::newRow("d minus one") << "drrrr" << 0xFFFF << 0xFFFF << QVariant(-1);
    QTest::newRow("d") << "drrrr" << 0x0002 << 0x0001 << QVariant(65538);
    QTest::newRow("x") << "xrrrr" << 0x0041 << 0 << QVariant(65);
    QTest::newRow("c like x") << "crrrr" << 0xFFFE << 0xFFFF << QVariant(-2);
    QTest::newRow("b") << "brrrr" << 1 << 0 << QVariant(1);
    QTest::newRow("p") << "prrrr3.0" << 42 << 0 << QVariant(42);
    QTest::newRow("E") << "Errrr" << 7 << 0 << QVariant(7);
    QTest::newRow("t") << "trrrr" << 0xFFFF << 0x7FFF << QVariant(0x7FFFFFFF);
    QTest::newRow("u unsigned") << "urrrr" << 0xFFFF << 0xFFFF << QVariant(uint(0xFFFFFFFFu));
    // The address octets come from the bytes of the 32-bit value, lowest byte first: 0x0101A8C0
    // splits into C0 A8 01 01, which is 192.168.1.1.
    QTest::newRow("I") << "Irrrr" << 0xA8C0 << 0x0101 << QVariant(QStringLiteral("192.168.1.1"));
    // The text starts with the fixed prefix 02:4F:52, then the value's bytes 1 to 3: 0x78563412
    // gives 34:56:78, and byte 0 (0x12) does not appear.
    QTest::newRow("M") << "Mrrrr" << 0x3412 << 0x7856 << QVariant(QStringLiteral("02:4F:52:34:56:78"));
    // 0x000B0AFF gives bytes 1 to 3 as 0a, 0b and 00, so each byte is printed as two lower-case
    // hex digits, keeping leading zeros.
    QTest::newRow("M leading zeros") << "Mrrrr" << 0x0AFF << 0x000B
                                     << QVariant(QStringLiteral("02:4F:52:0a:0b:00"));
    // The 32-bit value is an IEEE 754 single: 0x3F800000 is 1.0, 0x40A00000 is 5.0 and 0xBF800000
    // is -1.0.
    QTest::newRow("f one") << "frrrr3.1" << 0x0000 << 0x3F80 << QVariant(1.0f);
    QTest::newRow("F five") << "Frrrr" << 0x0000 << 0x40A0 << QVariant(5.0f);
    QTest::newRow("C") << "Crrrr" << 0x0000 << 0xBF80 << QVariant(-1.0f);
    // Rows whose letter gives no number expect an invalid QVariant; "D" is unknown even though "d"
    // is known.
    QTest::newRow("s is no number") << "srrrr" << 1 << 0 << QVariant();
    QTest::newRow("unknown letter") << "zrrrr" << 1 << 0 << QVariant();
    QTest::newRow("letters are case-sensitive") << "Drrrr" << 1 << 0 << QVariant();
    QTest::newRow("empty") << "" << 1 << 0 << QVariant();
}

void TestMorvathPropertyCodec::decode()
{
    QFETCH(QString, meta);
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(QVariant, value);
    const QVariant decoded = MorvathPropertyCodec::decode(meta, quint16(low), quint16(high));
    // Validity is compared first, so a row expecting no value passes only when decode also returns
    // an invalid QVariant.
    QCOMPARE(decoded.isValid(), value.isValid());
    if (value.isValid()) {
        // The type is checked apart from the value because QVariant equality can convert between
        // types, and a signed -1 must not pass for an unsigned 0xFFFFFFFF.
        QCOMPARE(decoded.userType(), value.userType());
        QCOMPARE(decoded, value);
    }
}

// The high register 0x8000 makes the value 0x80000000; the expected time is 2147483648 seconds
// after the epoch, so "T" reads the value as unsigned rather than as a negative count.
void TestMorvathPropertyCodec::decodeDateTime()
{
    const QVariant value = MorvathPropertyCodec::decode(QStringLiteral("Trrrr"), 0x0000, 0x8000);
    QCOMPARE(value.userType(), int(QMetaType::QDateTime));
    QCOMPARE(value.toDateTime().toSecsSinceEpoch(), qint64(0x80000000u));
}

void TestMorvathPropertyCodec::encode_data()
{
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("converted");
    // v is the expected 32-bit result, low register in bits 0..15; it is 0 wherever converted is
    // false, and then it is not compared.
    QTest::addColumn<uint>("v");
    QTest::newRow("I") << "Iwwww" << QVariant(QStringLiteral("192.168.1.1")) << true << 0x0101A8C0u;
    QTest::newRow("I three parts") << "Iwwww" << QVariant(QStringLiteral("192.168.1")) << false << 0u;
    QTest::newRow("I octet too big") << "Iwwww" << QVariant(QStringLiteral("192.168.1.256")) << false << 0u;
    QTest::newRow("I sign") << "Iwwww" << QVariant(QStringLiteral("192.168.+1.1")) << false << 0u;
    QTest::newRow("I empty") << "Iwwww" << QVariant(QString()) << false << 0u;
    // Text is parsed as a number, and -1 is stored as its 32-bit two's complement 0xFFFFFFFF;
    // "true" and "FALSE" also convert, case-insensitively, but "on" does not.
    QTest::newRow("d number") << "dwwww" << QVariant(QStringLiteral("-1")) << true << 0xFFFFFFFFu;
    QTest::newRow("d true") << "dwwww" << QVariant(QStringLiteral("true")) << true << 1u;
    QTest::newRow("d FALSE") << "dwwww" << QVariant(QStringLiteral("FALSE")) << true << 0u;
    QTest::newRow("d on") << "dwwww" << QVariant(QStringLiteral("on")) << false << 0u;
    // "x" and "c" store the code of the first character: "AB" gives 65 and é gives 0xE9, while
    // characters beyond Latin-1 and empty text are refused.
    QTest::newRow("x") << "xwwww" << QVariant(QStringLiteral("AB")) << true << 65u;
    QTest::newRow("c like x") << "cwwww" << QVariant(QStringLiteral("a")) << true << 97u;
    QTest::newRow("x Latin-1") << "xwwww" << QVariant(QString(QChar(0x00E9))) << true << 0xE9u;
    QTest::newRow("x outside Latin-1") << "xwwww" << QVariant(QString(QChar(0x0141))) << false << 0u;
    QTest::newRow("c outside Latin-1") << "cwwww" << QVariant(QStringLiteral("\u20AC")) << false << 0u;
    QTest::newRow("x empty") << "xwwww" << QVariant(QString()) << false << 0u;
    QTest::newRow("b text") << "bwwww" << QVariant(QStringLiteral("true")) << true << 1u;
    QTest::newRow("b zero") << "bwwww" << QVariant(0) << true << 0u;
    // "T" takes 0 to 4294967295; 4294967296 needs 33 bits and -1 is negative, so both are refused.
    QTest::newRow("T") << "Twwww" << QVariant(QStringLiteral("4294967295")) << true << 0xFFFFFFFFu;
    QTest::newRow("T above 32 bits") << "Twwww" << QVariant(QStringLiteral("4294967296")) << false << 0u;
    QTest::newRow("T negative") << "Twwww" << QVariant(-1) << false << 0u;
    QTest::newRow("u") << "uwwww" << QVariant(QStringLiteral("4294967295")) << true << 0xFFFFFFFFu;
    QTest::newRow("u number") << "uwwww" << QVariant(qulonglong(7)) << true << 7u;
    QTest::newRow("u above 32 bits") << "uwwww" << QVariant(qulonglong(0x100000001ull)) << false << 0u;
    QTest::newRow("u above 64 bits") << "uwwww" << QVariant(std::numeric_limits<qulonglong>::max()) << false
                                     << 0u;
    QTest::newRow("u negative text") << "uwwww" << QVariant(QStringLiteral("-1")) << false << 0u;
    // A fractional number is refused rather than rounded, both as a double and, in the "d fraction
    // as text" row, as text.
    QTest::newRow("u fraction") << "uwwww" << QVariant(2.5) << false << 0u;
    QTest::newRow("u text") << "uwwww" << QVariant(QStringLiteral("many")) << false << 0u;
    // -2147483648 is the lowest signed 32-bit value and encodes as 0x80000000; one more than the
    // highest, 2147483648, is refused for "d" and "E".
    QTest::newRow("d lowest") << "dwwww" << QVariant(-2147483648LL) << true << 0x80000000u;
    QTest::newRow("d highest as double") << "dwwww" << QVariant(2147483647.0) << true << 0x7FFFFFFFu;
    QTest::newRow("d above 32 bits") << "dwwww" << QVariant(2147483648LL) << false << 0u;
    QTest::newRow("d above 32 bits as text")
        << "dwwww" << QVariant(QStringLiteral("4294967296")) << false << 0u;
    QTest::newRow("d above 32 bits as double") << "dwwww" << QVariant(4294967296.0) << false << 0u;
    QTest::newRow("d fraction") << "dwwww" << QVariant(2.5) << false << 0u;
    QTest::newRow("d fraction as text") << "dwwww" << QVariant(QStringLiteral("2.5")) << false << 0u;
    QTest::newRow("p below 32 bits") << "pwwww" << QVariant(-2147483649LL) << false << 0u;
    QTest::newRow("E above 32 bits") << "Ewwww" << QVariant(QStringLiteral("2147483648")) << false << 0u;
    QTest::newRow("t NaN") << "twwww" << QVariant(std::numeric_limits<double>::quiet_NaN()) << false << 0u;
    // "b" maps any non-zero number to 1, so the text "2" gives 1, while text that is neither a
    // number nor true/false, empty text and an invalid QVariant are refused.
    QTest::newRow("b number text") << "bwwww" << QVariant(QStringLiteral("2")) << true << 1u;
    QTest::newRow("b FALSE") << "bwwww" << QVariant(QStringLiteral("FALSE")) << true << 0u;
    QTest::newRow("b bool") << "bwwww" << QVariant(true) << true << 1u;
    QTest::newRow("b no number") << "bwwww" << QVariant(QStringLiteral("yes")) << false << 0u;
    QTest::newRow("b empty text") << "bwwww" << QVariant(QString()) << false << 0u;
    QTest::newRow("b invalid") << "bwwww" << QVariant() << false << 0u;
    QTest::newRow("I leading zero") << "Iwwww" << QVariant(QStringLiteral("192.168.01.1")) << false << 0u;
    QTest::newRow("I zero octet") << "Iwwww" << QVariant(QStringLiteral("10.0.0.1")) << true << 0x0100000Au;
    QTest::newRow("I blank") << "Iwwww" << QVariant(QStringLiteral("192.168. 1.1")) << false << 0u;
    QTest::newRow("I trailing blank") << "Iwwww" << QVariant(QStringLiteral("192.168.1.1 ")) << false << 0u;
    QTest::newRow("I other digits") << "Iwwww" << QVariant(QStringLiteral("192.168.1.\u0661")) << false << 0u;
    QTest::newRow("f") << "fwwwr3.1" << QVariant(QStringLiteral("1")) << true << 0x3F800000u;
    QTest::newRow("F") << "Fwwww" << QVariant(5.0) << true << 0x40A00000u;
    // NaN and infinity are refused both as numbers and as the texts "nan" and "inf", and 1e300 is
    // refused because it does not fit a float.
    QTest::newRow("f NaN") << "fwwww" << QVariant(std::numeric_limits<double>::quiet_NaN()) << false << 0u;
    QTest::newRow("f infinite") << "fwwww" << QVariant(std::numeric_limits<float>::infinity()) << false << 0u;
    QTest::newRow("f NaN as text") << "fwwww" << QVariant(QStringLiteral("nan")) << false << 0u;
    QTest::newRow("F infinite as text") << "Fwwww" << QVariant(QStringLiteral("inf")) << false << 0u;
    QTest::newRow("C beyond float") << "Cwwww" << QVariant(1e300) << false << 0u;
    // "M" decodes but never encodes, since the fixed prefix and the dropped low byte leave nothing
    // to write back.
    QTest::newRow("M not writable") << "Mwwww" << QVariant(QStringLiteral("02:4F:52:34:56:78")) << false
                                    << 0u;
    QTest::newRow("s not numeric") << "swwww" << QVariant(QStringLiteral("abc")) << false << 0u;
    QTest::newRow("unknown letter") << "qwwww" << QVariant(1) << false << 0u;
}

void TestMorvathPropertyCodec::encode()
{
    QFETCH(QString, meta);
    QFETCH(QVariant, value);
    QFETCH(bool, converted);
    QFETCH(uint, v);
    // Nothing is written for a value that is not converted.
    const quint32 untouched = 0xDEADBEEF;
    quint32 encoded = untouched;
    QCOMPARE(MorvathPropertyCodec::encode(meta, value, &encoded), converted);
    if (!converted)
        QCOMPARE(encoded, untouched);
    if (converted) {
        QCOMPARE(encoded, quint32(v));
        // What is written reads back as it was meant.
        const QVariant back =
            MorvathPropertyCodec::decode(meta, quint16(encoded & 0xFFFF), quint16(encoded >> 16));
        QVERIFY(back.isValid());
    }
}

// A reply PDU is function code 0x03, a byte count, then that many data bytes; count is the number
// of registers asked for.
void TestMorvathPropertyCodec::readHoldingRegistersReply_data()
{
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QVector<quint16>>("registers");
    QTest::newRow("two registers") << QByteArray::fromHex("0304a8c00101") << 2 << true
                                   << QVector<quint16>{0xA8C0, 0x0101};
    // Asking for zero registers and getting byte count 0 is a valid, empty reply.
    QTest::newRow("byte count 0") << QByteArray::fromHex("0300") << 0 << true << QVector<quint16>{};
    // The byte count must equal twice the asked count and match the data exactly, so extra bytes,
    // too few or too many registers, a short payload and an odd count are all invalid and give an
    // empty vector.
    QTest::newRow("bytes after the counted ones")
        << QByteArray::fromHex("0302123456") << 1 << false << QVector<quint16>{};
    QTest::newRow("one register for two")
        << QByteArray::fromHex("03021234") << 2 << false << QVector<quint16>{};
    QTest::newRow("three registers for two")
        << QByteArray::fromHex("0306123456789abc") << 2 << false << QVector<quint16>{};
    QTest::newRow("count promises more")
        << QByteArray::fromHex("03041234") << 2 << false << QVector<quint16>{};
    QTest::newRow("odd count, data ends")
        << QByteArray::fromHex("0303123456") << 2 << false << QVector<quint16>{};
    QTest::newRow("odd count, more data")
        << QByteArray::fromHex("030312345678") << 2 << false << QVector<quint16>{};
    QTest::newRow("no data") << QByteArray::fromHex("03") << 2 << false << QVector<quint16>{};
    // 0x83 is function code 0x03 with the exception bit 0x80 set; it is invalid whatever its
    // exception code, even 0.
    QTest::newRow("exception") << QByteArray::fromHex("8302") << 2 << false << QVector<quint16>{};
    QTest::newRow("exception code 0") << QByteArray::fromHex("8300") << 2 << false << QVector<quint16>{};
    QTest::newRow("other function code")
        << QByteArray::fromHex("0402abcd") << 1 << false << QVector<quint16>{};
}

void TestMorvathPropertyCodec::readHoldingRegistersReply()
{
    QFETCH(QByteArray, pdu);
    QFETCH(int, count);
    QFETCH(bool, valid);
    QFETCH(QVector<quint16>, registers);
    // Starting isValid at the opposite of the expected result proves that the parser writes the
    // flag in every case.
    bool isValid = !valid;
    QCOMPARE(ModbusTcpMasterPrivate::parseReadHoldingRegisters(ProtocolDataUnit::fromByteArray(pdu),
                                                               quint16(count), &isValid),
             registers);
    QCOMPARE(isValid, valid);
}

void TestMorvathPropertyCodec::takeReply_data()
{
    // stream is the received byte buffer, rest is what must be left in it afterwards, and dropped
    // is the number of frames thrown away before the awaited one.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<int>("dropped");
    using Scan = ModbusTcpMasterPrivate::ReplyScan;
    // A frame is the MBAP header, made of transaction id, protocol id 0, a length and unit id
    // 0xff, then the PDU; the length counts the unit id plus the PDU, here 1 + 6 = 7.
    const QByteArray reply = QByteArray::fromHex("0005 0000 0007 ff 03 04 0001 0002");
    // Transaction id 4 is not the awaited 5, so this frame is dropped and counted when it comes
    // first.
    const QByteArray older = QByteArray::fromHex("0004 0000 0003 ff 03 00");
    const QByteArray pdu = QByteArray::fromHex("03 04 0001 0002");
    QTest::newRow("the awaited frame") << reply << int(Scan::Found) << pdu << QByteArray() << 0;
    QTest::newRow("an older frame first") << older + reply << int(Scan::Found) << pdu << QByteArray() << 1;
    QTest::newRow("bytes after the reply stay")
        << reply + QByteArray(1, '\0') << int(Scan::Found) << pdu << QByteArray(1, '\0') << 0;
    // Nine bytes hold the whole header but only part of the PDU, so the scan waits for more and
    // leaves the buffer as it was.
    QTest::newRow("frame cut short") << reply.left(9) << int(Scan::Incomplete) << QByteArray()
                                     << reply.left(9) << 0;
    QTest::newRow("header cut short")
        << reply.left(5) << int(Scan::Incomplete) << QByteArray() << reply.left(5) << 0;
    // The older complete frame is removed and counted even though the awaited one is still
    // incomplete.
    QTest::newRow("older frame, then part of the reply")
        << older + reply.left(3) << int(Scan::Incomplete) << QByteArray() << reply.left(3) << 1;
    // A length of 0 cannot cover the unit id, so the scan is Invalid, and the bad frame stays in
    // the buffer for the caller to deal with.
    QTest::newRow("length field 0") << older + QByteArray::fromHex("0005 0000 0000 ff") << int(Scan::Invalid)
                                    << QByteArray() << QByteArray::fromHex("0005 0000 0000 ff") << 1;
    // A length of 255 is refused as soon as the header is read, without waiting for that many
    // bytes to arrive.
    QTest::newRow("length field beyond a frame")
        << QByteArray::fromHex("0005 0000 00ff ff") << int(Scan::Invalid) << QByteArray()
        << QByteArray::fromHex("0005 0000 00ff ff") << 0;
}

void TestMorvathPropertyCodec::takeReply()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, result);
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, rest);
    QFETCH(int, dropped);
    ProtocolDataUnit reply;
    // 5 is the transaction id being awaited; the stream is changed in place.
    const ModbusTcpMasterPrivate::ReplyScan scan = ModbusTcpMasterPrivate::takeReply(&stream, 5, &reply);
    QCOMPARE(int(scan.result), result);
    QCOMPARE(scan.dropped.size(), dropped);
    QCOMPARE(stream.toHex(' '), rest.toHex(' '));
    if (result == int(ModbusTcpMasterPrivate::ReplyScan::Found))
        QCOMPARE(reply.toByteArray().toHex(' '), pdu.toHex(' '));
}

void TestMorvathPropertyCodec::customStringReply_data()
{
    // The PDU is one function-code byte followed by the text as UTF-8; the result is empty for an
    // exception or a reply with a different function code.
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<int>("functionCode");
    QTest::addColumn<QString>("text");
    QTest::newRow("name") << QByteArray("\x64"
                                        "ComprPressure")
                          << 100 << "ComprPressure";
    // The bytes C3 BC are the UTF-8 encoding of ü, so the reply is decoded as UTF-8 rather than
    // Latin-1.
    QTest::newRow("utf-8") << QByteArray("\x67"
                                         "K\xc3\xbchler")
                           << 103 << QStringLiteral("K\u00fchler");
    QTest::newRow("empty") << QByteArray("\x65") << 101 << "";
    // 0xE4 is function code 100 (0x64) with the exception bit set, which yields empty text.
    QTest::newRow("exception") << QByteArray::fromHex("e402") << 100 << "";
    QTest::newRow("other code") << QByteArray("\x65"
                                              "frrrr")
                                << 100 << "";
}

void TestMorvathPropertyCodec::customStringReply()
{
    QFETCH(QByteArray, pdu);
    QFETCH(int, functionCode);
    QFETCH(QString, text);
    QCOMPARE(MorvathModbusTcpMasterPrivate::parseCustomString(ProtocolDataUnit::fromByteArray(pdu),
                                                              quint8(functionCode)),
             text);
}

void TestMorvathPropertyCodec::requests_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");
    // The property number is doubled and written as a 16-bit little-endian address: 5 gives 10 (0a
    // 00) and 1016 gives 2032 (f0 07).
    QTest::newRow("property 5") << MorvathModbusTcpMasterPrivate::propertyAddress(5)
                                << QByteArray::fromHex("0a00");
    QTest::newRow("property 1016") << MorvathModbusTcpMasterPrivate::propertyAddress(1016)
                                   << QByteArray::fromHex("f007");
    // 32769 doubled is 65538, which wraps modulo 65536 to 2, written as 02 00.
    QTest::newRow("address wraps") << MorvathModbusTcpMasterPrivate::propertyAddress(32769)
                                   << QByteArray::fromHex("0200");
    // Property 7 gives address 14 (0e 00), followed by the UTF-8 bytes of "abc" and a terminating
    // zero byte.
    QTest::newRow("write abc to 7") << MorvathModbusTcpMasterPrivate::writeStringRequest(
                                           7, QStringLiteral("abc"))
                                    << QByteArray::fromHex("0e00616263 00");
}

void TestMorvathPropertyCodec::requests()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);
    QCOMPARE(data.toHex(' '), expected.toHex(' '));
}

// The transaction id is the first two bytes of each request, big-endian, starting at 0 and going
// up by one per request.
void TestMorvathPropertyCodec::transactionCounterWraps()
{
    ModbusTcpMasterPrivate d;
    QCOMPARE(d.createRequest(3, {}).left(2), QByteArray::fromHex("0000"));
    QCOMPARE(d.createRequest(3, {}).left(2), QByteArray::fromHex("0001"));
    d.transactionCounter = 65535;
    // The full header is transaction id ffff, protocol id 0, length 4 (unit id, function code 0x10
    // and two data bytes) and unit id 0xff.
    const QByteArray last = d.createRequest(16, QByteArray::fromHex("0001"));
    QCOMPARE(last.toHex(' '), QByteArray::fromHex("ffff 0000 0004 ff 10 0001").toHex(' '));
    // After 65535 the counter wraps to 0 instead of overflowing past 16 bits.
    QCOMPARE(d.createRequest(3, {}).left(2), QByteArray::fromHex("0000"));
}

// Runs the tests with a QCoreApplication, since none of them need a GUI.
QTEST_GUILESS_MAIN(TestMorvathPropertyCodec)
#include "tst_morvathpropertycodec.moc"
