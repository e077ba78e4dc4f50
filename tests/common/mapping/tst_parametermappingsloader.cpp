/*
 * Checks the parameter mapping table and the ParameterMapping objects built from it.
 * ParameterMappingsLoader::load returns the table as sections keyed by ".*" or a device-type text,
 * and each section maps a lower-case path to an entry. mappingsFor turns a device's meta-value
 * tree into ParameterMapping objects; deviceWith builds such trees, and cloudPaths and prefixed
 * turn the results and table keys into comparable path lists. deviceTypeText reads the type from
 * the same kind of tree. The concurrent first load runs in a child process that
 * ChildProcess::run("concurrent") starts and childMain dispatches.
 */
#include <thread>
#include <vector>

#include <QtTest>

#include "childprocess.h"
#include "mapping/parametermappingsloader.h"
#include "treefixtures.h"

namespace {

// A meta-value tree whose properties hold the given values.
QVariantMap deviceWith(const QVariantMap& values)
{
    // Each value becomes a child named by its key, with an empty meta text, nested under
    // deviceData.children.properties.children, the shape passed to mappingsFor and deviceTypeText.
    QVariantMap children;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        children.insert(it.key(),
                        QVariantMap{{"properties", QVariantMap{{"meta", ""}, {"value", it.value()}}}});
    return {{"deviceData",
             QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", children}}}}}}}};
}

// Keeps the order of the mappings, so a comparison of these lists also checks the order
// mappingsFor produces.
QStringList cloudPaths(const QVector<ParameterMapping>& mappings)
{
    QStringList paths;
    for (const ParameterMapping& mapping : mappings)
        paths.append(mapping.cloudPath());
    return paths;
}

// Builds the cloud path expected for each table key, since a mapping for key k reports
// deviceData.k as its cloud path.
QStringList prefixed(const QStringList& keys)
{
    QStringList paths;
    for (const QString& key : keys)
        paths.append("deviceData." + key);
    return paths;
}

// Every thread loads at the same moment, before anything filled the cache.
int concurrentFirstLoad()
{
    constexpr int threads = 8;
    // Each slot starts at -1, so a thread that never stored its count also fails the comparison
    // with 17.
    std::vector<int> sections(threads, -1);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([i, &sections] { sections[i] = ParameterMappingsLoader().load().size(); });
    for (std::thread& worker : workers)
        worker.join();
    // Exit code 0 only if every thread saw all 17 sections; the parent test checks this code.
    for (int count : sections) {
        if (count != 17)
            return 1;
    }
    return 0;
}

int childMain(int argc, char** argv, const QString& scenario)
{
    // The child runs childMain and not the test class, so it sets up its own QCoreApplication
    // first.
    QCoreApplication app(argc, argv);
    if (scenario == QLatin1String("concurrent"))
        return concurrentFirstLoad();
    // An unknown scenario exits with 2, which concurrentFirstCallsLoadOnce reports as a non-zero
    // exit code.
    return 2;
}

} // namespace

class TestParameterMappingsLoader : public QObject
{
    Q_OBJECT

private slots:
    void tableStatistics();
    void sectionSizes_data();
    void sectionSizes();
    void propertiesFollowThePath();
    void concurrentFirstCallsLoadOnce();
    void deviceType_data();
    void deviceType();
    void typedDeviceGetsItsSection();
    void untypedDeviceGetsCommonEntries();
    void serialNumberBehavior_data();
    void serialNumberBehavior();
    void mappingOperations();
};

void TestParameterMappingsLoader::tableStatistics()
{
    const QVariantMap table = ParameterMappingsLoader().load();
    QCOMPARE(table.size(), 17);

    int entries = 0;
    QSet<QString> paths;
    QMap<QString, int> fields;
    QMap<QString, int> overrides;
    QMap<QString, QSet<QString>> overrideValues;
    QMap<QString, int> types;
    QSet<QString> behaviors;
    for (auto section = table.cbegin(); section != table.cend(); ++section) {
        // Section keys are ".*" for the common entries or "0x" and eight lower-case hex digits,
        // the form deviceTypeText returns.
        QVERIFY2(section.key() == ".*" ||
                     QRegularExpression("^0x[0-9a-f]{8}$").match(section.key()).hasMatch(),
                 qPrintable(section.key()));
        const QVariantMap sectionEntries = section.value().toMap();
        for (auto it = sectionEntries.cbegin(); it != sectionEntries.cend(); ++it) {
            ++entries;
            paths.insert(it.key());
            // Paths are stored lower case, and so are the property names inside each entry.
            QCOMPARE(it.key(), it.key().toLower());
            const QVariantMap entry = it.value().toMap();
            for (const QString& field : entry.keys())
                ++fields[field];
            for (const QString& property : entry.value("properties").toStringList())
                QCOMPARE(property, property.toLower());
            for (const QString& behavior : entry.value("behavior").toStringList())
                behaviors.insert(behavior);
            if (entry.contains("type"))
                ++types[entry.value("type").toString()];
            // Each override's value field is collected as text; every write override must be
            // exactly the pwrbutton write of 1.
            const QVariantMap override = entry.value("override").toMap();
            for (auto o = override.cbegin(); o != override.cend(); ++o) {
                ++overrides[o.key()];
                overrideValues[o.key()].insert(o.value().toMap().value("value").toString());
                if (o.key() == "write")
                    COMPARE_TREE(o.value(), treeFromJson("{'property': 'pwrbutton', 'value': 1}"));
            }
        }
    }
    // 330 entries but only 198 distinct paths, so many paths appear in more than one section.
    QCOMPARE(entries, 330);
    QCOMPARE(paths.size(), 198);
    // Not every entry lists properties: 323 of the 330 do.
    QCOMPARE(fields,
             (QMap<QString, int>{
                 {"properties", 323}, {"override", 31}, {"behavior", 11}, {"type", 10}, {"depends", 3}}));
    QCOMPARE(types, (QMap<QString, int>{{"Option", 7}, {"GroupToggle", 3}}));
    QCOMPARE(behaviors, (QSet<QString>{"DontMapValue", "DontMapTransactions"}));
    QCOMPARE(overrides, (QMap<QString, int>{{"readScope", 13},
                                            {"writeScope", 13},
                                            {"unit", 12},
                                            {"widget", 5},
                                            {"toggleElementId", 3},
                                            {"write", 3},
                                            {"min", 1},
                                            {"max", 1}}));
    QCOMPARE(overrideValues.value("readScope"), (QSet<QString>{"User", "Technician"}));
    QCOMPARE(overrideValues.value("writeScope"), (QSet<QString>{"Administrator", "Technician"}));
    QCOMPARE(overrideValues.value("unit"), (QSet<QString>{"%", "°C", "h"}));
    QCOMPARE(overrideValues.value("widget"), (QSet<QString>{"SwitchSlider", "OnOffStandby"}));
    QCOMPARE(overrideValues.value("toggleElementId"), (QSet<QString>{"dhcp", "ntp"}));
    QCOMPARE(overrideValues.value("min"), QSet<QString>{"0"});
    QCOMPARE(overrideValues.value("max"), QSet<QString>{"65535"});
}

void TestParameterMappingsLoader::sectionSizes_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<int>("size");
    // These sizes add up to 26 + 5 + 28 + 20 + 16 + 15 + 28 + 19 + 21 + 15 + 11 + 51 + 6 + 8 + 15
    // + 38 + 8 = 330, the entry count checked in tableStatistics.
    const QList<QPair<QString, int>> sizes{
        {".*", 26},         {"0x0107041a", 5},  {"0x0109475a", 28}, {"0x0109490a", 20}, {"0x0118005a", 16},
        {"0x0140321a", 15}, {"0x0142523a", 28}, {"0x0142600a", 19}, {"0x0153320a", 21}, {"0x0160051a", 15},
        {"0x0160222a", 11}, {"0x0171010a", 51}, {"0x0171175a", 6},  {"0x0171255a", 8},  {"0x0171861a", 15},
        {"0x0171881a", 38}, {"0x0178055a", 8}};
    for (const auto& size : sizes)
        QTest::newRow(qPrintable(size.first)) << size.first << size.second;
}

void TestParameterMappingsLoader::sectionSizes()
{
    QFETCH(QString, section);
    QFETCH(int, size);
    // A section missing from the table gives an empty map and fails with size 0.
    QCOMPARE(ParameterMappingsLoader().load().value(section).toMap().size(), size);
}

void TestParameterMappingsLoader::propertiesFollowThePath()
{
    // A device-type entry's property is its path without the first level, dots as underscores;
    // the table lists 34 exceptions.
    const QVariantMap table = ParameterMappingsLoader().load();
    int exceptions = 0;
    for (auto section = table.cbegin(); section != table.cend(); ++section) {
        // The common section is left out of the count.
        if (section.key() == ".*")
            continue;
        const QVariantMap entries = section.value().toMap();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            // Example: settings.network.wifi.ssid drops settings and becomes network_wifi_ssid,
            // but its entry lists ip_wifi_ssid, so it is an exception; settings.pwrbutton gives
            // pwrbutton against pwrbutton_state, another one.
            const QString rule = it.key().section('.', 1).replace('.', '_');
            // An entry with several properties, or none, also counts as an exception, since the
            // list must equal the single rule.
            if (it.value().toMap().value("properties").toStringList() != QStringList{rule})
                ++exceptions;
        }
    }
    QCOMPARE(exceptions, 34);

