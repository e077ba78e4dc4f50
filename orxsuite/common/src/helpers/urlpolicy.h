#pragma once

#include <QString>
#include <QUrl>

// Which URLs the programs may reach: https and wss to any host with normal certificate checks;
// plain http and ws only to loopback hosts (127.0.0.0/8, ::1, "localhost"). Every other URL
// (another scheme, no host, a plain URL to another host) is refused.
class UrlPolicy
{
public:
    static bool isLoopbackHost(const QString& host);
    static bool isAllowed(const QUrl& url);
};
