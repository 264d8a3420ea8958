/*
 * Plays the device's side of the exchange one received byte at a time: three-letter commands are
 * picked out of a sliding window, a version query sends the stamp and checks its echo, and a
 * download echoes each header value, runs the clear phase and takes checksummed blocks. Every
 * reply passes through Answer and the fault book; an outcome of Silent leaves the phase where it
 * was, so the host's retry meets the same state, and Gone stops all later input. Replies and notes
 * gather until the caller takes them.
 */
#include "sim/device_conversation.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CLEAR_PROGRESS = 0x2E;
constexpr std::size_t BLOCK_SIZE = 128;

constexpr std::array<std::uint8_t, 3> SYN = {'S', 'Y', 'N'};
constexpr std::array<std::uint8_t, 3> VDB = {'V', 'D', 'B'};
constexpr std::array<std::uint8_t, 3> WDB = {'W', 'D', 'B'};
constexpr std::array<std::uint8_t, 3> RDY = {'R', 'D', 'Y'};
constexpr std::array<std::uint8_t, 3> DAT = {'D', 'A', 'T'};
constexpr std::array<std::uint8_t, 3> CLR = {'C', 'L', 'R'};
constexpr std::array<std::uint8_t, 3> END = {'E', 'N', 'D'};

Reply WordReply(const std::array<std::uint8_t, 3>& w) {
    return ReplyOf(w.data(), w.size());
}

Reply ByteReply(std::uint8_t b) {
    return Reply{{b, 0}};
}

// Little-endian: bytes 01 02 00 00 read as 0x0201, that is 513.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

Conversation::Conversation(ConversationConfig config, FaultBook* faults)
    : m_config(config), m_faults(faults), m_stamp(config.stamp) {}

std::vector<Conversation::Send> Conversation::TakeSends() {
    return std::exchange(m_sends, {});
}

std::vector<std::string> Conversation::TakeNotes() {
    return std::exchange(m_notes, {});
}

// Only the exchange in progress is dropped; the stamps, block count, counters and m_gone stay.
void Conversation::Reset() {
    m_phase = Phase::Command;
    m_windowLen = 0;
    m_value.clear();
    m_block.clear();
    m_received.clear();
    m_blockIndex = 0;
}

bool Conversation::Idle() const {
    return m_phase == Phase::Command && m_windowLen == 0;
}

bool Conversation::WindowIs(const Word& w) const {
    return m_windowLen == 3 && m_window == w;
}

Outcome Conversation::Answer(Step step, Reply reply, Time at, long index) {
    bool faulted = false;
    const Outcome o = m_faults->Shape(step, index, &reply, &faulted);
    if (faulted) {
        m_notes.push_back(std::string("fault on ") + StepName(step));
    }
    if (o == Outcome::Gone) {
        m_gone = true;
    }
    // The outcome, not whether bytes remain, is what callers use to move the phase on.
    if (!reply.empty()) {
        m_sends.push_back({std::move(reply), at});
    }
    return o;
}

void Conversation::Receive(std::uint8_t b, Time at) {
    if (m_gone) {
        return;
    }
    // While a block is being collected every byte belongs to it, so no command word, not even SYN,
    // is seen there.
    if (BlockWants() > 0) {
        ReceiveBlock(&b, 1, at);
        return;
    }
    OnValueByte(b, at);
}

