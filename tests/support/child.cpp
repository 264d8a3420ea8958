/*
 * Runs a program as a forked child with stdin on /dev/null and stdout and stderr in files, which
 * Out and Err reread whole on each call, so waiting for output is polling. Each live pid sits in a
 * slot of a fixed table of atomics, so the interrupt handler can kill it without locks. WaitStatus
 * reaps the child, frees its slot and keeps the status, after which the object only reports that
 * status. Stop and Wait fall back to SIGKILL and a blocking reap when time runs out, and the
 * destructor does the same at once.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The children not yet reaped (the first 64 at once), for KillChildrenOnInterrupt.
std::array<std::atomic<pid_t>, 64> g_running{};

// Moves the first slot holding was to pid: Track(pid, 0) takes a free slot and Track(0, pid) frees
// that pid's slot; with all 64 taken, the pid goes untracked.
void Track(pid_t pid, pid_t was) {
    for (std::atomic<pid_t>& slot : g_running) {
        pid_t expected = was;
        if (slot.compare_exchange_strong(expected, pid)) {
            return;
        }
    }
}

// Uses only atomic loads, kill and _exit, which may run inside a signal handler; _exit skips
// destructors, and SIGINT (2) ends the run with status 130.
extern "C" void KillRunningAndExit(int sig) {
    for (std::atomic<pid_t>& slot : g_running) {
        const pid_t pid = slot.load();
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
    _exit(128 + sig);
}

// Often enough that the time a child took is known to a millisecond or two.
constexpr std::chrono::milliseconds WAIT_TICK{1};

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& dir, const std::string& name) {
    // Shared by every Child and atomic, so concurrent constructions get distinct names: the first
    // unnamed child writes child1.out and child1.err.
    static std::atomic<int> serial{0};
    const std::string base = dir + "/" + (name.empty() ? "child" + std::to_string(++serial) : name);
    m_out = base + ".out";
    m_err = base + ".err";
    std::vector<std::string> all = args;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // An original is closed only above 2, because open may itself have returned 0, 1 or 2 when
        // one of those was closed, and closing it would undo the dup2.
        for (const int fd : {in, o, e}) {
            if (fd > 2) {
                close(fd);
            }
        }
        // The test may have blocked signals for its own threads: the child starts afresh.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit keeps the child from running the parent's exit
        // handlers.
        _exit(127);
    }
    if (m_pid > 0) {
        Track(m_pid, 0);
    }
}

Child::~Child() {
    if (m_pid > 0) {
        Stop(SIGKILL, std::chrono::milliseconds(0));
    }
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (Out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string Child::FirstLine(std::chrono::milliseconds within) {
    if (!WaitForOutput("\n", within)) {
        return {};
    }
    const std::string out = Out();
    return out.substr(0, out.find('\n'));
}

void Child::Signal(int sig) {
    if (m_pid > 0) {
        kill(m_pid, sig);
    }
}

std::optional<int> Child::WaitStatus(std::chrono::milliseconds within) {
    if (m_pid <= 0) {
        return m_status;
    }
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        int status = 0;
        // WNOHANG returns at once, and only a result equal to the pid means the child has ended;
        // the status is kept for later calls, which come through the early return above.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            Track(0, m_pid);
            m_pid = -1;
            m_status = status;
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(WAIT_TICK);
    }
}

std::optional<int> Child::Stop(int sig, std::chrono::milliseconds within) {
    Signal(sig);
    if (m_pid > 0 && !WaitStatus(within)) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        Track(0, m_pid);
        m_pid = -1;
        m_status = status;
    }
    return m_status;
}

int Child::Wait(std::chrono::milliseconds within) {
    if (m_pid > 0 && !WaitStatus(within)) {
        Stop(SIGKILL, std::chrono::milliseconds(0));
        return -1;
    }
    // A child ended by a signal has a status but no exit code, so it also yields -1.
    return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
}

std::string Child::Out() const {
    return ReadAll(m_out);
}

std::string Child::Err() const {
    return ReadAll(m_err);
}

std::string Child::Describe(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

void Child::KillChildrenOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = KillRunningAndExit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
