#include "console/secrets.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

struct SecretRegion {
    void* start;
    std::size_t size;
};

SecretRegion regions[max_secret_regions];
// A region is filled in before it is counted, so a signal handler that
// interrupts register_secret sees only complete entries.
volatile std::sig_atomic_t region_count = 0;

}  // namespace

void register_secret(void* start, std::size_t size) {
    std::size_t count = static_cast<std::size_t>(region_count);
    if (count == max_secret_regions) std::abort();
    regions[count] = {start, size};
    std::atomic_signal_fence(std::memory_order_release);
    region_count = static_cast<std::sig_atomic_t>(count + 1);
}

void clear_secrets() {
    // Called from signal handlers: explicit_bzero is memset that the compiler
    // may not drop, and memset is async-signal-safe; it only stores to memory
    // the program owns, without locks or allocation.
    std::size_t count = static_cast<std::size_t>(region_count);
    std::atomic_signal_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) explicit_bzero(regions[i].start, regions[i].size);
}
