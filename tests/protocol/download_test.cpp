// The download against a simulated device: the bytes on the line, the image received, the
// progress positions in order, and the endings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "image/db_file.h"
#include "image/image.h"
#include "protocol/ack_waits.h"
#include "tests/protocol/protocol_test.h"
#include "tests/support/image_file.h"

namespace {

using sim::FaultKind;
using sim::Step;
using Positions = std::vector<std::uint32_t>;

Bytes SizeWordBytes(const ImageLayout& s) {
    return {static_cast<std::uint8_t>(s.sizeWord), static_cast<std::uint8_t>(s.sizeWord >> 8)};
}
Bytes StampBytes(const ImageLayout& s) {
    return {static_cast<std::uint8_t>(s.stamp), static_cast<std::uint8_t>(s.stamp >> 8),
            static_cast<std::uint8_t>(s.stamp >> 16), static_cast<std::uint8_t>(s.stamp >> 24)};
}
std::uint32_t BlockCount(const ImageLayout& s) {
    return static_cast<std::uint32_t>((s.length - 65536) / 128);
}
Bytes CountBytes(const ImageLayout& s) {
    const std::uint32_t n = BlockCount(s);
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}

// One header exchange as the host sends it: 'v' the value, 'N' a NAK, 'A' the ACK.
Bytes Exchange(const Bytes& value, const std::string& pattern) {
    Bytes out;
    for (char c : pattern) {
        out = c == 'v' ? out + value : out + Bytes{c == 'N' ? NAK : ACK};
    }
    return out;
}

struct Script {
    std::string size = "vA";
    std::string stamp = "vA";
    std::string count = "vA";
};

Bytes HeaderOnWire(const ImageLayout& s, const Script& script = {}) {
    return Cmd("SYN") + Cmd("WDB") + Exchange(SizeWordBytes(s), script.size) +
           Exchange(StampBytes(s), script.stamp) + Exchange(CountBytes(s), script.count);
}

// Block i of the payload with its XOR checksum, `sends` times.
Bytes BlockOnWire(const Bytes& payload, std::uint32_t i, int sends = 1) {
    Bytes block(payload.begin() + i * 128, payload.begin() + (i + 1) * 128);
    std::uint8_t sum = 0;
    for (std::uint8_t b : block) {
        sum ^= b;
    }
    block.push_back(sum);
    Bytes out;
    for (int k = 0; k < sends; ++k) {
        out = out + block;
    }
    return out;
}

Bytes BlocksOnWire(const Bytes& payload, std::uint32_t first, std::uint32_t end) {
    Bytes out;
    for (std::uint32_t i = first; i < end; ++i) {
        out = out + BlockOnWire(payload, i);
    }
    return out;
}

Positions Repeat(std::uint32_t pos, std::size_t n) {
    return Positions(n, pos);
}

// Up to the first block: search, open, SYN, WDB, the three header values (one position per
// send), the clear phase with c progress bytes, END/RDY.
Positions PositionsBeforeBlocks(std::uint32_t c, std::size_t sizeSends = 1,
                                std::size_t stampSends = 1, std::size_t countSends = 1) {
    Positions p = {5, 10, 17, 20, 23, 25};
    p = p + Repeat(27, sizeSends) + Repeat(27, stampSends) + Repeat(30, countSends) +
        Positions{32, 33};
    for (std::uint32_t k = 1; k <= c; ++k) {
        p.push_back(33 + k);
    }
    return p + Positions{c + 35, c + 37, c + 40};
}

// The result reaches the sink while the port is still open, so that what the caller shows comes
// before it closes.
std::vector<std::string> FailureEnding(bool portOpen) {
    return {std::string("result failed") + (portOpen ? " (port open)" : "")};
}

class DownloadTest : public ConversationTest {
  protected:
    ConversationResult Download(const ImageLayout& layout) {
        const std::string path =
            s_dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::string safe = path;
        std::replace(safe.begin() + static_cast<long>(s_dir.size()) + 1, safe.end(), '/', '_');
        WriteImage(safe, layout);
        // The payload of a file beyond 32 bits is never sent: do not build it in memory.
        m_payload = layout.length < (64u << 20) ? ExpectedPayload(layout) : Bytes{};
        DbFile file;
        ConversationResult r = RunDownload(m_serial, file, safe, m_sink);
        EXPECT_FALSE(file.IsOpen());
        return r;
    }

