#include "helpers/logredaction.h"

#include <QUrl>
#include <QUrlQuery>

QString LogRedaction::describe(const QByteArray& data)
{
    const QString size = QStringLiteral("(%1 bytes)").arg(data.size());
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
