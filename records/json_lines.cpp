#include "records/json_lines.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "records/utc.h"

namespace records {
namespace {

using json = nlohmann::json;

bool IsKnownOutcome(const std::string& outcome) {
    for (const char* known : {cli::OUTCOME_STARTED, cli::OUTCOME_WRITTEN, cli::OUTCOME_CURRENT,
                              cli::OUTCOME_FAILED, cli::OUTCOME_STOPPED}) {
        if (outcome == known) {
            return true;
        }
    }
    return false;
}

// The field's text: missing and null are empty. False when it is there and no string.
bool Text(const json& j, const char* key, std::string* out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out->clear();
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

// A whole number in [0, max]: missing and null are none.
bool Count(const json& j, const char* key, std::uint64_t max, std::optional<std::uint64_t>* out) {
    const auto it = j.find(key);
    out->reset();
    if (it == j.end() || it->is_null()) {
        return true;
    }
    if (!it->is_number_integer() ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
        return false;
    }
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool Number(const json& j, const char* key, std::optional<double>* out) {
    const auto it = j.find(key);
    out->reset();
    if (it == j.end() || it->is_null()) {
        return true;
    }
    if (!it->is_number()) {
        return false;
    }
    *out = it->get<double>();
    return true;
}

ParsedLine Unreadable(std::string problem) {
    ParsedLine p;
    p.kind = LineKind::Unreadable;
    p.problem = std::move(problem);
    return p;
}

}  // namespace

ParsedLine ParseRecordLine(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        ParsedLine p;
        p.kind = LineKind::Blank;
        return p;
    }
    const json j = json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return Unreadable("not a JSON object");
    }
    if (j.contains("cut_line")) {
        ParsedLine p;
        p.kind = LineKind::CutLine;
        return p;
    }
    ParsedLine p;
    p.kind = LineKind::Record;
    cli::UnitRecord& r = p.record;
    std::string text;
    std::optional<std::uint64_t> count;
    std::optional<double> number;

    if (!Count(j, "unit", static_cast<std::uint64_t>(std::numeric_limits<long>::max()), &count) ||
        !count) {
        return Unreadable("no unit number");
    }
    r.unit = static_cast<long>(*count);
    if (!Text(j, "start", &text) || !ParseUtc(text, &r.start)) {
        return Unreadable("no start time");
    }
    if (!Text(j, "outcome", &r.outcome) || !IsKnownOutcome(r.outcome)) {
        return Unreadable("no known outcome");
    }
    if (!Text(j, "end", &text)) {
        return Unreadable("end is no time");
    }
    if (!text.empty()) {
        Time end;
        if (!ParseUtc(text, &end)) {
            return Unreadable("end is no time");
        }
        r.end = end;
    }
    struct TextField {
        const char* key;
        std::string* field;
    };
    const TextField texts[] = {
        {"run", &r.run},
        {"host", &r.host},
        {"port", &r.port},
        {"usb_serial", &r.usbSerial},
        {"usb_location", &r.usbLocation},
        {"image", &r.imagePath},
        {"image_stamp", &r.imageStamp},
        {"image_sha256", &r.imageSha256},
        {"reason", &r.reason},
        {"step", &r.step},
        {"device_stamp", &r.deviceStamp},
    };
    for (const TextField& f : texts) {
        if (!Text(j, f.key, f.field)) {
            return Unreadable(std::string(f.key) + " is no text");
        }
    }
    if (!Count(j, "image_size", std::numeric_limits<std::uint64_t>::max(), &count)) {
        return Unreadable("image_size is no size");
    }
    r.imageSize = count.value_or(0);
    if (!Count(j, "block", std::numeric_limits<std::uint32_t>::max(), &count)) {
        return Unreadable("block is no block number");
    }
    if (count) {
        r.block = static_cast<std::uint32_t>(*count);
    }
    if (!Number(j, "duration_s", &number)) {
        return Unreadable("duration_s is no number");
    }
    if (number) {
        r.durationS = Rounded(*number);
    }
    if (!Number(j, "ack_wait_ms", &number)) {
        return Unreadable("ack_wait_ms is no number");
    }
    if (number) {
        r.ackWaitMs = Rounded(*number);
    }
    if (r.run.empty()) {
        // A line of the first versions: a unit of its own, known by its start and port.
        r.run = "no-run " + FormatUtc(r.start) + " " + r.port;
    }
    return p;
}

bool Completes(const cli::UnitRecord& kept, const cli::UnitRecord& incoming) {
    return kept.outcome == cli::OUTCOME_STARTED && incoming.outcome != cli::OUTCOME_STARTED;
}

void UnitMerger::Add(cli::UnitRecord record) {
    const auto [it, added] =
        m_index.try_emplace(std::make_pair(record.run, record.unit), m_units.size());
    if (added) {
        m_units.push_back(std::move(record));
    } else if (Completes(m_units[it->second], record)) {
        m_units[it->second] = std::move(record);
    }
}

std::vector<cli::UnitRecord> UnitMerger::Units() && {
    m_index.clear();
    return std::move(m_units);
}

bool ReadLog(const std::string& path,
             const std::function<void(long number, ParsedLine& line)>& onLine, std::string* error) {
    // The path is UTF-8 on every system (Windows arguments arrive as UTF-16 and are converted).
    const std::u8string u8(path.begin(), path.end());
    const std::filesystem::path fsPath(u8);
    std::error_code ec;
    const auto status = std::filesystem::status(fsPath, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        // A FIFO would wait for a writer forever; a folder or a device is no log.
        *error = "cannot read the log " + path + ": it is no regular file";
        return false;
    }
    std::ifstream in(fsPath, std::ios::binary);
    if (!in) {
        *error = "cannot read the log " + path + ": " + std::strerror(errno);
        return false;
    }
    long number = 0;
    for (std::string line; std::getline(in, line);) {
        ParsedLine parsed = ParseRecordLine(line);
        onLine(++number, parsed);
    }
    if (in.bad()) {
        *error = "reading the log " + path + " failed";
        return false;
    }
    return true;
}

}  // namespace records
