/*
 * Runs one scenario from start to finish. It writes the scenario's image into a new folder and
 * starts the simulator, taking its port from the simulator's first output line. It then runs the
 * command line against that port, with a deadline of the rules' bound plus a fixed margin. Once
 * the command line has ended or been killed, the simulator is stopped. Its exit status, the
 * command line's exit code and last line, the image file and what the device saved go into an
 * Observed, which Verdict judges against the expectation. StallWatch samples oversleeps on its own
 * thread from Start until destruction, and WorstMs reads them under the same mutex.
 */
#include "tests/soak/run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "tests/soak/draw.h"
#include "tests/support/child.h"
#include "tests/support/image_file.h"

namespace soak {
namespace {

// Margin past the rules' bound before the command line is killed; for example, a bound of 1200 ms
// gives a wait of 11200 ms.
constexpr int KILL_AFTER_BOUND_MS = 10000;
constexpr std::chrono::milliseconds STOP_WITHIN{3000};  // a program asked to end, before a kill
constexpr int STALL_TICK_MS = 5;
constexpr long STALL_MS = 20;  // hold-ups this long are noted

bool WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // The stream tests false if the file failed to open or the write failed, so either failure
    // returns false.
    return static_cast<bool>(out);
}

bool ReadFile(const std::string& path, Bytes* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // istreambuf_iterator copies every byte, whitespace and zeros included.
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    // Trailing newlines go first, so "ok\nDone\n\n" yields "Done". Text with no newline comes back
    // whole, and empty text comes back empty.
    while (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    const std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The simulator's arguments for this run.
std::vector<std::string> SimArgs(const Scenario& s, const std::string& dir) {
    std::vector<std::string> a = {"--save",        dir + "/saved.bin",
                                  "--stamp",       std::to_string(s.deviceStamp),
                                  "--clear-bytes", std::to_string(s.clearBytes),
                                  "--clear-pace",  std::to_string(s.clearPaceMs)};
    // Each fault becomes its own "--fault" pair, in the scenario's order, which is the order the
    // device is given them.
    for (const PlannedFault& f : s.faults) {
        a.push_back("--fault");
        a.push_back(sim::FormatFault(f));
    }
    return a;
}

// A command line as a shell would take it (none of ours needs quoting).
std::string Join(const std::string& program, const std::vector<std::string>& args) {
    std::string t = program;
    for (const std::string& a : args) {
        t += " " + a;
    }
    return t;
}

// Where the runs' folders go: a memory file system when there is one, since both programs log
// every byte and a process writing to a disk behind a busy build can be held up for longer
// than a time-out; otherwise TMPDIR or /tmp.
std::string RunsFolder() {
    if (access("/dev/shm", W_OK | X_OK) == 0) {
        return "/dev/shm";
    }
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset.
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool SameTime(const struct stat& a, const struct stat& b) {
    // Compared to the nanosecond, so rewriting the file with the same bytes still counts as a
    // change.
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Outcome Execute(const Scenario& s, const Programs& p, bool keep) {
    Outcome o;
    o.begun = Clock::now();
    // The expectation and bound are fixed before anything starts. Each early return below leaves
    // pass false with the problem set.
    o.expected = Expect(s);
    o.boundMs = BoundMs(s, o.expected);
    try {
        o.dir = MakeTempDir(RunsFolder());
    } catch (const std::exception&) {
        o.problem = "cannot make a temporary folder";
        return o;
    }
    const std::string imagePath = o.dir + "/image.bin";
    const Bytes image = MakeImage(s);
    // The modification time taken right after writing is the reference for SameTime later.
    struct stat before {};
    if (!WriteFile(imagePath, image) || stat(imagePath.c_str(), &before) != 0) {
        o.problem = "cannot write the image";
        return o;
    }

    std::vector<std::string> simArgs = SimArgs(s, o.dir);
    simArgs.push_back("--verbose");
    o.simCommand = Join(p.sim, simArgs);
    Child sim(p.sim, simArgs, o.dir, "sim");
    if (!sim.Started()) {
        o.problem = "cannot start " + p.sim;
        return o;
    }
    // The port is the simulator's first output line, awaited for up to 5 s. Empty means nothing
    // came in time.
    const std::string port = sim.FirstLine(std::chrono::seconds(5));
    if (port.empty()) {
        o.problem = "the simulator printed no port";
        return o;
    }

    std::vector<std::string> cliArgs = {"--port", port, "--trace"};
    if (s.op == Op::Download) {
        cliArgs.insert(cliArgs.end(), {"download", imagePath});
    } else {
        cliArgs.push_back("version");
    }
    o.cliCommand = Join(p.cli, cliArgs);
    // Timing starts just before the command line launches, so folder and simulator setup are not
    // counted in elapsedMs.
    const auto start = Clock::now();
    Child cli(p.cli, cliArgs, o.dir, "cli");
    const std::optional<int> cliStatus =
        cli.WaitStatus(std::chrono::milliseconds(o.boundMs + KILL_AFTER_BOUND_MS));
    Observed seen;
    seen.started = cli.Started();
    seen.ended = cliStatus.has_value();
    seen.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (!seen.ended) {
        // Only a command line still running at the deadline is killed. The simulator is then asked
        // to end on every path that reaches here.
        cli.Stop(SIGKILL, STOP_WITHIN);
    }
    const std::optional<int> simStatus = sim.Stop(SIGTERM, STOP_WITHIN);

    // -1 when the command line was killed or ended by a signal.
    seen.exitCode = seen.ended && WIFEXITED(*cliStatus) ? WEXITSTATUS(*cliStatus) : -1;
    seen.endedWith = seen.ended ? Child::Describe(*cliStatus) : "killed";
    seen.lastLine = LastLine(cli.Out());
    struct stat after {};
    Bytes imageNow;
    // Any failure to stat or read counts as a change, as do different bytes or a different
    // modification time.
    seen.imageUnchanged = stat(imagePath.c_str(), &after) == 0 && ReadFile(imagePath, &imageNow) &&
                          imageNow == image && SameTime(before, after);
    Bytes saved;
    // With no saved.bin, seen.saved keeps its default.
    if (ReadFile(o.dir + "/saved.bin", &saved)) {
        seen.saved = saved;
    }
    // True only when the simulator exited normally with status 0. No status at all counts as
    // false.
    seen.simEndedWell = simStatus && WIFEXITED(*simStatus) && WEXITSTATUS(*simStatus) == 0;
    seen.simEndedWith = simStatus ? Child::Describe(*simStatus) : "no status";

    o.elapsedMs = seen.elapsedMs;
    o.seenOk = seen.exitCode == 0;
    o.cliErr = cli.Err();
    o.problem = Verdict(s, o.expected, image, seen);
    o.pass = o.problem.empty();
    o.ended = Clock::now();
    // A failing run's folder is always kept. Removal errors land in ec and are ignored.
    if (o.pass && !keep) {
        std::error_code ec;
        std::filesystem::remove_all(o.dir, ec);
    }
    return o;
}

void StallWatch::Start() {
    m_thread = std::thread([this] { Run(); });
}

StallWatch::~StallWatch() {
    // Run checks the flag once per tick, so the join waits at most one tick plus any hold-up in
    // progress.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

long StallWatch::WorstMs(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(m_mu);
    long worst = 0;
    for (const Stall& st : m_stalls) {
        // A stall counts if it overlaps the window at all. For example, a stall from 90 to 110
        // overlaps a run from 100 to 200.
        if (st.end >= from && st.begin <= to) {
            worst = std::max(worst, st.ms);
        }
    }
    return worst;
}

void StallWatch::Run() {
    const auto tick = std::chrono::milliseconds(STALL_TICK_MS);
    while (!m_stop) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(tick);
        const auto after = Clock::now();
        // Oversleep is the measured sleep minus the 5 ms tick, truncated to whole ms. A wake 30 ms
        // after before gives 25, which is recorded.
        const long late = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(after - before - tick).count());
        if (late >= STALL_MS) {
            std::lock_guard<std::mutex> lock(m_mu);
            m_stalls.push_back({before, after, late});
        }
    }
}

}  // namespace soak
