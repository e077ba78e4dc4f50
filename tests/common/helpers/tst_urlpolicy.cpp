#include <QtTest>

#include "helpers/urlpolicy.h"

class TestUrlPolicy : public QObject
{
    Q_OBJECT
private slots:
    void isAllowed_data();
    void isAllowed();
};

void TestUrlPolicy::isAllowed_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://api.example.invalid/v2" << true;
    QTest::newRow("wss") << "wss://rt.example.invalid/graphql?header=a+b/c=" << true;
    QTest::newRow("HTTPS upper case") << "HTTPS://api.example.invalid/" << true;
    QTest::newRow("http loopback") << "http://127.0.0.1:8080/v2" << true;
    QTest::newRow("http loopback range") << "http://127.1.2.3/" << true;
    QTest::newRow("http ::1") << "http://[::1]:80/" << true;
    QTest::newRow("ws localhost") << "ws://localhost:9000/" << true;
    QTest::newRow("http other host") << "http://api.example.invalid/v2" << false;
    QTest::newRow("http private address") << "http://192.168.1.2/" << false;
    QTest::newRow("http loopback-like name") << "http://127.0.0.1.example.invalid/" << false;
    QTest::newRow("ws other host") << "ws://rt.example.invalid/" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("qrc") << "qrc:/mapping/parameters.json" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1/" << false;
    QTest::newRow("no host") << "https:///path" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("relative") << "/update?version=1" << false;
}

void TestUrlPolicy::isAllowed()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(UrlPolicy::isAllowed(QUrl(url)), allowed);
}

QTEST_GUILESS_MAIN(TestUrlPolicy)
#include "tst_urlpolicy.moc"
