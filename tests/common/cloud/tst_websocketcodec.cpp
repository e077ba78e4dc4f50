/*
 * Checks WebSocketCodec's static helpers and WebSocketMessageReader on plain byte strings, without
 * sockets. acceptKey covers the computed accept value and the 101 answer. handshake feeds HTTP
 * upgrade requests to takeHandshake, frames feeds single frames to takeFrame and re-encodes them
 * as server frames, and messages pushes built frames through a reader. Each data-driven test pairs
 * a _data function that builds a table with a function that QFETCHes one row's columns and runs
 * it. takeHandshake and takeFrame consume bytes from the front of a buffer, so the tests check
 * both the Result and what is left behind.
 */
#include <QtTest>

#include "websocketcodec.h"

// The stand-in's own websocket codec: handshake and frames as RFC 6455 has them.
class TestWebSocketCodec : public QObject
{
    Q_OBJECT
private slots:
    void acceptKey();
    void handshake_data();
    void handshake();
    void frames_data();
    void frames();
    void messages_data();
    void messages();
};

void TestWebSocketCodec::acceptKey()
{
    // The example of RFC 6455, section 1.3.
    QCOMPARE(WebSocketCodec::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
             QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    // acceptHandshake must answer with status 101, give the chosen subprotocol its own header
    // line, and end with the blank line that closes the HTTP headers.
    const QByteArray answer = WebSocketCodec::acceptHandshake("dGhlIHNhbXBsZSBub25jZQ==", "graphql-ws");
    QVERIFY(answer.startsWith("HTTP/1.1 101 "));
    QVERIFY(answer.contains("\r\nSec-WebSocket-Protocol: graphql-ws\r\n"));
    QVERIFY(answer.endsWith("\r\n\r\n"));
}

void TestWebSocketCodec::handshake_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    // upgrade says whether the parsed request counts as a websocket upgrade; protocols holds the
    // offered subprotocols joined with '|', in order.
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QByteArray>("protocols");
    // One complete upgrade request ending in an empty line; the other Done and NeedMore rows are
    // edits of it.
    const QByteArray good =
        "GET /graphql/realtime/?header=a+b/c=&payload=e30= HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-ws, other\r\n\r\n";
    QTest::newRow("upgrade") << good << int(WebSocketCodec::Result::Done) << true
                             << QByteArray("graphql-ws|other");
    // Dropping the last two bytes removes the final CRLF, so the header block is not closed yet
    // and the parser must ask for more.
    QTest::newRow("incomplete") << good.left(good.size() - 2) << int(WebSocketCodec::Result::NeedMore)
                                << false << QByteArray();
    // Version 8, like a missing Upgrade header below, still parses to Done but is not an upgrade,
    // and the offered protocols are read either way.
    QTest::newRow("version 8") << QByteArray(good).replace("Version: 13", "Version: 8")
                               << int(WebSocketCodec::Result::Done) << false
                               << QByteArray("graphql-ws|other");
    QTest::newRow("no upgrade header")
        << QByteArray(good).replace("Upgrade: websocket\r\n", "") << int(WebSocketCodec::Result::Done)
        << false << QByteArray("graphql-ws|other");
    // A request line without an HTTP version and a header line without a colon are both Error, not
    // NeedMore, even though the header block is complete.
    QTest::newRow("bad request line")
        << QByteArray("GET /\r\n\r\n") << int(WebSocketCodec::Result::Error) << false << QByteArray();
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nBroken\r\n\r\n")
                                          << int(WebSocketCodec::Result::Error) << false << QByteArray();
}

