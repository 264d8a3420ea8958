// dbloader-cli: the same conversations as the dialog from a terminal or a script: the port list,
// the selection check, the version query, the download, and the production station.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/adapter_command.h"
#include "cli/options.h"
#include "cli/program.h"
#include "cli/records_commands.h"
#include "cli/trace.h"
#include "dbloader_version.h"
#include "image/db_file.h"
#include "image/image.h"
#include "page/line_page.h"
#include "page/page_server.h"
#include "protocol/ack_waits.h"
#include "protocol/conversation.h"
#include "records/database.h"
#include "records/figures.h"
#include "serial/port_access.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"
#include "station/station.h"
#include "station/station_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

using cli::Complain;

// The download's progress: a redrawn bar on a terminal, otherwise a percentage line at most once
// a second so that a log stays short.
class ProgressDisplay {
  public:
    explicit ProgressDisplay(bool bar) : m_bar(bar) {}

    void Range(std::uint32_t maximum) { m_maximum = maximum; }

    void Pos(std::uint32_t pos) {
        const int percent = records::ProgressPercent(pos, m_maximum);
        if (percent == m_shown) {
            return;
        }
        const auto now = Clock::now();
        if (m_bar) {
            constexpr int WIDTH = 40;
            const int filled = percent * WIDTH / 100;
            std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                         std::string(WIDTH - filled, '-').c_str(), percent);
            std::fflush(stderr);
            m_drawn = true;
        } else if (m_shown < 0 || now - m_last >= std::chrono::seconds(1)) {
            std::fprintf(stderr, "%d%%\n", percent);
            m_last = now;
        } else {
            return;
        }
        m_shown = percent;
    }

    void Finish() {
        if (m_drawn) {
            std::fputc('\n', stderr);
            m_drawn = false;
        }
    }

  private:
    bool m_bar;
    bool m_drawn = false;
    std::uint32_t m_maximum = 0;
    int m_shown = -1;
    Clock::time_point m_last{};
};

// A download's progress, as the command line shows it: trace lines and the display.
class CliSink : public IConversationSink {
  public:
    CliSink(cli::Tracer* tracer, ProgressDisplay* display) : m_tracer(tracer), m_display(display) {}

    void SetProgressRange(std::uint32_t maximum) override {
        if (m_tracer != nullptr) {
            m_tracer->Line("range 0 " + std::to_string(maximum));
        }
        m_display->Range(maximum);
    }
    void SetProgressPos(std::uint32_t pos) override {
        if (m_tracer != nullptr) {
            m_tracer->Line("progress " + std::to_string(pos));
        }
        m_display->Pos(pos);
    }

  private:
    cli::Tracer* m_tracer;
    ProgressDisplay* m_display;
};

// The --port list as port names, with the system's description where it has one.
bool ResolvePorts(const std::vector<std::string>& arguments, std::vector<PortInfo>* ports) {
    const std::vector<PortInfo> system = SystemPortList();
    for (const std::string& argument : arguments) {
        PortInfo info;
        info.name = PortNameFromArgument(argument);
        if (info.name.empty()) {
            Complain("no such port: " + argument);
            return false;
        }
        for (const PortInfo& s : system) {
            if (s.name == info.name) {
                info.description = s.description;
            }
        }
        ports->push_back(info);
    }
    return true;
}

// Whether this user's rights allow opening a port: "ok", "permission denied (group dialout)",
// ... Judged without opening it, since an open resets some boards; whether another program
// holds it shows only when it is opened.
std::string AccessText(const std::string& name) {
    using serial_platform::OpenError;
    switch (PortAccess(name)) {
        case OpenError::None:
            return "ok";
        case OpenError::PermissionDenied: {
            const PortNode node = PortNodeOf(name);
            return "permission denied (" +
                   (node.groupMayOpen ? "group " + node.group : NodeRights(node)) + ")";
        }
        case OpenError::NotFound:
            return "missing";
        case OpenError::NotSerial:
            return "not a serial port";
        default:
            return "unknown";
    }
}

// One line per port: its name, its description (empty where the system has none; with the
// adapter's latency timer where the system keeps one), whether this user may open it, and for a
// port on USB where its adapter is as a slot file names it ("usb:1-1.4 serial:A50285BI"),
// separated by tabs.
int ListPorts(const std::vector<PortInfo>& ports) {
    for (const PortInfo& p : PortTable(ports)) {
        const std::string places = station::SlotPlacesText(AdapterOf(p.name));
        std::printf("%s\t%s\t%s%s%s\n", p.name.c_str(), PortDescriptionText(p).c_str(),
                    AccessText(p.name).c_str(), places.empty() ? "" : "\t", places.c_str());
    }
    return cli::EXIT_OK;
}

