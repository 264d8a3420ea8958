// A program of ours run as a child process for the end-to-end tests and the fault soak: its output
// in files, its first line readable at once (a simulator names its port there), signals, and its
// end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class Child {
  public:
    // Starts program with args; stdout and stderr go to files under dir, NAME.out and NAME.err
    // (NAME: "childN" when name is empty).
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
          const std::string& name = {});
    // A child still running is killed.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when no process could be made for it (a program that cannot run ends with 127).
    bool Started() const { return m_pid > 0 || m_status.has_value(); }
    // The first line of stdout, waiting up to the time given; empty when none came.
    std::string FirstLine(std::chrono::milliseconds within = std::chrono::seconds(10));
    // Waits until stdout contains text; false after the time given.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds within);
    void Signal(int sig);
    // The exit code once it has ended (-1 after the time given or a signal; the child is
    // then killed).
    int Wait(std::chrono::milliseconds within);
    // Its status as waitpid gives it, once it has ended; nothing while it runs on after the time
    // given (it is left running) or when it never started.
    std::optional<int> WaitStatus(std::chrono::milliseconds within);
    // Sends sig, waits up to the time given and then kills it: its status as waitpid gives it
    // (nothing when it never started).
    std::optional<int> Stop(int sig, std::chrono::milliseconds within);
    std::string Out() const;
    std::string Err() const;

    // A status as waitpid gives it, in words: "exit 1", "killed by signal 9".
    static std::string Describe(int status);
    // From now on SIGINT and SIGTERM kill the children still running and then end this process
    // with status 128 + the signal: an interrupted run leaves no program of ours behind.
    static void KillChildrenOnInterrupt();

  private:
    pid_t m_pid = -1;  // while it runs
    std::optional<int> m_status;
    std::string m_out;
    std::string m_err;
};
