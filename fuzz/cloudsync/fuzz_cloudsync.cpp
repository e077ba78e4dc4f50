// What the device sync reads from the cloud: GraphQL replies, the configuration texts inside them
// and the messages pushed to its subscriptions.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>
#include <QVariantMap>

#include "syncreplyparser.h"

// Qt 5.15's JSON parser loses the first of two objects under one key ({"a":{},"a":{}}). Qt has no
// frame pointers, so the fast unwinder stops inside Qt and the leak can only be told by its module.
// The parsers fuzzed here hold nothing but Qt values: a leak of theirs would also be Qt's.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt5Core.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The path helpers warn about shapes they cannot walk; that is not what is looked for here.
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    SyncReplyParser::parseConfiguration(QString::fromUtf8(bytes));

    // The reply or message as the GraphQL layer hands it over.
    const QVariantMap map = QJsonDocument::fromJson(bytes).object().toVariantMap();
    SyncReplyParser::registration(200, map);
    SyncReplyParser::writeResult(200, map, QStringLiteral("addProperties"), bytes.size());
    const QVariantMap config = SyncReplyParser::configuration(map, QStringLiteral("getConfig"));
    SyncReplyParser::interval(config, QStringLiteral("PCB_SN"));
    SyncReplyParser::interval(map, QStringLiteral("DEV_SN"));
    SyncReplyParser::deletedThing(map);
    SyncReplyParser::configurationChange(map, 1700000000000);
    return 0;
}