// Phases that wait for a value or an answer take the byte here; the others (and a byte that
// may start a command) go on to the command window.
void Conversation::OnValueByte(std::uint8_t b, Time at) {
    switch (m_phase) {
        case Phase::VersionWaitAck:
            if (b == ACK) {
                // The stamp goes out least significant byte first, the order Le32 reads the echo
                // in.
                const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(m_stamp),
                                               static_cast<std::uint8_t>(m_stamp >> 8),
                                               static_cast<std::uint8_t>(m_stamp >> 16),
                                               static_cast<std::uint8_t>(m_stamp >> 24)};
                m_value.clear();
                // With the stamp held back the host must begin again with VDB.
                m_phase = Answer(Step::StampSend, ReplyOf(bytes, 4), at) == Outcome::Silent
                              ? Phase::Command
                              : Phase::VersionEcho;
                return;
            }
            // Any byte but ACK ends the wait; NAK is consumed here, other bytes go on to the
            // command window.
            m_phase = Phase::Command;
            if (b == NAK) {
                return;
            }
            break;  // anything else: perhaps the start of a command
        case Phase::VersionEcho: {
            m_value.push_back(b);
            if (m_value.size() < 4) {
                return;
            }
            const bool right = Le32(m_value.data()) == m_stamp;
            m_value.clear();
            Answer(Step::EchoAck, ByteReply(right ? ACK : NAK), at);
            // A wrong echo drops back to Command instead of asking again, so the host must restart
            // the query.
            m_phase = right ? Phase::VersionEnd : Phase::Command;
            return;
        }
        case Phase::HeaderValue:
            m_value.push_back(b);
            if (m_value.size() == HeaderSize()) {
                const Step step = m_header == Header::Size    ? Step::SizeEcho
                                  : m_header == Header::Stamp ? Step::StampEcho
                                                              : Step::CountEcho;
                // Without an echo the host resends the value: keep collecting.
                if (Answer(step, ReplyOf(m_value.data(), m_value.size()), at) == Outcome::Silent) {
                    m_value.clear();
                } else {
                    m_phase = Phase::HeaderAnswer;
                }
            }
            return;
        case Phase::HeaderAnswer:
            if (b == ACK) {
                AcceptHeader();
            } else {
                // NAK: the host resends. Anything else: the host heard no echo in time and
                // this is the first byte of its resend.
                m_phase = Phase::HeaderValue;
                m_value.clear();
                if (b != NAK) {
                    m_value.push_back(b);
                }
            }
            return;
        default:
            break;
    }
    OnCommandByte(b, at);
}

// Command-like phases: the last three bytes name a command; garbage falls away.
void Conversation::OnCommandByte(std::uint8_t b, Time at) {
    // Example: after x, S, Y the window holds xSY; an N shifts it to SYN and the command is taken.
    if (m_windowLen == 3) {
        m_window = {m_window[1], m_window[2], b};
    } else {
        m_window[m_windowLen++] = b;
    }
    if (m_windowLen < 3) {
        return;
    }
    // A command is taken only once: the window starts afresh after it.
    auto take = [this](const Word& w) {
        if (!WindowIs(w)) {
            return false;
        }
        m_windowLen = 0;
        return true;
    };
    // SYN is heard in every phase that reaches the window and, once echoed, restarts the exchange.
    if (take(SYN)) {
        if (Answer(Step::SynEcho, WordReply(SYN), at) != Outcome::Silent) {
            Reset();
        }
        return;
    }
    // Other words count only in their own phase; elsewhere they just slide through the window.
    switch (m_phase) {
        case Phase::Command:
            if (take(VDB)) {
                if (Answer(Step::VdbReply, WordReply(DAT), at) != Outcome::Silent) {
                    m_phase = Phase::VersionWaitAck;
                }
            } else if (take(WDB)) {
                if (Answer(Step::WdbReply, WordReply(RDY), at) != Outcome::Silent) {
                    m_header = Header::Size;
                    m_value.clear();
                    m_phase = Phase::HeaderValue;
                }
            }
            return;
        case Phase::VersionEnd:
            if (take(END)) {
                const Outcome o = Answer(Step::EndAck, ByteReply(ACK), at);
                // Only an ACK that went out counts as an answered version query.
                if (o == Outcome::Sent) {
                    ++m_versionQueries;
                }
                if (o != Outcome::Silent) {
                    m_phase = Phase::Command;
                }
            }
            return;
        case Phase::WaitClr:
            if (take(CLR) &&
                Answer(Step::ClearPhase, ClearPhaseReply(m_config.clearBytes, m_config.clearPaceMs),
                       at) != Outcome::Silent) {
                m_phase = Phase::WaitEnd;
            }
            return;
        case Phase::WaitEnd:
            if (take(END) && Answer(Step::EndReply, WordReply(RDY), at) != Outcome::Silent) {
                m_block.clear();
                m_received.clear();
                m_blockIndex = 0;
                // A download of zero blocks goes straight to waiting for the final END.
                m_phase = m_blockCount == 0 ? Phase::FinalEnd : Phase::Blocks;
            }
            return;
        case Phase::FinalEnd:
            if (take(END)) {
                const Outcome o = Answer(Step::FinalAck, ByteReply(ACK), at);
                if (o == Outcome::Sent) {
                    CompleteDownload();
                }
                if (o != Outcome::Silent) {
                    m_phase = Phase::Command;
                }
            }
            return;
        default:
            return;
    }
}

