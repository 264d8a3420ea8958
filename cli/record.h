// The station's record: one JSON object per unit, one line each (JSON Lines), appended to a
// file that is never truncated, each line on disk before the next unit starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "cli/station_platform.h"

namespace cli {

struct UnitRecord {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string port;
    std::string usbSerial;  // empty where the system has none
    long unit = 0;          // the station's count, from 1
    std::string imagePath;
    std::uint64_t imageSize = 0;
    std::string imageStamp;   // YYYY/MM/DD
    std::string imageSha256;  // 64 hex digits
    std::string outcome;      // "written", "failed" or "stopped"
    std::string reason;       // empty when written
    std::string step;         // the failing step ("SYN", "block", "verify", ...), empty if none
    std::optional<std::uint32_t> block;  // the failing block, for a failure in the block loop
    double durationS = 0;
    std::string deviceStamp;  // what the device reported after the download; empty if not asked
};

// The record as one line of JSON (no newline).
std::string RecordLine(const UnitRecord& record);

// "2026-12-12T16:05:03.123Z"
std::string UtcText(std::chrono::system_clock::time_point t);

class RecordLog {
  public:
    RecordLog() = default;
    ~RecordLog();
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // Opens (creates) the file for appending. A last line left unfinished by an earlier run is
    // ended first, so that every record stays a line of its own. False with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return m_file.IsOpen(); }
    // Appends one record and syncs it to disk; safe from several threads. False with a reason.
    bool Append(const UnitRecord& record, std::string* error);

  private:
    std::mutex m_mu;
    station_platform::LogFile m_file;
};

}  // namespace cli
