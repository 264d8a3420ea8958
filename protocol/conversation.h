// The two conversations with the device, against a narrow sink that the dialog, the command
// line and the station each implement.
#pragma once

#include <cstdint>
#include <string>

#include "serial/platform.h"

class IDevicePort;
class DbFile;
struct ConversationResult;

// What a conversation tells its caller while it runs: the progress bar's range and positions,
// and its result, once, at its end. The result comes while the conversation still holds the
// port (and the download its file); both are closed when OnResult returns, so whatever the
// caller shows there comes before the port closes. Each call may block as long as the caller
// needs (the dialog serves them on its UI thread). A sink overrides what it needs.
class IConversationSink {
  public:
    virtual ~IConversationSink() = default;
    virtual void SetProgressRange(std::uint32_t /*maximum*/) {}  // range 0..maximum
    virtual void SetProgressPos(std::uint32_t /*pos*/) {}
    virtual void OnResult(const ConversationResult& /*result*/) {}
};

enum class FailReason {
    None,
    FileOpen,       // the DB file cannot be opened
    FileTooShort,   // the length rule of the download check
    BadMagic,       // the magic of the download check
    FileRead,       // the platform failed reading or seeking the open DB file
    NoDevice,       // discovery found no device (or no port is listed)
    NoReply,        // the device stopped answering (step, block)
    BadReply,       // a reply other than the expected one, no retry allowed
    RetriesUsedUp,  // a header value or a block was refused too often
    InvalidStamp,   // version query: the conversation completed but the stamp is not a date
    PortGone,       // the port went away under the conversation
    Stopped,        // the program is closing
};

// The step name of a failure in the block loop; the block index is in ConversationResult::block.
inline constexpr const char* BLOCK_STEP = "block";

// How promptly the device acknowledged the blocks of a download. A block's wait runs from the
// host having written its checksum to the ACK that accepted it; refused sends are not timed.
struct AckWaits {
    std::uint32_t count = 0;  // blocks whose ACK was timed
    double medianMs = 0;      // the median of their waits; 0 when none was timed
    double blockLoopS = 0;    // from the first block written to the last ACK received
    // What the port's driver said to low reply latency when the conversation opened it.
    serial_platform::LowLatency lowLatency = serial_platform::LowLatency::NotAsked;
};

struct ConversationResult {
    bool ok = false;
    FailReason reason = FailReason::None;
    std::string step;         // the exchange that failed: "SYN", "WDB", "size word", ...
    std::uint32_t block = 0;  // for failures in the block loop
    std::string stampText;    // version query: the device's stamp text when one was read
    AckWaits ackWaits;        // download: as far as the blocks went, also on failure
    // One line for a person: why it failed ("no device answered", "the device stopped
    // answering at block 17", ...). Empty on success.
    std::string Describe() const;
};

// The progress maximum of a download of `blocks` blocks: one position per block, one per 512
// blocks for the device's clear-phase progress bytes, and 40 for the fixed steps. The full 32-bit
// sum: a bar whose maximum wrapped at 16 bits would run past its end.
inline std::uint32_t ProgressMaximum(std::uint32_t blocks) {
    return blocks + (blocks >> 9) + 40;
}

// The device's stamp as shown after a version query: YYYY/MM/DD when the query succeeded,
// the placeholder otherwise (also for a stamp that is not a date).
std::string ShownStamp(const ConversationResult& result);

// The download of the image at path into the device: the file checks, discovery, the
// conversation, and the bar's last position (the full range, or 0 on failure). The result goes
// to the sink before the file and the port are closed. The file is opened from path unless the
// caller holds it open already; one that cannot be opened ends at once with
// FailReason::FileOpen: bar and port untouched.
ConversationResult RunDownload(IDevicePort& serial, DbFile& file, const std::string& path,
                               IConversationSink& sink);

// The version query with its two attempts; the result goes to the sink before the port is
// closed.
ConversationResult RunVersionQuery(IDevicePort& serial, IConversationSink& sink);
ConversationResult RunVersionQuery(IDevicePort& serial);

// After a download: the device is asked for its stamp, which must now be the image's.
struct StampCheck {
    bool matches = false;
    ConversationResult asked;  // the version query
    // "verify failed: the device reports YYYY/MM/DD" (or the placeholder)
    std::string Failure() const;
};
StampCheck VerifyStamp(IDevicePort& serial, const std::string& imageStampText);