    const QVariantMap wifi = table.value("0x0171010a").toMap();
    QCOMPARE(wifi.value("settings.network.wifi.ssid").toMap().value("properties").toStringList(),
             QStringList{"ip_wifi_ssid"});
    const QVariantMap pwrbutton = table.value("0x0153320a").toMap().value("settings.pwrbutton").toMap();
    COMPARE_TREE(pwrbutton, treeFromJson("{'properties': ['pwrbutton_state'], 'type': 'Option', 'override': "
                                         "{'widget': {'value': 'OnOffStandby'}, "
                                         "'write': {'property': 'pwrbutton', 'value': 1}}}"));
}

void TestParameterMappingsLoader::concurrentFirstCallsLoadOnce()
{
    // A child process, so that no earlier test in this process has loaded the table before the
    // threads start; a crash shows the child's standard error.
    const ChildResult result = ChildProcess::run("concurrent");
    QVERIFY2(!result.crashed(), result.err.constData());
    QCOMPARE(result.exitCode, 0);
}

void TestParameterMappingsLoader::deviceType_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("typeText");

    // 21123642 is 0x0142523a: 16777216 (0x01000000) + 4325376 (0x42 × 0x10000) + 20992 (0x52 ×
    // 0x100) + 58 (0x3a).
    QTest::newRow("decimal text") << QVariantMap{{"DEV_TYPE", "21123642"}} << "0x0142523a";
    // The value may be a number, and the name DEV_TYPE matches whatever its case; 20984346 is
    // 0x0140321a.
    QTest::newRow("number, any case of name") << QVariantMap{{"Dev_Type", 20984346}} << "0x0140321a";
    // Each failing case gives 0x00000000; valid values run from 0 to 4294967295, printed as eight
    // lower-case hex digits.
    QTest::newRow("absent") << QVariantMap{{"DEV_SN", "A1"}} << "0x00000000";
    QTest::newRow("not a number") << QVariantMap{{"DEV_TYPE", "0x0142523a"}} << "0x00000000";
    QTest::newRow("negative") << QVariantMap{{"DEV_TYPE", "-1"}} << "0x00000000";
    QTest::newRow("out of range") << QVariantMap{{"DEV_TYPE", "4294967296"}} << "0x00000000";
    QTest::newRow("largest") << QVariantMap{{"DEV_TYPE", "4294967295"}} << "0xffffffff";
    QTest::newRow("name is matched whole") << QVariantMap{{"DEV_TYPE_OLD", "21123642"}} << "0x00000000";
}

