/*
 * Checks that Qt's meta-type system knows the node classes and the tree types as soon as the
 * library loads, and that a tree builds a node of each class from the class name under its "type"
 * key. Both tests are data-driven, with one row per name.
 */
#include <QMetaType>
#include <QtTest>

#include "device/devicedata.h"

// The node classes register themselves when the shared library loads, so a tree can create them
// by the class names of its "type" entries before any of them was used directly.
class tst_DeviceDataTypes : public QObject
{
    Q_OBJECT
private slots:
    void typesAreRegisteredAtStart_data();
    void typesAreRegisteredAtStart();
    void nodesAreCreatedByClassName_data();
    void nodesAreCreatedByClassName();
};

void tst_DeviceDataTypes::typesAreRegisteredAtStart_data()
{
    QTest::addColumn<QByteArray>("name");
    // Names are looked up exactly as written, so pointer types carry the trailing asterisk and
    // nested types their enclosing class name.
    for (const char* name : {"DeviceData*", "GroupDeviceData*", "GroupToggleDeviceData*", "NumberDeviceData*",
                             "OptionDeviceData*", "ValueDeviceData*", "ParameterDeviceData*",
                             "PropertyDeviceData*", "TableDeviceData*", "MessageDeviceData*",
                             "DeviceData::Tree", "DeviceData::Branch", "DeviceDataModSet", "StoragesList"})
        QTest::newRow(name) << QByteArray(name);
}

void tst_DeviceDataTypes::typesAreRegisteredAtStart()
{
    QFETCH(QByteArray, name);
    // QMetaType::type yields UnknownType for a name never registered, so a class whose
    // registration did not run fails its own row.
    QVERIFY(QMetaType::type(name.constData()) != QMetaType::UnknownType);
}

void tst_DeviceDataTypes::nodesAreCreatedByClassName_data()
{
    QTest::addColumn<QString>("className");
    for (const char* name : {"DeviceData", "GroupDeviceData", "GroupToggleDeviceData", "NumberDeviceData",
                             "OptionDeviceData", "ValueDeviceData", "ParameterDeviceData",
                             "PropertyDeviceData", "TableDeviceData", "MessageDeviceData"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_DeviceDataTypes::nodesAreCreatedByClassName()
{
    QFETCH(QString, className);
    // The smallest tree: a root whose children map holds the single entry "node", which gives
    // nothing but its type.
    const QVariantMap meta{
        {"deviceData", QVariantMap{{"children", QVariantMap{{"node", QVariantMap{{"type", className}}}}}}}};
    DeviceData root(meta);
    DeviceData* node = root.find("node");
    QVERIFY(node);
    QCOMPARE(node->typeName(), className);
    // The meta-object's class name shows that an instance of that subclass was built, not a base
    // node that merely reports the name.
    QCOMPARE(node->metaObject()->className(), qPrintable(className));
    QCOMPARE(node->data(DeviceData::BranchType).toString(), className);
    QVERIFY(!node->data(DeviceData::BranchId).toString().isEmpty());
}

QTEST_GUILESS_MAIN(tst_DeviceDataTypes)
#include "tst_devicedatatypes.moc"
