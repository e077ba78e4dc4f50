/*
 * Checks MapperQueue, which chains AbstractMapper instances, and MapperQueueFactory, which
 * assembles one. TraceMapper appends its letter to a "trace" key, so the order of the chain can be
 * read from the result. Every operation runs front to back except mapTransaction, which runs back
 * to front, and a queue nested inside a queue takes part in that order as a single mapper. The
 * remaining tests cover how append treats null and duplicate entries, that a deleted mapper drops
 * out, and who owns the mappers a factory creates before and after build hands the queue out.
 */
#include <QtTest>

#include "mapping/alarmmapper.h"
#include "mapping/mapperqueue.h"
#include "mapping/mapperqueuefactory.h"
#include "mapping/parameterconfigmapper.h"
#include "treefixtures.h"

namespace {

// Appends its letter to the "trace" text of every tree it maps.
class TraceMapper : public AbstractMapper
{
public:
    explicit TraceMapper(const QString& letter, QObject* parent = nullptr)
        : AbstractMapper(parent)
        , m_letter(letter)
    {}

    QVariantMap mapMeta(const QVariantMap& data) override { return trace(data); }
    QVariantMap mapValue(const QVariantMap& data) override { return trace(data); }
    QVariantMap mapTransaction(const QVariantMap& data) override { return trace(data); }
    QVariantMap mapTransactionState(const QVariantMap& data) override { return trace(data); }
    QVariantMap mapTransactionRead(const QVariantMap& data) override { return trace(data); }

private:
    // data is taken by value, so the caller's map is unchanged. A missing trace starts as an empty
    // string.
    QVariantMap trace(QVariantMap data) const
    {
        data.insert("trace", data.value("trace").toString() + m_letter);
        return data;
    }

    QString m_letter;
};

using Operation = QVariantMap (AbstractMapper::*)(const QVariantMap&);

} // namespace

Q_DECLARE_METATYPE(Operation)

class TestMapperQueue : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void emptyQueuePassesEverything();
    void appendKeepsDuplicatesAndSkipsNull();
    void destroyedMapperDropsOut();
    void factoryBuildsTheConnectorQueue();
    void factoryIgnoresUnknownKinds();
    void buildStartsAnIndependentQueue();
    void resetKeepsHandedOutQueue();
    void factoryDeletesUnusedQueue();
};

void TestMapperQueue::order_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("flat");   // queue [A, B]
    QTest::addColumn<QString>("nested"); // queue [A, [B, C]]

    QTest::newRow("mapMeta") << Operation(&AbstractMapper::mapMeta) << "AB"
                             << "ABC";
    QTest::newRow("mapValue") << Operation(&AbstractMapper::mapValue) << "AB"
                              << "ABC";
    // Transactions run in reverse, and the nested queue reverses too: C, then B, then A.
    QTest::newRow("mapTransaction") << Operation(&AbstractMapper::mapTransaction) << "BA"
                                    << "CBA";
    QTest::newRow("mapTransactionState") << Operation(&AbstractMapper::mapTransactionState) << "AB"
                                         << "ABC";
    QTest::newRow("mapTransactionRead") << Operation(&AbstractMapper::mapTransactionRead) << "AB"
                                        << "ABC";
}

void TestMapperQueue::order()
{
    QFETCH(Operation, operation);
    QFETCH(QString, flat);
    QFETCH(QString, nested);

    TraceMapper a("A"), b("B"), c("C");
    MapperQueue flatQueue;
    flatQueue.append(&a);
    flatQueue.append(&b);
    // The other keys of the input survive every mapper.
    QCOMPARE((flatQueue.*operation)({{"x", 1}}), (QVariantMap{{"x", 1}, {"trace", flat}}));

    MapperQueue inner;
    inner.append(&b);
    inner.append(&c);
    MapperQueue outer;
    outer.append(&a);
    outer.append(&inner);
    QCOMPARE((outer.*operation)({}).value("trace").toString(), nested);
}

void TestMapperQueue::emptyQueuePassesEverything()
{
    MapperQueue queue;
    const QVariantMap data = treeFromJson("{'deviceData': {'children': {'a': {'value': 1}}}}");
    for (Operation operation :
         {&AbstractMapper::mapMeta, &AbstractMapper::mapValue, &AbstractMapper::mapTransaction,
          &AbstractMapper::mapTransactionState, &AbstractMapper::mapTransactionRead})
        COMPARE_TREE((queue.*operation)(data), data);
}

