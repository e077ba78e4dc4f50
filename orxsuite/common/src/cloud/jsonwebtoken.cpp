/*
 * Reads the middle part of a dot-separated token as base64url-encoded JSON. Every malformed step
 * yields an empty map, and payload and claim decode afresh on each call.
 */
#include "cloud/jsonwebtoken.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "helpers/jsontext.h"

QVariantMap JsonWebToken::decodePayload(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    // The text must have exactly two dots.
    if (parts.size() != 3)
        return {};
    QByteArray encoded = parts.at(1).toLatin1();
    // Padding is stripped first, so a part ending in '==' decodes the same as one without it.
    while (encoded.endsWith('='))
        encoded.chop(1);
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64UrlEncoding |
                                                                     QByteArray::OmitTrailingEquals |
                                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const QJsonDocument document = JsonText::parse(*decoded);
    // A payload that is a JSON array or a scalar also gives an empty map.
    if (!document.isObject())
        return {};
    return document.object().toVariantMap();
}

QVariantMap JsonWebToken::payload() const
{
    return decodePayload(m_text);
}

QVariant JsonWebToken::claim(const QString& name) const
{
    return payload().value(name);
}