    ImageLayout Blocks(std::uint32_t n, std::uint32_t tail = 0) {
        ImageLayout s;
        s.length = 65536 + 128ull * n + tail;
        return s;
    }

    Bytes m_payload;
};

// Whole blocks go out with their checksums, the remainder never; the device's clear-phase bytes
// move the bar; the result comes with the port still open.
TEST_F(DownloadTest, SendsEveryWholeBlockAndReportsSuccess) {
    sim::SimConfig config;
    config.clearBytes = 3;
    sim::DeviceSim& device = StartDevice(config);
    ImageLayout layout = Blocks(4, 72);
    layout.sizeWord = 0x21;

    const ConversationResult r = Download(layout);

    ASSERT_TRUE(r.ok) << r.Describe();
    EXPECT_EQ(device.HostBytes(), HeaderOnWire(layout) + Cmd("CLR") + Cmd("END") +
                                      BlocksOnWire(m_payload, 0, 4) + Cmd("END"));
    EXPECT_EQ(device.Payload(), m_payload);
    EXPECT_EQ(m_sink.events.front(), "range 44");
    EXPECT_EQ(m_sink.positions, (PositionsBeforeBlocks(3) + Positions{43, 44, 45, 46, 44}));
    EXPECT_EQ(m_sink.Ending(), (std::vector<std::string>{"result ok (port open)"}));
}

// No block: the clear phase and END/RDY still run, then the final END; maximum and success are
// both 40.
TEST_F(DownloadTest, ZeroBlocksStillRunsTheClearPhase) {
    sim::DeviceSim& device = StartDevice();
    const ImageLayout layout = Blocks(0, 100);

    const ConversationResult r = Download(layout);

    ASSERT_TRUE(r.ok) << r.Describe();
    EXPECT_EQ(device.HostBytes(), HeaderOnWire(layout) + Cmd("CLR") + Cmd("END") + Cmd("END"));
    EXPECT_EQ(device.Stats().downloadsCompleted, 1);
    EXPECT_TRUE(device.Payload().empty());
    EXPECT_EQ(m_sink.events.front(), "range 40");
    EXPECT_EQ(m_sink.positions, (PositionsBeforeBlocks(0) + Positions{40}));
}

struct HeaderCase {
    const char* name;
    std::vector<sim::Fault> faults;
    Script script;
    FailReason reason;  // None: the download goes on and succeeds
    const char* step;
};

// The three header exchanges share one counter per exchange: a silence fails once it passes 4,
// a wrong echo once it passes 5, and only wrong echoes are NAKed.
std::vector<HeaderCase> HeaderCases() {
    const Bytes wrongWord = {0xEE, 0xEE};
    return {
        {"SizeWrongFiveTimesThenRight",
         {MakeFault(Step::SizeEcho, FaultKind::Reply, 5, wrongWord)},
         {"vNvNvNvNvNvA", "vA", "vA"},
         FailReason::None,
         ""},
        {"SizeWrongSixTimes",
         {MakeFault(Step::SizeEcho, FaultKind::Reply, 6, wrongWord)},
         {"vNvNvNvNvNv", "", ""},
         FailReason::RetriesUsedUp,
         "size word"},
        {"StampMissingFourTimesThenRight",
         {MakeFault(Step::StampEcho, FaultKind::Silent, 4)},
         {"vA", "vvvvvA", "vA"},
         FailReason::None,
         ""},
        {"StampMissingFiveTimes",
         {MakeFault(Step::StampEcho, FaultKind::Silent, 5)},
         {"vA", "vvvvv", ""},
         FailReason::NoReply,
         "stamp"},
        {"CountWrongThreeTimesThenMissingTwice",
         {MakeFault(Step::CountEcho, FaultKind::Reply, 3, {0x09, 0x00}),
          MakeFault(Step::CountEcho, FaultKind::Silent, 2)},
         {"vA", "vA", "vNvNvNvv"},
         FailReason::NoReply,
         "block count"},
    };
}

class HeaderRetryTest : public DownloadTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderRetryTest, SendsNaksAndFailsByTheCount) {
    const HeaderCase& c = GetParam();
    sim::DeviceSim& device = StartDevice();
    for (const sim::Fault& f : c.faults) {
        device.AddFault(f);
    }
    const ImageLayout layout = Blocks(1);