void TestWebSocketCodec::handshake()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    QFETCH(bool, upgrade);
    QFETCH(QByteArray, protocols);
    // Bytes after the headers must stay in the buffer on Done; rows expecting NeedMore get no
    // suffix.
    QByteArray buffer = bytes + "rest";
    if (result == int(WebSocketCodec::Result::NeedMore))
        buffer = bytes;
    WebSocketCodec::Handshake parsed;
    QCOMPARE(int(WebSocketCodec::takeHandshake(buffer, &parsed)), result);
    if (result != int(WebSocketCodec::Result::Done))
        return;
    QCOMPARE(buffer, QByteArray("rest"));
    QCOMPARE(parsed.isUpgrade(), upgrade);
    QCOMPARE(parsed.protocols(), protocols.split('|'));
    if (upgrade)
        QCOMPARE(parsed.target, QByteArray("/graphql/realtime/?header=a+b/c=&payload=e30="));
}

void TestWebSocketCodec::frames_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("opcode");
    QTest::addColumn<bool>("fin");
    QTest::addColumn<QByteArray>("payload");
    // RFC 6455, section 5.7: "Hello" masked with 37 fa 21 3d.
    QTest::newRow("masked text") << QByteArray::fromHex("818537fa213d7f9f4d5158")
                                 << int(WebSocketCodec::Result::Done) << 1 << true << QByteArray("Hello");
    QTest::newRow("first fragment") << QByteArray::fromHex("018337fa213d7f9f4d")
                                    << int(WebSocketCodec::Result::Done) << 1 << false << QByteArray("Hel");
    QTest::newRow("masked ping") << QByteArray::fromHex("898537fa213d7f9f4d5158")
                                 << int(WebSocketCodec::Result::Done) << 9 << true << QByteArray("Hello");
    // encodeFrame with a four-byte mask builds masked client frames. 126 bytes is the first size
    // past the 7-bit length field and 65536 the first past the 16-bit extended length, so these
    // rows cover both extended length forms.
    QTest::newRow("126 bytes") << WebSocketCodec::encodeFrame(2, QByteArray(126, 'a'), true,
                                                              "\x01\x02\x03\x04")
                               << int(WebSocketCodec::Result::Done) << 2 << true << QByteArray(126, 'a');
    QTest::newRow("65536 bytes") << WebSocketCodec::encodeFrame(2, QByteArray(65536, 'b'), true,
                                                                "\x01\x02\x03\x04")
                                 << int(WebSocketCodec::Result::Done) << 2 << true << QByteArray(65536, 'b');
    // The NeedMore rows end inside the extended length or inside the payload.
    QTest::newRow("partial length") << QByteArray::fromHex("81fe00") << int(WebSocketCodec::Result::NeedMore)
                                    << 0 << false << QByteArray();
    QTest::newRow("partial payload") << QByteArray::fromHex("818537fa213d7f9f")
                                     << int(WebSocketCodec::Result::NeedMore) << 0 << false << QByteArray();
    // By default takeFrame reads as a server, so an unmasked client frame is an Error, and so are
    // a set reserved bit and an undefined opcode.
    QTest::newRow("unmasked from a client")
        << QByteArray::fromHex("810548656c6c6f") << int(WebSocketCodec::Result::Error) << 0 << false
        << QByteArray();
    QTest::newRow("reserved bit") << QByteArray::fromHex("c18537fa213d7f9f4d5158")
                                  << int(WebSocketCodec::Result::Error) << 0 << false << QByteArray();
    QTest::newRow("unknown opcode") << QByteArray::fromHex("838537fa213d7f9f4d5158")
                                    << int(WebSocketCodec::Result::Error) << 0 << false << QByteArray();
}

