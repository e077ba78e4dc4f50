#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// SQL text and its bound values, built from a statement map.
//
// Statement maps from inside the program may carry SQL text verbatim ("set" as text, a condition's
// "value" as text or a number). Values from outside go in the bound form: "set" as a map of column
// to value, and conditions with "bind": true, whose "value" is bound as it is.
class SqlStatement
{
public:
    QString text;
    QVariantList values; // bound positionally, in the order of the ? placeholders

    bool isEmpty() const { return text.isEmpty(); }

    static QString table(const QVariantMap& statement);
    // The key under which select rows are delivered: "object", else the table.
    static QString rowKey(const QVariantMap& statement);

    // Empty when the map has no table or no column.
    static SqlStatement create(const QVariantMap& statement);
    // Empty when the map has no table.
    static SqlStatement update(const QVariantMap& statement);
    static SqlStatement select(const QVariantMap& statement);
    // "WHERE ..." or empty; bound values are appended to values.
    static QString where(const QVariantMap& statement, QVariantList* values);

    static QString quoteIdentifier(const QString& name);
};
