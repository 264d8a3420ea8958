// Running one scenario of the soak: its image in a folder of its own, dbloader-sim with the
// scenario's device and faults, dbloader-cli against it, both as child processes, and the rules'
// verdict on what they did. And a watch on the machine, which may hold processes up for longer
// than a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/rules.h"
#include "tests/soak/scenario.h"

namespace soak {

using Clock = std::chrono::steady_clock;

struct Programs {
    std::string cli;
    std::string sim;
};

struct Outcome {
    bool pass = false;
    Clock::time_point begun;
    Clock::time_point ended;
    long stallMs = 0;  // the machine's longest hold-up during the run
    int tries = 1;
    bool seenOk = false;
    Expectation expected;
    long elapsedMs = 0;
    long boundMs = 0;
    std::string problem;
    std::string dir;
    std::string simCommand;
    std::string cliCommand;
    std::string cliErr;
};

// Runs the scenario once. Both programs log every byte with its time, into the run's folder,
// which is removed after a passing run unless `keep`.
Outcome Execute(const Scenario& s, const Programs& p, bool keep);

// Watches how late a short sleep of this process wakes up, to tell whether the machine held
// processes up while a run failed.
class StallWatch {
  public:
    void Start();
    ~StallWatch();
    // The longest hold-up that overlapped [from, to], in ms.
    long WorstMs(Clock::time_point from, Clock::time_point to) const;

  private:
    struct Stall {
        Clock::time_point begin;
        Clock::time_point end;
        long ms;
    };
    void Run();

    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mu;
    std::vector<Stall> m_stalls;
    std::thread m_thread;
};

}  // namespace soak
