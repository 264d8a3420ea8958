// The seeded fault soak: dbloader-cli runs downloads and version queries against dbloader-sim,
// each run with its own simulated device, image and faults drawn from a seed, and each judged by
// the protocol's rules (tests/soak/rules.h).
//
//   bench_soak [--jobs J] [--base-seed B] [--bin DIR] [--show] N   N runs, seeds B .. B+N-1
//   bench_soak --seed S                                             replays the run of seed S
//   --plan prints the runs and the outcomes the rules give them without running them.
//
// A process held up by the scheduler for longer than a time-out misses it for real: a failing
// run is tried again, up to three times in all, and one that passes on a later try is listed
// with what went wrong the first time.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/draw.h"
#include "tests/soak/rules.h"
#include "tests/soak/run.h"
#include "tests/soak/scenario.h"
#include "tests/support/child.h"

namespace soak {
namespace {

// Negative, so the runs get ahead of processes at the default niceness; the result of setpriority
// is not looked at, so where lowering niceness is refused the runs simply go on at the niceness
// they inherited.
constexpr int RUN_NICENESS = -10;
// Each seed is executed at most this many times; a pass ends the loop early, and only the last
// try's outcome is tallied.
constexpr int MOST_TRIES = 3;

// The whole text is built in one string and written with a single fputs and fflush. A failing run
// always gets the detail lines; a passing one gets them only when verbose is set.
void Report(const Scenario& s, const Outcome& o, bool verbose) {
    std::ostringstream t;
    if (!o.pass) {
        t << "FAIL seed " << s.seed << ": " << o.problem << " (" << o.elapsedMs << " ms)\n";
        // The stall figure belongs to the last try only, since the worker overwrites stallMs on
        // every try.
        if (o.tries > 1 || o.stallMs > 0) {
            t << "  tries: " << o.tries << "; the machine held processes up for " << o.stallMs
              << " ms during the last\n";
        }
        t << "  replay: bench_soak --seed " << s.seed << "\n";
    } else {
        t << "pass seed " << s.seed << ": " << (o.seenOk ? "success" : "failure") << " in "
          << o.elapsedMs << " ms (bound " << o.boundMs << " ms)\n";
    }
    if (!o.pass || verbose) {
        t << "  run: " << Summary(s) << "\n";
        // The rules' verdict for the scenario, beside the seen outcome, so a mismatch between them
        // can be read off directly.
        t << "  rules: " << (o.expected.ok ? "success" : "failure at " + o.expected.failsAt)
          << (o.expected.deviceSaves ? ", device saves" : "") << ", waits " << o.expected.ms
          << " ms\n";
        if (!o.simCommand.empty()) {
            t << "  sim: " << o.simCommand << "\n  cli: " << o.cliCommand << "\n";
        }
        if (!o.cliErr.empty()) {
            std::string err = o.cliErr;
            // Only the last 2000 characters are kept; a 5000-character stderr prints as "..."
            // followed by its final 2000.
            if (err.size() > 2000) {
                err = "..." + err.substr(err.size() - 2000);
            }
            // back() is only reached with a non-empty string, and a newline is added only when the
            // text lacks one.
            t << "  cli stderr: " << err << (err.back() == '\n' ? "" : "\n");
        }
        // A failing run's folder is always named. A passing run's folder is named only if it is
        // still on disk, which happens with --keep or a replay, since both pass keep as true to
        // Execute.
        if (!o.pass || std::filesystem::exists(o.dir)) {
            t << "  files: " << o.dir << "\n";
        }
    }
    std::fputs(t.str().c_str(), stdout);
    std::fflush(stdout);
}

// The figures: runs and their outcomes, expected and seen, by conversation, fault kind and step.
struct Tally {
    int runs = 0;
    int passed = 0;
    int expectedOk = 0;
    int seenOk = 0;
    int expectedFail = 0;
    int seenFail = 0;
};

struct Figures {
    std::map<std::string, Tally> byOp;
    std::map<std::string, Tally> byKind;
    std::map<std::string, Tally> byStep;
    std::vector<std::uint64_t> failedSeeds;
    std::vector<std::uint64_t> triedAgain;  // failed, then passed on a later try
    long worstSlackMs = LONG_MAX;           // least room left under a bound
    std::uint64_t worstSeed = 0;
    long mostBeyondMs = LONG_MIN;  // longest time a run took beyond its waits
    std::uint64_t mostBeyondSeed = 0;

