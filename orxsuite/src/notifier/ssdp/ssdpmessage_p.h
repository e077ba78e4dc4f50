/*
 * Parsed content of one SsdpMessage: parse() fills type, headers and valid from raw, and valid
 * stays false unless the whole datagram parsed.
 */
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include "ssdpmessage.h"

class SsdpMessagePrivate : public QObject
{
    Q_OBJECT
public:
    SsdpMessagePrivate(SsdpMessage* message, const QString& datagram, const QString& senderAddress);

    void parse();

    bool valid = false;
    SsdpMessage::Type type = SsdpMessage::Invalid;
    QMap<QString, QString> headers;
    QString senderAddress;
    SsdpMessage* const q;
    QString raw;
};