// The slots of --slots FILE, then those of --slot, in their order; false (said why) when one is
// amiss.
bool StationSlots(const cli::Options& options, std::vector<station::Slot>* slots) {
    std::string error;
    if (!options.slotsFile.empty() && !station::ReadSlotFile(options.slotsFile, slots, &error)) {
        Complain(error);
        return false;
    }
    for (const std::string& text : options.slots) {
        station::Slot slot;
        if (!station::ParseSlot(text, &slot, &error)) {
            Complain(error);
            return false;
        }
        slots->push_back(std::move(slot));
    }
    if (!options.slotsFile.empty() && slots->empty()) {
        Complain("the slot file " + options.slotsFile + " names no slot");
        return false;
    }
    if (!station::CheckSlots(*slots, &error)) {
        Complain(error);
        return false;
    }
    return true;
}

// The check of "Bin File Load": the stamp text on success, the message on refusal.
bool SelectionCheckPasses(const std::string& path, std::string* stampText) {
    DbFile file;
    if (!file.Open(path)) {
        std::fprintf(stderr, "%s\n", MSG_FILE_OPEN_FAILED);
        return false;
    }
    const SelectionCheck check = CheckForSelection(file);
    file.Close();
    if (check.result != CheckResult::Pass) {
        std::fprintf(stderr, "%s\n", MSG_NOT_CORRECT_FILE);
        return false;
    }
    *stampText = check.stampText;
    return true;
}

struct Context {
    const cli::Options& options;
    CSerialPort& serial;
    cli::Tracer* tracer;
    std::vector<PortInfo> ports;  // the --port list, resolved
};

// Why discovery found no device, as far as the ports it could not open tell: for a single
// --port whatever kept it shut; over several ports, those refused for permission.
std::string NoDeviceCause(const Context& ctx) {
    const std::vector<RefusedPort>& refused = ctx.serial.RefusedPorts();
    if (ctx.ports.size() == 1) {
        for (const RefusedPort& r : refused) {
            if (r.name == ctx.ports[0].name) {
                return DescribeOpenError(r.name, r.error);
            }
        }
        return {};
    }
    return RefusedPermissionHint(refused);
}

void ExplainFailure(const Context& ctx, const ConversationResult& result) {
    std::string line = result.Describe();
    if (result.reason == FailReason::NoDevice) {
        const std::string cause = NoDeviceCause(ctx);
        if (!cause.empty()) {
            line += ": " + cause;
        }
    }
    Complain(line);
}

int CheckCommand(const Context& ctx) {
    std::string stampText;
    if (!SelectionCheckPasses(ctx.options.image, &stampText)) {
        return cli::EXIT_JOB_FAILED;
    }
    std::printf("%s\n", FormatStamp(stampText).c_str());
    return cli::EXIT_OK;
}

int VersionCommand(const Context& ctx) {
    const ConversationResult result = RunVersionQuery(ctx.serial);
    std::printf("%s\n", ShownStamp(result).c_str());
    if (!result.ok) {
        ExplainFailure(ctx, result);
        return cli::EXIT_JOB_FAILED;
    }
    return cli::EXIT_OK;
}

// After a download: the device must now report the image's stamp.
int Verify(const Context& ctx, const std::string& imageStamp) {
    std::fflush(stdout);
    const StampCheck check = VerifyStamp(ctx.serial, imageStamp);
    if (check.matches) {
        return cli::EXIT_OK;
    }
    std::printf("%s\n", check.Failure().c_str());
    if (!check.asked.ok) {
        ExplainFailure(ctx, check.asked);
    }
    return cli::EXIT_JOB_FAILED;
}

int DownloadCommand(const Context& ctx) {
    std::string stampText;
    if (!SelectionCheckPasses(ctx.options.image, &stampText)) {
        return cli::EXIT_JOB_FAILED;
    }
    // The trace already shows every position; a bar would tear its lines apart.
    ProgressDisplay display(StderrIsTerminal() && ctx.tracer == nullptr);
    CliSink sink(ctx.tracer, &display);
    DbFile file;
    const ConversationResult result = RunDownload(ctx.serial, file, ctx.options.image, sink);
    display.Finish();
    if (result.reason == FailReason::FileOpen) {
        std::fprintf(stderr, "%s\n", MSG_FILE_OPEN_FAILED);
        return cli::EXIT_JOB_FAILED;
    }
    std::printf("%s\n", result.ok ? MSG_SUCCESS_DOWNLOAD : MSG_FAIL_DOWNLOAD);
    if (!result.ok) {
        ExplainFailure(ctx, result);
    }
    // On stderr: the last line of stdout stays the result.
    const std::string hint = AckWaitHint(result.ackWaits, ctx.serial.SelectedPort());
    if (!hint.empty()) {
        Complain(hint);
    }
    if (!result.ok) {
        return cli::EXIT_JOB_FAILED;
    }
    return ctx.options.verify ? Verify(ctx, stampText) : cli::EXIT_OK;
}

