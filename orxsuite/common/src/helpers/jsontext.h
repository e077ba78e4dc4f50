#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

// JSON text from outside. Qt's parser leaks the earlier value of a key that an object repeats
// when that value is an object or an array, so a text with a repeated key is refused before
// Qt reads it.
class JsonText
{
public:
    // The document of text; a null document (error IllegalValue at the repeated key) when an
    // object repeats a key.
    static QJsonDocument parse(const QByteArray& text, QJsonParseError* error = nullptr);

    // True when an object in text names a key twice (keys compared after their escapes are
    // decoded). Reads only as much structure as it needs: the text need not be valid JSON.
    static bool hasRepeatedKey(const QByteArray& text, int* offset = nullptr);
};