std::size_t Conversation::HeaderSize() const {
    return m_header == Header::Stamp ? 4 : 2;
}

void Conversation::AcceptHeader() {
    m_value.resize(HeaderSize());
    switch (m_header) {
        case Header::Size:
            // The size value itself is not kept; only the stamp and the block count are used
            // later.
            m_header = Header::Stamp;
            m_phase = Phase::HeaderValue;
            break;
        case Header::Stamp:
            std::copy(m_value.begin(), m_value.end(), m_fileStamp.begin());
            m_header = Header::Count;
            m_phase = Phase::HeaderValue;
            break;
        case Header::Count:
            // Two bytes, low first: 10 00 gives 16 blocks.
            m_blockCount = static_cast<std::uint32_t>(m_value[0] | m_value[1] << 8);
            m_phase = Phase::WaitClr;
            // The window starts empty so only bytes sent after the header can form CLR.
            m_windowLen = 0;
            break;
    }
    m_value.clear();
}

Reply ClearPhaseReply(std::uint32_t progressBytes, int paceMs) {
    // Example: 3 and 5 give four bytes, three progress marks then ACK, each carrying a pace of 5.
    Reply r(progressBytes, TimedByte{CLEAR_PROGRESS, paceMs});
    r.push_back({ACK, paceMs});
    return r;
}

std::size_t Conversation::BlockWants() const {
    // A block is 128 data bytes and one checksum byte, 129 in all; nothing is wanted outside
    // Blocks or once gone.
    return m_phase == Phase::Blocks && !m_gone ? BLOCK_SIZE + 1 - m_block.size() : 0;
}

void Conversation::ReceiveBlock(const std::uint8_t* data, std::size_t n, Time at) {
    // No more is taken than completes the current block; any bytes past it are not consumed here.
    n = std::min(n, BlockWants());
    m_block.insert(m_block.end(), data, data + n);
    if (m_block.size() == BLOCK_SIZE + 1) {
        OnBlock(at);
    }
}

void Conversation::OnBlock(Time at) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        // The checksum byte must equal the XOR of the 128 data bytes.
        sum ^= m_block[i];
    }
    const bool good = sum == m_block[BLOCK_SIZE];
    const Outcome o = Answer(Step::BlockAck, ByteReply(good ? ACK : NAK), at, m_blockIndex);
    // A bad block, or one whose ACK did not go out, is dropped whole and the same index is
    // expected again.
    if (good && o == Outcome::Sent) {
        m_received.insert(m_received.end(), m_block.begin(), m_block.begin() + BLOCK_SIZE);
        if (++m_blockIndex == m_blockCount) {
            m_phase = Phase::FinalEnd;
            // The window starts empty so block bytes cannot form the final END.
            m_windowLen = 0;
        }
    }
    m_block.clear();
}

void Conversation::CompleteDownload() {
    const std::uint32_t newStamp = Le32(m_fileStamp.data());
    m_notes.push_back("download complete: " + std::to_string(m_received.size()) + " bytes, stamp " +
                      std::to_string(newStamp));
    m_payload = std::move(m_received);
    // A moved-from vector is valid but unspecified, so it is cleared before the next download.
    m_received.clear();
    // With adoptStamp, later version queries send and check the stamp just downloaded.
    if (m_config.adoptStamp) {
        m_stamp = newStamp;
    }
    ++m_downloads;
}

}  // namespace sim
