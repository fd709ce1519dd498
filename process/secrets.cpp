#include "process/secrets.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "process/register_traces.h"

namespace {

// A place is free while its size is 0. Its start is set before its size, and
// its size taken back first: lock-free atomics, so that a signal handler
// running clear_secrets between any two steps of register_secret or
// forget_secret sees each place either whole or free.
struct SecretRegion {
    std::atomic<void*> start{nullptr};
    std::atomic<std::size_t> size{0};
};
static_assert(std::atomic<void*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

SecretRegion regions[max_secret_regions];

}  // namespace

void register_secret(void* start, std::size_t size) {
    if (size == 0) return;
    for (SecretRegion& region : regions) {
        if (region.size.load(std::memory_order_relaxed) != 0) continue;
        region.start.store(start, std::memory_order_relaxed);
        region.size.store(size, std::memory_order_release);
        return;
    }
    std::abort();
}

void forget_secret(void* start) {
    for (SecretRegion& region : regions) {
        std::size_t size = region.size.load(std::memory_order_relaxed);
        if (size == 0 || region.start.load(std::memory_order_relaxed) != start) continue;
        explicit_bzero(start, size);
        region.size.store(0, std::memory_order_release);
        region.start.store(nullptr, std::memory_order_relaxed);
        clear_register_traces();
        return;
    }
}

void clear_secrets() {
    // Called from signal handlers: explicit_bzero is memset that the compiler
    // may not drop, and memset is async-signal-safe; it only stores to memory
    // the program owns, without locks or allocation.
    for (SecretRegion& region : regions) {
        std::size_t size = region.size.load(std::memory_order_acquire);
        if (size != 0) explicit_bzero(region.start.load(std::memory_order_relaxed), size);
    }
    clear_register_traces();
}
