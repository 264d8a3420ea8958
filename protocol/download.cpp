// The download: file checks, discovery, the header exchanges, the clear phase, the blocks and
// the endings, one function per exchange.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "image/db_file.h"
#include "image/image.h"
#include "protocol/ack_waits.h"
#include "protocol/conversation.h"
#include "protocol/exchange.h"
#include "protocol/wire.h"
#include "serial/serial_port.h"

namespace {

using wire::ACK;
using wire::NAK;
using wire::SPACE;
using Clock = std::chrono::steady_clock;

// Progress positions of the fixed steps. From the clear phase on, the device's progress bytes
// (the clear count) shift every later position, and each acknowledged block adds one.
constexpr std::uint32_t POS_SEARCH = 5;
constexpr std::uint32_t POS_OPEN = 10;
constexpr std::uint32_t POS_SYN_SENT = 17;
constexpr std::uint32_t POS_SYN_ECHOED = 20;
constexpr std::uint32_t POS_WDB_SENT = 23;
constexpr std::uint32_t POS_READY = 25;
constexpr std::uint32_t POS_SIZE_SENT = 27;
constexpr std::uint32_t POS_STAMP_SENT = 27;
constexpr std::uint32_t POS_COUNT_SENT = 30;
constexpr std::uint32_t POS_COUNT_ACKED = 32;
constexpr std::uint32_t POS_CLR_SENT = 33;
constexpr std::uint32_t POS_CLEAR_DONE = 35;  // + clear count
constexpr std::uint32_t POS_END_SENT = 37;    // + clear count
constexpr std::uint32_t POS_BLOCKS = 40;      // + clear count

class DownloadConversation {
  public:
    DownloadConversation(IDevicePort& serial, DbFile& file, IConversationSink& sink)
        : m_serial(serial), m_file(file), m_sink(sink) {}

    ConversationResult Run(const std::string& path) {
        // A file the caller holds open already (the station's view of its image) is used as
        // it stands.
        if (!m_file.IsOpen() && !m_file.Open(path)) {
            // Nothing is held: bar and port stay untouched.
            Fail(FailReason::FileOpen, "file");
            m_sink.OnResult(m_result);
            return m_result;
        }
        const bool ok = CheckFile() && FindAndOpen() && Synchronise() && RequestDownload() &&
                        SendSizeWord() && SendStamp() && SendBlockCount() && ClearPhase() &&
                        EndClearPhase() && SendBlocks() && EndOfData();
        if (ok) {
            m_result = ConversationResult{};
            m_result.ok = true;
        }
        m_result.ackWaits = AckWaitSummary();
        // The bar's last position: full on success, empty on failure.
        m_sink.SetProgressPos(ok ? ProgressMaximum(m_blocks) : 0);
        m_sink.OnResult(m_result);
        m_file.Close();
        m_serial.ClosePort();
        return m_result;
    }

  private:
    bool Fail(FailReason reason, const char* step, std::uint32_t block = 0) {
        m_result.ok = false;
        m_result.reason = reason;
        m_result.step = step;
        m_result.block = block;
        return false;
    }

    bool FailBlock(FailReason reason) { return Fail(reason, BLOCK_STEP, m_blockIndex); }

    // The length rule and the magic, shared with the dialog and the command line.
    // A length beyond 32 bits fails the length rule instead of wrapping into a small one.
    bool CheckFile() {
        const DownloadCheck check = CheckForDownload(m_file);
        switch (check.result) {
            case CheckResult::Pass:
                break;
            case CheckResult::TooShort:
                return Fail(FailReason::FileTooShort, "file");
            case CheckResult::BadMagic:
                return Fail(FailReason::BadMagic, "file");
            default:
                return Fail(FailReason::FileRead, "file");
        }
        m_blocks = check.blocks;
        m_sink.SetProgressRange(ProgressMaximum(m_blocks));
        return true;
    }

    // Discovery at 4800 baud, then the device's port again at 115200.
    bool FindAndOpen() {
        m_sink.SetProgressPos(POS_SEARCH);
        if (const auto missing =
                wire::FindAndOpen(m_serial, [this] { m_sink.SetProgressPos(POS_OPEN); })) {
            return Fail(*missing, "discovery");
        }
        m_lowLatency = m_serial.LowLatencyAnswer();
        return true;
    }

    // Waits for a three-letter reply into the buffer as it stands and compares it.
    bool ExpectCommand(const wire::Command& expected, const char* step) {
        if (!m_serial.WaitBytes(wire::REPLY_TIMEOUT_MS, m_buffer.data(), 3)) {
            return Fail(wire::SilenceReason(m_serial), step);
        }
        if (!wire::IsCommand(m_buffer.data(), expected)) {
            return Fail(FailReason::BadReply, step);
        }
        return true;
    }

    void FillReply(std::uint8_t value, std::size_t n) { std::memset(m_buffer.data(), value, n); }

    // SYN and its echo: no retry and no NAK.
    bool Synchronise() {
        wire::WriteCommand(m_serial, wire::SYN);
        m_sink.SetProgressPos(POS_SYN_SENT);
        FillReply(0x00, 3);
        return ExpectCommand(wire::SYN, "SYN");
    }

