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

#include "helpers/jsontext.h"
#include "syncreplyparser.h"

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
    const QVariantMap map = JsonText::parse(bytes).object().toVariantMap();
    SyncReplyParser::registration(200, map);
    SyncReplyParser::writeResult(200, map, QStringLiteral("addProperties"), bytes.size());
    const QVariantMap config = SyncReplyParser::configuration(map, QStringLiteral("getConfig"));
    SyncReplyParser::interval(config, QStringLiteral("PCB_SN"));
    SyncReplyParser::interval(map, QStringLiteral("DEV_SN"));
    SyncReplyParser::deletedThing(map);
    SyncReplyParser::configurationChange(map, 1700000000000);
    return 0;
}
