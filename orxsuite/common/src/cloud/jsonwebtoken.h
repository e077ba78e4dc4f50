#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// A token as the cloud issues it. The text is opaque except for the claims of a JSON Web Token's
// payload; nothing checks its signature or its time claims.
class JsonWebToken
{
public:
    JsonWebToken() = default;
    JsonWebToken(const QString& text)
        : m_text(text)
    {}

    const QString& text() const { return m_text; }
    bool isEmpty() const { return m_text.isEmpty(); }

    // The payload of a three-part token (base64url, padding optional) as a map; empty otherwise.
    QVariantMap payload() const;
    // The payload's value under name; invalid when absent.
    QVariant claim(const QString& name) const;

    // The payload of a token text, as a pure function for outside input.
    static QVariantMap decodePayload(const QString& text);

    bool operator==(const JsonWebToken& other) const { return m_text == other.m_text; }
    bool operator!=(const JsonWebToken& other) const { return m_text != other.m_text; }
    bool operator==(const QString& text) const { return m_text == text; }
    bool operator!=(const QString& text) const { return m_text != text; }

private:
    QString m_text;
};

Q_DECLARE_METATYPE(JsonWebToken)
