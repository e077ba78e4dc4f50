/*
 * Table-driven checks of how SsdpMessage parses a datagram into a start-line type, a valid flag
 * and headers. Header names are matched regardless of case, and an absent header, an empty one, or
 * any header of an invalid message all read as an empty string. Start lines are recognised
 * regardless of case, lines are split only at CR LF, and blank lines between headers are skipped.
 * A line without a colon, or a name that repeats in any case, makes the whole message invalid
 * while its type stays the one from the start line.
 */
#include <QtTest>

#include "ssdpmessage.h"

class TestSsdpMessage : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
};

void TestSsdpMessage::parse_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");

    const QByteArray response = "HTTP/1.1 200 OK\r\n"
                                "CACHE-CONTROL: max-age=1800\r\n"
                                "EXT:\r\n"
                                "LOCATION: http://10.77.0.2/description.xml\r\n"
                                "ST: urn:velstrom-com:service:Orvex:1\r\n"
                                "USN: uuid:1b2d::urn:velstrom-com:service:Orvex:1\r\n"
                                "\r\n";
    QTest::newRow("search response") << response << true << int(SsdpMessage::SearchResponse) << "usn"
                                     << "uuid:1b2d::urn:velstrom-com:service:Orvex:1";
    // EXT has no value, and it reads the same as SERVER, which is absent.
    QTest::newRow("empty header value") << response << true << int(SsdpMessage::SearchResponse) << "Ext"
                                        << "";
    QTest::newRow("absent header") << response << true << int(SsdpMessage::SearchResponse) << "SERVER"
                                   << "";
    QTest::newRow("lower-case start line") << QByteArray("http/1.1 200 ok\r\nST: urn:x\r\n\r\n") << true
                                           << int(SsdpMessage::SearchResponse) << "ST"
                                           << "urn:x";
    QTest::newRow("notify") << QByteArray("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:x\r\n"
                                          "NTS: ssdp:alive\r\nUSN: uuid:1\r\n\r\n")
                            << true << int(SsdpMessage::Notify) << "nts"
                            << "ssdp:alive";
    // "SEARCHPORT.UPNP.ORG:50100" has no blank after the colon, and the value is still 50100.
    QTest::newRow("search") << QByteArray("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                          "MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: urn:x\r\n"
                                          "SEARCHPORT.UPNP.ORG:50100\r\n")
                            << true << int(SsdpMessage::Search) << "searchport.upnp.org"
                            << "50100";
    // Split at the first colon only, with blanks trimmed from both name and value, so the port in
    // the URL stays.
    QTest::newRow("value holding colons, blanks trimmed")
        << QByteArray("HTTP/1.1 200 OK\r\n  Location  :  http://10.77.0.2:8080/d.xml  \r\n") << true
        << int(SsdpMessage::SearchResponse) << "LOCATION"
        << "http://10.77.0.2:8080/d.xml";
    QTest::newRow("blank lines inside are skipped")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\nST: urn:x\r\n\r\nUSN: uuid:1\r\n") << true
        << int(SsdpMessage::SearchResponse) << "USN"
        << "uuid:1";
    // The type stays SearchResponse, but even ST, which parsed before the bad line, reads as
    // empty.
    QTest::newRow("line without colon")
        << QByteArray("HTTP/1.1 200 OK\r\nST: urn:x\r\nGARBAGE\r\nUSN: uuid:1\r\n") << false
        << int(SsdpMessage::SearchResponse) << "ST"
        << "";
    QTest::newRow("repeated header name in another case")
        << QByteArray("HTTP/1.1 200 OK\r\nST: urn:x\r\nUSN: uuid:1\r\nusn: uuid:2\r\n") << false
        << int(SsdpMessage::SearchResponse) << "USN"
        << "";
    QTest::newRow("unknown start line")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << false << int(SsdpMessage::Invalid) << "HOST"
        << "";
    // Lines holding only blanks give no start line at all.
    QTest::newRow("empty datagram") << QByteArray("\r\n  \r\n") << false << int(SsdpMessage::Invalid) << "ST"
                                    << "";
    // Without CR LF the headers stay part of the start line: nothing to match a search target with.
    QTest::newRow("bare line feeds") << QByteArray("HTTP/1.1 200 OK\nST: urn:x\n") << true
                                     << int(SsdpMessage::SearchResponse) << "ST"
                                     << "";
    // Length 21 keeps the leading NUL byte and the whole start line in the datagram.
    QTest::newRow("binary bytes") << QByteArray("\x00\xff\xfe\x01 HTTP/1.1 200 OK", 21) << false
                                  << int(SsdpMessage::Invalid) << "ST"
                                  << "";
}

void TestSsdpMessage::parse()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, value);

    // The bytes are decoded as UTF-8 before parsing, and the sender is passed in as the message's
    // host.
    const SsdpMessage message(nullptr, QString::fromUtf8(datagram), QStringLiteral("10.77.0.2"));
    QCOMPARE(message.isValid(), valid);
    QCOMPARE(int(message.type()), type);
    QCOMPARE(message.header(name), value);
    QCOMPARE(message.host(), QStringLiteral("10.77.0.2"));
}

QTEST_GUILESS_MAIN(TestSsdpMessage)
#include "tst_ssdpmessage.moc"