    // A run counts once in its conversation's row and once for each distinct fault kind and step.
    // Two BlockAck faults therefore add one to the BlockAck row, not two. A run with no faults
    // goes under "(no fault)" among the kinds but into no step row.
    void Add(const Scenario& s, const Outcome& o) {
        auto add = [&](Tally& t) {
            ++t.runs;
            t.passed += o.pass ? 1 : 0;
            (o.expected.ok ? t.expectedOk : t.expectedFail) += 1;
            (o.seenOk ? t.seenOk : t.seenFail) += 1;
        };
        add(byOp[OpName(s.op)]);
        std::vector<std::string> kinds;
        std::vector<std::string> steps;
        for (const PlannedFault& f : s.faults) {
            kinds.push_back(sim::KindName(f.kind));
            steps.push_back(sim::StepName(f.step));
        }
        if (s.faults.empty()) {
            kinds.push_back("(no fault)");
        }
        for (auto* names : {&kinds, &steps}) {
            std::sort(names->begin(), names->end());
            names->erase(std::unique(names->begin(), names->end()), names->end());
        }
        for (const std::string& k : kinds) {
            add(byKind[k]);
        }
        for (const std::string& st : steps) {
            add(byStep[st]);
        }
        if (!o.pass) {
            failedSeeds.push_back(s.seed);
        }
        if (o.tries > 1 && o.pass) {
            triedAgain.push_back(s.seed);
        }
        // Slack is bound minus elapsed, and the smallest one is kept. A run of 900 ms under a 1000
        // ms bound leaves 100, and a negative value means a run went over its bound.
        if (o.boundMs - o.elapsedMs < worstSlackMs) {
            worstSlackMs = o.boundMs - o.elapsedMs;
            worstSeed = s.seed;
        }
        // This is the time spent beyond the waits the rules predicted. Starting at LONG_MIN means
        // the first run always sets it.
        if (o.elapsedMs - o.expected.ms > mostBeyondMs) {
            mostBeyondMs = o.elapsedMs - o.expected.ms;
            mostBeyondSeed = s.seed;
        }
    }
};

void PrintTable(const char* title, const std::map<std::string, Tally>& table) {
    std::printf("%-14s %6s %8s %8s %8s %8s\n", title, "runs", "ok exp", "ok seen", "fail exp",
                "fail seen");
    for (const auto& [name, t] : table) {
        std::printf("  %-12s %6d %8d %8d %8d %8d\n", name.c_str(), t.runs, t.expectedOk, t.seenOk,
                    t.expectedFail, t.seenFail);
    }
}

// Reads the Linux /proc link to this executable; if that fails, it falls back to the current
// directory.
std::string ExeDir() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

int Usage() {
    std::fputs(
        "usage: bench_soak [--jobs J] [--base-seed B] [--bin DIR] [--show] [--keep] [--plan] N\n"
        "       bench_soak [--bin DIR] [--plan] --seed S\n"
        "Runs N downloads and version queries of dbloader-cli against dbloader-sim (from DIR,\n"
        "by default the folder of this program) with random faults; the run of seed B + i is\n"
        "the i-th. A failing run prints its seed; --seed S replays it and shows its files.\n"
        "  --jobs J   runs at a time (default 2)\n"
        "  --show     one line per run\n"
        "  --plan     only print each run and the outcome the rules give it\n"
        "  --keep     keep every run's folder (failing runs' folders are always kept)\n",
        stderr);
    return 2;
}

// Accepts only a whole decimal string. An empty string, trailing characters such as "12x", or a
// value past the range (which sets errno) are all rejected. A leading '-' is refused because
// strtoull would otherwise wrap it to a huge positive value.
bool ParseNumber(const char* text, std::uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

int Main(int argc, char** argv) {
    std::uint64_t base = 1;
    std::uint64_t runs = 0;
    std::uint64_t jobs = 2;
    std::uint64_t single = 0;
    bool replay = false;
    bool show = false;
    bool plan = false;
    bool keep = false;
    bool haveRuns = false;
    std::string bin = ExeDir();
    // The empty branches are intentional: the parse in the condition does the work. An option that
    // takes a value steps i past that value with ++i.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--base-seed" && hasValue && ParseNumber(argv[++i], &base)) {
        } else if (a == "--seed" && hasValue && ParseNumber(argv[++i], &single)) {
            replay = true;
        } else if (a == "--jobs" && hasValue && ParseNumber(argv[++i], &jobs) && jobs >= 1) {
        } else if (a == "--bin" && hasValue) {
            bin = argv[++i];
        } else if (a == "--plan") {
            plan = true;
        } else if (a == "--show") {
            show = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (!haveRuns && ParseNumber(argv[i], &runs) && runs >= 1) {
            haveRuns = true;
        } else {
            return Usage();
        }
    }
    // Exactly one of --seed S or a run count N must be given; both or neither prints the usage.
    if (replay == haveRuns) {
        return Usage();
    }
    // Plan mode only draws and judges scenarios, so it comes before the check that the programs
    // exist and runs nothing.
    if (plan) {
        for (std::uint64_t i = 0; i < (replay ? 1 : runs); ++i) {
            const Scenario s = Draw(replay ? single : base + i);
            const Expectation e = Expect(s);
            std::printf("seed %llu: %s -> %s\n", static_cast<unsigned long long>(s.seed),
                        Summary(s).c_str(), e.ok ? "success" : ("failure at " + e.failsAt).c_str());
        }
        return 0;
    }
    // Where allowed, the runs (and the programs they start) get ahead of the builds around
    // them: a device or a host stalled for 100 ms by the scheduler misses a window for real.
    setpriority(PRIO_PROCESS, 0, RUN_NICENESS);
    Child::KillChildrenOnInterrupt();
    const Programs programs{bin + "/dbloader-cli", bin + "/dbloader-sim"};
    // Both programs must be executable before any run starts; otherwise the program exits with
    // status 2, as it does for bad arguments.
    for (const std::string& p : {programs.cli, programs.sim}) {
        if (access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "bench_soak: %s: not found (--bin DIR)\n", p.c_str());
            return 2;
        }
    }

