// dbloader-sim: a simulated device on a pseudo-terminal. Prints the device path of its port,
// then plays the device until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dbloader_version.h"
#include "sim/device_sim.h"

namespace {

constexpr const char* VERSION = DBLOADER_VERSION_TEXT;

void PrintHelp() {
    std::printf(
        "Usage: dbloader-sim [options]\n"
        "A simulated device on a pseudo-terminal. The first line on stdout is the device path\n"
        "of its port (e.g. /dev/pts/7); it then plays the device until SIGINT or SIGTERM:\n"
        "beacons (0xFD, about every 20 ms) while a host holds the port at 4800 baud, until\n"
        "the host answers FE FE FE; then the version conversation and the DB download at\n"
        "115200 baud. Wrong line settings of the host are reported on stderr.\n"
        "\n"
        "Options:\n"
        "  --stamp YYYYMMDD    the stamp the device reports (default 20150914); a complete\n"
        "                      download replaces it with the stamp the host sent\n"
        "  --save FILE         write the received payload to FILE after each complete download\n"
        "  --line-rate BAUD    deliver and answer no faster than a line at BAUD (10 bits a\n"
        "                      byte); 0, the default, is as fast as the pty goes\n"
        "  --clear-bytes N     progress bytes (0x2E) in the clear phase after CLR (default 0)\n"
        "  --clear-pace MS     pause before each progress byte and before the ACK (default 0)\n"
        "  --beacon-interval MS  time between beacons (default 20)\n"
        "  --mute              a port with nothing attached: never sends anything\n"
        "  --units N           N units in turn (0, the default: one unit that stays): after a\n"
        "                      complete download and the version query that verifies it, the\n"
        "                      unit leaves, the port is silent for --unit-gap MS, and a fresh\n"
        "                      unit with the original stamp beacons; after the Nth, silence\n"
        "  --unit-gap MS       time between one unit leaving and the next coming (default 2000)\n"
        "  --unit-stay MS      a written unit leaves after this long without a version query\n"
        "                      (default 3000); a settled unit stays this long\n"
        "  --restart-after MS  after its download and verification the unit restarts: silent\n"
        "                      for MS, then it beacons again holding the new stamp and settles\n"
        "  --swap-gap MS       a written unit settles (stays --unit-stay MS after verifying)\n"
        "                      and is then swapped for the next after only MS of silence\n"
        "  --keep-stamp        a complete download leaves the device's stamp as it was (a device\n"
        "                      that does not adopt the image's stamp)\n"
        "  --adapter MODEL     the USB serial adapter in between: pty (the default), timer:MS,\n"
        "                      no-drain, garble-on-rate-change (see below)\n"
        "  --fault FAULT        inject a fault (repeatable; see below)\n"
        "  --verbose           every byte both ways, with milliseconds since start, on stderr\n"
        "  -h, --help          this text\n"
        "  --version           the version\n"
        "\n"
        "%s"
        "\n"
        "%s"
        "\n"
        "Exit status: 0 after SIGINT or SIGTERM, 1 when the pty cannot be made, 2 for bad\n"
        "options.\n",
        sim::FaultLanguageHelp(), sim::AdapterHelp());
}

// Ends the program with status 2, so callers such as Number need no path after it.
[[noreturn]] void BadUsage(const std::string& message) {
    std::fprintf(stderr, "dbloader-sim: %s\nTry 'dbloader-sim --help'.\n", message.c_str());
    std::exit(2);
}

// Accepts only plain decimal digits, so a sign, a space or a leading "0x" is refused; at most ten
// digits reach strtoul, and a value above `max` is refused, e.g. "--clear-pace 600001" against a
// max of 600000.
unsigned long Number(const std::string& option, const std::string& text, unsigned long max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 10) {
        BadUsage(option + " needs a number, not '" + text + "'");
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > max) {
        BadUsage(option + " " + text + " is too large");
    }
    return value;
}

struct Options {
    sim::SimConfig config;
    std::vector<sim::Fault> faults;
};