void TestParameterMappingsLoader::deviceType()
{
    QFETCH(QVariantMap, values);
    QFETCH(QString, typeText);
    QCOMPARE(ParameterMappingsLoader::deviceTypeText(deviceWith(values)), typeText);
}

void TestParameterMappingsLoader::typedDeviceGetsItsSection()
{
    ParameterMappingsLoader loader;
    // The table comes from the same loader and gives the expected keys and their order.
    const QVariantMap table = loader.load();
    const QVector<ParameterMapping> mappings = loader.mappingsFor(deviceWith(
        {{"DEV_TYPE", "21123642"}, {"DEV_SN", "A1"}, {"PCB_SN", "B2"}, {"ComprPressure_SetL", 6.0}}));

    // 26 common entries, then the 28 of section 0x0142523a, the type text of 21123642.
    QCOMPARE(mappings.size(), 26 + 28);
    QCOMPARE(cloudPaths(mappings),
             prefixed(table.value(".*").toMap().keys()) + prefixed(table.value("0x0142523a").toMap().keys()));
    // Index 26 is the first entry of the type section, its smallest key.
    QCOMPARE(mappings.at(26).cloudPath(), QString("deviceData.dashboard.airpdewpoint"));

    for (const ParameterMapping& mapping : mappings) {
        // With DEV_SN or PCB_SN in the device, info.sn gets the SerialNumber behavior and no other
        // mapping does.
        if (mapping.cloudPath() == "deviceData.info.sn")
            QCOMPARE(mapping.behaviors(), QStringList{"SerialNumber"});
        else
            QVERIFY2(!mapping.behaviors().contains("SerialNumber"), qPrintable(mapping.cloudPath()));
        if (mapping.cloudPath() == "deviceData.settings.comprpressure.setl")
            QCOMPARE(mapping.firstPresentProperty({"DEV_TYPE", "ComprPressure_SetL"}),
                     QString("comprpressure_setl"));
    }
}