    // A replay keeps its files (keep is true) and is reported in full; its exit status is 0 on a
    // pass and 1 on a fail.
    if (replay) {
        const Scenario s = Draw(single);
        const Outcome o = Execute(s, programs, true);
        Report(s, o, true);
        return o.pass ? 0 : 1;
    }

    const auto start = Clock::now();
    // Each worker claims the next index atomically, so every seed from base to base+runs-1 is
    // executed exactly once, though they may finish in any order.
    std::atomic<std::uint64_t> next{0};
    std::mutex mu;
    Figures figures;
    StallWatch watch;
    watch.Start();
    auto worker = [&] {
        for (;;) {
            const std::uint64_t i = next++;
            if (i >= runs) {
                return;
            }
            const Scenario s = Draw(base + i);
            Outcome o;
            std::string first;
            // Before a retry, the previous try's folder is removed, so only the last try's files
            // remain. The text of the first failure is kept in first for the later-pass message.
            for (int tries = 1; tries <= MOST_TRIES; ++tries) {
                if (!o.dir.empty()) {
                    std::error_code ec;
                    std::filesystem::remove_all(o.dir, ec);
                }
                o = Execute(s, programs, keep);
                o.tries = tries;
                o.stallMs = watch.WorstMs(o.begun, o.ended);
                if (o.pass) {
                    break;
                }
                if (first.empty()) {
                    first = o.problem + " (" + std::to_string(o.elapsedMs) +
                            " ms; this process held up for " + std::to_string(o.stallMs) +
                            " ms meanwhile)";
                }
            }
            // The lock covers the tally and the printing together, so the figures stay consistent
            // and reports from different workers do not interleave.
            std::lock_guard<std::mutex> lock(mu);
            figures.Add(s, o);
            if (o.pass && o.tries > 1) {
                std::printf("seed %llu passed on try %d; first try: %s\n",
                            static_cast<unsigned long long>(s.seed), o.tries, first.c_str());
            }
            if (!o.pass || show) {
                Report(s, o, false);
            }
        }
    };
    std::vector<std::thread> threads;
    // No more threads are started than there are runs, so no worker starts with nothing to claim.
    for (std::uint64_t j = 0; j < std::min(jobs, runs); ++j) {
        threads.emplace_back(worker);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The last seed is base+runs-1, and the "at a time" figure is the number of threads actually
    // started.
    std::printf("\nsoak: %llu runs, seeds %llu to %llu, %llu at a time, %.1f s\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + runs - 1),
                static_cast<unsigned long long>(std::min(jobs, runs)), seconds);
    PrintTable("conversation", figures.byOp);
    PrintTable("fault kind", figures.byKind);
    PrintTable("fault step", figures.byStep);
    std::printf(
        "time beyond the rules' waits: at most %ld ms (seed %llu); least room under a "
        "bound %ld ms (seed %llu)\n",
        figures.mostBeyondMs, static_cast<unsigned long long>(figures.mostBeyondSeed),
        figures.worstSlackMs, static_cast<unsigned long long>(figures.worstSeed));
    if (!figures.triedAgain.empty()) {
        std::sort(figures.triedAgain.begin(), figures.triedAgain.end());
        std::printf("passed only on a later try:");
        for (std::uint64_t seed : figures.triedAgain) {
            std::printf(" %llu", static_cast<unsigned long long>(seed));
        }
        std::printf("\n");
    }
    // The exit status is 0 when every run passed, 1 when any failed, and 2 for usage errors or
    // missing programs.
    if (figures.failedSeeds.empty()) {
        std::printf("all %llu runs passed\n", static_cast<unsigned long long>(runs));
        return 0;
    }
    std::sort(figures.failedSeeds.begin(), figures.failedSeeds.end());
    std::printf("%zu of %llu runs FAILED, seeds:", figures.failedSeeds.size(),
                static_cast<unsigned long long>(runs));
    for (std::uint64_t seed : figures.failedSeeds) {
        std::printf(" %llu", static_cast<unsigned long long>(seed));
    }
    std::printf("\n");
    return 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
    return soak::Main(argc, argv);
}
