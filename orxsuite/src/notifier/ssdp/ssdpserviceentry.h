#pragma once

#include <QDateTime>
#include <QString>

// One service that answered a search or announced itself; keyed by its USN.
struct SsdpServiceEntry
{
    QString cacheControl;
    QString usn;
    // The ST of an answer or the NT of an announcement.
    QString type;
    QString location;
    QString senderAddress;
    QString server;
    QDateTime timeReceived;
};