void TestParameterMappingsLoader::untypedDeviceGetsCommonEntries()
{
    ParameterMappingsLoader loader;
    const QStringList common = prefixed(loader.load().value(".*").toMap().keys());
    // No DEV_TYPE, a DEV_TYPE that is not a number, and an empty tree all give the common entries
    // only.
    QCOMPARE(cloudPaths(loader.mappingsFor(deviceWith({{"DEV_SN", "A1"}}))), common);
    QCOMPARE(cloudPaths(loader.mappingsFor(deviceWith({{"DEV_TYPE", "pump"}}))), common);
    QCOMPARE(cloudPaths(loader.mappingsFor({})), common);
}

void TestParameterMappingsLoader::serialNumberBehavior_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("behaviors");

    QTest::newRow("both present") << QStringList{"DEV_SN", "PCB_SN"} << QStringList{"SerialNumber"};
    // Names match whatever their case; SN alone is neither of the two.
    QTest::newRow("one present") << QStringList{"pcb_sn"} << QStringList{"SerialNumber"};
    QTest::newRow("none present") << QStringList{"SN"} << QStringList{};
}

void TestParameterMappingsLoader::serialNumberBehavior()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, behaviors);

    QVariantMap values;
    for (const QString& name : names)
        values.insert(name, "X");
    const QVector<ParameterMapping> mappings = ParameterMappingsLoader().mappingsFor(deviceWith(values));
    for (const ParameterMapping& mapping : mappings) {
        if (mapping.cloudPath() == "deviceData.info.sn")
            QCOMPARE(mapping.behaviors(), behaviors);
        // Behaviors from the table come through in the table's order.
        if (mapping.cloudPath() == "deviceData.settings.network")
            QCOMPARE(mapping.behaviors(), (QStringList{"DontMapValue", "DontMapTransactions"}));
    }
}

void TestParameterMappingsLoader::mappingOperations()
{
    // The behaviors given contain a duplicate; the mapping keeps one of them.
    ParameterMapping mapping(
        "deviceData.settings.syslog.port",
        treeFromJson("{'properties': ['IP_SyslogPort', 'port'], 'type': 'Number', 'depends': 'x',"
                     " 'override': {'max': {'value': 65535}, 'unit': {'property': 'u'},"
                     " 'write': {'property': 'w', 'value': 1}}}"),
        {"DontMapValue", "DontMapValue"});
    // Property names are stored lower case.
    QCOMPARE(mapping.properties(), (QStringList{"ip_syslogport", "port"}));
    QVERIFY(mapping.hasType());
    QCOMPARE(mapping.behaviors(), QStringList{"DontMapValue"});
    QCOMPARE(mapping.value("depends"), QVariant("x"));
    // value reads the tree's own fields; this tree has no behavior field, whatever behaviors the
    // constructor was given.
    QVERIFY(!mapping.value("behavior").isValid());

    // overrideValue returns an override's value field, here the JSON number 65535 as a double;
    // unit has only a property and min is absent, so both give back the default.
    QCOMPARE(mapping.overrideValue("max", 1), QVariant(65535.0));
    QCOMPARE(mapping.overrideValue("unit", "bar"), QVariant("bar"));
    QCOMPARE(mapping.overrideValue("min", 2), QVariant(2));
    // overrideProperty returns an override's property field, or the default when there is none, as
    // for max.
    QCOMPARE(mapping.overrideProperty("unit", "p_Unit"), QString("u"));
    QCOMPARE(mapping.overrideProperty("max", "p_Max"), QString("p_Max"));
    QCOMPARE(mapping.overrideProperty("write", "p"), QString("w"));

    // The mapping's own order decides: ip_syslogport comes before port in its properties, so it
    // wins though Port is asked first; ports matches nothing and gives an empty string.
    QCOMPARE(mapping.firstPresentProperty({"Port", "IP_SYSLOGPORT"}), QString("ip_syslogport"));
    QCOMPARE(mapping.firstPresentProperty({"Port"}), QString("port"));
    QCOMPARE(mapping.firstPresentProperty({"ports"}), QString());

    // No property override exists yet, so the default comes back.
    QCOMPARE(mapping.overrideProperty("property", "none"), QString("none"));
    mapping.setSelectedProperty("port");
    // A second selection replaces the first; the choice is kept as an override named property.
    mapping.setSelectedProperty("ip_syslogport");
    COMPARE_TREE(mapping.overrides().value("property"), treeFromJson("{'property': 'ip_syslogport'}"));
    // A default-constructed mapping has no type.
    QVERIFY(!ParameterMapping().hasType());
}

// childMain is handed to the test main so that ChildProcess::run can start this binary in the
// concurrent scenario.
ORX_TEST_MAIN_WITH_CHILD(TestParameterMappingsLoader, childMain)
#include "tst_parametermappingsloader.moc"
