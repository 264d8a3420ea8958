// The station's record: a started line before a unit is written and its final line after it,
// one JSON object each (JSON Lines), appended to a file that is never truncated, each line on
// disk before the station goes on. A reader pairs the two lines by run and unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "cli/station_platform.h"

namespace cli {

struct UnitRecord {
    std::string run;   // the station run: its start and process, the same in all its records
    std::string host;  // the station's machine
    std::chrono::system_clock::time_point start;
    std::optional<std::chrono::system_clock::time_point> end;  // none in a started line
    std::string port;
    std::string usbSerial;    // the adapter's serial number; empty where it has none
    std::string usbLocation;  // the adapter's place on the USB bus; empty off USB
    long unit = 0;            // the station's count, from 1
    std::string imagePath;
    std::uint64_t imageSize = 0;
    std::string imageStamp;   // YYYY/MM/DD
    std::string imageSha256;  // 64 hex digits
    // "started", then "written", "already current", "failed" or "stopped"
    std::string outcome;
    std::string reason;  // empty when written
    std::string step;    // the failing step ("SYN", "block", "verify", ...), empty if none
    std::optional<std::uint32_t> block;  // the failing block, for a failure in the block loop
    std::optional<double> durationS;     // none in a started line
    std::string deviceStamp;  // what the device reported after the download; empty if not asked
    std::optional<double> ackWaitMs;  // the median wait for a block's ACK; none without blocks
};

inline constexpr const char* OUTCOME_STARTED = "started";
inline constexpr const char* OUTCOME_WRITTEN = "written";
inline constexpr const char* OUTCOME_CURRENT = "already current";
inline constexpr const char* OUTCOME_FAILED = "failed";
inline constexpr const char* OUTCOME_STOPPED = "stopped";

// The record as one line of JSON (no newline).
std::string RecordLine(const UnitRecord& record);

// "2026-12-12T16:05:03.123Z"
std::string UtcText(std::chrono::system_clock::time_point t);

// Where the station keeps its units' records. Each call has its record on disk when it returns
// true; false, with a reason, stops the station from taking units. Safe from several threads.
class IRecordStore {
  public:
    virtual ~IRecordStore() = default;
    // A unit is about to be written.
    virtual bool Started(const UnitRecord& record, std::string* error) = 0;
    // A unit's final record: after its started one, or alone for a unit left as it was.
    virtual bool Finished(const UnitRecord& record, std::string* error) = 0;
};

// The JSON Lines log.
class RecordLog : public IRecordStore {
  public:
    RecordLog() = default;
    ~RecordLog() override;
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // Opens (creates) the file for appending. A last line cut short by an earlier run that died
    // while writing it is moved into a line of its own, {"cut_line": "...", "noticed": ...}, so
    // that every line stays a JSON object and nothing is lost. False with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return m_file.IsOpen(); }
    bool Started(const UnitRecord& record, std::string* error) override;
    bool Finished(const UnitRecord& record, std::string* error) override;
    // Appends one record as it stands and syncs it to disk.
    bool Append(const UnitRecord& record, std::string* error);

  private:
    std::mutex m_mu;
    station_platform::LogFile m_file;
};

}  // namespace cli
