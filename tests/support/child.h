// A program of ours run as a child process for the end-to-end tests: its output in files, its
// first line readable at once (a simulator names its port there), signals, and its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class Child {
  public:
    // Starts program with args; stdout and stderr go to files under dir.
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& dir);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line of stdout, waiting up to the time given; empty when none came.
    std::string FirstLine(std::chrono::milliseconds within = std::chrono::seconds(10));
    // Waits until stdout contains text; false after the time given.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds within);
    void Signal(int sig);
    // The exit code once it has ended (-1 after the time given or a signal; the child is
    // then killed).
    int Wait(std::chrono::milliseconds within);
    std::string Out() const;
    std::string Err() const;

  private:
    pid_t m_pid = -1;
    std::string m_out;
    std::string m_err;
};
