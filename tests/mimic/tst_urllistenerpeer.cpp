/*
 * Tests UrlListenerPeer, which passes a URL from one instance to another over a local socket name;
 * one peer listens and emits urlReceived, while others send. Each test uses its own name, and
 * socketPath gives the file that name maps to under the temp folder. RawClient writes hand-made
 * bytes to probe framing, split messages and the size cap. The same binary also serves as a child
 * process: main reads an environment variable and, when it is set, runs runChild instead of the
 * tests, so a serving process can be killed from outside.
 */
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>

#include "childreport.h"
#include "other/urllistenerpeer.h"

namespace {
// Its value is the socket name the child process serves.
const char childVariable[] = "ORX_URLPEER_CHILD";

QString socketPath(const QString& name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}

QByteArray message(const QUrl& url)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Fixed stream version, so the bytes built here match what the peer decodes. The URL goes out
    // as its encoded bytes behind a 4-byte length, which the size arithmetic in
    // overlongMessageIsDropped relies on.
    stream.setVersion(17);
    stream << url;
    return bytes;
}

// A client that writes raw bytes and tells when the peer closed the connection.
struct RawClient
{
    QLocalSocket socket;
    bool connect(const QString& name)
    {
        socket.connectToServer(name);
        return socket.waitForConnected(5000);
    }
    void write(const QByteArray& bytes)
    {
        socket.write(bytes);
        // Pushes the bytes out now rather than at the next event-loop turn.
        socket.flush();
    }
};

// Serves the name until killed.
int runChild(const QString& name)
{
    // If listen fails, the child exits with 1 and never prints "serving".
    UrlListenerPeer peer(nullptr, name);
    if (!peer.listen())
        return 1;
    std::fputs("serving\n", stdout);
    // stdout is a pipe here and so is buffered; without the flush the parent might never see
    // "serving".
    std::fflush(stdout);
    return QCoreApplication::exec();
}
} // namespace

class TestUrlListenerPeer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); }
    void withoutServerSendingFails();
    void emptyUrlIsIgnoredAndClosed();
    void urlInTwoPiecesArrivesWhole();
    void overlongMessageIsDropped();
    void socketFileIsOwnerOnly();
    void staleFileDoesNotBlock();
    void killedInstanceDoesNotBlock();
    void liveServerKeepsItsName();
};

void TestUrlListenerPeer::withoutServerSendingFails()
{
    auto* peer = new UrlListenerPeer(nullptr, QStringLiteral("none"));
    // instance maps a name to its living peer; after delete the same lookup gives nullptr.
    QCOMPARE(UrlListenerPeer::instance(QStringLiteral("none")), peer);
    // Nothing listens on "none", so both the empty and the real URL fail to send.
    QVERIFY(!peer->sendUrl(QUrl()));
    QVERIFY(!peer->sendUrl(QUrl(QStringLiteral("orx://mimic/change_lang/en_GB"))));
    delete peer;
    QCOMPARE(UrlListenerPeer::instance(QStringLiteral("none")), nullptr);
}

void TestUrlListenerPeer::emptyUrlIsIgnoredAndClosed()
{
    UrlListenerPeer running(nullptr, QStringLiteral("empty"));
    QVERIFY(running.listen());
    QSignalSpy received(&running, &UrlListenerPeer::urlReceived);

    UrlListenerPeer second(nullptr, QStringLiteral("empty"));
    // The send succeeds at the connection level even though the listener drops the empty URL.
    QVERIFY(second.sendUrl(QUrl()));

    RawClient client;
    QVERIFY(client.connect(QStringLiteral("empty")));
    // A null URL frames as the four bytes ffffffff.
    QCOMPARE(message(QUrl()), QByteArray::fromHex("ffffffff"));
    client.write(QByteArray::fromHex("ffffffff"));
    // The peer closes the connection without reporting anything.
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QLocalSocket::UnconnectedState, 10000);
    // A URL sent after both is the first one reported.
    const QUrl after(QStringLiteral("orx://mimic/access_level/1"));
    QVERIFY(second.sendUrl(after));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.at(0).at(0).toUrl(), after);
}

void TestUrlListenerPeer::urlInTwoPiecesArrivesWhole()
{
    UrlListenerPeer running(nullptr, QStringLiteral("pieces"));
    QVERIFY(running.listen());
    QSignalSpy received(&running, &UrlListenerPeer::urlReceived);

    const QUrl url(QStringLiteral("orx://mimic/change_lang/en_US"));
    const QByteArray bytes = message(url);
    RawClient client;
    QVERIFY(client.connect(QStringLiteral("pieces")));
    // Six bytes hold the 4-byte length and only part of the URL, so the peer must buffer until the
    // rest arrives.
    client.write(bytes.left(6));
    // A whole URL through the peer's own sending side, on a second connection: once it is
    // reported, the first piece has been read as well.
    UrlListenerPeer sender(nullptr, QStringLiteral("pieces"));
    QVERIFY(sender.sendUrl(QUrl(QStringLiteral("orx://mimic/access_level/4"))));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.at(0).at(0).toUrl().path(), QStringLiteral("/access_level/4"));

    client.write(bytes.mid(6));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
    QCOMPARE(received.at(1).at(0).toUrl(), url);
    QCOMPARE(received.at(1).at(0).toUrl().path(), QStringLiteral("/change_lang/en_US"));
    // One message per connection.
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QLocalSocket::UnconnectedState, 10000);
}