    const ConversationResult r = Download(layout);

    const bool succeeds = c.reason == FailReason::None;
    EXPECT_EQ(r.reason, c.reason) << r.Describe();
    EXPECT_EQ(r.step, c.step);
    Bytes expected = HeaderOnWire(layout, c.script);
    if (succeeds) {
        expected = expected + Cmd("CLR") + Cmd("END") + BlockOnWire(m_payload, 0) + Cmd("END");
        EXPECT_EQ(device.Payload(), m_payload);
    } else {
        EXPECT_EQ(m_sink.Ending(), FailureEnding(true));
    }
    EXPECT_EQ(device.HostBytes(), expected);
    // Each send of a value sets its position again.
    const auto sends = [](const std::string& p) {
        return static_cast<std::size_t>(std::count(p.begin(), p.end(), 'v'));
    };
    EXPECT_EQ(std::count(m_sink.positions.begin(), m_sink.positions.end(), 27u),
              static_cast<long>(sends(c.script.size) + sends(c.script.stamp)));
    EXPECT_EQ(std::count(m_sink.positions.begin(), m_sink.positions.end(), 30u),
              static_cast<long>(sends(c.script.count)));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRetryTest, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A block is sent up to five times in a row; any answer but ACK (0x00 and letters included)
// is a rejection, the bar stands one position back meanwhile, and an ACK resets the count.
TEST_F(DownloadTest, RejectedBlocksAreResentAndTheCountRestartsPerBlock) {
    sim::DeviceSim& device = StartDevice();
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Reply, 1, {0x00}, 1));
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Reply, 2, {NAK}, 1));
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Reply, 1, {'A'}, 1));
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Reply, 4, {NAK}, 2));
    const ImageLayout layout = Blocks(3);

    const ConversationResult r = Download(layout);

    ASSERT_TRUE(r.ok) << r.Describe();
    EXPECT_EQ(device.HostBytes(), HeaderOnWire(layout) + Cmd("CLR") + Cmd("END") +
                                      BlockOnWire(m_payload, 0) + BlockOnWire(m_payload, 1, 5) +
                                      BlockOnWire(m_payload, 2, 5) + Cmd("END"));
    EXPECT_EQ(device.Payload(), m_payload);
    EXPECT_EQ(m_sink.positions, (PositionsBeforeBlocks(0) + Positions{40} + Repeat(40, 4) +
                                 Positions{41} + Repeat(41, 4) + Positions{42, 43}));
}

struct StrayCase {
    const char* name;
    sim::Fault fault;  // on the answer to block 1
    int sends;         // how often block 1 goes out
};

// A reply to a block that is neither ACK nor NAK may be noise just ahead of the device's ACK:
// an ACK within the look-ahead accepts the block, and the host sends each block once (taken for
// a refusal, the device would have kept block 1 and taken the resend for block 2, and the late
// ACK would have passed for the resend's). A stray byte alone, or one followed by a NAK, is
// still a refusal.
std::vector<StrayCase> StrayCases() {
    return {
        {"NoiseRightBeforeTheAck", MakeFault(Step::BlockAck, FaultKind::Noise, 1, {0x41}, 1, 0), 1},
        {"NoiseTwoMillisecondsBeforeTheAck",
         MakeFault(Step::BlockAck, FaultKind::Noise, 1, {0x41}, 1, 2), 1},
        {"TwoNoiseBytesBeforeTheAck",
         MakeFault(Step::BlockAck, FaultKind::Noise, 1, {0x00, 0xFD}, 1, 0), 1},
        {"StrayByteAlone", MakeFault(Step::BlockAck, FaultKind::Reply, 1, {0x41}, 1), 2},
        {"StrayByteThenNak", MakeFault(Step::BlockAck, FaultKind::Reply, 1, {0x41, NAK}, 1), 2},
    };
}

