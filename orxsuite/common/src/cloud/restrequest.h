#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

enum class RestRequestMethod : int
{
    Get = 1,
    Post = 2,
    Put = 3,
    Head = 4,
    Delete = 5,
    Patch = 6,
    Options = 7
};

// One request to a cloud REST base. The constructor adds the cloud's API key as "x-api-key",
// replacing any value the caller gave under that name.
class RestRequest
{
public:
    RestRequest(RestRequestMethod method, const QString& path, const QByteArray& body = {},
                const QMap<QString, QString>& headers = {}, bool requiresAuth = true);

    RestRequestMethod method;
    QString path;
    QByteArray body;
    QMap<QString, QString> headers;
    bool requiresAuth;
};
