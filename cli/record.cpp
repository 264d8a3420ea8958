#include "cli/record.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace cli {

std::string UtcText(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[96];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string RecordLine(const UnitRecord& r) {
    auto textOrNull = [](const std::string& s) -> nlohmann::json {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
    };
    nlohmann::ordered_json j;
    j["start"] = UtcText(r.start);
    j["end"] = UtcText(r.end);
    j["port"] = r.port;
    j["usb_serial"] = textOrNull(r.usbSerial);
    j["unit"] = r.unit;
    j["image"] = r.imagePath;
    j["image_size"] = r.imageSize;
    j["image_stamp"] = r.imageStamp;
    j["image_sha256"] = r.imageSha256;
    j["outcome"] = r.outcome;
    j["reason"] = textOrNull(r.reason);
    j["step"] = textOrNull(r.step);
    j["block"] = r.block ? nlohmann::json(*r.block) : nlohmann::json(nullptr);
    j["duration_s"] = static_cast<double>(static_cast<long long>(r.durationS * 1000 + 0.5)) / 1000;
    j["device_stamp"] = textOrNull(r.deviceStamp);
    // Invalid UTF-8 (a path from the file system) is replaced, never a reason to lose a record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RecordLog::~RecordLog() = default;

bool RecordLog::Open(const std::string& path, std::string* error) {
    if (!m_file.Open(path, error)) {
        return false;
    }
    // An earlier run that died in the middle of a line: end that line.
    char last = '\n';
    if (!m_file.LastByte(&last, error) || (last != '\n' && !m_file.Append("\n", error))) {
        return false;
    }
    return true;
}

bool RecordLog::Append(const UnitRecord& record, std::string* error) {
    const std::string line = RecordLine(record) + "\n";
    std::lock_guard<std::mutex> lock(m_mu);
    return m_file.Append(line, error);
}

}  // namespace cli
