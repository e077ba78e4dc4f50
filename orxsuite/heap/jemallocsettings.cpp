// jemalloc's settings for the programs, read by the allocator at its first call.
#include <jemalloc/jemalloc.h>

// Some 2,500 threads at 500 devices, most of them asleep between reads: small thread caches (at
// most 32 pieces of a size, none over 4 kB) take the connector's resident memory there from 569 MB
// with the defaults to 437 MB (bench_connector), and a fixed number of arenas keeps that the same
// on any number of cores. Unused pages go back to the system ten seconds after they were freed,
// straight to clean ones: pages merely marked free (MADV_FREE) would stay resident until the
// system ran short.
const char* malloc_conf = "narenas:8,tcache_max:4096,tcache_nslots_small_max:32,tcache_nslots_large:8,"
                          "dirty_decay_ms:10000,muzzy_decay_ms:0";

namespace {
// The purging runs on jemalloc's own background thread, also while every other thread sleeps.
// Turned on once the allocator is up rather than in malloc_conf, as its manual advises.
[[maybe_unused]] const bool backgroundPurging = [] {
    bool on = true;
    return mallctl("background_thread", nullptr, nullptr, &on, sizeof on) == 0;
}();
} // namespace
