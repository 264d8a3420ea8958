// The version query against a simulated device: the bytes the host sends in each attempt, the
// single NAK, the buffers as they stand, the stamp check, and the ending.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/protocol/protocol_test.h"

namespace {

using sim::FaultKind;
using sim::Step;

const Bytes STAMP_BYTES = {0x82, 0x7A, 0x33, 0x01};  // 20150914

Bytes FullQuery(const Bytes& stamp) {
    return Cmd("SYN") + Cmd("VDB") + Bytes{ACK} + stamp + Cmd("END");
}

Bytes LittleEndian(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

struct OpenLog : ISerialObserver {
    void OnOpen(const std::string& name, std::uint32_t baud, bool) override {
        opens.push_back(name + " " + std::to_string(baud));
    }
    void OnClose() override {}
    void OnPurge() override {}
    void OnWrite(const std::uint8_t*, std::uint32_t) override {}
    void OnRead(const std::uint8_t*, std::uint32_t) override {}
    std::vector<std::string> opens;
};

struct VersionCase {
    const char* name;
    std::vector<sim::Fault> faults;
    std::uint32_t stamp;
    Bytes hostBytes;  // everything the host sent at 115200, both attempts
    int discoveries;  // answered beacons
    const char* shown;
    FailReason reason;
};

const std::uint32_t BIT31_STAMP = 0x80000000u | 20150914u;

std::vector<VersionCase> VersionCases() {
    return {
        {"AllRight", {}, 20150914, FullQuery(STAMP_BYTES), 1, "2015/09/14", FailReason::None},
        // No NAK for a missing echo: the attempt ends and discovery runs again.
        {"SynNotEchoedOnce",
         {MakeFault(Step::SynEcho, FaultKind::Silent)},
         20150914,
         Cmd("SYN") + FullQuery(STAMP_BYTES),
         2,
         "2015/09/14",
         FailReason::None},
        // A wrong reply to VDB is the one place with a NAK, and nothing follows it.
        {"DaxAnsweredByOneNak",
         {MakeFault(Step::VdbReply, FaultKind::Reply, 1, Cmd("DAX"))},
         20150914,
         Cmd("SYN") + Cmd("VDB") + Bytes{NAK} + FullQuery(STAMP_BYTES),
         2,
         "2015/09/14",
         FailReason::None},
        {"VdbUnansweredTwice",
         {MakeFault(Step::VdbReply, FaultKind::Silent, 2)},
         20150914,
         Cmd("SYN") + Cmd("VDB") + Cmd("SYN") + Cmd("VDB"),
         2,
         STAMP_PLACEHOLDER,
         FailReason::NoReply},
        // A NAK for the echo ends the attempt without END.
        {"NakAfterEcho",
         {MakeFault(Step::EchoAck, FaultKind::Reply, 1, {NAK})},
         20150914,
         Cmd("SYN") + Cmd("VDB") + Bytes{ACK} + STAMP_BYTES + FullQuery(STAMP_BYTES),
         2,
         "2015/09/14",
         FailReason::None},
        // A complete conversation whose stamp is no date counts as a failed attempt.
        {"StampZero",
         {},
         0,
         FullQuery(Bytes(4, 0)) + FullQuery(Bytes(4, 0)),
         2,
         STAMP_PLACEHOLDER,
         FailReason::InvalidStamp},
        {"StampWithBit31",
         {},
         BIT31_STAMP,
         FullQuery(LittleEndian(BIT31_STAMP)) + FullQuery(LittleEndian(BIT31_STAMP)),
         2,
         STAMP_PLACEHOLDER,
         FailReason::InvalidStamp},
    };
}

class VersionQueryTest : public ConversationTest,
                         public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionQueryTest, SendsAndShows) {
    const VersionCase& c = GetParam();
    sim::SimConfig config;
    config.stamp = c.stamp;
    sim::DeviceSim& device = StartDevice(config);
    for (const sim::Fault& f : c.faults) {
        device.AddFault(f);
    }
    const ConversationResult result = RunVersionQuery(m_serial, m_sink);

    EXPECT_EQ(result.ok, c.reason == FailReason::None);
    EXPECT_EQ(result.reason, c.reason) << result.Describe();
    Bytes host = device.HostBytes();
    Bytes discovery = device.DiscoveryBytes();
    // The device tells the rates apart by the line setting when it reads: a NAK written just
    // before the port closes may be read once the host has reopened it at 4800 for discovery.
    // It still went out once, at 115200; put it back where it was sent.
    const auto lateNak = std::find(discovery.begin(), discovery.end(), NAK);
    const auto sentNak = std::find(c.hostBytes.begin(), c.hostBytes.end(), NAK);
    if (lateNak != discovery.end() && sentNak != c.hostBytes.end()) {
        discovery.erase(lateNak);
        host.insert(host.begin() + (sentNak - c.hostBytes.begin()), NAK);
    }
    EXPECT_EQ(host, c.hostBytes);
    EXPECT_EQ(discovery, Bytes(3 * c.discoveries, 0xFE));
    // The result comes once, at the end, and shows as the case says.
    ASSERT_EQ(m_sink.events.size(), 1u);
    EXPECT_EQ(m_sink.events[0].rfind(result.ok ? "result ok" : "result failed", 0), 0u);
    EXPECT_EQ(ShownStamp(result), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionQueryTest, ::testing::ValuesIn(VersionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class VersionQueryEndTest : public ConversationTest {};

// No port listed: both attempts fail in discovery, and the one result shows no stamp.
TEST_F(VersionQueryEndTest, NoPortListedEndsWithOneFailedResult) {
    ListPorts({});
    const ConversationResult result = RunVersionQuery(m_serial, m_sink);
    EXPECT_EQ(result.reason, FailReason::NoDevice);
    EXPECT_EQ(m_sink.events, (std::vector<std::string>{"result failed"}));
    EXPECT_EQ(ShownStamp(result), STAMP_PLACEHOLDER);
}

// The second attempt's discovery tries the port of the first before the listed ones, and no port
// is opened at 115200 for an attempt whose discovery failed.
TEST_F(VersionQueryEndTest, SecondAttemptProbesTheFoundPortFirst) {
    sim::DeviceSim& mute = StartMutePort();
    sim::DeviceSim& device = StartDevice();
    ListPorts({mute.PortName(), device.PortName()});
    device.AddFault(MakeFault(Step::SynEcho, FaultKind::Silent));
    OpenLog log;
    m_serial.SetObserver(&log);

    const ConversationResult result = RunVersionQuery(m_serial, m_sink);
    m_serial.SetObserver(nullptr);

    EXPECT_TRUE(result.ok) << result.Describe();
    const std::string m = mute.PortName(), d = device.PortName();
    EXPECT_EQ(log.opens, (std::vector<std::string>{m + " 4800", d + " 4800", d + " 115200",
                                                   d + " 4800", d + " 115200"}));
    EXPECT_EQ(device.HostBytes(), Cmd("SYN") + FullQuery(STAMP_BYTES));
    EXPECT_TRUE(mute.HostBytes().empty());
}

// Only two of the four stamp bytes arrive in the read: the echo carries them and the buffer's
// two older bytes (zeros in the first attempt). The device refuses that echo; the second
// attempt reads the whole stamp.
TEST_F(VersionQueryEndTest, PartialStampIsEchoedWithTheBuffersOlderBytes) {
    sim::DeviceSim& device = StartDevice();
    sim::Fault split = MakeFault(Step::StampSend, FaultKind::Split, 1, {}, -1, 150);
    split.splitAt = 2;
    device.AddFault(split);

    const ConversationResult result = RunVersionQuery(m_serial, m_sink);

    EXPECT_TRUE(result.ok) << result.Describe();
    const Bytes partial = Cmd("SYN") + Cmd("VDB") + Bytes{ACK} + Bytes{0x82, 0x7A, 0, 0};
    const Bytes host = device.HostBytes();
    ASSERT_GE(host.size(), partial.size());
    EXPECT_EQ(Bytes(host.begin(), host.begin() + static_cast<long>(partial.size())), partial);
    const Bytes full = FullQuery(STAMP_BYTES);
    ASSERT_GE(host.size(), full.size());
    EXPECT_EQ(Bytes(host.end() - static_cast<long>(full.size()), host.end()), full);
    EXPECT_EQ(ShownStamp(result), "2015/09/14");
}

}  // namespace
