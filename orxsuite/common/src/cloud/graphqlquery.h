#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One GraphQL operation: its text, sent verbatim, and its variables.
struct GraphQLQuery
{
    QString query;
    QVariantMap variables;
};

Q_DECLARE_METATYPE(GraphQLQuery)