// The command line; --help and --version print and end the program, a bad option ends it with
// status 2.
Options ParseOptions(int argc, char** argv) {
    Options options;
    sim::SimConfig& config = options.config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        // Splits "--name=value" at the first '=': "--stamp=20200101" gives arg "--stamp" and value
        // "20200101"; only arguments starting with "--" are split, so "-h=1" falls through as an
        // unknown option.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            inlineValue = true;
        }
        // An inline value wins; otherwise the following argument is taken whatever it looks like,
        // and `i` moves past it so the loop does not read it again, e.g. "--save --verbose" saves
        // to a file named "--verbose".
        auto next = [&]() -> std::string {
            if (inlineValue) {
                return value;
            }
            if (i + 1 >= argc) {
                BadUsage(arg + " needs a value");
            }
            return argv[++i];
        };
        // For flags: "--mute=1" ends the program with status 2 rather than ignoring the value.
        auto noValue = [&] {
            if (inlineValue) {
                BadUsage(arg + " takes no value");
            }
        };
        if (arg == "-h" || arg == "--help") {
            noValue();
            PrintHelp();
            std::exit(0);
        } else if (arg == "--version") {
            noValue();
            std::printf("dbloader-sim %s\n", VERSION);
            std::exit(0);
        } else if (arg == "--stamp") {
            // The cast keeps every value, as Number already refused anything above UINT32_MAX.
            config.stamp = static_cast<std::uint32_t>(Number(arg, next(), UINT32_MAX));
        } else if (arg == "--save") {
            config.savePath = next();
            // Catches both "--save=" and an empty following argument.
            if (config.savePath.empty()) {
                BadUsage("--save needs a file name");
            }
        } else if (arg == "--line-rate") {
            config.lineRate = static_cast<std::uint32_t>(Number(arg, next(), 100000000));
        } else if (arg == "--clear-bytes") {
            config.clearBytes = static_cast<std::uint32_t>(Number(arg, next(), 1000000));
        } else if (arg == "--clear-pace") {
            config.clearPaceMs = static_cast<int>(Number(arg, next(), 600000));
        } else if (arg == "--beacon-interval") {
            config.beaconIntervalMs = static_cast<int>(Number(arg, next(), 600000));
            // Zero passes Number, so it is refused here; any value from 1 to 600000 ms stands.
            if (config.beaconIntervalMs == 0) {
                BadUsage("--beacon-interval must be at least 1 ms");
            }
        } else if (arg == "--units") {
            config.units = static_cast<int>(Number(arg, next(), 1000000));
        } else if (arg == "--unit-gap") {
            config.unitGapMs = static_cast<int>(Number(arg, next(), 600000));
        } else if (arg == "--unit-stay") {
            config.unitStayMs = static_cast<int>(Number(arg, next(), 600000));
        } else if (arg == "--restart-after") {
            config.restartAfterMs = static_cast<int>(Number(arg, next(), 600000));
        } else if (arg == "--swap-gap") {
            config.swapGapMs = static_cast<int>(Number(arg, next(), 600000));
        } else if (arg == "--keep-stamp") {
            noValue();
            config.keepStamp = true;
        } else if (arg == "--mute") {
            noValue();
            config.mute = true;
        } else if (arg == "--verbose") {
            noValue();
            config.verbose = true;
        } else if (arg == "--adapter") {
            std::string error;
            // On failure ParseAdapter leaves its message in `error`, which becomes the usage text.
            if (!sim::ParseAdapter(next(), &config.adapter, &error)) {
                BadUsage(error);
            }
        } else if (arg == "--fault") {
            sim::Fault fault;
            std::string error;
            if (!sim::ParseFault(next(), &fault, &error)) {
                BadUsage(error);
            }
            // Faults are kept in command-line order and handed to the device in that order before
            // it starts.
            options.faults.push_back(fault);
        } else {
            BadUsage("unknown option '" + arg + "'");
        }
    }
    return options;
}

// What the device did since the last look, on stderr: the host's wrong line settings, completed
// downloads and queries, units that left, a device that disappeared.
class Reporter {
  public:
    // Holds a reference only, so the device must outlive the reporter, as it does in main.
    explicit Reporter(const sim::DeviceSim& device) : m_device(device) {}

    void Report() {
        const std::vector<std::string> problems = m_device.Problems();
        // Prints only the entries past those shown before, so it counts on Problems keeping
        // earlier entries in place and only adding behind them.
        for (; m_problemsShown < problems.size(); ++m_problemsShown) {
            std::fprintf(stderr, "dbloader-sim: host line settings: %s\n",
                         problems[m_problemsShown].c_str());
        }
        const sim::SimStats stats = m_device.Stats();
        // One line for each, also for several since the last look.
        for (auto n = m_shown.downloadsCompleted; n < stats.downloadsCompleted; ++n) {
            // Each line reads the payload and stamp as they are now, so two downloads since the
            // last look both report the latest size and stamp.
            std::fprintf(stderr, "dbloader-sim: download complete: %zu bytes, stamp %u\n",
                         m_device.Payload().size(), m_device.Stamp());
        }
        for (auto n = m_shown.versionQueries; n < stats.versionQueries; ++n) {
            std::fprintf(stderr, "dbloader-sim: version query answered: stamp %u\n",
                         m_device.Stamp());
        }
        // A single line even when several units left since the last look, naming the latest count.
        if (stats.unitsLeft != m_shown.unitsLeft) {
            std::fprintf(stderr, "dbloader-sim: unit %d has left\n", stats.unitsLeft);
        }
        // The snapshot becomes the base for the next look, so each completed download or query is
        // reported once.
        m_shown = stats;
        // The disappearance is reported once, however many later looks still find the device gone.
        if (m_device.Gone() && !m_goneShown) {
            std::fprintf(stderr, "dbloader-sim: the device has disappeared (pty closed)\n");
            m_goneShown = true;
        }
    }

  private:
    const sim::DeviceSim& m_device;
    std::size_t m_problemsShown = 0;
    // The stats as of the last Report, against which new counts are measured.
    sim::SimStats m_shown;
    bool m_goneShown = false;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);

    // The device's thread inherits this mask; the signals are taken here with sigtimedwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask must be in place before Start runs the device's thread; otherwise SIGINT or SIGTERM
    // could reach that thread and end the program by the default action instead of the orderly
    // stop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::DeviceSim device(options.config);
    for (const sim::Fault& f : options.faults) {
        device.AddFault(f);
    }
    std::string error;
    // Faults must all be added before this, as the device starts playing here.
    if (!device.Start(&error)) {
        std::fprintf(stderr, "dbloader-sim: cannot make a pty: %s\n", error.c_str());
        return 1;
    }
    // The device path is the first line on stdout; flushing sends it right away to a reader on a
    // pipe instead of waiting for the buffer to fill.
    std::printf("%s\n", device.DevicePath().c_str());
    std::fflush(stdout);

    Reporter reporter(device);
    // 200 ms: how long a signal may wait and how often the stderr report is refreshed.
    const timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
        // Returns the signal taken, or -1 after the tick runs out or an interruption; both of
        // those lead on to a report and another wait.
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            break;
        }
        reporter.Report();
    }
    // Stopped first so the counters are final before the last report reads them.
    device.Stop();
    reporter.Report();  // what happened since the last look, so that nothing goes unsaid
    return 0;
}
