// The device's side of the conversations at 115200 baud (the version conversation and the
// download), as a pure part: bytes and their arrival times in, timed replies out. It knows no
// descriptor and reads no clock; the pty, the pacing of the line and discovery are around it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/fault_book.h"

namespace sim {

struct ConversationConfig {
    std::uint32_t stamp = 20150914;  // what the version conversation reports
    std::uint32_t clearBytes = 0;    // progress bytes sent during the clear phase
    int clearPaceMs = 0;             // pause before each progress byte and before the ACK
    bool adoptStamp = true;          // a complete download makes the host's stamp the device's
};

// The clear phase as the device sends it: the progress bytes (0x2E), then ACK, each after a
// pause of paceMs.
Reply ClearPhaseReply(std::uint32_t progressBytes, int paceMs);

class Conversation {
  public:
    // Times are counted from any origin the caller chooses (the device's start).
    using Time = std::chrono::nanoseconds;

    // A reply to send, its first byte (after its own pause) no sooner than `at`.
    struct Send {
        Reply reply;
        Time at;
    };

    // `faults` shapes every reply; it must outlive the conversation.
    Conversation(ConversationConfig config, FaultBook* faults);

    // One byte from the host, through the line at `at`.
    void Receive(std::uint8_t byte, Time at);
    // While a block is being collected: how many of its bytes (data and checksum) are still
    // to come; 0 otherwise. Receive them at once with ReceiveBlock.
    std::size_t BlockWants() const;
    // `n` (at most BlockWants()) bytes of a block, the last of them through the line at `at`.
    void ReceiveBlock(const std::uint8_t* data, std::size_t n, Time at);

    // Back to waiting for a command; what a download had received is dropped.
    void Reset();
    // Waiting for a command and nothing of one heard yet.
    bool Idle() const;
    // A Disappear fault has struck: the device is no more, and takes no more bytes.
    bool Gone() const { return m_gone; }

    // The replies decided since the last call, in order.
    std::vector<Send> TakeSends();
    // What happened, for a verbose log ("fault on block-ack", "download complete: ..."), since
    // the last call.
    std::vector<std::string> TakeNotes();

    std::uint32_t Stamp() const { return m_stamp; }
    void SetStamp(std::uint32_t stamp) { m_stamp = stamp; }
    // The payload of the last complete download (blocks in order).
    const std::vector<std::uint8_t>& Payload() const { return m_payload; }
    int DownloadsCompleted() const { return m_downloads; }
    int VersionQueries() const { return m_versionQueries; }

  private:
    using Word = std::array<std::uint8_t, 3>;

    enum class Phase {
        Command,         // waiting for SYN, VDB or WDB
        VersionWaitAck,  // DAT sent, the host's ACK (or NAK) next
        VersionEcho,     // stamp sent, its 4-byte echo next
        VersionEnd,      // echo acknowledged, END next
        HeaderValue,     // collecting a header value (size word, stamp, block count)
        HeaderAnswer,    // echo sent, the host's ACK or NAK (or a resend) next
        WaitClr,
        WaitEnd,  // after the clear phase
        Blocks,
        FinalEnd,
    };
    enum class Header { Size, Stamp, Count };

    Outcome Answer(Step step, Reply reply, Time at, long index = -1);
    bool WindowIs(const Word& w) const;
    void OnValueByte(std::uint8_t b, Time at);
    void OnCommandByte(std::uint8_t b, Time at);
    std::size_t HeaderSize() const;
    void AcceptHeader();
    void OnBlock(Time at);
    void CompleteDownload();

    const ConversationConfig m_config;
    FaultBook* m_faults;
    std::uint32_t m_stamp;
    bool m_gone = false;

    Phase m_phase = Phase::Command;
    Word m_window{};
    std::size_t m_windowLen = 0;
    Header m_header = Header::Size;
    std::vector<std::uint8_t> m_value;
    std::array<std::uint8_t, 4> m_fileStamp{};
    std::uint32_t m_blockCount = 0;
    std::uint32_t m_blockIndex = 0;
    std::vector<std::uint8_t> m_block;
    std::vector<std::uint8_t> m_received;

    std::vector<std::uint8_t> m_payload;
    int m_downloads = 0;
    int m_versionQueries = 0;

    std::vector<Send> m_sends;
    std::vector<std::string> m_notes;
};

}  // namespace sim