    // WDB, answered by RDY.
    bool RequestDownload() {
        m_sink.SetProgressPos(POS_SYN_ECHOED);
        m_serial.Purge();
        FillReply(SPACE, 3);
        wire::WriteCommand(m_serial, wire::WDB);
        m_sink.SetProgressPos(POS_WDB_SENT);
        return ExpectCommand(wire::RDY, "WDB");
    }

    // One header value, sent and echoed until it matches. The counter is shared by silences and
    // wrong echoes: a silence fails above HEADER_SILENCE_LIMIT and is followed by a plain
    // resend; a wrong echo fails above HEADER_MISMATCH_LIMIT and is NAKed before the resend.
    template <typename Match>
    bool ExchangeHeader(const char* step, const std::uint8_t* value, std::uint32_t n,
                        std::uint32_t pos, Match matches) {
        std::uint8_t retries = 0;
        for (;;) {
            m_buffer.fill(0x00);
            for (std::uint32_t i = 0; i < n; ++i) {
                m_serial.WriteByte(value[i]);
            }
            m_sink.SetProgressPos(pos);
            if (!m_serial.WaitBytes(wire::REPLY_TIMEOUT_MS, m_buffer.data(), n)) {
                const FailReason why = wire::SilenceReason(m_serial);
                if (why != FailReason::NoReply || ++retries > wire::HEADER_SILENCE_LIMIT) {
                    return Fail(why, step);
                }
                continue;
            }
            if (matches(m_buffer.data())) {
                m_serial.WriteByte(ACK);
                return true;
            }
            if (++retries > wire::HEADER_MISMATCH_LIMIT) {
                return Fail(FailReason::RetriesUsedUp, step);
            }
            m_serial.WriteByte(NAK);
        }
    }

    static std::uint32_t Word(const std::uint8_t* b) { return b[0] + 256u * b[1]; }

    bool ReadExactly(void* dst, std::uint32_t n) {
        return m_file.Read(dst, n) == static_cast<long>(n);
    }

    // The size word as it stands at offset 0, where the file check left the file.
    bool SendSizeWord() {
        m_sink.SetProgressPos(POS_READY);
        m_serial.Purge();
        std::uint8_t word[2];
        if (!ReadExactly(word, sizeof word)) {
            return Fail(FailReason::FileRead, "size word");
        }
        const std::uint32_t expected = Word(word);
        return ExchangeHeader(
            "size word", word, 2, POS_SIZE_SENT,
            [expected](const std::uint8_t* reply) { return Word(reply) == expected; });
    }

    // The stamp bytes as they stand in the file; the file is then left at the
    // first block.
    bool SendStamp() {
        m_serial.Purge();
        std::uint8_t stamp[4];
        if (!m_file.Seek(STAMP_OFFSET) || !ReadExactly(stamp, sizeof stamp) ||
            !m_file.Seek(PAYLOAD_OFFSET)) {
            return Fail(FailReason::FileRead, "stamp");
        }
        return ExchangeHeader("stamp", stamp, 4, POS_STAMP_SENT,
                              [&stamp](const std::uint8_t* reply) {
                                  return std::memcmp(reply, stamp, sizeof stamp) == 0;
                              });
    }

    // The block count: the wire carries 16 bits, the comparison is with the full 32-bit count, so a
    // count of 65536 or more can never be echoed right and the exchange fails.
    bool SendBlockCount() {
        m_serial.Purge();
        const std::uint8_t count[2] = {static_cast<std::uint8_t>(m_blocks & 0xFF),
                                       static_cast<std::uint8_t>((m_blocks >> 8) & 0xFF)};
        const std::uint32_t blocks = m_blocks;
        return ExchangeHeader(
            "block count", count, 2, POS_COUNT_SENT,
            [blocks](const std::uint8_t* reply) { return Word(reply) == blocks; });
    }

    // CLR and the clear phase: every byte but ACK is a progress byte, however many come; each one
    // restarts the wait.
    bool ClearPhase() {
        m_sink.SetProgressPos(POS_COUNT_ACKED);
        m_serial.Purge();
        wire::WriteCommand(m_serial, wire::CLR);
        m_sink.SetProgressPos(POS_CLR_SENT);
        m_buffer[0] = SPACE;
        m_clearCount = 0;
        m_position = POS_CLR_SENT;
        for (;;) {
            if (!m_serial.WaitByte(wire::CLEAR_BYTE_TIMEOUT_MS, m_buffer.data())) {
                return Fail(wire::SilenceReason(m_serial), "clear phase");
            }
            if (m_buffer[0] == ACK) {
                return true;
            }
            ++m_clearCount;
            ++m_position;
            m_sink.SetProgressPos(m_position);
        }
    }