class StrayByteTest : public DownloadTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayByteTest, AnAckWithinTheLookAheadAcceptsTheBlock) {
    const StrayCase& c = GetParam();
    sim::DeviceSim& device = StartDevice();
    device.AddFault(c.fault);
    const ImageLayout layout = Blocks(3);

    const ConversationResult r = Download(layout);

    ASSERT_TRUE(r.ok) << r.Describe();
    EXPECT_EQ(device.HostBytes(),
              HeaderOnWire(layout) + Cmd("CLR") + Cmd("END") + BlockOnWire(m_payload, 0) +
                  BlockOnWire(m_payload, 1, c.sends) + BlockOnWire(m_payload, 2) + Cmd("END"));
    EXPECT_EQ(device.Payload(), m_payload);
    EXPECT_EQ(m_sink.positions,
              (PositionsBeforeBlocks(0) + Positions{40} +
               Repeat(40, static_cast<std::size_t>(c.sends - 1)) + Positions{41, 42, 43}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StrayByteTest, ::testing::ValuesIn(StrayCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, FifthRejectionOfABlockFails) {
    sim::DeviceSim& device = StartDevice();
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Reply, 5, {NAK}, 0));
    const ImageLayout layout = Blocks(2);

    const ConversationResult r = Download(layout);

    EXPECT_EQ(r.reason, FailReason::RetriesUsedUp);
    EXPECT_EQ(r.step, BLOCK_STEP);
    EXPECT_EQ(r.block, 0u);
    EXPECT_EQ(device.HostBytes(),
              HeaderOnWire(layout) + Cmd("CLR") + Cmd("END") + BlockOnWire(m_payload, 0, 5));
    EXPECT_EQ(m_sink.positions, (PositionsBeforeBlocks(0) + Repeat(39, 4) + Positions{0}));
    EXPECT_EQ(m_sink.Ending(), FailureEnding(true));
}

// Silence after a block fails at once: no resend, no END.
TEST_F(DownloadTest, UnansweredBlockFailsWithoutResend) {
    sim::DeviceSim& device = StartDevice();
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Silent, 1, {}, 1));
    const ImageLayout layout = Blocks(3);

    const ConversationResult r = Download(layout);

    EXPECT_EQ(r.reason, FailReason::NoReply);
    EXPECT_EQ(r.block, 1u);
    EXPECT_EQ(r.Describe(), "the device stopped answering at block 1");
    EXPECT_EQ(device.HostBytes(),
              HeaderOnWire(layout) + Cmd("CLR") + Cmd("END") + BlocksOnWire(m_payload, 0, 2));
    EXPECT_EQ(m_sink.positions, (PositionsBeforeBlocks(0) + Positions{40, 0}));
}

// 65536 blocks cannot be echoed in 16 bits: six sends of the count, five NAKs, failure.
TEST_F(DownloadTest, BlockCountBeyondSixteenBitsFails) {
    sim::DeviceSim& device = StartDevice();
    const ImageLayout layout = Blocks(65536);

    const ConversationResult r = Download(layout);

    EXPECT_EQ(r.reason, FailReason::RetriesUsedUp);
    EXPECT_EQ(r.step, "block count");
    EXPECT_EQ(device.HostBytes(), (HeaderOnWire(layout, {"vA", "vA", "vNvNvNvNvNv"})));
    EXPECT_EQ(m_sink.events.front(), "range " + std::to_string(65536 + 128 + 40));
}

// The maximum is the full sum, not its low 16 bits; a missing SYN echo ends the download with
// nothing resent.
TEST_F(DownloadTest, MaximumIsTheFullSumAndAMissingSynEchoFails) {
    sim::DeviceSim& device = StartDevice();
    device.AddFault(MakeFault(Step::SynEcho, FaultKind::Silent));
    const ImageLayout layout = Blocks(65400);

    const ConversationResult r = Download(layout);

    EXPECT_EQ(r.reason, FailReason::NoReply);
    EXPECT_EQ(r.step, "SYN");
    EXPECT_EQ(device.HostBytes(), Cmd("SYN"));
    EXPECT_EQ(m_sink.events.front(), "range " + std::to_string(65400 + 127 + 40));
    EXPECT_EQ(m_sink.positions, (Positions{5, 10, 17, 0}));
}

