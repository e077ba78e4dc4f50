/*
 * Checks that the library's compiled-in resources and start-up registrations can be used without
 * anything else loaded. The test lists the schema folder against a fixed set of file names. Each
 * schema file then becomes a data row that must parse into an object schema whose title and
 * property types follow fixed rules. Finally, it checks that the callback type names are known to
 * the meta-type system, that each connector class maps to its connector type, and that the
 * parameter mapping table parses.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QtTest>

#include "device/abstractdeviceconnector.h"
#include "device/devicedataschema.h"

// Start-up check of the shared library: linked alone, its built-in schemas and mapping table are
// readable and its start-up registrations are in place before anything of it is called.
class TestBuiltinResources : public QObject
{
    Q_OBJECT

private slots:
    void schemaFolderIsReadable();
    void schemaFiles_data();
    void schemaFiles();
    void callbackTypesAreRegistered();
    void connectorTypesAreRegistered();
    void mappingTableIsReadable();
};

void TestBuiltinResources::schemaFolderIsReadable()
{
    // Kept in name order to match the QDir::Name listing below, so adding a schema file to the
    // resource also means adding its name here, or the comparison fails.
    const QStringList expected{QStringLiteral("DeviceData.json"),
                               QStringLiteral("GroupDeviceData.json"),
                               QStringLiteral("GroupToggleDeviceData.json"),
                               QStringLiteral("MessageDeviceData.json"),
                               QStringLiteral("NumberDeviceData.json"),
                               QStringLiteral("OptionDeviceData.json"),
                               QStringLiteral("ParameterDeviceData.json"),
                               QStringLiteral("PropertyDeviceData.json"),
                               QStringLiteral("TableDeviceData.json"),
                               QStringLiteral("Tree.json"),
                               QStringLiteral("ValueDeviceData.json")};
    const QDir folder(QStringLiteral(":/DeviceData"));
    QVERIFY(folder.exists());
    // QDir::Files leaves out subfolders and QDir::Name sorts alphabetically, so the listing must
    // equal the expected list entry for entry.
    QCOMPARE(folder.entryList(QDir::Files, QDir::Name), expected);
    // The library's own accessor must name the same resource prefix, because loadDeviceDataSchema
    // in schemaFiles is expected to find these same files.
    QCOMPARE(DeviceDataSchema::schemaFolder(), QStringLiteral(":/DeviceData"));
}

void TestBuiltinResources::schemaFiles_data()
{
    QTest::addColumn<QString>("file");
    // Rows come from the actual folder content, so a newly added schema file is checked without
    // changing this function.
    const QStringList files = QDir(QStringLiteral(":/DeviceData")).entryList(QDir::Files, QDir::Name);
    for (const QString& file : files)
        QTest::newRow(qPrintable(file)) << file;
}

void TestBuiltinResources::schemaFiles()
{
    QFETCH(QString, file);
    QFile schemaFile(QStringLiteral(":/DeviceData/") + file);
    QVERIFY(schemaFile.open(QIODevice::ReadOnly));
    QJsonParseError error;
    // The error object is filled in either way; only error.error == NoError shows the bytes
    // parsed.
    const QJsonDocument document = QJsonDocument::fromJson(schemaFile.readAll(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());

    const QJsonObject schema = document.object();
    // chopped(5) drops the five characters of ".json", so "TableDeviceData.json" must carry the
    // title "TableDeviceData".
    QCOMPARE(schema.value(QStringLiteral("title")).toString(), file.chopped(5));
    QCOMPARE(schema.value(QStringLiteral("type")).toString(), QStringLiteral("object"));
    const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
    QVERIFY(!properties.isEmpty());

    // A property with no "type" key yields an empty string from toString() and fails this
    // membership check, just like an unknown type name.
    const QStringList types{QStringLiteral("string"),      QStringLiteral("integer"),
                            QStringLiteral("number"),      QStringLiteral("boolean"),
                            QStringLiteral("variantlist"), QStringLiteral("variant"),
                            QStringLiteral("object")};
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        const QJsonObject propertySchema = it.value().toObject();
        QVERIFY2(types.contains(propertySchema.value(QStringLiteral("type")).toString()),
                 qPrintable(it.key()));
        // Only one level of nesting is checked; a property without "properties" gives an empty
        // object, so the inner loop does nothing.
        const QJsonObject nested = propertySchema.value(QStringLiteral("properties")).toObject();
        for (auto inner = nested.begin(); inner != nested.end(); ++inner) {
            const QJsonObject innerSpecification = inner.value().toObject();
            QVERIFY2(types.contains(innerSpecification.value(QStringLiteral("type")).toString()),
                     qPrintable(inner.key()));
            // Only top-level properties carry a scope.
            QVERIFY2(!innerSpecification.contains(QStringLiteral("scope")), qPrintable(inner.key()));
        }
    }
    // Loads the schema by the same base name with an empty second argument; a non-empty result
    // shows the library resolves the name to the file just checked.
    QVERIFY(!DeviceDataSchema::loadDeviceDataSchema(file.chopped(5), QString()).isEmpty());
}

void TestBuiltinResources::callbackTypesAreRegistered()
{
    // QMetaType::type returns UnknownType for a name never registered; the name is passed as the
    // failure message so it shows which one is missing.
    for (const char* name : {"collectCallback", "deviceCallback", "deviceCountCallback"})
        QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);
}

void TestBuiltinResources::connectorTypesAreRegistered()
{
    // By class name only: nothing here may name a connector class and so pull it in.
    QMap<QString, int> types;
    // Each registry entry has a key whose className() names the connector class and a function
    // that returns its connector type; the local map is keyed by class name so lookups need no
    // connector headers.
    const AbstractDeviceConnector::Registry registry = AbstractDeviceConnector::registrySnapshot();
    for (auto it = registry.cbegin(); it != registry.cend(); ++it)
        types.insert(QString::fromLatin1(it.key()->className()), static_cast<int>(it.value()()));
    // The default of -1 tells a missing registration apart from any real type value.
    QCOMPARE(types.value(QStringLiteral("DeviceConnectorEnets"), -1), int(Types::Enets));
    QCOMPARE(types.value(QStringLiteral("DeviceConnectorJson"), -1), int(Types::Json));
    QCOMPARE(types.value(QStringLiteral("DeviceConnectorModbus"), -1), int(Types::Modbus));
}

void TestBuiltinResources::mappingTableIsReadable()
{
    QFile table(QStringLiteral(":/mapping/parameters.json"));
    QVERIFY(table.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(table.readAll(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    // Beyond parsing, the table must hold a top-level ".*" entry.
    QVERIFY(document.object().contains(QStringLiteral(".*")));
}

// QTEST_GUILESS_MAIN uses a QCoreApplication, so these checks run without a GUI.
QTEST_GUILESS_MAIN(TestBuiltinResources)
#include "tst_builtinresources.moc"
