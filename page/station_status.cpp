/*
 * Turns a snapshot of the station into the one-line JSON of /status and the events. The object
 * holds the run, the host, the image, totals with rate and yield, the run's time, two flags, one
 * object per port and one per database. It uses ordered_json, so keys appear in the order they are
 * set here. Empty texts become null, and numbers are rounded to fixed decimals.
 */
#include "page/station_status.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "records/figures.h"

namespace page {
namespace {

using json = nlohmann::ordered_json;

// To the given number of decimals, so that the JSON shows no binary noise (0.6667, not
// 0.66670000000000001).
double Rounded(double v, int decimals) {
    // For example, 2/3 to 4 decimals: scale 10000, 6666.67 rounds to 6667, and 6667 / 10000 gives
    // 0.6667.
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

json NumberOrNull(const std::optional<double>& v, int decimals) {
    return v ? json(Rounded(*v, decimals)) : json(nullptr);
}

json TextOrNull(const std::string& s) {
    // An empty text counts as unknown: a host of "" is shown as null.
    return s.empty() ? json(nullptr) : json(s);
}

// The file's name: after the last separator of the system's paths.
std::string FileName(const std::string& path) {
#ifdef _WIN32
    // On Windows either separator ends a directory, so "C:\img\a.db" gives "a.db"; a path with no
    // separator is returned whole.
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

double UnitsPerHour(const station::StationView& view) {
    return records::UnitsPerHour(view.totals.written, view.runSeconds);
}

std::optional<double> YieldOf(const station::StationView& view) {
    const std::optional<double> percent = records::Yield(view.totals);
    // records::Yield gives a percentage; dividing by 100 makes it a share, so 95 becomes 0.95,
    // which StatusJson rounds to 4 decimals.
    return percent ? std::optional<double>(*percent / 100) : std::nullopt;
}

std::optional<double> SecondsLeft(const station::StationPortView& port) {
    // The pos checks also keep the division below from dividing by zero, and a finished port has
    // nothing left to estimate.
    if (port.state != "writing" || port.pos == 0 || port.maximum == 0 || port.pos >= port.maximum) {
        return std::nullopt;
    }
    // Assumes the pace so far holds: 30 s for 100 of 400 positions leaves 30 × 300 / 100 = 90 s.
    return port.writingSeconds * static_cast<double>(port.maximum - port.pos) /
           static_cast<double>(port.pos);
}

std::string StatusJson(const station::StationView& v) {
    json j;
    j["run"] = v.run;
    j["host"] = TextOrNull(v.host);
    j["image"] = {{"path", v.imagePath},
                  {"name", FileName(v.imagePath)},
                  {"stamp", v.imageStamp},
                  {"sha256", v.imageSha256},
                  {"size", v.imageSize}};
    j["totals"] = {{"written", v.totals.written},
                   {"current", v.totals.current},
                   {"failed", v.totals.failed},
                   {"stopped", v.totals.stopped},
                   {"units_per_hour", Rounded(UnitsPerHour(v), 1)},
                   {"yield", NumberOrNull(YieldOf(v), 4)}};
    j["run_seconds"] = Rounded(v.runSeconds, 1);
    j["finishing"] = v.finishing;
    j["done"] = v.done;
    json ports = json::array();
    for (const station::StationPortView& p : v.ports) {
        const bool writing = p.state == "writing";
        json port;
        // With slots, the port may be null for an empty slot; without them, the port is always
        // written as text.
        if (!p.slot.empty()) {
            port["slot"] = p.slot;  // with slots only; the port is null while the slot is empty
            port["port"] = TextOrNull(p.port);
        } else {
            port["port"] = p.port;
        }
        port["adapter"] = TextOrNull(p.adapter);
        port["state"] = p.state;
        port["text"] = p.stateText;
        port["unit"] = p.unit;
        port["pos"] = p.pos;
        port["maximum"] = p.maximum;
        port["percent"] = Rounded(records::ProgressShare(p.pos, p.maximum), 1);
        // The writing time is shown only while the port writes; otherwise it is null.
        port["writing_seconds"] = writing ? json(Rounded(p.writingSeconds, 1)) : json(nullptr);
        port["seconds_left"] = NumberOrNull(SecondsLeft(p), 1);
        // A lastUnit of 0 means no unit has finished on this port yet, so last is null.
        port["last"] = p.lastUnit == 0 ? json(nullptr)
                                       : json{{"unit", p.lastUnit},
                                              {"outcome", p.lastOutcome},
                                              {"reason", TextOrNull(p.lastReason)}};
        ports.push_back(std::move(port));
    }
    j["ports"] = std::move(ports);
    json databases = json::array();
    for (const station::StationDatabaseView& d : v.databases) {
        databases.push_back({{"name", d.name},
                             {"behind", d.behind},
                             {"units", d.units},
                             {"reason", TextOrNull(d.reason)}});
    }
    j["databases"] = std::move(databases);
    // Paths come from the file system and may be no UTF-8: replaced, never a reason to fail.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace page
