/*
 * Shows what the system reports about a port's USB serial adapter, or sets the adapter's latency
 * timer, saying on stdout what was done and on stderr why not. RunAdapter picks the ports, either
 * the one named or the system's list, then calls ShowAdapter or SetLatency for each. SetLatency
 * turns the LatencyOutcome into its message, and WhyNot gives the sentence for every outcome that
 * leaves the timer as it was. On Windows without administrator rights, SetElevated starts this
 * program again with ELEVATED_LATENCY_ARGUMENT; that child enters through RunElevatedLatency, and
 * its exit code is the outcome the parent then checks against a read back. Elsewhere, a timer that
 * is set lasts until the adapter is plugged in again, so a udev rule line is printed to keep it.
 */
#include "cli/adapter_command.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/program.h"
#include "serial/adapter.h"
#include "serial/port_list.h"

#ifdef _WIN32
#include "cli/elevation.h"
#endif

namespace cli {

namespace {

std::string OrNone(const std::string& value, const char* none) {
    return value.empty() ? none : value;
}

std::string Ms(std::uint32_t ms) {
    return std::to_string(ms) + " ms";
}

void ShowAdapter(const std::string& port) {
    const AdapterView view = ViewAdapter(port);
    std::string family = OrNone(view.family, "unknown");
    if (!view.driver.empty()) {
        family += " (driver " + view.driver + ")";
    }
    std::printf("port: %s\n", port.c_str());
    std::printf("chip family: %s\n", family.c_str());
    std::printf("USB id: %s\n", OrNone(view.usbId, "none (not on USB)").c_str());
    std::printf("USB serial number: %s\n", OrNone(view.serial, "none").c_str());
    // A USB adapter that the system shows no place for (Windows: one not plugged in now).
    std::printf(
        "USB place: %s\n",
        OrNone(view.location, view.usbId.empty() ? "none (not on USB)" : "unknown").c_str());
    // A timer of 0 means the system keeps none for this port.
    std::printf("latency timer: %s\n", view.latencyTimerMs != 0 ? Ms(view.latencyTimerMs).c_str()
                                                                : "none that the system keeps");
    std::printf("low latency: %s\n",
                OrNone(view.lowLatency,
                       "not asked (Windows keeps the latency timer as a setting of the device)")
                    .c_str());
}

// The sentence for an outcome that leaves the timer as it was.
std::string WhyNot(const std::string& port, const LatencyChange& change) {
    // The detail is used only by the RightsNeeded case and the default case.
    const std::string detail = change.detail.empty() ? "" : " (" + change.detail + ")";
    switch (change.outcome) {
        case LatencyOutcome::NoSuchPort:
            return "no such port: " + port;
        case LatencyOutcome::NoTimer:
            return port + ": not an adapter with a latency timer that the system keeps";
        case LatencyOutcome::RightsNeeded:
#ifdef _WIN32
            return port + ": the latency timer was not set: it needs administrator rights" + detail;
#else
            return port + ": the latency timer was not set: it needs root" + detail;
#endif
        case LatencyOutcome::ConsentRefused:
            return port +
                   ": the latency timer was not set: the administrator's consent was refused";
        case LatencyOutcome::Busy:
            return port +
                   ": the latency timer was not set: another program holds the port (the device "
                   "cannot restart under it); close that program and try again";
        default:
            return port + ": the latency timer was not set" + detail;
    }
}

#ifdef _WIN32
// Sets the timer through this program started again with administrator rights, then reads it
// back here.
LatencyChange SetElevated(const std::string& port, std::uint32_t ms) {
    // The elevated child is started only when this check answers Set. Any other outcome, such as
    // AlreadySet or NoTimer, returns without a prompt.
    LatencyChange change = CheckAdapterLatency(port, ms);
    if (change.outcome != LatencyOutcome::Set) {
        return change;
    }
    const std::uint32_t before = change.before;
    const ElevatedRun run =
        RunThisProgramElevated({ELEVATED_LATENCY_ARGUMENT, std::to_string(ms), port});
    if (run.refused) {
        change.outcome = LatencyOutcome::ConsentRefused;
        return change;
    }
    if (!run.ended) {
        change.outcome = LatencyOutcome::Failed;
        change.detail = run.error;
        return change;
    }
    // The child says what it did; the value is read back here all the same.
    const LatencyChange now = CheckAdapterLatency(port, ms);
    // The read back decides: AlreadySet means the timer is at ms now, whatever the child said.
    const bool written = now.outcome == LatencyOutcome::AlreadySet;
    const auto said = static_cast<LatencyOutcome>(run.exitCode);
    // The value read back is the timer as it stands after the child.
    change.after = now.before;
    if (written) {
        change.outcome = said == LatencyOutcome::ReplugNeeded ? LatencyOutcome::ReplugNeeded
                                                              : LatencyOutcome::Set;
    } else if (run.exitCode >= 0 && run.exitCode <= static_cast<int>(LatencyOutcome::Failed) &&
               said != LatencyOutcome::Set && said != LatencyOutcome::ReplugNeeded) {
        change.outcome = said;
    } else {
        change.outcome = LatencyOutcome::Failed;
        change.detail = "read back as " + Ms(now.before);
    }
    change.before = before;
    return change;
}
#endif

// One port's timer set to ms: what was done on stdout, why not on stderr. True when the timer
// is at ms now.
bool SetLatency(const std::string& port, std::uint32_t ms) {
#ifdef _WIN32
    // An administrator sets the timer directly; anyone else goes through the consent prompt and
    // the child.
    const LatencyChange change =
        RunsAsAdministrator() ? SetAdapterLatency(port, ms) : SetElevated(port, ms);
#else
    const LatencyChange change = SetAdapterLatency(port, ms);
#endif
    const std::string was = " (it was " + Ms(change.before) + ")";
    switch (change.outcome) {
        case LatencyOutcome::AlreadySet:
            std::printf("%s: the latency timer is at %s already\n", port.c_str(), Ms(ms).c_str());
            return true;
        case LatencyOutcome::Set: {
#ifdef _WIN32
            std::printf(
                "%s: latency timer set to %s%s; the device was restarted, so it is in "
                "effect now\n",
                port.c_str(), Ms(ms).c_str(), was.c_str());
#else
            // Here a set lasts only until the adapter is plugged in again, so the udev rule that
            // keeps it is printed.
            const LatencyRule rule = LatencyUdevRule(ViewAdapter(port), ms);
            std::printf(
                "%s: latency timer set to %s%s until the adapter is plugged in again; "
                "to keep it, put this line in %s:\n%s\n",
                port.c_str(), Ms(ms).c_str(), was.c_str(), rule.file.c_str(), rule.rule.c_str());
#endif
            return true;
        }
        case LatencyOutcome::ReplugNeeded:
            std::printf(
                "%s: latency timer set to %s%s; it takes effect when the adapter is "
                "plugged in again%s\n",
                port.c_str(), Ms(ms).c_str(), was.c_str(),
                change.detail.empty() ? "" : (" (" + change.detail + ")").c_str());
            return true;
        default:
            break;
    }
#ifndef _WIN32
    // Without root, the rule line goes to stdout before the refusal goes to stderr.
    if (change.outcome == LatencyOutcome::RightsNeeded) {
        const LatencyRule rule = LatencyUdevRule(ViewAdapter(port), ms);
        std::printf(
            "%s: to set the latency timer to %s whenever this adapter is plugged in, "
            "put this line in %s (as root), then plug the adapter in again:\n%s\n",
            port.c_str(), Ms(ms).c_str(), rule.file.c_str(), rule.rule.c_str());
    }
#endif
    Complain(WhyNot(port, change));
    return false;
}

}  // namespace

int RunAdapter(const AdapterRequest& request) {
    std::vector<std::string> ports;
    if (request.all) {
        for (const PortInfo& port : SystemPortList()) {
            // Each port is asked at 1 ms only to learn whether it has a timer at all.
            const bool timer = CheckAdapterLatency(port.name, 1).outcome != LatencyOutcome::NoTimer;
            // --all --latency: the adapters that have a timer; --all: every port.
            if (request.latencyMs == 0 || timer) {
                ports.push_back(port.name);
            }
        }
        if (ports.empty()) {
            std::printf("%s\n", request.latencyMs == 0
                                    ? "no ports"
                                    : "no adapter with a latency timer is plugged in");
            return EXIT_OK;
        }
    } else {
        const std::string name = PortNameFromArgument(request.port);
        if (name.empty()) {
            Complain("no such port: " + request.port);
            return EXIT_JOB_FAILED;
        }
        ports.push_back(name);
    }
    if (request.latencyMs == 0) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (i != 0) {
                std::printf("\n");
            }
            ShowAdapter(ports[i]);
        }
        return EXIT_OK;
    }
