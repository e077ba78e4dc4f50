/*
 * Defines the texts that the shared key header declares, one namespace-scope QString per name,
 * each built with QStringLiteral. Every name keeps external linkage and a single definition here,
 * so the model, the connectors and the cloud sync compare against the same string objects rather
 * than private copies of their own.
 */
#include "device/devicekeys.h"

namespace TreeKeyText {
const QString DeviceData = QStringLiteral("deviceData");
const QString Children = QStringLiteral("children");
const QString Type = QStringLiteral("type");
const QString Id = QStringLiteral("id");
const QString Value = QStringLiteral("value");
const QString Config = QStringLiteral("config");
const QString Meta = QStringLiteral("meta");
const QString Properties = QStringLiteral("properties");
const QString Transaction = QStringLiteral("transaction");
const QString Content = QStringLiteral("content");
const QString State = QStringLiteral("state");
const QString UpdateTime = QStringLiteral("updateTime");
const QString TsModValue = QStringLiteral("ts-mod-value");
const QString TsModTransaction = QStringLiteral("ts-mod-transaction");
const QString Scope = QStringLiteral("scope");
const QString Default = QStringLiteral("default");
const QString Messages = QStringLiteral("messages");
} // namespace TreeKeyText

namespace TransactionStateText {
const QString Pending = QStringLiteral("Pending");
const QString Success = QStringLiteral("Success");
const QString Failed = QStringLiteral("Failed");
const QString Confirmed = QStringLiteral("Confirmed");
const QString ConfirmationFailed = QStringLiteral("ConfirmationFailed");
} // namespace TransactionStateText

namespace DevicePropertyText {
const QString DevSn = QStringLiteral("DEV_SN");
const QString PcbSn = QStringLiteral("PCB_SN");
const QString Version = QStringLiteral("version");
const QString SerialNotSet = QStringLiteral("SN_not_set");
const QString ApplySuffix = QStringLiteral("_Apply");
// The only template among the texts: QString::arg fills %1, so arg("Gain") gives
// "deviceData.children.properties.children.Gain.properties", a dotted path down the serialised
// tree.
const QString PropertyPathTemplate = QStringLiteral("deviceData.children.properties.children.%1.properties");
} // namespace DevicePropertyText
