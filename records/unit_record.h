// A unit's record: a started record before the unit is written and its final record after it.
// Its fields, with their JSON keys and SQL columns, are listed once in records/record_fields.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace records {

enum class Outcome {
    Started,  // the unit is being written
    Written,
    Current,  // already current: its stamp was the image's, it was left as it was
    Failed,
    Stopped,  // the station stopped while it was being written
};

// The outcome's word in the records and on screen: "started", "written", "already current",
// "failed", "stopped".
const char* OutcomeWord(Outcome outcome);
// False for a word that is no outcome.
bool OutcomeFromWord(std::string_view word, Outcome* outcome);

struct UnitRecord {
    std::string run;   // the station run: its start and process, the same in all its records
    std::string host;  // the station's machine
    std::chrono::system_clock::time_point start;
    std::optional<std::chrono::system_clock::time_point> end;  // none in a started record
    std::string port;
    std::string usbSerial;    // the adapter's serial number; empty where it has none
    std::string usbLocation;  // the adapter's place on the USB bus; empty off USB
    std::string slot;         // the fixture's slot the port is in; empty without slots
    long unit = 0;            // the station's count, from 1
    std::string imagePath;
    std::uint64_t imageSize = 0;
    std::string imageStamp;   // YYYY/MM/DD
    std::string imageSha256;  // 64 hex digits
    Outcome outcome = Outcome::Started;
    std::string reason;  // empty when written
    std::string step;    // the failing step ("SYN", "block", "verify", ...), empty if none
    std::optional<std::uint32_t> block;  // the failing block, for a failure in the block loop
    std::optional<double> durationS;     // none in a started record
    std::string deviceStamp;  // what the device reported after the download; empty if not asked
    std::optional<double> ackWaitMs;  // the median wait for a block's ACK; none without blocks
};

// Whether the record `incoming` replaces `kept`, the one already held for its unit: a final
// record completes a unit held as started; anything else leaves the unit as it is (the first
// final record of a unit stands).
bool Completes(const UnitRecord& kept, const UnitRecord& incoming);

}  // namespace records
