#include "page/station_status.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace page {
namespace {

using json = nlohmann::ordered_json;

// To the given number of decimals, so that the JSON shows no binary noise (0.6667, not
// 0.66670000000000001).
double Rounded(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

json NumberOrNull(const std::optional<double>& v, int decimals) {
    return v ? json(Rounded(*v, decimals)) : json(nullptr);
}

json TextOrNull(const std::string& s) {
    return s.empty() ? json(nullptr) : json(s);
}

// The file's name: after the last separator of the system's paths.
std::string FileName(const std::string& path) {
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

double UnitsPerHour(const cli::StationView& view) {
    return view.runSeconds > 0 ? static_cast<double>(view.written) * 3600.0 / view.runSeconds : 0;
}

std::optional<double> YieldOf(const cli::StationView& view) {
    const long ended = view.written + view.failed;
    if (ended <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(view.written) / static_cast<double>(ended);
}

std::optional<double> SecondsLeft(const cli::StationPortView& port) {
    if (port.state != "writing" || port.pos == 0 || port.maximum == 0 || port.pos >= port.maximum) {
        return std::nullopt;
    }
    return port.writingSeconds * static_cast<double>(port.maximum - port.pos) /
           static_cast<double>(port.pos);
}

std::string StatusJson(const cli::StationView& v) {
    json j;
    j["run"] = v.run;
    j["host"] = TextOrNull(v.host);
    j["image"] = {{"path", v.imagePath},
                  {"name", FileName(v.imagePath)},
                  {"stamp", v.imageStamp},
                  {"sha256", v.imageSha256},
                  {"size", v.imageSize}};
    j["totals"] = {{"written", v.written},
                   {"current", v.current},
                   {"failed", v.failed},
                   {"stopped", v.stopped},
                   {"units_per_hour", Rounded(UnitsPerHour(v), 1)},
                   {"yield", NumberOrNull(YieldOf(v), 4)}};
    j["run_seconds"] = Rounded(v.runSeconds, 1);
    j["finishing"] = v.finishing;
    j["done"] = v.done;
    json ports = json::array();
    for (const cli::StationPortView& p : v.ports) {
        const bool writing = p.state == "writing";
        json port;
        port["port"] = p.port;
        port["adapter"] = TextOrNull(p.adapter);
        port["state"] = p.state;
        port["text"] = p.stateText;
        port["unit"] = p.unit;
        port["pos"] = p.pos;
        port["maximum"] = p.maximum;
        port["percent"] =
            p.maximum == 0 ? 0.0 : Rounded(std::min(100.0, 100.0 * p.pos / p.maximum), 1);
        port["writing_seconds"] = writing ? json(Rounded(p.writingSeconds, 1)) : json(nullptr);
        port["seconds_left"] = NumberOrNull(SecondsLeft(p), 1);
        port["last"] = p.lastUnit == 0 ? json(nullptr)
                                       : json{{"unit", p.lastUnit},
                                              {"outcome", p.lastOutcome},
                                              {"reason", TextOrNull(p.lastReason)}};
        ports.push_back(std::move(port));
    }
    j["ports"] = std::move(ports);
    // Paths come from the file system and may be no UTF-8: replaced, never a reason to fail.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace page
