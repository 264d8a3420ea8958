#include "station/console.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace station {
namespace {

constexpr std::chrono::milliseconds REDRAW{250};

// A port as the console names it: "ttyUSB0"; with slots its slot first, "left (ttyUSB0)", and
// "left (empty)" while the slot has no adapter.
std::string Label(const std::string& slot, const std::string& port) {
    if (slot.empty()) {
        return port;
    }
    return slot + " (" + (port.empty() ? std::string("empty") : port) + ")";
}

}  // namespace

std::string UnitEndText(const records::UnitRecord& r) {
    char duration[32];
    std::snprintf(duration, sizeof duration, " (%.1f s)", r.durationS.value_or(0));
    switch (r.outcome) {
        case records::Outcome::Written:
            return "written and verified, the device reports " + r.deviceStamp + duration;
        case records::Outcome::Current:
            return "already current, the device reports " + r.deviceStamp + ": left as it is";
        case records::Outcome::Failed:
            return "failed: " + r.reason + duration + ": remove the unit";
        default:
            return std::string(records::OutcomeWord(r.outcome)) + ": " + r.reason + duration;
    }
}

Console::Console(std::string programName, bool terminal, bool recordsKept,
                 std::function<void()> onOutputLost)
    : m_program(std::move(programName)),
      m_terminal(terminal),
      m_recordsKept(recordsKept),
      m_onOutputLost(std::move(onOutputLost)) {}

Console::~Console() {
    if (m_redraw.joinable()) {
        Detach();
    }
}

// The ports taken, with their adapters where the system describes them: opening a port toggles
// its modem lines, so the operator sees which ones the station touches.
void Console::Attach(std::function<StationView()> view) {
    m_view = std::move(view);
    const StationView v = m_view();
    const bool slots = !v.ports.empty() && !v.ports[0].slot.empty();
    const char* what = slots ? (v.ports.size() == 1 ? " slot" : " slots")
                             : (v.ports.size() == 1 ? " port" : " ports");
    std::string text = "station: " + std::to_string(v.ports.size()) + what + ", image " +
                       v.imageStamp + " " + v.imagePath + "\n";
    for (const StationPortView& p : v.ports) {
        text += "  " + Label(p.slot, p.port) + (p.adapter.empty() ? "" : "  " + p.adapter) + "\n";
    }
    {
        std::lock_guard<std::mutex> lock(m_printMu);
        Print(text);
    }
    if (m_terminal) {
        m_redraw = std::thread([this] { Redraw(); });
    }
}

// One line for a run that is not watched on a terminal; on a terminal the status lines show it,
// and station-wide events go under them.
void Console::Event(const StationEvent& e) {
    using Kind = StationEvent::Kind;
    switch (e.kind) {
        case Kind::PortHint:
            Complain(Label(e.slot, e.port) + ": " + e.text);
            return;
        case Kind::Problem:
            Complain(e.text + "; the station stops taking units");
            return;
        case Kind::DatabaseBehind:
        case Kind::DatabaseCurrent:
        case Kind::DatabaseLeftBehind:
            Complain(e.text);
            return;
        default:
            break;
    }
    std::string text = e.text;
    if (e.kind == Kind::UnitStarted) {
        text = "unit " + std::to_string(e.record->unit) + ": writing";
    } else if (e.kind == Kind::UnitFinished) {
        text = "unit " + std::to_string(e.record->unit) + ": " + UnitEndText(*e.record);
    }
    std::lock_guard<std::mutex> lock(m_printMu);
    if (m_terminal) {
        if (e.port.empty()) {
            m_notice = text;
        }
        return;
    }
    const std::string label = Label(e.slot, e.port);
    Print(label + (label.empty() ? "" : " ") + text + "\n");
}

void Console::Detach() {
    if (m_redraw.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_detaching = true;
        }
        m_wake.notify_all();
        m_redraw.join();
    }
    const StationView v = m_view();
    const records::OutcomeCounts& t = v.totals;
    // Units whose final record could not be kept are no more than started in the records: said
    // so, never counted as written.
    const std::string unrecorded =
        t.unfinished > 0 ? ", " + std::to_string(t.unfinished) + " without a final record" : "";
    char text[320];
    std::snprintf(text, sizeof text,
                  "station: %ld written, %ld failed, %ld stopped, %ld already current%s in "
                  "%.1f s (%.1f units per hour)\n",
                  t.written, t.failed, t.stopped, t.current, unrecorded.c_str(), v.runSeconds,
                  records::UnitsPerHour(t.written, v.runSeconds));
    std::lock_guard<std::mutex> lock(m_printMu);
    Print(text);
}

void Console::Complain(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_printMu);
    std::fprintf(stderr, "%s: %s\n", m_program.c_str(), text.c_str());
}

// Standard output may be a pipe whose reader has gone (`station | head -1`): the write fails,
// this is said once on stderr, and the station goes on with its records; without any record kept
// elsewhere it stops taking units.
void Console::Print(const std::string& text) {
    if (m_outputLost) {
        return;
    }
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) {
        return;
    }
    const int error = errno;
    m_outputLost = true;
    std::clearerr(stdout);
    std::fprintf(stderr, "%s: cannot write to standard output (%s); the station %s\n",
                 m_program.c_str(), std::strerror(error),
                 m_recordsKept ? "goes on, its records are kept"
                               : "stops taking units, as no record is kept elsewhere");
    if (!m_recordsKept) {
        m_onOutputLost();
    }
}

void Console::Redraw() {
    bool drawn = false;
    for (;;) {
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(m_mu);
            last = m_wake.wait_for(lock, REDRAW, [this] { return m_detaching; });
        }
        Draw(m_view(), drawn);
        drawn = true;
        if (last) {
            return;
        }
    }
}

void Console::Draw(const StationView& v, bool again) {
    std::lock_guard<std::mutex> lock(m_printMu);
    std::string out;
    if (again) {
        out += "\x1b[" + std::to_string(v.ports.size() + 1) + "A";
    }
    for (const StationPortView& p : v.ports) {
        const bool busy = p.state == "writing";
        const std::string last =
            p.lastUnit == 0 ? "-" : "unit " + std::to_string(p.lastUnit) + " " + p.lastOutcome;
        char line[256];
        std::snprintf(line, sizeof line, "%-10s %-36s unit %-5ld %3d%%  last: %s",
                      Label(p.slot, p.port).c_str(), p.stateText.c_str(), p.unit,
                      busy ? records::ProgressPercent(p.pos, p.maximum) : 0, last.c_str());
        out += "\r\x1b[K";
        out += line;
        out += "\n";
    }
    out += "\r\x1b[K" + m_notice + "\n";
    Print(out);
}

}  // namespace station