struct RefusedCase {
    const char* name;
    ImageLayout layout;
    FailReason reason;
};

std::vector<RefusedCase> RefusedCases() {
    ImageLayout shortFile;
    shortFile.sizeWord = 0x10;
    shortFile.length = 65536 + 16 * 0x10 - 1;
    ImageLayout magic;
    magic.magic = "ZOLt";
    ImageLayout huge;  // 4 GiB + 65536 + 128 would wrap to one block in 32 bits
    huge.length = (1ull << 32) + 65536 + 128;
    return {{"ShorterThanItsSizeWord", shortFile, FailReason::FileTooShort},
            {"WrongMagic", magic, FailReason::BadMagic},
            {"LongerThan32Bits", huge, FailReason::FileTooShort}};
}

class RefusedFileTest : public DownloadTest, public ::testing::WithParamInterface<RefusedCase> {};

// A file that fails the download check ends through the failure ending without a search.
TEST_P(RefusedFileTest, NeverTouchesTheLine) {
    sim::DeviceSim& device = StartDevice();

    const ConversationResult r = Download(GetParam().layout);

    EXPECT_EQ(r.reason, GetParam().reason);
    EXPECT_TRUE(device.HostBytes().empty());
    EXPECT_TRUE(device.DiscoveryBytes().empty());
    std::vector<std::string> events = {"pos 0"};
    const auto ending = FailureEnding(false);
    events.insert(events.end(), ending.begin(), ending.end());
    EXPECT_EQ(m_sink.events, events);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFileTest, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened: only the result; bar and port untouched.
TEST_F(DownloadTest, UnopenableFileOnlyReportsItsResult) {
    ListPorts({});
    DbFile file;
    const ConversationResult r = RunDownload(m_serial, file, s_dir + "/missing.bin", m_sink);
    EXPECT_EQ(r.reason, FailReason::FileOpen);
    EXPECT_EQ(m_sink.events, (std::vector<std::string>{"result failed"}));
}

enum class Reached { ClearPhase, EndAfterClear, FinalEnd };

struct LateFailureCase {
    const char* name;
    sim::Fault fault;
    const char* step;
    Reached reached;  // how far the host got after CLR
    Positions positionsAfterClr;
};

// The clear phase waits a second per byte; END must be answered with RDY; the final END with
// ACK.
std::vector<LateFailureCase> LateFailureCases() {
    return {
        {"SilentClearPhase",
         MakeFault(Step::ClearPhase, FaultKind::Silent),
         "clear phase",
         Reached::ClearPhase,
         {0}},
        {"WrongReplyToEndAfterClear",
         MakeFault(Step::EndReply, FaultKind::Reply, 1, Cmd("RDX")),
         "END",
         Reached::EndAfterClear,
         {35, 37, 0}},
        {"FinalEndUnanswered",
         MakeFault(Step::FinalAck, FaultKind::Silent),
         "final END",
         Reached::FinalEnd,
         {35, 37, 40, 40, 0}},
    };
}

class LateFailureTest : public DownloadTest,
                        public ::testing::WithParamInterface<LateFailureCase> {};

TEST_P(LateFailureTest, EndsThroughTheFailureEnding) {
    const LateFailureCase& c = GetParam();
    sim::DeviceSim& device = StartDevice();
    device.AddFault(c.fault);
    const ImageLayout layout = Blocks(1);

    const ConversationResult r = Download(layout);

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.step, c.step) << r.Describe();
    Bytes afterClr;
    if (c.reached != Reached::ClearPhase) {
        afterClr = Cmd("END");
    }
    if (c.reached == Reached::FinalEnd) {
        afterClr = afterClr + BlockOnWire(m_payload, 0) + Cmd("END");
    }
    EXPECT_EQ(device.HostBytes(), HeaderOnWire(layout) + Cmd("CLR") + afterClr);
    const Positions upToClr = {5, 10, 17, 20, 23, 25, 27, 27, 30, 32, 33};
    EXPECT_EQ(m_sink.positions, upToClr + c.positionsAfterClr);
    EXPECT_EQ(m_sink.Ending(), FailureEnding(true));
    EXPECT_EQ(device.Stats().downloadsCompleted, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateFailureTest, ::testing::ValuesIn(LateFailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The port goes away in the middle of the blocks: the download ends through the failure ending
// within a few seconds, with the reason told apart from a silent device.
TEST_F(DownloadTest, DeviceDisappearingEndsTheDownloadPromptly) {
    sim::DeviceSim& device = StartDevice();
    device.AddFault(MakeFault(Step::BlockAck, FaultKind::Disappear, 1, {}, 20));
    const auto start = std::chrono::steady_clock::now();

    const ConversationResult r = Download(Blocks(40));

    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.reason, FailReason::PortGone) << r.Describe();
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_TRUE(device.Gone());
    EXPECT_EQ(m_sink.positions.back(), 0u);
    EXPECT_EQ(m_sink.Ending(), FailureEnding(true));
}

struct AdapterCase {
    const char* name;
    const char* adapter;
    bool hint;
};

// The host against each adapter the simulator plays. Discovery reaches the conversation every
// time, at its first answer (drained before the port closed for the reopen at 115200: a
// driver that does not drain loses it, a chip that changes its rate garbles it); the version
// query and the download succeed; only the latency timer at its default draws the hint, which
// names the measured wait.
std::vector<AdapterCase> AdapterCases() {
    return {{"Pty", "pty", false},
            {"TimerAt16", "timer:16", true},
            {"TimerAt1", "timer:1", false},
            {"NoDrain", "no-drain", false},
            {"GarbleOnRateChange", "garble-on-rate-change", false}};
}

class AdapterTest : public DownloadTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterTest, EveryAnswerArrivesAndOnlyALatencyTimerDrawsTheHint) {
    const AdapterCase& c = GetParam();
    sim::SimConfig config;
    ASSERT_TRUE(sim::ParseAdapter(c.adapter, &config.adapter, nullptr));
    sim::DeviceSim& device = StartDevice(config);

    const ConversationResult query = RunVersionQuery(m_serial);
    EXPECT_TRUE(query.ok) << query.Describe();
    const ImageLayout layout = Blocks(64);
    const ConversationResult r = Download(layout);

    ASSERT_TRUE(r.ok) << r.Describe();
    EXPECT_EQ(device.Payload(), m_payload);
    EXPECT_EQ(device.Stats().beaconsAnswered, 2);  // one search each, answered at once
    EXPECT_EQ(r.ackWaits.count, 64u);
    EXPECT_GT(r.ackWaits.blockLoopS, 0);
    EXPECT_EQ(r.ackWaits.lowLatency, serial_platform::LowLatency::NotTaken);  // a pty
    const std::string hint = AckWaitHint(r.ackWaits, m_serial.m_selectedPort);
    EXPECT_EQ(!hint.empty(), c.hint) << "median " << r.ackWaits.medianMs << " ms: " << hint;
    if (c.hint) {
        // One timer period per block, less the host's own turn-around.
        EXPECT_GE(r.ackWaits.medianMs, 14.5);
        char median[16];
        std::snprintf(median, sizeof median, "%.1f ms", r.ackWaits.medianMs);
        EXPECT_NE(hint.find(median), std::string::npos) << hint;
        EXPECT_NE(hint.find("median of 64 blocks"), std::string::npos) << hint;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterTest, ::testing::ValuesIn(AdapterCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop request (the window closing) ends the download at its next wait, through the same
// ending, with the reason Stopped.
TEST_F(DownloadTest, StopRequestEndsAtTheNextWait) {
    sim::DeviceSim& device = StartDevice();
    m_sink.stopAtPos = 42;

    const ConversationResult r = Download(Blocks(10));

    EXPECT_EQ(r.reason, FailReason::Stopped);
    EXPECT_EQ(r.block, 3u);
    EXPECT_EQ(device.Stats().downloadsCompleted, 0);
    EXPECT_EQ(m_sink.positions, (PositionsBeforeBlocks(0) + Positions{40, 41, 42, 0}));
    EXPECT_EQ(m_sink.Ending(), FailureEnding(true));
}

}  // namespace