void TestMapperQueue::appendKeepsDuplicatesAndSkipsNull()
{
    TraceMapper a("A");
    MapperQueue queue;
    queue.append(&a);
    // The null pointer is not added, while the same mapper appended twice stays twice and runs
    // twice. Appending does not make the queue its parent.
    queue.append(nullptr);
    queue.append(&a);
    QCOMPARE(queue.count(), 2);
    QCOMPARE(queue.mapValue({}).value("trace").toString(), QString("AA"));
    QCOMPARE(a.parent(), nullptr);
}

void TestMapperQueue::destroyedMapperDropsOut()
{
    TraceMapper a("A");
    auto* b = new TraceMapper("B");
    MapperQueue queue;
    queue.append(&a);
    queue.append(b);
    // Once b is deleted, the queue no longer calls it, and no dangling pointer is used.
    delete b;
    QCOMPARE(queue.mapValue({}).value("trace").toString(), QString("A"));
}

void TestMapperQueue::factoryBuildsTheConnectorQueue()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::Alarm);
    factory.addMapper(MapperQueueFactory::ParameterConfig);
    // The Queue kind adds an empty nested MapperQueue, which counts as one entry.
    factory.addMapper(MapperQueueFactory::Queue);
    // build hands ownership to the caller. The queue has no parent, and the created mappers are
    // its direct children in the order they were added.
    QScopedPointer<MapperQueue> queue(factory.build());
    QVERIFY(queue);
    QVERIFY(!queue->parent());
    QCOMPARE(queue->count(), 3);
    const QList<AbstractMapper*> mappers =
        queue->findChildren<AbstractMapper*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(mappers.size(), 3);
    QVERIFY(qobject_cast<AlarmMapper*>(mappers.at(0)));
    QVERIFY(qobject_cast<ParameterConfigMapper*>(mappers.at(1)));
    QVERIFY(qobject_cast<MapperQueue*>(mappers.at(2)));

    // The alarm mapper runs first for values: the remembered record needs all four properties.
    const QVariantMap values = treeFromJson("{'deviceData': {'children': {'properties': {'children': {"
                                            "'Alarm': {'value': 3}, 'Alarm_Signature': {'value': 1},"
                                            "'Alarm_Action': {'value': 0}, 'Alarm_Msg': {'value': 'm'}}}}}}");
    queue->mapValue(values);
    // The first call only remembers the alarm record and the second writes it, so the result
    // differs from the input.
    QVERIFY(queue->mapValue(values) != values);
}

void TestMapperQueue::factoryIgnoresUnknownKinds()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::Alarm);
    // The values 7 and -1 match no kind and are skipped, so only the alarm mapper is created and
    // parented.
    factory.addMapper(static_cast<MapperQueueFactory::MapperType>(7));
    factory.addMapper(static_cast<MapperQueueFactory::MapperType>(-1));
    QScopedPointer<MapperQueue> queue(factory.build());
    QCOMPARE(queue->count(), 1);
    QCOMPARE(queue->children().size(), 1);
}

void TestMapperQueue::buildStartsAnIndependentQueue()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::Alarm);
    QScopedPointer<MapperQueue> first(factory.build());
    QScopedPointer<MapperQueue> second(factory.build());
    QVERIFY(first.data() != second.data());
    QCOMPARE(first->count(), 1);
    // Each build starts a new, empty queue for the mappers added afterwards.
    QCOMPARE(second->count(), 0);
    factory.addMapper(MapperQueueFactory::Alarm);
    // A mapper added after build goes to the next queue, never into the one already handed out.
    QCOMPARE(first->count(), 1);
}

void TestMapperQueue::resetKeepsHandedOutQueue()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::ParameterConfig);
    QScopedPointer<MapperQueue> built(factory.build());
    factory.addMapper(MapperQueueFactory::Alarm);
    // reset discards the pending Alarm mapper but leaves the queue already built intact.
    factory.reset();
    QCOMPARE(built->count(), 1);
    QCOMPARE(built->children().size(), 1);
    QScopedPointer<MapperQueue> fresh(factory.build());
    QCOMPARE(fresh->count(), 0);
}

void TestMapperQueue::factoryDeletesUnusedQueue()
{
    // A queue under construction that was never handed out goes with the factory (the leak check
    // of the sanitizer build would report it otherwise).
    QPointer<MapperQueueFactory> factory = new MapperQueueFactory;
    factory->addMapper(MapperQueueFactory::Alarm);
    factory->addMapper(MapperQueueFactory::ParameterConfig);
    // The delete goes through data() because the QPointer then reports whether the factory object
    // really went away.
    delete factory.data();
    QVERIFY(factory.isNull());
}

QTEST_GUILESS_MAIN(TestMapperQueue)
#include "tst_mapperqueue.moc"
