/*
 * Turns request data into log text with secrets masked as "***". describe keeps only a URL's
 * scheme, host and path with query values masked, or else just the byte count. formBody masks
 * secret fields of a form body. jsonValue walks JSON recursively, masking members by key name and,
 * in an object whose "name" mentions a password, every other member; jsonMap and jsonBody wrap it
 * for maps and raw bodies. isSecretName is the rule these share.
 */
#include "helpers/logredaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include "helpers/jsontext.h"

QString LogRedaction::describe(const QByteArray& data)
{
    const QString size = QStringLiteral("(%1 bytes)").arg(data.size());
    // Data that is not a strict URL with a scheme, such as a JSON body, yields only "(12
    // bytes)"-style text.
    const QUrl url(QString::fromUtf8(data), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return size;

    QString text = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    const QUrlQuery query(url);
    QStringList items;
    const auto pairs = query.queryItems();
    for (const auto& pair : pairs)
        items.append(pair.first + QStringLiteral("=***"));
    if (!items.isEmpty())
        text += QLatin1Char('?') + items.join(QLatin1Char('&'));
    return text + QLatin1Char(' ') + size;
}

QString LogRedaction::mask()
{
    return QStringLiteral("***");
}

bool LogRedaction::isSecretName(const QString& name)
{
    // Exact names match case-insensitively, and any name containing "password", such as
    // "new_password", also counts.
    static const char* const secretNames[] = {"access_token", "refresh_token", "id_token", "authorization"};
    for (const char* secret : secretNames) {
        if (name.compare(QLatin1String(secret), Qt::CaseInsensitive) == 0)
            return true;
    }
    return name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

QString LogRedaction::formBody(const QByteArray& body)
{
    QStringList fields;
    const QList<QByteArray> pairs = body.split('&');
    for (const QByteArray& pair : pairs) {
        const int equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        // The name is decoded with "+" as a space and percent escapes resolved, so "pass%77ord"
        // counts as a password, while the logged key keeps its encoded form. "code=abc&x=1"
        // becomes "code=***&x=1".
        const QString name = QUrl::fromPercentEncoding(QByteArray(key).replace('+', ' '));
        // In the token form "code" is the authorization code.
        const bool secret =
            isSecretName(name) || name.compare(QLatin1String("code"), Qt::CaseInsensitive) == 0;
        // A field without "=" is logged unchanged, even under a secret name.
        if (equals >= 0 && secret)
            fields.append(QString::fromUtf8(key) + QLatin1Char('=') + mask());
        else
            fields.append(QString::fromUtf8(pair));
    }
    return fields.join(QLatin1Char('&'));
}

QJsonValue LogRedaction::jsonValue(const QJsonValue& value)
{
    if (value.isArray()) {
        QJsonArray array;
        const QJsonArray source = value.toArray();
        for (const QJsonValue& item : source)
            array.append(jsonValue(item));
        return array;
    }
    if (!value.isObject())
        return value;
    const QJsonObject source = value.toObject();
    const QJsonValue name = source.value(QLatin1String("name"));
    const bool passwordItem =
        name.isString() && name.toString().contains(QLatin1String("password"), Qt::CaseInsensitive);
    QJsonObject object;
    for (auto it = source.begin(); it != source.end(); ++it) {
        // {"name":"password","value":"x"} masks value and keeps name.
        const bool secret = isSecretName(it.key()) || (passwordItem && it.key() != QLatin1String("name"));
        // Values that are not masked are walked too, so nested objects and arrays get the same
        // treatment.
        object.insert(it.key(), secret ? QJsonValue(mask()) : jsonValue(it.value()));
    }
    return object;
}

QString LogRedaction::jsonMap(const QVariantMap& map)
{
    const QJsonObject object = jsonValue(QJsonObject::fromVariantMap(map)).toObject();
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString LogRedaction::jsonBody(const QByteArray& body)
{
    // JsonText::parse refuses a body that repeats a key, so such a body, like any text that is
    // neither object nor array, is logged only as its byte count.
    const QJsonDocument document = JsonText::parse(body);
    if (document.isObject())
        return QString::fromUtf8(
            QJsonDocument(jsonValue(document.object()).toObject()).toJson(QJsonDocument::Compact));
    if (document.isArray())
        return QString::fromUtf8(
            QJsonDocument(jsonValue(document.array()).toArray()).toJson(QJsonDocument::Compact));
    return QStringLiteral("(%1 bytes)").arg(body.size());
}
