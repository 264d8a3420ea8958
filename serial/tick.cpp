#include "serial/tick.h"

#include <atomic>
#include <chrono>

namespace {

std::uint32_t MonotonicTicks() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // Truncation to 32 bits is the wrap of the counter.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::atomic<TickSource> g_tickSource{nullptr};

}  // namespace

std::uint32_t GetTickCount32() {
    const TickSource source = g_tickSource.load();
    return source != nullptr ? source() : MonotonicTicks();
}

void SetTickSource(TickSource source) {
    g_tickSource.store(source);
}
