#pragma once

#include <QByteArray>
#include <QString>

// Log forms of data that may carry secrets.
class LogRedaction
{
public:
    // A message for the log: its length and, when it reads as a URL, the path with every query
    // value masked ("orx://host/cloud/login?refresh_token=*** (120 bytes)").
    static QString describe(const QByteArray& data);
};
