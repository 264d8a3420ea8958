// The station's platform part on POSIX: signals taken by a thread of their own, isatty and
// gethostname.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "station/station_platform.h"

namespace station::platform {

struct StopRequests::Impl {
    std::atomic<bool> done{false};
    std::thread thread;
};

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) are taken by a thread of their own: they are
// blocked here, before the station's threads start, and every thread made afterwards inherits
// the mask.
StopRequests::StopRequests(std::function<void(int)> onStop) : m_impl(std::make_unique<Impl>()) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_impl->thread = std::thread([impl = m_impl.get(), signals, onStop = std::move(onStop)] {
        const timespec tick{0, 100 * 1000 * 1000};
        int count = 0;
        while (!impl->done) {
            const int sig = sigtimedwait(&signals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                onStop(++count);
            }
        }
    });
}

StopRequests::~StopRequests() {
    m_impl->done = true;
    m_impl->thread.join();
}

void IgnoreWriteSignals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

}  // namespace station::platform
