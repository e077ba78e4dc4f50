// What the device sync reads from the cloud: GraphQL replies, the configuration texts inside them
// and the messages pushed to its subscriptions.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include "syncreplyparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    SyncReplyParser::parseConfiguration(QString::fromUtf8(bytes));

    // The reply or message as the GraphQL layer hands it over.
    const QVariantMap map = QJsonDocument::fromJson(bytes).object().toVariantMap();
    SyncReplyParser::registration(200, map);
    SyncReplyParser::writeResult(200, map, QStringLiteral("addProperties"));
    const QVariantMap config = SyncReplyParser::configuration(map, QStringLiteral("getConfig"));
    SyncReplyParser::interval(config, QStringLiteral("PCB_SN"));
    SyncReplyParser::interval(map, QStringLiteral("DEV_SN"));
    SyncReplyParser::deletedThing(map);
    SyncReplyParser::configurationChange(map, 1700000000000);
    return 0;
}
