#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QAbstractSocket>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "device/types.h"

class PropertyReaderWorkerPrivate;

// The property reader's worker, on the reader's own thread: connects to one device, checks that it
// is the expected one, walks and reads its property list, keeps the values current and writes
// transactions with read-back confirmation. Every exchange blocks this thread.
class PropertyReaderWorker : public QObject
{
    Q_OBJECT
public:
    // stopFlag, shared with the owner, ends every walk, pause and pass once raised. monotonicClock
    // (milliseconds) times the update schedule; without one, the system's monotonic clock.
    explicit PropertyReaderWorker(const QVariantList& properties,
                                  std::shared_ptr<std::atomic<bool>> stopFlag = {},
                                  std::function<qint64()> monotonicClock = {}, QObject* parent = nullptr);
    ~PropertyReaderWorker() override;

    // Any thread: ends a blocked exchange at once and every later one. For the owner about to
    // destroy the worker.
    void abortConnection();

    Types::DeviceConnectionState state() const;
    QVariantList propertyList() const;

    // A serial a device may have: not blank after trimming and not "SN_not_set" in any letter case.
    static bool isValidSerial(const QVariant& serial);
    // Property numbers from 32768 on have no registers of their own (2N wraps in 16 bits).
    static bool isAddressable(uint number) { return number < 0x8000; }
    // The pending writes {name: value} by apply group: a name joins the longest prefix that a
    // listed "<prefix>_Apply" property gives it (letter case aside), else a group of its own.
    static QMap<QString, QVariantMap> applyGroups(const QStringList& propertyNames,
                                                  const QVariantMap& pending);
    // Numbers a walk takes at most before it counts the list as endless.
    static constexpr int maxListedNumbers = 65536;

signals:
    void deviceStateChanged(Types::DeviceConnectionState state);
    void updated(const QVariantMap& valueMap, bool flush);
    void updated(const QVariantMap& valueMap);
    void initialized(const QVariantMap& metaMap, const QVariantMap& valueMap);
    void error();
    void configChanged(const QVariantMap& config);
    void propertiesWritten(const QVariantMap& report);
    void transactionReportAvailable(const QVariantMap& report);

public slots:
    void initialize(const QString& sn, const QString& remoteAddress, ushort port);
    void setConfig(const QVariantMap& config);
    void writeTransaction(const QVariantMap& tree);
    void readTransaction(const QVariantMap& tree);
    bool writeProperty(const QString& propertyName, const QVariant& value);
    void writeGroups(const QMap<QString, QVariantMap>& groups);
    QVariantMap writeGroup(const QString& groupName, const QVariantMap& properties);
    QVariantMap writeProperties(QVariantMap& properties);

private slots:
    void initializeProperties();
    void initIPUserNameProperty();
    void updateProperties();
    void scheduleAllPropertiesForUpdate();
    void stop();
    QString filterPrintableAscii(const QString& str);
    void handleConnectionError(QAbstractSocket::SocketError error);

private:
    std::unique_ptr<PropertyReaderWorkerPrivate> const d;
};
