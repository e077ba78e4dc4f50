/*
 * Checks ContextCallback, which queues a function to run later in the thread of a context QObject
 * and drops it when there is no context or the context is gone. It also checks the relay helper,
 * which wraps a function so that each call copies its arguments and queues them the same way.
 * Posts come from the context's own thread and from other threads, contexts are deleted before and
 * after posting and while another thread keeps posting, and the connections left on a context's
 * destroyed signal are counted.
 */
#include <atomic>

#include <QAtomicInt>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include "eventwait.h"
#include "helpers/contextcallback.h"

class tst_ContextCallback : public QObject
{
    Q_OBJECT
private slots:
    void runsLaterInTheContextThread();
    void dropsWithoutContext();
    void dropsWhenContextDeletedBeforePost();
    void dropsQueuedCallWhenContextDeleted();
    void relaySkipsEmptyCallback();
    void contextDeletedWhileAnswersInFlight();
    void longLivedContextKeepsNoConnections();
};

void tst_ContextCallback::runsLaterInTheContextThread()
{
    // Posted from the context's own thread: never inside the call.
    QObject context;
    int calls = 0;
    // post returns true when it queued the call. calls is still 0 right after, so the function
    // never runs inside post; QTRY_COMPARE spins the event loop until it has run.
    QVERIFY(ContextCallback(&context).post([&calls]() { ++calls; }));
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);

    // Posted from another thread: runs in the context's thread.
    const ContextCallback target(&context);
    QThread* ranIn = nullptr;
    // The poster thread ends right after posting, so waiting for it makes sure the post happened
    // before the main thread, where context lives, runs its event loop.
    std::unique_ptr<QThread> poster(QThread::create(
        [&target, &ranIn]() { target.post([&ranIn]() { ranIn = QThread::currentThread(); }); }));
    poster->start();
    QVERIFY(poster->wait(eventTimeoutMs));
    QTRY_COMPARE(ranIn, QThread::currentThread());
}

void tst_ContextCallback::dropsWithoutContext()
{
    bool called = false;
    // A default-constructed or null-context callback refuses at once. queuedEventsHandled must
    // then succeed before called is checked, giving a wrongly queued call its chance to run.
    QVERIFY(!ContextCallback().post([&called]() { called = true; }));
    QVERIFY(!ContextCallback(nullptr).isAlive());
    QVERIFY(queuedEventsHandled(this, eventTimeoutMs));
    QVERIFY(!called);
}

void tst_ContextCallback::dropsWhenContextDeletedBeforePost()
{
    auto* context = new QObject;
    const ContextCallback target(context);
    QVERIFY(target.isAlive());
    // isAlive turns false as soon as the context is deleted, without running the event loop, and
    // post then refuses.
    delete context;
    QVERIFY(!target.isAlive());
    bool called = false;
    QVERIFY(!target.post([&called]() { called = true; }));
    QVERIFY(queuedEventsHandled(this, eventTimeoutMs));
    QVERIFY(!called);
}

void tst_ContextCallback::dropsQueuedCallWhenContextDeleted()
{
    auto* context = new QObject;
    bool called = false;
    QVERIFY(ContextCallback(context).post([&called]() { called = true; }));
    // The call was queued while the context lived; deleting the context must keep it from being
    // delivered.
    delete context;
    QVERIFY(queuedEventsHandled(this, eventTimeoutMs));
    QVERIFY(!called);
}

void tst_ContextCallback::relaySkipsEmptyCallback()
{
    QObject context;
    // An empty function or a null context gives an empty relay, which tests false.
    QVERIFY(!ContextCallback::relay<int>(&context, {}));
    QVERIFY(!ContextCallback::relay<int>(nullptr, [](const int&) {}));

    int received = 0;
    const auto relay =
        ContextCallback::relay<int>(&context, [&received](const int& value) { received = value; });
    QVERIFY(relay);
    // Calling the relay only queues: received stays 0 until the event loop runs.
    relay(7);
    QCOMPARE(received, 0);
    QTRY_COMPARE(received, 7);

    // Any number of arguments, copied at the call.
    int calls = 0;
    const auto none = ContextCallback::relay<>(&context, [&calls]() { ++calls; });
    none();
    QString text = QStringLiteral("before");
    QString got;
    const auto two = ContextCallback::relay<QString, int>(
        &context, [&](const QString& s, const int& n) { got = s + QString::number(n); });
    two(text, 2);
    text = QStringLiteral("after");
    QTRY_COMPARE(calls, 1);
    QTRY_COMPARE(got, QStringLiteral("before2"));
}

