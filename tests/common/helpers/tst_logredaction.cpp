#include <QtTest>

#include "helpers/logredaction.h"

class tst_LogRedaction : public QObject
{
    Q_OBJECT
private slots:
    void describe_data();
    void describe();
};

void tst_LogRedaction::describe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("shown"); // the text before the size; empty: the size alone

    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("plain text") << QByteArray("refresh_token=SECRET") << "";
    QTest::newRow("not UTF-8") << QByteArray("orx://host/x?t=SECRET\xff") << "orx://host/x?t=***";
    QTest::newRow("blank in a value") << QByteArray("orx://host/cloud/login?refresh_token=SE CRET") << "";
    QTest::newRow("line feed") << QByteArray("orx://host/cloud/state\nrefresh_token=SECRET") << "";
    QTest::newRow("login") << QByteArray("orx://host/cloud/login?refresh_token=SECRET")
                           << "orx://host/cloud/login?refresh_token=***";
    QTest::newRow("no query") << QByteArray("orx://host/cloud/state") << "orx://host/cloud/state";
    QTest::newRow("several items") << QByteArray("orx://host/cloud/login?user=SECRET&refresh_token=SECRET")
                                   << "orx://host/cloud/login?user=***&refresh_token=***";
    QTest::newRow("item without value")
        << QByteArray("orx://host/x?flag&t=SECRET") << "orx://host/x?flag=***&t=***";
    QTest::newRow("second question mark") << QByteArray("orx://host/x?a=1?t=SECRET") << "orx://host/x?a=***";
    QTest::newRow("semicolon") << QByteArray("orx://host/x?a=1;t=SECRET") << "orx://host/x?a=***";
    QTest::newRow("encoded separators")
        << QByteArray("orx://host/x?a=1%26t%3DSECRET") << "orx://host/x?a=***";
    QTest::newRow("fragment") << QByteArray("orx://host/x?a=1#SECRET") << "orx://host/x?a=***";
    QTest::newRow("fragment without query") << QByteArray("orx://host/x#t=SECRET") << "orx://host/x";
    QTest::newRow("user info") << QByteArray("orx://user:SECRET@host/x") << "orx://host/x";
    QTest::newRow("JSON response") << QByteArray(
                                          "orx://host/cloud/state?response=%7B%22token%22%3A%22SECRET%22%7D")
                                   << "orx://host/cloud/state?response=***";
}

void tst_LogRedaction::describe()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, shown);
    const QString size = QStringLiteral("(%1 bytes)").arg(data.size());
    const QString described = LogRedaction::describe(data);
    QCOMPARE(described, shown.isEmpty() ? size : shown + ' ' + size);
    QVERIFY(!described.contains("SECRET"));
}

QTEST_GUILESS_MAIN(tst_LogRedaction)
#include "tst_logredaction.moc"
