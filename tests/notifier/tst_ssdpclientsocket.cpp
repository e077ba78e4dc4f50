/*
 * Tests how SsdpClientSocket's service cache follows search responses and NOTIFY announcements for
 * one search target. Each datagram is parsed into an SsdpMessage and handed straight to
 * handleMessage, so no network is used. The tests check which messages change the cache, the
 * fields an entry takes from the headers, and that each USN has one entry. They also check that
 * the cache never holds more than maxCacheEntries, keeping the most recently received entries,
 * newest first.
 */
#include <QtTest>

#include <QThread>

#include "ssdpclientsocket.h"
#include "ssdpmessage.h"

namespace {
// Every socket in these tests is made with this search target, and matching it is case-sensitive.
const QString target = QStringLiteral("urn:velstrom-com:service:Orvex:1");

QString response(const QString& st, const QString& usn)
{
    return QStringLiteral(
               "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://10.77.0.2/d.xml\r\n"
               "SERVER: Linux UPnP/1.1 Test/1\r\nST: %1\r\nUSN: %2\r\n\r\n")
        .arg(st, usn);
}

// An announcement with NT as the service type and NTS as its kind, such as ssdp:alive or
// ssdp:byebye.
QString notify(const QString& nt, const QString& nts, const QString& usn)
{
    return QStringLiteral("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=900\r\n"
                          "LOCATION: http://10.77.0.3/d.xml\r\nNT: %1\r\nNTS: %2\r\nUSN: %3\r\n\r\n")
        .arg(nt, nts, usn);
}

// The sender becomes the entry's senderAddress, and the datagram must parse before it is handled.
void feed(SsdpClientSocket& socket, const QString& datagram,
          const QString& sender = QStringLiteral("10.77.0.2"))
{
    const SsdpMessage message(nullptr, datagram, sender);
    QVERIFY(message.isValid());
    socket.handleMessage(message);
}

// USNs in cache order, newest first.
QStringList usns(const SsdpClientSocket& socket)
{
    QStringList list;
    for (const SsdpServiceEntry& entry : socket.serviceCache())
        list << entry.usn;
    return list;
}
} // namespace

class TestSsdpClientSocket : public QObject
{
    Q_OBJECT
private slots:
    void answerIsCached();
    void ignored_data();
    void ignored();
    void announcementsFollowOneService();
    void floodOfUsnsStaysBounded();
    void oldestEntryGoesFirst();
};

void TestSsdpClientSocket::answerIsCached()
{
    SsdpClientSocket socket(nullptr, 0, target, 0);
    QSignalSpy changed(&socket, &SsdpClientSocket::ssdpServiceCacheChanged);
    const QDateTime before = QDateTime::currentDateTime();
    feed(socket, response(target, "uuid:a"));
    // A new service changes the cache once. Every field of the entry comes from the response's
    // headers or the sender.
    QCOMPARE(changed.count(), 1);
    const QList<SsdpServiceEntry> cache = socket.serviceCache();
    QCOMPARE(cache.size(), 1);
    QCOMPARE(cache.at(0).cacheControl, QStringLiteral("max-age=1800"));
    QCOMPARE(cache.at(0).usn, QStringLiteral("uuid:a"));
    QCOMPARE(cache.at(0).type, target);
    QCOMPARE(cache.at(0).location, QStringLiteral("http://10.77.0.2/d.xml"));
    QCOMPARE(cache.at(0).senderAddress, QStringLiteral("10.77.0.2"));
    QCOMPARE(cache.at(0).server, QStringLiteral("Linux UPnP/1.1 Test/1"));
    QVERIFY(cache.at(0).timeReceived >= before);

    // A second service goes in front.
    feed(socket, response(target, "uuid:b"), QStringLiteral("10.77.0.9"));
    QCOMPARE(usns(socket), (QStringList{"uuid:b", "uuid:a"}));
}

