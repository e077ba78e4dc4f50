#pragma once

#include <QObject>
#include <QString>

#include "mapping/parametermapping.h"

class MappingRecipe;

// Chooses a recipe's behaviours from a table entry and its property's format descriptor.
class MappingRecipeCreator : public QObject
{
    Q_OBJECT
public:
    explicit MappingRecipeCreator(QObject* parent = nullptr);
    ~MappingRecipeCreator() override;

    // A new recipe without parent; the caller owns it.
    MappingRecipe* create(const ParameterMapping& mapping, const QString& metaText);
    // The entry's own "type", "Option" for "WriteOption", else "Number" or "Value" by the descriptor.
    static QString metaTypeOf(const ParameterMapping& mapping, const QString& metaText);
};
