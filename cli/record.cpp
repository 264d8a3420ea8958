/*
 * Turns a unit record into one JSON Lines line and appends it, synced to disk, through the
 * platform's log file. UtcText formats wall time to the millisecond in UTC. RecordLine builds an
 * ordered object whose keys keep the order in which they are set, and writes empty text and absent
 * optionals as null. RecordLog::Open must succeed before any record is appended: it opens the file
 * and moves a cut-off last line into a cut_line object of its own. Started and Finished both go
 * through Append, which holds a mutex around the write so that two threads' lines do not
 * interleave.
 */
#include "cli/record.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace cli {

std::string UtcText(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Floored, not rounded: 12.9996 s gives .999, so the millisecond field never reaches 1000.
    const auto ms = floor<milliseconds>(t);
    // floor works toward minus infinity, so ms - day is never negative, even before the epoch.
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
    // Milliseconds are enough; a time in seconds keeps three decimals.
    auto rounded = [](double v) {
        // Half a millisecond is added before truncating: 1.23456 s becomes 1234.56 + 0.5 =
        // 1235.06, which is truncated to 1235, giving 1.235.
        return static_cast<double>(static_cast<long long>(v * 1000 + 0.5)) / 1000;
    };
    // ordered_json keeps the keys in the order they are set below, so every line lists its fields
    // alike.
    nlohmann::ordered_json j;
    j["run"] = r.run;
    j["start"] = UtcText(r.start);
    // A started line has no end time, so its end is written as null rather than left out.
    j["end"] = r.end ? nlohmann::json(UtcText(*r.end)) : nlohmann::json(nullptr);
    // Empty text becomes null, so a missing host, adapter, reason or step reads like a missing
    // end.
    j["host"] = textOrNull(r.host);
    j["port"] = r.port;
    j["usb_serial"] = textOrNull(r.usbSerial);
    j["usb_location"] = textOrNull(r.usbLocation);
    j["unit"] = r.unit;
    j["image"] = r.imagePath;
    j["image_size"] = r.imageSize;
    j["image_stamp"] = r.imageStamp;
    j["image_sha256"] = r.imageSha256;
    j["outcome"] = r.outcome;
    j["reason"] = textOrNull(r.reason);
    j["step"] = textOrNull(r.step);
    j["block"] = r.block ? nlohmann::json(*r.block) : nlohmann::json(nullptr);
    j["duration_s"] = r.durationS ? nlohmann::json(rounded(*r.durationS)) : nlohmann::json(nullptr);
    j["device_stamp"] = textOrNull(r.deviceStamp);
    j["ack_wait_ms"] =
        r.ackWaitMs ? nlohmann::json(rounded(*r.ackWaitMs)) : nlohmann::json(nullptr);
    // Invalid UTF-8 (a path from the file system) is replaced, never a reason to lose a record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A record line is well under a kilobyte; a tail far beyond that is no cut record.
constexpr std::size_t CUT_LINE_LIMIT = 64 * 1024;

}  // namespace

RecordLog::~RecordLog() = default;

bool RecordLog::Open(const std::string& path, std::string* error) {
    if (!m_file.Open(path, error)) {
        return false;
    }
    // Truncates the file back to its last newline and hands over what followed it; cut stays empty
    // when the file is empty or ends with a newline.
    std::string cut;
    if (!m_file.TakeUnfinishedLine(CUT_LINE_LIMIT, &cut, error)) {
        return false;
    }
    if (cut.empty()) {
        return true;
    }
    // The cut bytes go in as a JSON string, so even a half-written object is escaped and the new
    // line parses.
    nlohmann::ordered_json j;
    j["cut_line"] = cut;
    j["noticed"] = UtcText(std::chrono::system_clock::now());
    // Unlike the Append for a record, this write takes no lock.
    return m_file.Append(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                         error);
}

bool RecordLog::Append(const UnitRecord& record, std::string* error) {
    // The line is built outside the lock; only the write and its fsync are serialized.
    const std::string line = RecordLine(record) + "\n";
    std::lock_guard<std::mutex> lock(m_mu);
    return m_file.Append(line, error);
}

// Both kinds of line are written alike; only their outcome field tells them apart.
bool RecordLog::Started(const UnitRecord& record, std::string* error) {
    return Append(record, error);
}

bool RecordLog::Finished(const UnitRecord& record, std::string* error) {
    return Append(record, error);
}

}  // namespace cli
