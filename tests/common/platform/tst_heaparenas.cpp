// The heap arena cap sets process-wide state: this executable is its own process.

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <QtTest>

#include "platform/platform.h"

// Under AddressSanitizer the C library's allocator is not in use: nothing here can be measured.
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
namespace {
// The arenas malloc_info lists, the main one included.
int heapArenas()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (!stream)
        return -1;
    malloc_info(0, stream);
    std::fclose(stream);
    const int count = QByteArray(text, int(size)).count("<heap nr=");
    std::free(text);
    return count;
}

// The resident anonymous memory of this process, in kB.
qint64 rssAnonKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace
#endif

class TestHeapArenas : public QObject
{
    Q_OBJECT

private slots:
    void manyThreadsShareTheCappedArenas();
    void freedPagesGoBackToTheSystem();
};

void TestHeapArenas::manyThreadsShareTheCappedArenas()
{
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    QSKIP("needs the C library's own allocator");
#else
    QVERIFY(Platform::limitHeapArenas(Platform::manyThreadHeapArenas));
    // A thread takes an arena at its first allocation, a new one while the cap allows: all of
    // them allocate before any of them ends, as a device's threads do.
    constexpr int threads = 24;
    std::atomic<int> allocated{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> pool;
    // Lets the threads go and ends them, also when a check fails first.
    const auto endPool = qScopeGuard([&] {
        release.set_value();
        for (std::thread& thread : pool)
            thread.join();
    });
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&allocated, released] {
            std::vector<char*> blocks;
            for (int size = 16; size <= 4096; size *= 2)
                blocks.push_back(new char[size]);
            ++allocated;
            released.wait();
            for (char* block : blocks)
                delete[] block;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(allocated.load(), threads, 60000);
    const int arenas = heapArenas();
    QVERIFY2(arenas >= 1 && arenas <= Platform::manyThreadHeapArenas, qPrintable(QString::number(arenas)));
#endif
}

void TestHeapArenas::freedPagesGoBackToTheSystem()
{
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    QSKIP("needs the C library's own allocator");
#else
    // A burst of small blocks, of which a few stay: the freed ones between them cannot go back to
    // the system with the top of the heap and stay resident until released.
    constexpr int blockSize = 1000;
    constexpr int blocks = 96 * 1024;
    std::vector<char*> burst(blocks);
    for (char*& block : burst) {
        block = static_cast<char*>(std::malloc(blockSize));
        std::memset(block, 1, blockSize);
    }
    std::vector<char*> kept;
    for (int i = 0; i < blocks; ++i) {
        if (i % 64 == 0)
            kept.push_back(burst[i]);
        else
            std::free(burst[i]);
    }
    const qint64 before = rssAnonKb();
    QVERIFY(Platform::releaseFreeHeap());
    const qint64 after = rssAnonKb();
    for (char* block : kept)
        std::free(block);
    // About 90 MB were freed; most of it is whole pages.
    QVERIFY2(before - after > 48 * 1024, qPrintable(QStringLiteral("%1 kB -> %2 kB").arg(before).arg(after)));
#endif
}

QTEST_GUILESS_MAIN(TestHeapArenas)
#include "tst_heaparenas.moc"