void TestSsdpClientSocket::ignored_data()
{
    QTest::addColumn<QString>("datagram");
    // The upper-cased target differs only in case and is still ignored.
    QTest::newRow("answer for a target in another case") << response(target.toUpper(), "uuid:x");
    QTest::newRow("answer for another target") << response("upnp:rootdevice", "uuid:x");
    // Another client's M-SEARCH is a request, not an answer, so it is not cached.
    QTest::newRow("another client's search")
        << QStringLiteral("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                          "MX: 1\r\nST: %1\r\n")
               .arg(target);
    QTest::newRow("alive of another target") << notify("upnp:rootdevice", "ssdp:alive", "uuid:x");
    QTest::newRow("unknown announcement kind") << notify(target, "ssdp:update", "uuid:x");
    // A byebye for a USN that is not cached leaves the cache and the signal untouched.
    QTest::newRow("byebye of an unknown service") << notify(target, "ssdp:byebye", "uuid:unknown");
}

void TestSsdpClientSocket::ignored()
{
    QFETCH(QString, datagram);
    SsdpClientSocket socket(nullptr, 0, target, 0);
    // A cached entry first, so the test can show that nothing removed or changed it.
    feed(socket, response(target, "uuid:a"));
    QSignalSpy changed(&socket, &SsdpClientSocket::ssdpServiceCacheChanged);
    feed(socket, datagram);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(usns(socket), QStringList{"uuid:a"});
}

void TestSsdpClientSocket::announcementsFollowOneService()
{
    SsdpClientSocket socket(nullptr, 0, target, 0);
    QSignalSpy changed(&socket, &SsdpClientSocket::ssdpServiceCacheChanged);
    feed(socket, notify(target, "ssdp:alive", "uuid:a"), QStringLiteral("10.77.0.2"));
    feed(socket, notify(target, "ssdp:alive", "uuid:a"), QStringLiteral("10.77.0.3"));
    // Each alive signals a change, but one USN keeps a single entry, now holding the latest
    // sender.
    QCOMPARE(changed.count(), 2);
    QList<SsdpServiceEntry> cache = socket.serviceCache();
    QCOMPARE(cache.size(), 1);
    QCOMPARE(cache.at(0).senderAddress, QStringLiteral("10.77.0.3"));
    QCOMPARE(cache.at(0).type, target);
    // Comes from the announcement's own CACHE-CONTROL, not from a search response.
    QCOMPARE(cache.at(0).cacheControl, QStringLiteral("max-age=900"));

    // The byebye removes the entry and signals once more.
    feed(socket, notify(target, "ssdp:byebye", "uuid:a"), QStringLiteral("10.77.0.3"));
    QCOMPARE(changed.count(), 3);
    QVERIFY(socket.serviceCache().isEmpty());
}

void TestSsdpClientSocket::floodOfUsnsStaysBounded()
{
    SsdpClientSocket socket(nullptr, 0, target, 0);
    QSignalSpy changed(&socket, &SsdpClientSocket::ssdpServiceCacheChanged);
    // Four times the limit. For example a limit of 10 feeds uuid:flood-0 to uuid:flood-39 and
    // keeps flood-39 down to flood-30.
    const int flood = 4 * SsdpClientSocket::maxCacheEntries;
    for (int i = 0; i < flood; ++i)
        feed(socket, notify(target, "ssdp:alive", QStringLiteral("uuid:flood-%1").arg(i)));
    // Every new entry signals, also the ones that push an older entry out.
    QCOMPARE(changed.count(), flood);
    const QStringList kept = usns(socket);
    QCOMPARE(kept.size(), SsdpClientSocket::maxCacheEntries);
    // The newest announcements stay, newest first.
    QCOMPARE(kept.first(), QStringLiteral("uuid:flood-%1").arg(flood - 1));
    QCOMPARE(kept.last(), QStringLiteral("uuid:flood-%1").arg(flood - SsdpClientSocket::maxCacheEntries));
}

void TestSsdpClientSocket::oldestEntryGoesFirst()
{
    SsdpClientSocket socket(nullptr, 0, target, 0);
    for (int i = 0; i < SsdpClientSocket::maxCacheEntries; ++i)
        feed(socket, notify(target, "ssdp:alive", QStringLiteral("uuid:%1").arg(i)));
    // Gives the re-announcement a later receive time than every entry fed above.
    QThread::msleep(5);
    // The first service announces itself again and is the newest now.
    feed(socket, notify(target, "ssdp:alive", QStringLiteral("uuid:0")), QStringLiteral("10.77.0.4"));
    feed(socket, notify(target, "ssdp:alive", QStringLiteral("uuid:new")));
    const QStringList kept = usns(socket);
    QCOMPARE(kept.size(), SsdpClientSocket::maxCacheEntries);
    QVERIFY(kept.contains(QStringLiteral("uuid:0")));
    QVERIFY(kept.contains(QStringLiteral("uuid:new")));
    // The new service pushed out the oldest by receive time, uuid:1, not uuid:0, which was added
    // first but announced itself again.
    QVERIFY(!kept.contains(QStringLiteral("uuid:1")));
}

QTEST_GUILESS_MAIN(TestSsdpClientSocket)
#include "tst_ssdpclientsocket.moc"