    // END after the clear phase, answered by RDY.
    bool EndClearPhase() {
        m_sink.SetProgressPos(m_clearCount + POS_CLEAR_DONE);
        m_serial.Purge();
        FillReply(SPACE, 3);
        wire::WriteCommand(m_serial, wire::END);
        m_sink.SetProgressPos(m_clearCount + POS_END_SENT);
        return ExpectCommand(wire::RDY, "END");
    }

    // One block and its XOR checksum; a short read leaves the rest of the block as spaces.
    bool WriteBlock() {
        m_buffer.fill(SPACE);
        if (m_file.Read(m_buffer.data(), BLOCK_SIZE) < 0) {
            return FailBlock(FailReason::FileRead);
        }
        std::uint8_t checksum = 0;
        for (std::uint8_t b : m_buffer) {
            checksum ^= b;
        }
        m_serial.WriteBytes(m_buffer.data(), BLOCK_SIZE);
        m_serial.WriteByte(checksum);
        return true;
    }

    // A reply to a block that is neither ACK nor NAK may be noise just ahead of the device's
    // ACK. Taken for a refusal, it would send the block again, which the device, having kept
    // it, takes for the next one, and the late ACK would pass for the answer to the resend: one
    // block twice, the last one never, and a success reported. So the host listens a little
    // longer: an ACK within the look-ahead accepts the block; a NAK, or no ACK, is the refusal
    // it was before. Other bytes within it are noise too.
    bool AckFollowsStray() {
        const Clock::time_point end =
            Clock::now() + std::chrono::milliseconds(wire::STRAY_LOOKAHEAD_MS);
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            std::uint8_t reply = SPACE;
            if (left <= 0 || !m_serial.ReadByteWithin(static_cast<std::uint32_t>(left), &reply)) {
                return false;
            }
            if (reply == ACK || reply == NAK) {
                return reply == ACK;
            }
        }
    }

    // The blocks. A silent device fails at once; any answer but ACK sends the same block
    // again, at most BLOCK_REJECT_LIMIT times, with the bar one position back meanwhile. Each
    // accepted block's wait for its ACK is kept.
    bool SendBlocks() {
        m_position = m_clearCount + POS_BLOCKS;
        m_sink.SetProgressPos(m_position);
        m_serial.Purge();
        std::uint8_t retries = 0;
        m_blockIndex = 0;
        m_blockLoopStart = Clock::now();
        while (m_blockIndex < m_blocks) {
            if (!WriteBlock()) {
                return false;
            }
            const Clock::time_point written = Clock::now();
            m_buffer[0] = SPACE;
            if (!m_serial.WaitByte(wire::BLOCK_ACK_TIMEOUT_MS, m_buffer.data())) {
                return FailBlock(wire::SilenceReason(m_serial));
            }
            if (m_buffer[0] == ACK || (m_buffer[0] != NAK && AckFollowsStray())) {
                m_lastAck = Clock::now();
                m_waits.Add(m_lastAck - written);
                retries = 0;
                m_sink.SetProgressPos(m_position);
                ++m_blockIndex;
                ++m_position;
                continue;
            }
            if (!m_file.SeekCurrent(-static_cast<std::int64_t>(BLOCK_SIZE))) {
                return FailBlock(FailReason::FileRead);
            }
            if (++retries > wire::BLOCK_REJECT_LIMIT) {
                return FailBlock(FailReason::RetriesUsedUp);
            }
            m_sink.SetProgressPos(m_position - 1);
        }
        return true;
    }

    // The final END, answered by ACK.
    bool EndOfData() {
        m_serial.Purge();
        wire::WriteCommand(m_serial, wire::END);
        m_buffer[0] = SPACE;
        if (!m_serial.WaitByte(wire::REPLY_TIMEOUT_MS, m_buffer.data())) {
            return Fail(wire::SilenceReason(m_serial), "final END");
        }
        if (m_buffer[0] != ACK) {
            return Fail(FailReason::BadReply, "final END");
        }
        return true;
    }

    AckWaits AckWaitSummary() const {
        AckWaits waits;
        waits.count = m_waits.Count();
        waits.medianMs = m_waits.MedianMs();
        if (waits.count > 0) {
            waits.blockLoopS = std::chrono::duration<double>(m_lastAck - m_blockLoopStart).count();
        }
        waits.lowLatency = m_lowLatency;
        return waits;
    }

    IDevicePort& m_serial;
    DbFile& m_file;
    IConversationSink& m_sink;
    ConversationResult m_result;
    AckWaitRecorder m_waits;
    Clock::time_point m_blockLoopStart{};
    Clock::time_point m_lastAck{};
    serial_platform::LowLatency m_lowLatency = serial_platform::LowLatency::NotAsked;
    // Receives the device's replies and holds each block before it is sent.
    std::array<std::uint8_t, BLOCK_SIZE> m_buffer{};
    std::uint32_t m_blocks = 0;
    std::uint32_t m_clearCount = 0;
    std::uint32_t m_blockIndex = 0;
    std::uint32_t m_position = 0;
};

}  // namespace

ConversationResult RunDownload(IDevicePort& serial, DbFile& file, const std::string& path,
                               IConversationSink& sink) {
    return DownloadConversation(serial, file, sink).Run(path);
}