void TestUrlListenerPeer::overlongMessageIsDropped()
{
    UrlListenerPeer running(nullptr, QStringLiteral("long"));
    QVERIFY(running.listen());
    QSignalSpy received(&running, &UrlListenerPeer::urlReceived);

    RawClient client;
    QVERIFY(client.connect(QStringLiteral("long")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Message longer than")));
    // The prefix 0x00010000 is followed by only 100 bytes; the peer must warn and close from the
    // prefix alone, without waiting for the body.
    client.write(QByteArray::fromHex("00010000") + QByteArray(100, 'a'));
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QLocalSocket::UnconnectedState, 10000);
    QCOMPARE(received.count(), 0);

    // The largest message that is taken.
    const QString path =
        QStringLiteral("/") + QString(UrlListenerPeer::maxMessageSize - 4 - 8, QLatin1Char('a'));
    QUrl url(QStringLiteral("orx://m"));
    url.setPath(path);
    QCOMPARE(message(url).size(), UrlListenerPeer::maxMessageSize);
    // Reconnects the same client after the peer closed the previous connection.
    QVERIFY(client.connect(QStringLiteral("long")));
    client.write(message(url));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
}

void TestUrlListenerPeer::socketFileIsOwnerOnly()
{
    UrlListenerPeer running(nullptr, QStringLiteral("owner"));
    QVERIFY(running.listen());
    const QFileInfo info(socketPath(QStringLiteral("owner")));
    QVERIFY(info.exists());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(info.permissions() & others, QFile::Permissions());
    // The owner must keep write access, since connecting to a Unix socket needs it.
    QVERIFY(info.permissions() & QFile::WriteOwner);
}

void TestUrlListenerPeer::staleFileDoesNotBlock()
{
    // A socket file nobody serves: bound, never listened on, closed without removal.
    const QByteArray path = QFile::encodeName(socketPath(QStringLiteral("stale")));
    // A raw bind creates the socket file; with no listen and no unlink it stays behind with no
    // process accepting on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length limit keeps the last byte zero from the {} initialisation, so sun_path stays
    // terminated.
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(path)));

    UrlListenerPeer running(nullptr, QStringLiteral("stale"));
    // listen must clear the stale file rather than give up.
    QVERIFY(running.listen());
    QSignalSpy received(&running, &UrlListenerPeer::urlReceived);
    UrlListenerPeer sender(nullptr, QStringLiteral("stale"));
    QVERIFY(sender.sendUrl(QUrl(QStringLiteral("orx://mimic/access_level/3"))));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
}

void TestUrlListenerPeer::killedInstanceDoesNotBlock()
{
    QProcess child;
    ChildReport report(child);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("killed"));
    child.setProcessEnvironment(environment);
    // Starts this same test binary; the variable makes main serve instead of testing.
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(30000));
    QByteArray out;
    // Output is collected across polls, since "serving" may arrive in pieces.
    QTRY_VERIFY_WITH_TIMEOUT((out += report.readAllStandardOutput()).contains("serving"), 60000);

    UrlListenerPeer blocked(nullptr, QStringLiteral("killed"));
    // While the child serves, the name cannot be taken.
    QVERIFY(!blocked.listen());
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    // Killed without a chance to clean up, the child leaves its socket file behind.
    QVERIFY(QFileInfo::exists(socketPath(QStringLiteral("killed"))));

    UrlListenerPeer next(nullptr, QStringLiteral("killed"));
    // Nothing accepts on the left-behind file, so sending fails.
    QVERIFY(!next.sendUrl(QUrl()));
    QVERIFY(next.listen());
    QSignalSpy received(&next, &UrlListenerPeer::urlReceived);
    // A peer whose listen failed can still send to the one that holds the name.
    QVERIFY(blocked.sendUrl(QUrl(QStringLiteral("orx://mimic/change_lang/en_GB"))));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
}

void TestUrlListenerPeer::liveServerKeepsItsName()
{
    // Another program's server on the name, without our lock file.
    QLocalServer other;
    QVERIFY(other.listen(QStringLiteral("live")));
    UrlListenerPeer peer(nullptr, QStringLiteral("live"));
    // A live server's name must not be taken over; the connection below shows the other server
    // still accepts.
    QVERIFY(!peer.listen());
    QLocalSocket client;
    client.connectToServer(QStringLiteral("live"));
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(other.waitForNewConnection(5000));

    // A second peer beside a listening one.
    UrlListenerPeer first(nullptr, QStringLiteral("live2"));
    QVERIFY(first.listen());
    UrlListenerPeer second(nullptr, QStringLiteral("live2"));
    // The second peer fails to listen beside the first but can still send to it.
    QVERIFY(!second.listen());
    QSignalSpy received(&first, &UrlListenerPeer::urlReceived);
    QVERIFY(second.sendUrl(QUrl(QStringLiteral("orx://mimic/access_level/4"))));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString childName = qEnvironmentVariable(childVariable);
    // An unset variable reads as empty, so the tests run.
    if (!childName.isEmpty())
        return runChild(childName);
    TestUrlListenerPeer test;
    // A hand-written main lets the child check happen before any test runs.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_urllistenerpeer.moc"
