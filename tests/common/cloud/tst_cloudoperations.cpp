/*
 * Checks that the operation texts from CloudOperations::text and CloudOperations::segment keep
 * their blanks exactly where they are remarked. remarks looks for each remarked spot as a needle
 * that must occur once. doubleBlanksOnlyWhereRemarked counts double blanks in each text and checks
 * how it starts and ends. segment compares one built mutation against its full expected string.
 * The data functions supply one row per operation name, so an operation is covered only once it
 * has rows there.
 */
#include <QtTest>

#include "cloudoperations.h"

// The stand-in's copies of the operation texts keep every blank the interface description
// remarks on: a copy that lost or gained one fails here.
class TestCloudOperations : public QObject
{
    Q_OBJECT
private slots:
    void remarks_data();
    void remarks();
    void doubleBlanksOnlyWhereRemarked_data();
    void doubleBlanksOnlyWhereRemarked();
    void segment();
};

void TestCloudOperations::remarks_data()
{
    // needle: the text around the remark, bounded by characters that are not blanks.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("needle");
    QTest::newRow("deleteThing: two blanks after the first brace") << "deleteThing"
                                                                   << ") {  onDeleteThing(";
    QTest::newRow("updateThing: two blanks after the first brace") << "updateThing"
                                                                   << ") {  onUpdateThing(";
    QTest::newRow("segment: two blanks before the brace closing the input") << "segment"
                                                                            << "$ts_mod_latest  } )";
    QTest::newRow("configurationChange: two blanks before request_values")
        << "configurationChange"
        << "transaction_id  request_values {";
    QTest::newRow("transactionUpdate: two blanks before request_status") << "transactionUpdate"
                                                                         << "$cloudid,  request_status:";
}

void TestCloudOperations::remarks()
{
    QFETCH(QString, name);
    QFETCH(QString, needle);
    const QString text = CloudOperations::text(name);
    // Exactly one hit is required. The needle spells out the blanks between its non-blank edges,
    // so a lost or added blank at the remark leaves zero hits.
    QCOMPARE(text.count(needle), 1);
}

void TestCloudOperations::doubleBlanksOnlyWhereRemarked_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("doubleBlanks");
    QTest::addColumn<bool>("trailingBlank");
    QTest::newRow("register") << "register" << 0 << false;
    QTest::newRow("deleteThing") << "deleteThing" << 1 << false;
    // segment and transactionUpdate are the only texts expected to end in one blank.
    QTest::newRow("segment") << "segment" << 1 << true;
    QTest::newRow("meta") << "meta" << 0 << false;
    QTest::newRow("getConfig") << "getConfig" << 0 << false;
    // Each doubleBlanks value equals that operation's number of rows in remarks_data, for example
    // 1 for deleteThing and 0 for register.
    QTest::newRow("configurationChange") << "configurationChange" << 1 << false;
    QTest::newRow("transactionUpdate") << "transactionUpdate" << 1 << true;
    QTest::newRow("OrgThingsQuery") << "OrgThingsQuery" << 0 << false;
    QTest::newRow("updateThing") << "updateThing" << 1 << false;
}

void TestCloudOperations::doubleBlanksOnlyWhereRemarked()
{
    QFETCH(QString, name);
    QFETCH(int, doubleBlanks);
    QFETCH(bool, trailingBlank);
    const QString text = CloudOperations::text(name);
    QVERIFY(!text.isEmpty());
    QCOMPARE(text.count("  "), doubleBlanks);
    // Rules out any run of three or more blanks, which the double-blank count alone would not tell
    // apart from two separate pairs.
    QVERIFY(!text.contains("   "));
    QVERIFY(!text.startsWith(' '));
    // One blank at the end where remarked, never two.
    QCOMPARE(text.endsWith(' '), trailingBlank);
    QVERIFY(!text.endsWith("  "));
}

void TestCloudOperations::segment()
{
    // The arguments fill the mutation name, the element type of the list and the variable name.
    // The expected text shows the two remarked blanks before the closing brace of the input and
    // the single blank at the end.
    QCOMPARE(
        CloudOperations::segment("addSettings", "ValueInput", "parameters"),
        QStringLiteral("mutation addSettings($thingid : ID! , $parameters: [ValueInput] , $ts_mod_latest: "
                       "String!) { addSettings(input: { thingId: $thingid , parameters: $parameters, "
                       "ts_mod_latest: $ts_mod_latest  } ) { ts_mod_latest } } "));
}

QTEST_GUILESS_MAIN(TestCloudOperations)
#include "tst_cloudoperations.moc"
