/*
 * Maps a device's data tree through a list of recipes, one per matching table entry. mapMeta
 * rebuilds that list: it loads the device's entries, finds each entry's first present property,
 * builds a recipe from that property's descriptor and runs each recipe's mapMeta over the tree.
 * The other slots reuse the list, passing the tree through each recipe's matching slot in list
 * order, so they change nothing until mapMeta has run. The private class owns the recipes and
 * deletes them on clear and on destruction.
 */
#include "mapping/parameterconfigmapper.h"

#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"
#include "mapping/mappingrecipe.h"
#include "mapping/mappingrecipecreator.h"
#include "mapping/parametermappingsloader.h"

class ParameterConfigMapperPrivate
{
public:
    ~ParameterConfigMapperPrivate() { clearRecipes(); }

    void clearRecipes()
    {
        qDeleteAll(recipes);
        recipes.clear();
    }

    // Slot is a pointer to a MappingRecipe member that takes a tree and returns one. Each recipe
    // receives the previous recipe's output.
    template <typename Slot> QVariantMap runRecipes(const QVariantMap& data, Slot slot) const
    {
        QVariantMap result = data;
        for (MappingRecipe* recipe : recipes)
            result = (recipe->*slot)(result);
        return result;
    }

    static QStringList propertyNames(const QVariantMap& data) { return MappingPaths::propertyNames(data); }
    static QString propertyMeta(const QString& name, const QVariantMap& data)
    {
        // An entry with no present property gets an empty descriptor. metaTypeOf turns that into
        // Value unless the entry has its own type or the WriteOption flag.
        if (name.isEmpty())
            return {};
        return MappingPaths::propertiesOf(data, name).value(MappingKeyText::Meta).toString();
    }

    QVector<MappingRecipe*> recipes;
};

ParameterConfigMapper::ParameterConfigMapper(QObject* parent)
    : AbstractMapper(parent)
    , d(std::make_unique<ParameterConfigMapperPrivate>())
{}

ParameterConfigMapper::~ParameterConfigMapper() = default;

QVariantMap ParameterConfigMapper::mapMeta(const QVariantMap& data)
{
    // Every reconnect maps the meta tree anew: the recipes of the earlier call go.
    d->clearRecipes();

    const QStringList names = ParameterConfigMapperPrivate::propertyNames(data);
    // The loader and creator are local objects. The loader caches the table for the whole process,
    // so only the entry selection repeats on each call.
    ParameterMappingsLoader loader;
    MappingRecipeCreator creator;
    const QVector<ParameterMapping> mappings = loader.mappingsFor(data);
    d->recipes.reserve(mappings.size());
    for (const ParameterMapping& mapping : mappings) {
        const QString property = mapping.firstPresentProperty(names);
        d->recipes.append(
            creator.create(mapping, ParameterConfigMapperPrivate::propertyMeta(property, data)));
    }
    // Each recipe sees the nodes of the ones before it: parents come before their children.
    return d->runRecipes(data, &MappingRecipe::mapMeta);
}

QVariantMap ParameterConfigMapper::mapValue(const QVariantMap& data)
{
    return d->runRecipes(data, &MappingRecipe::mapValue);
}

QVariantMap ParameterConfigMapper::mapTransaction(const QVariantMap& data)
{
    return d->runRecipes(data, &MappingRecipe::mapTransaction);
}

QVariantMap ParameterConfigMapper::mapTransactionState(const QVariantMap& data)
{
    return d->runRecipes(data, &MappingRecipe::mapTransactionState);
}

QVariantMap ParameterConfigMapper::mapTransactionRead(const QVariantMap& data)
{
    return d->runRecipes(data, &MappingRecipe::mapTransactionRead);
}

// The returned vector shares the pointers with the mapper. They are deleted by the next mapMeta or
// when the mapper is destroyed.
QVector<MappingRecipe*> ParameterConfigMapper::recipes() const
{
    return d->recipes;
}
