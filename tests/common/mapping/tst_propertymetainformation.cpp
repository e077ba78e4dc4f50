/*
 * Checks how PropertyMetaInformation decodes a property descriptor text. The first letter gives
 * the data type and whether it is float or integer, the next four letters give the access right of
 * each level, digits with a dot give the precision, and a letter pair at a fixed place gives the
 * widget code. Widget pairs it does not know are logged.
 */
#include <QtTest>

#include "mapping/propertymetainformation.h"
#include "treefixtures.h"

class TestPropertyMetaInformation : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void unknownWidgetIsLogged_data();
    void unknownWidgetIsLogged();
};

void TestPropertyMetaInformation::decode_data()
{
    QTest::addColumn<QString>("descriptor");
    QTest::addColumn<int>("dataType");
    QTest::addColumn<bool>("isFloat");
    QTest::addColumn<bool>("isInteger");
    QTest::addColumn<int>("precision");
    // Access rights of the levels 0 (User) to 3 (FactoryTechnician), then one level outside.
    QTest::addColumn<QList<int>>("access");
    QTest::addColumn<int>("widget");

    // Level n reads the letter at position 5 − n, the type letter being 1: in fwwwr the last r
    // belongs to level 0, so User reads while the others write; r gives 1, w 2, x 3, any other
    // letter 0.
    QTest::newRow("float, read for all")
        << "frrrr3.1" << 11 << true << false << 1 << QList<int>{1, 1, 1, 1, 0} << 15;
    QTest::newRow("user reads, others write")
        << "fwwwr3.1" << 11 << true << false << 1 << QList<int>{1, 2, 2, 2, 0} << 15;
    QTest::newRow("integer ignores precision")
        << "prrrr3.0" << 3 << false << true << 0 << QList<int>{1, 1, 1, 1, 0} << 15;
    QTest::newRow("text") << "srrrr" << 7 << false << false << 0 << QList<int>{1, 1, 1, 1, 0} << 15;
    QTest::newRow("hex") << "xrrrr" << 4 << false << false << 0 << QList<int>{1, 1, 1, 1, 0} << 15;
    // An unknown type letter gives type 0, but the access letters are still read.
    QTest::newRow("unknown letter") << "Exxxx" << 0 << false << false << 0 << QList<int>{3, 3, 3, 3, 0} << 15;
    // With two digits after the dot no precision is found, while two digits before it, as in 12.3,
    // still give 3.
    QTest::newRow("two decimals do not match")
        << "frrrr3.15" << 11 << true << false << 0 << QList<int>{1, 1, 1, 1, 0} << 15;
    QTest::newRow("two digits before the dot")
        << "Frrrr12.3" << 12 << true << false << 3 << QList<int>{1, 1, 1, 1, 0} << 15;
    QTest::newRow("no dot") << "Crrrr3" << 13 << true << false << 0 << QList<int>{1, 1, 1, 1, 0} << 15;
    // With fewer than five characters no access letter is read, though the type letter still is.
    QTest::newRow("four characters grant nothing")
        << "fxxx" << 11 << true << false << 0 << QList<int>{0, 0, 0, 0, 0} << 15;
    // The widget pair takes characters 10 and 11, so ten characters give the default 15; the
    // access letters x, -, w, r give 3, 0, 2, 1 for levels 0 to 3.
    QTest::newRow("ten characters have no widget")
        << "drw-x3.1ab" << 1 << false << true << 0 << QList<int>{3, 0, 2, 1, 0} << 15;
    QTest::newRow("spin box") << "frrrw2.2 TS" << 11 << true << false << 2 << QList<int>{2, 1, 1, 1, 0} << 2;
    // The pair sits at a fixed place: four spaces fill where the precision would be.
    QTest::newRow("radio, second code")
        << "urrrr    IM" << 2 << false << true << 0 << QList<int>{1, 1, 1, 1, 0} << 9;
    QTest::newRow("switch slider") << "trrrr    DS" << 9 << false << true << 0 << QList<int>{1, 1, 1, 1, 0}
                                   << 14;
    // Type letters are case-exact: D is unknown, while d is an integer type.
    QTest::newRow("letters are exact")
        << "Drrrr" << 0 << false << false << 0 << QList<int>{1, 1, 1, 1, 0} << 15;
    QTest::newRow("empty") << "" << 0 << false << false << 0 << QList<int>{0, 0, 0, 0, 0} << 15;
}

void TestPropertyMetaInformation::decode()
{
    QFETCH(QString, descriptor);
    QFETCH(int, dataType);
    QFETCH(bool, isFloat);
    QFETCH(bool, isInteger);
    QFETCH(int, precision);
    QFETCH(QList<int>, access);
    QFETCH(int, widget);

    const PropertyMetaInformation meta(descriptor);
    QCOMPARE(meta.dataType(), dataType);
    QCOMPARE(meta.isFloat(), isFloat);
    QCOMPARE(meta.isInteger(), isInteger);
    QCOMPARE(meta.isNumeric(), isFloat || isInteger);
    QCOMPARE(meta.precision(), precision);
    QList<int> rights;
    for (int level : {0, 1, 2, 3, 4})
        rights.append(meta.accessRight(level));
    QCOMPARE(rights, access);
    // A negative level has no right, nor does level 4.
    QCOMPARE(meta.accessRight(-1), 0);
    QCOMPARE(meta.widgetCode(), widget);
}

void TestPropertyMetaInformation::unknownWidgetIsLogged_data()
{
    QTest::addColumn<QString>("descriptor");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("unknown pair") << "frrrr3.1 ZZ"
                                  << QStringList{"Unknown widget type recognized: ' \"ZZ\" '."};
    // Pairs are case-exact: ts is unknown although TS is a spin box.
    QTest::newRow("lower-case pair") << "frrrr3.1 ts"
                                     << QStringList{"Unknown widget type recognized: ' \"ts\" '."};
    // A known pair, or a descriptor too short to hold a pair, logs nothing.
    QTest::newRow("known pair") << "frrrr3.1 DB" << QStringList{};
    QTest::newRow("too short") << "frrrr3.1 D" << QStringList{};
}

void TestPropertyMetaInformation::unknownWidgetIsLogged()
{
    QFETCH(QString, descriptor);
    QFETCH(QStringList, expected);

    const LogCapture capture("default");
    // Decoding the widget is what logs; its result is not checked here.
    PropertyMetaInformation(descriptor).widgetCode();
    QCOMPARE(capture.messages(), expected);
}

QTEST_GUILESS_MAIN(TestPropertyMetaInformation)
#include "tst_propertymetainformation.moc"
