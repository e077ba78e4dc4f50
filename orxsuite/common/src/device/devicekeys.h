#pragma once

#include <QString>

// Texts shared by the device model, the connectors and the cloud sync. They are constructed when
// the library is loaded; do not read them from another static initialiser.

// Keys of the serialised data tree and of its schemas.
namespace TreeKeyText {
extern const QString DeviceData;       // "deviceData"
extern const QString Children;         // "children"
extern const QString Type;             // "type"
extern const QString Id;               // "id"
extern const QString Value;            // "value"
extern const QString Config;           // "config"
extern const QString Meta;             // "meta"
extern const QString Properties;       // "properties"
extern const QString Transaction;      // "transaction"
extern const QString Content;          // "content"
extern const QString State;            // "state"
extern const QString UpdateTime;       // "updateTime"
extern const QString TsModValue;       // "ts-mod-value"
extern const QString TsModTransaction; // "ts-mod-transaction"
extern const QString Scope;            // "scope"
extern const QString Default;          // "default"
extern const QString Messages;         // "messages"
} // namespace TreeKeyText

// States of a transaction in the transaction tree.
namespace TransactionStateText {
extern const QString Pending;
extern const QString Success;
extern const QString Failed;
extern const QString Confirmed;
extern const QString ConfirmationFailed;
} // namespace TransactionStateText

// Names of device properties and the markers that go with them.
namespace DevicePropertyText {
extern const QString DevSn;        // "DEV_SN"
extern const QString PcbSn;        // "PCB_SN"
extern const QString Version;      // "version"
extern const QString SerialNotSet; // "SN_not_set", a device without a serial number
extern const QString ApplySuffix;  // "_Apply", marks a property's apply companion
// "deviceData.children.properties.children.%1.properties", %1 a raw property's name.
extern const QString PropertyPathTemplate;
} // namespace DevicePropertyText