// Contexts live in a receiver thread and are deleted there while poster threads keep answering
// into them: no callback may run on a deleted context (checked by the sanitizers and by the flag).
void tst_ContextCallback::contextDeletedWhileAnswersInFlight()
{
    struct Context : QObject
    {
        // Per-round flag read by the callbacks: true between this object's construction and
        // destruction.
        std::atomic<bool>* alive;
        explicit Context(std::atomic<bool>* flag)
            : alive(flag)
        {
            *alive = true;
        }
        ~Context() override { *alive = false; }
    };

    QThread receiver;
    QObject helper; // runs work in the receiver thread
    helper.moveToThread(&receiver);
    receiver.start();
    // Stops and joins the receiver thread also when a check returns early.
    const auto endReceiver = qScopeGuard([&receiver] {
        receiver.quit();
        receiver.wait();
    });
    std::atomic<int> delivered{0};
    std::atomic<int> wrong{0};

    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> alive{false};
        auto* context = new Context(&alive);
        // The context lives in the receiver thread, so every callback posted to it must run there,
        // and it is deleted there through helper.
        context->moveToThread(&receiver);
        const ContextCallback target(context);
        std::atomic<bool> stop{false};
        std::atomic<int> posted{0};
        std::unique_ptr<QThread> poster(QThread::create([&]() {
            while (!stop) {
                // A callback counts as wrong if it runs after the destructor cleared alive, or
                // outside the receiver thread.
                target.post([&]() {
                    if (!alive || QThread::currentThread() != &receiver)
                        ++wrong;
                    ++delivered;
                });
                ++posted;
            }
        }));
        poster->start();
        // On an early return the poster is stopped and joined before stop, poster and alive go out
        // of scope.
        const auto endPoster = qScopeGuard([&stop, &poster] {
            stop = true;
            poster->wait();
        });
        // Answers are on their way when the context goes.
        QVERIFY(runEventsUntil([&posted] { return posted > 0; }, eventTimeoutMs));
        // BlockingQueuedConnection runs the delete in the receiver thread and returns only once it
        // is done, while the poster is still posting.
        QMetaObject::invokeMethod(
            &helper, [context]() { delete context; }, Qt::BlockingQueuedConnection);
        stop = true;
        QVERIFY(poster->wait(eventTimeoutMs));
        QVERIFY(!target.isAlive());
        // Drain whatever was queued before the context went away.
        QMetaObject::invokeMethod(
            &helper, []() {}, Qt::BlockingQueuedConnection);
    }
    receiver.quit();
    QVERIFY(receiver.wait(eventTimeoutMs));
    QCOMPARE(wrong.load(), 0);
    // Some callbacks must have run, or a zero wrong count would prove nothing.
    QVERIFY(delivered.load() > 0);
}

// A context that lives for years gets many requests: finished ones must not pile up on it.
void tst_ContextCallback::longLivedContextKeepsNoConnections()
{
    // receivers() is a protected QObject member, so a subclass exposes it for the
    // destroyed(QObject*) signal.
    struct Probe : QObject
    {
        int destroyedReceivers() const { return receivers(SIGNAL(destroyed(QObject*))); }
    };
    Probe context;
    {
        const ContextCallback kept(&context);
        for (int i = 0; i < 1000; ++i)
            ContextCallback::relay<int>(&context, [](const int&) {})(i);
        // Counted without running the event loop: only kept holds a connection to destroyed, and
        // the 1000 relay calls, queued or not, add none.
        QCOMPARE(context.destroyedReceivers(), 1);
    }
    // Destroying kept removes its connection.
    QCOMPARE(context.destroyedReceivers(), 0);
}

QTEST_GUILESS_MAIN(tst_ContextCallback)
#include "tst_contextcallback.moc"
