/*
 * Returns the wrapping millisecond tick from the function SetTickSource stored, or from the system
 * when none is stored.
 */
#include "serial/tick.h"

#include <atomic>

#include "serial/platform.h"

namespace {

std::atomic<TickSource> g_tickSource{nullptr};

}  // namespace

std::uint32_t GetTickCount32() {
    // A single load, so a concurrent SetTickSource cannot change the source between the null check
    // and the call.
    const TickSource source = g_tickSource.load();
    return source != nullptr ? source() : serial_platform::TickCount();
}

void SetTickSource(TickSource source) {
    g_tickSource.store(source);
}
