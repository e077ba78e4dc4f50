#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>

// Log forms of data that may carry secrets.
class LogRedaction
{
public:
    // A message for the log: its length and, when it reads as a URL, the path with every query
    // value masked ("orx://host/cloud/login?refresh_token=*** (120 bytes)").
    static QString describe(const QByteArray& data);

    // The mask that stands for a secret value.
    static QString mask();

    // True for a name whose value is a secret: "access_token", "refresh_token", "id_token",
    // "Authorization" (any case), and every name that contains "password" (any case).
    static bool isSecretName(const QString& name);

    // A form body (key=value joined by "&") with the values of secret keys masked, and of "code"
    // (any case): in the token form it is the authorization code.
    static QString formBody(const QByteArray& body);

    // A JSON value with the values of secret keys masked at any depth; in an object whose "name"
    // contains "password", every member but "name" is masked.
    static QJsonValue jsonValue(const QJsonValue& value);
    // Compact JSON text of the map, masked as jsonValue().
    static QString jsonMap(const QVariantMap& map);
    // A body that holds a JSON object or array as masked compact JSON text; other bytes
    // only by their length ("(12 bytes)").
    static QString jsonBody(const QByteArray& body);
};