#ifdef _WIN32
    // On Windows, --all with --latency is refused outright without administrator rights, before
    // any port is touched.
    if (request.all && !RunsAsAdministrator()) {
        Complain(
            "adapter --all --latency needs administrator rights: run it from a prompt "
            "opened as administrator (the installer does)");
        return EXIT_JOB_FAILED;
    }
#endif
    bool allSet = true;
    for (const std::string& port : ports) {
        // SetLatency is called before the && so that every port is tried even after one fails.
        allSet = SetLatency(port, static_cast<std::uint32_t>(request.latencyMs)) && allSet;
    }
    return allSet ? EXIT_OK : EXIT_JOB_FAILED;
}

// The hidden child's entry. ms must be 1 to 3 digits within the timer's range, which also keeps
// stoul from throwing. Bad input, or an empty port, returns Failed's value as the exit code.
int RunElevatedLatency(const std::string& ms, const std::string& port) {
    const bool number =
        !ms.empty() && ms.size() <= 3 && ms.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(ms) >= LATENCY_TIMER_MIN_MS && std::stoul(ms) <= LATENCY_TIMER_MAX_MS;
    if (!number || port.empty()) {
        return static_cast<int>(LatencyOutcome::Failed);
    }
    return static_cast<int>(
        SetAdapterLatency(port, static_cast<std::uint32_t>(std::stoul(ms))).outcome);
}

}  // namespace cli