// The station with its live page: the page's address is taken before any device is touched, and
// said first; an address that other machines reach is pointed out, since every one of them sees
// the station.
int StationWithPage(const station::StationOptions& station, const cli::Options& options) {
    page::PageOptions pageOptions;
    pageOptions.address = options.pageAddress;
    pageOptions.port = static_cast<std::uint16_t>(options.pagePort);
    page::PageServer server(pageOptions);
    std::string error;
    if (!server.Start(&error)) {
        Complain(error);
        return cli::EXIT_JOB_FAILED;
    }
    std::printf("page: %s\n", server.Url().c_str());
    if (!server.OnlyThisMachine()) {
        std::printf(
            "page: served on %s, not only to this machine: whoever reaches that address "
            "sees the station (the page controls nothing)\n",
            options.pageAddress.c_str());
    }
    std::fflush(stdout);
    const bool ok = station::RunStation(station, {&server});
    server.Stop();
    return ok ? cli::EXIT_OK : cli::EXIT_JOB_FAILED;
}

// The line's page until Ctrl-C (or the system's request to end): the database is opened and
// read before the page is served, and every message names it without its password.
int LinePageCommand(const cli::Options& options) {
    page::LineOptions line;
    line.source = options.source;
    line.silentAfter = std::chrono::seconds(options.silentAfterS);
    line.page.address = options.pageAddress;
    line.page.port = static_cast<std::uint16_t>(options.pagePort);
    page::LinePage server(line);
    std::mutex mu;
    std::condition_variable stop;
    bool stopping = false;
    const station::platform::StopRequests requests([&](int) {
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
        }
        stop.notify_all();
    });
    server.OnProblem([name = server.SourceName()](const std::string& problem) {
        Complain(problem.empty() ? "the database " + name + " is read again" : problem);
    });
    std::string error;
    if (!server.Start(&error)) {
        Complain(error);
        return cli::EXIT_JOB_FAILED;
    }
    std::printf("line: %s\npage: %s\n", server.SourceName().c_str(), server.Url().c_str());
    if (!server.OnlyThisMachine()) {
        std::printf(
            "page: served on %s, not only to this machine: whoever reaches that address "
            "sees the line (the page controls nothing)\n",
            options.pageAddress.c_str());
    }
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> lock(mu);
        stop.wait(lock, [&] { return stopping; });
    }
    server.Stop();
    return cli::EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    const cli::ParseResult parsed =
        cli::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok) {
        Complain(parsed.error);
        std::fputs(cli::UsageText().c_str(), stderr);
        return cli::EXIT_USAGE;
    }
    const cli::Options& options = parsed.options;
    if (options.command == cli::Command::Help) {
        std::fputs(cli::UsageText().c_str(), stdout);
        return cli::EXIT_OK;
    }
    if (options.command == cli::Command::ShowVersion) {
        std::printf("%s %s\nrecords: %s\n", cli::PROGRAM_NAME, DBLOADER_VERSION_TEXT,
                    records::DatabaseLibraries().c_str());
        return cli::EXIT_OK;
    }
    if (options.command == cli::Command::Report) {
        return cli::RunReport(
            {options.source, options.since, options.until, options.by, options.csv});
    }
    if (options.command == cli::Command::Line) {
        return LinePageCommand(options);
    }
    if (options.command == cli::Command::Import) {
        return cli::RunImport(options.source, options.databases.front());
    }
    if (options.command == cli::Command::Adapter) {
        return cli::RunAdapter({options.adapterPort, options.allAdapters, options.latencyMs});
    }

    CSerialPort serial;
    std::unique_ptr<cli::Tracer> tracer;
    if (options.trace) {
        tracer = std::make_unique<cli::Tracer>(stderr, start);
        serial.SetObserver(tracer.get());
    }
    Context ctx{options, serial, tracer.get(), {}};
    if (!options.ports.empty()) {
        if (!ResolvePorts(options.ports, &ctx.ports)) {
            return cli::EXIT_JOB_FAILED;
        }
        serial.SetPortLister([ports = ctx.ports] { return ports; });
    }

    switch (options.command) {
        case cli::Command::Ports:
            return ListPorts(options.ports.empty() ? SystemPortList() : ctx.ports);
        case cli::Command::Check:
            return CheckCommand(ctx);
        case cli::Command::Version:
            return VersionCommand(ctx);
        case cli::Command::Download:
            return DownloadCommand(ctx);
        case cli::Command::Station: {
            station::StationOptions station;
            station.image = options.image;
            if (!StationSlots(options, &station.slots)) {
                return cli::EXIT_JOB_FAILED;
            }
            station.usbOnly = options.ports.empty();
            if (station.slots.empty()) {
                station.ports = station.usbOnly ? SystemPortList() : ctx.ports;
            }
            station.count = options.count;
            station.logPath = options.logPath;
            station.databases = options.databases;
            station.force = options.force;
            station.programName = cli::PROGRAM_NAME;
            if (options.pagePort < 0) {
                return station::RunStation(station) ? cli::EXIT_OK : cli::EXIT_JOB_FAILED;
            }
            return StationWithPage(station, options);
        }
        default:
            return cli::EXIT_USAGE;
    }
}