void TestWebSocketCodec::frames()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, result);
    QFETCH(int, opcode);
    QFETCH(bool, fin);
    QFETCH(QByteArray, payload);
    QByteArray buffer = wire;
    WebSocketCodec::Frame frame;
    QCOMPARE(int(WebSocketCodec::takeFrame(buffer, &frame)), result);
    if (result != int(WebSocketCodec::Result::Done)) {
        if (result == int(WebSocketCodec::Result::NeedMore))
            QCOMPARE(buffer, wire);
        return;
    }
    QVERIFY(buffer.isEmpty());
    QCOMPARE(int(frame.opcode), opcode);
    QCOMPARE(frame.fin, fin);
    QCOMPARE(frame.payload, payload);
    // wireSize counts header, mask and payload, which for these rows is the whole input.
    QCOMPARE(frame.wireSize, wire.size());
    // A server frame of the same message reads back unmasked.
    QByteArray serverFrame = WebSocketCodec::encodeFrame(quint8(opcode), payload, fin);
    WebSocketCodec::Frame back;
    // The false argument reads without requiring a mask, as a client reading server frames would.
    QCOMPARE(WebSocketCodec::takeFrame(serverFrame, &back, false), WebSocketCodec::Result::Done);
    QCOMPARE(back.payload, payload);
}

void TestWebSocketCodec::messages_data()
{
    QTest::addColumn<QList<int>>("opcodes"); // 16 added: a fragment that is not the last
    QTest::addColumn<QStringList>("payloads");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("expected"); // "<opcode>:<payload>"
    QTest::newRow("one text") << QList<int>{1} << QStringList{"a"} << true << QStringList{"1:a"};
    // 17 is opcode 1 plus 16, a text fragment that is not the last. The continuation frames with
    // opcode 0 follow, and the reader joins the payloads into one "1:abc" message when the final
    // one arrives.
    QTest::newRow("fragments") << QList<int>{17, 16, 0} << QStringList{"a", "b", "c"} << true
                               << QStringList{"1:abc"};
    // A control frame between fragments is delivered at once, before the message it interrupts is
    // complete.
    QTest::newRow("ping between fragments")
        << QList<int>{17, 9, 0} << QStringList{"a", "p", "b"} << true << QStringList{"9:p", "1:ab"};
    // A close frame's two-byte payload passes through as it is.
    QTest::newRow("close") << QList<int>{8} << QStringList{QString::fromLatin1("\x03\xe8")} << true
                           << QStringList{QString::fromLatin1("8:\x03\xe8")};
    // Rejected inputs: a continuation with no open message, a new data frame while one is open, a
    // control frame without fin (25 is ping 9 plus 16), and a pong payload over 125 bytes.
    QTest::newRow("continuation without start")
        << QList<int>{0} << QStringList{"a"} << false << QStringList();
    QTest::newRow("new message inside one")
        << QList<int>{17, 1} << QStringList{"a", "b"} << false << QStringList();
    QTest::newRow("fragmented ping") << QList<int>{25} << QStringList{"p"} << false << QStringList();
    QTest::newRow("long pong") << QList<int>{10} << QStringList{QString(126, 'x')} << false << QStringList();
}

void TestWebSocketCodec::messages()
{
    QFETCH(QList<int>, opcodes);
    QFETCH(QStringList, payloads);
    QFETCH(bool, valid);
    QFETCH(QStringList, expected);
    WebSocketMessageReader reader;
    QList<WebSocketMessageReader::Message> messages;
    bool ok = true;
    for (int i = 0; i < opcodes.size() && ok; ++i) {
        WebSocketCodec::Frame frame;
        // Values of 16 and above clear fin and the remainder is the opcode; for example, 17 gives
        // fin false and opcode 1.
        frame.fin = opcodes.at(i) < 16;
        frame.opcode = quint8(opcodes.at(i) % 16);
        // toLatin1 turns each character from 0 to 255 into one byte, so the close payload's bytes
        // come out exactly.
        frame.payload = payloads.at(i).toLatin1();
        // add returns false on a protocol error, and the loop stops there, so later frames are not
        // fed.
        ok = reader.add(frame, &messages);
    }
    QCOMPARE(ok, valid);
    if (!valid)
        return;
    QStringList got;
    for (const auto& message : messages)
        got.append(QString::number(message.opcode) + ':' + QString::fromLatin1(message.payload));
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestWebSocketCodec)
#include "tst_websocketcodec.moc"
