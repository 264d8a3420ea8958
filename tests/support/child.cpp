#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& dir) {
    static std::atomic<int> serial{0};
    const std::string base = dir + "/child" + std::to_string(++serial);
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
        // The test may have blocked signals for its own threads: the child starts afresh.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

Child::~Child() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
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

int Child::Wait(std::chrono::milliseconds within) {
    if (m_pid <= 0) {
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + within;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Child::Out() const {
    return ReadAll(m_out);
}

std::string Child::Err() const {
    return ReadAll(m_err);
}
