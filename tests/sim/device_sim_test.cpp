// The simulated device against a scripted host on the slave side of its pty.
#include "sim/device_sim.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/sim/host_script.h"

namespace {

using namespace simtest;

const Bytes SYN = Text("SYN");
const Bytes VDB = Text("VDB");
const Bytes WDB = Text("WDB");
const Bytes RDY = Text("RDY");
const Bytes DAT = Text("DAT");
const Bytes CLR = Text("CLR");
const Bytes END = Text("END");
const Bytes ACK = {0x06};
const Bytes NAK = {0x15};
const Bytes DEFAULT_STAMP = {0x82, 0x7A, 0x33, 0x01};  // 20150914
const Bytes FILE_STAMP = {0xE6, 0xD6, 0x34, 0x01};     // 20240102
constexpr std::uint32_t FILE_STAMP_VALUE = 20240102;
const Bytes SIZE_WORD = {0x10, 0x00};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Block i of a payload that holds every byte value, the ones a line might translate included.
Bytes BlockData(int i) {
    Bytes b(128);
    for (int k = 0; k < 128; ++k) {
        b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i * 128 * 11 + k * 11);
    }
    return b;
}

Bytes WithChecksum(const Bytes& data, std::uint8_t flip = 0) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : data) {
        sum ^= b;
    }
    Bytes framed = data;
    framed.push_back(static_cast<std::uint8_t>(sum ^ flip));
    return framed;
}

Bytes Payload(int blocks) {
    Bytes all;
    for (int i = 0; i < blocks; ++i) {
        const Bytes b = BlockData(i);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

std::vector<Act> Concat(std::vector<Act> a, const std::vector<Act>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SYN, WDB, the three header values, the clear phase and END, all answered rightly.
std::vector<Act> DownloadHeader(std::uint8_t blocks, const Bytes& clearPhase = ACK) {
    const Bytes count = {blocks, 0x00};
    return {Send(SYN),          Expect(SYN),       Send(WDB),          Expect(RDY),
            Send(SIZE_WORD),    Expect(SIZE_WORD), Send(ACK),          Send(FILE_STAMP),
            Expect(FILE_STAMP), Send(ACK),         Send(count),        Expect(count),
            Send(ACK),          Send(CLR),         Expect(clearPhase), Send(END),
            Expect(RDY)};
}

std::vector<Act> VersionConversation(const Bytes& stamp) {
    return {Send(SYN),     Expect(SYN), Send(VDB),   Expect(DAT), Send(ACK),
            Expect(stamp), Send(stamp), Expect(ACK), Send(END),   Expect(ACK)};
}

// The processor time this process has taken so far, its threads together.
std::chrono::nanoseconds ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class SimTest : public ::testing::Test {
  protected:
    void StartSim(sim::SimConfig config = {}, const std::vector<std::string>& faults = {}) {
        m_sim = std::make_unique<sim::DeviceSim>(config);
        for (const std::string& text : faults) {
            sim::Fault f;
            std::string error;
            ASSERT_TRUE(sim::ParseFault(text, &f, &error)) << error;
            m_sim->AddFault(f);
        }
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        m_host = std::make_unique<Host>(m_sim->DevicePath());
    }

    std::unique_ptr<sim::DeviceSim> m_sim;
    std::unique_ptr<Host> m_host;
};

TEST_F(SimTest, PortNameIsThePathUnderDev) {
    StartSim();
    EXPECT_EQ("/dev/" + m_sim->PortName(), m_sim->DevicePath());
    EXPECT_EQ(m_sim->PortName().rfind("pts/", 0), 0U);
}

// Where the system allows it (root here), the program's pages are locked once a device runs:
// none of them is read back from a busy disk while a host waits for a reply.
TEST_F(SimTest, ProgramIsKeptInMemory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "locking memory is not granted to this user";
    }
    StartSim();
    std::ifstream status("/proc/self/status");
    long lockedKb = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) {
            lockedKb = std::stol(line.substr(6));
        }
    }
    // At least the C library and this program's own code.
    EXPECT_GE(lockedKb, 1024) << "VmLck " << lockedKb << " kB";
}

TEST_F(SimTest, DiscoveryBeaconsUntilAnsweredAndAgainAfterEachReturnTo4800) {
    StartSim();
    ASSERT_TRUE(m_host->Open(B4800));
    // Beacons keep coming, about every 20 ms, while nobody answers.
    const auto start = Clock::now();
    EXPECT_EQ(m_host->Read(4, REPLY_WINDOW_MS), Bytes(4, 0xFD));
    EXPECT_GE(MsSince(start), 40);

    m_host->Write({0xFE, 0xFE, 0xFE});
    // Beacons already on their way, and those of a device slow to take the answer in (a loaded
    // machine), may still come; then the line falls quiet for good, ten beacon intervals and
    // more.
    bool quiet = false;
    for (int i = 0; i < 10 && !quiet; ++i) {
        quiet = m_host->Quiet(200);
    }
    EXPECT_TRUE(quiet) << "beacons after the answer";
    m_host->SetRate(B115200);
    m_host->Exchange(SYN, SYN);
    EXPECT_EQ(m_sim->DiscoveryBytes(), Bytes({0xFE, 0xFE, 0xFE}));
    EXPECT_EQ(m_sim->HostBytes(), SYN);
    EXPECT_EQ(m_sim->Stats().beaconsAnswered, 1);

    // Back to 4800 in the middle of a conversation: a new search.
    m_host->Write(WDB);
    ASSERT_EQ(m_host->Read(3, REPLY_WINDOW_MS), RDY);
    m_host->SetRate(B4800);
    EXPECT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
    m_host->Write({0xFE, 0xFE, 0xFE});
    m_host->SetRate(B115200);
    RunScript(*m_host, DownloadHeader(0));  // the download starts over

    // The host's port layer closes and reopens at 4800 for another search: beacons again.
    m_host->Close();
    ASSERT_TRUE(m_host->Open(B4800));
    EXPECT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
    EXPECT_EQ(m_sim->Stats().beaconsAnswered, 2);
    EXPECT_TRUE(m_sim->Problems().empty());
}

TEST_F(SimTest, AnswerReadOnlyAfterTheMoveTo115200StillCounts) {
    StartSim();
    ASSERT_TRUE(m_host->Open(B4800));
    ASSERT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
    // The device may see the rate change before the answer: the answer still ends discovery.
    m_host->SetRate(B115200);
    m_host->Write({0xFE, 0xFE, 0xFE});
    m_host->Exchange(SYN, SYN);
    EXPECT_EQ(m_sim->Stats().beaconsAnswered, 1);
    EXPECT_EQ(m_sim->HostBytes(), SYN);
}

TEST_F(SimTest, HostLateToTakeUpTheNewRateKeepsItsAnswer) {
    // Its SYN after a pause, or at once: then the device reads the SYN in the same look as the
    // new rate, and must take the rate first.
    for (const bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "SYN after a pause" : "SYN at once");
        StartSim();
        ASSERT_TRUE(m_host->Open(B4800));
        ASSERT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
        m_host->Write({0xFE, 0xFE, 0xFE});
        for (int i = 0; i < 200 && m_sim->Stats().beaconsAnswered == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(m_sim->Stats().beaconsAnswered, 1);
        // The host closes and reopens, and is then held (a loaded machine) before it sets
        // 115200: the port still at 4800 looks like a new search, and the device beacons again...
        m_host->Close();
        ASSERT_TRUE(m_host->Open(B4800));
        EXPECT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
        // ...but a host that then takes up 115200 without a new answer is the one that answered.
        m_host->SetRate(B115200);
        for (int i = 0; pause && i < 10 && !m_host->Quiet(150); ++i) {
        }
        m_host->Exchange(SYN, SYN);
        EXPECT_EQ(m_sim->Stats().beaconsAnswered, 1);
        EXPECT_TRUE(m_sim->Problems().empty());
    }
}

TEST_F(SimTest, VersionConversationReportsTheStampAndChecksTheEcho) {
    StartSim();
    m_host->Discover();
    RunScript(*m_host, VersionConversation(DEFAULT_STAMP));
    EXPECT_EQ(m_sim->Stats().versionQueries, 1);
    EXPECT_EQ(m_sim->HostBytes(), Cat({SYN, VDB, ACK, DEFAULT_STAMP, END}));

    // A wrong echo is refused with NAK, and the next conversation works again.
    m_sim->SetStamp(20991231);
    const Bytes stamp = {0xFF, 0x4C, 0x40, 0x01};
    RunScript(*m_host, {Send(SYN), Expect(SYN), Send(VDB), Expect(DAT), Send(ACK), Expect(stamp),
                        Send({0xFF, 0x4C, 0x00, 0x00}), Expect(NAK)});
    RunScript(*m_host, VersionConversation(stamp));
    EXPECT_EQ(m_sim->Stats().versionQueries, 2);
    EXPECT_TRUE(m_sim->Problems().empty());
}

TEST_F(SimTest, DownloadKeepsThePayloadAndReportsTheNewStamp) {
    const std::string save = ::testing::TempDir() + "sim_payload_" + std::to_string(getpid());
    sim::SimConfig config;
    config.clearBytes = 3;
    config.clearPaceMs = 10;
    config.savePath = save;
    StartSim(config);
    m_host->Discover();

    RunScript(*m_host, DownloadHeader(3, {0x2E, 0x2E, 0x2E, 0x06}));
    m_host->Exchange(WithChecksum(BlockData(0)), ACK);
    m_host->Exchange(WithChecksum(BlockData(1), 0x40), NAK);  // a bad checksum
    m_host->Exchange(WithChecksum(BlockData(1)), ACK);
    m_host->Exchange(WithChecksum(BlockData(2)), ACK);
    m_host->Exchange(END, ACK);

    EXPECT_EQ(m_sim->Stats().downloadsCompleted, 1);
    EXPECT_EQ(m_sim->Payload(), Payload(3));
    EXPECT_EQ(m_sim->Stamp(), FILE_STAMP_VALUE);
    std::ifstream file(save, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), Payload(3));
    std::remove(save.c_str());

    // The next version query, after a new search, reports the stamp the host sent.
    m_host->Close();
    m_host->Discover();
    RunScript(*m_host, VersionConversation(FILE_STAMP));
    EXPECT_TRUE(m_sim->Problems().empty());
}

TEST_F(SimTest, GarbageBeforeACommandIsSkipped) {
    StartSim();
    m_host->Discover();
    RunScript(*m_host, {Send(Text("xxSYSY")), Send(SYN), Expect(SYN), Send({0x00, 'V', 'D'}),
                        Send(VDB), Expect(DAT)});
}

TEST_F(SimTest, ZeroBlocksGoStraightToTheFinalEnd) {
    StartSim();
    m_host->Discover();
    RunScript(*m_host, Concat(DownloadHeader(0), {Send(END), Expect(ACK)}));
    EXPECT_EQ(m_sim->Stats().downloadsCompleted, 1);
    EXPECT_TRUE(m_sim->Payload().empty());
}

// On a paced line a block and its ACK are 130 bytes of 10 bits each: no round trip of a block
// is quicker, however promptly each side acts. (How soon after that the ACK comes is the
// benchmarks' business: a loaded machine makes any round trip slower.)
TEST_F(SimTest, PacedBlockIsAnsweredWhenItsAckIsThrough) {
    constexpr int BLOCKS = 20;
    sim::SimConfig config;
    config.lineRate = 115200;
    StartSim(config);
    m_host->Discover();
    RunScript(*m_host, DownloadHeader(BLOCKS));
    const auto byteTime = std::chrono::nanoseconds(10LL * 1000000000LL / config.lineRate);
    const auto line = 130 * byteTime;
    for (int i = 0; i < BLOCKS; ++i) {
        const auto start = Clock::now();
        m_host->Write(WithChecksum(BlockData(i)));
        ASSERT_EQ(m_host->Read(1, REPLY_WINDOW_MS), ACK);
        const auto roundTrip = Clock::now() - start;
        EXPECT_GE(roundTrip, line) << "block " << i;
    }
}

// A paced device looks at the line without sleeping just before a byte is due and just after a
// reply; once the host falls silent it rests. A device that stayed awake would take a whole
// processor for as long as it runs.
TEST_F(SimTest, PacedDeviceRestsWhileTheHostIsSilent) {
    sim::SimConfig config;
    config.lineRate = 115200;
    StartSim(config);
    m_host->Discover();
    RunScript(*m_host, Concat(DownloadHeader(1), {Send(WithChecksum(BlockData(0))), Expect(ACK)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto cpuBefore = ProcessCpu();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cpu = ProcessCpu() - cpuBefore;
    const auto wall = Clock::now() - wallBefore;
    EXPECT_LT(cpu * 4, wall) << "processor time while silent: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                             << " ms";
}

// A device still beaconing listens at 4800 baud: bytes at 115200 are noise to it until it has
// heard its answer.
TEST_F(SimTest, NoConversationBeforeTheAnswer) {
    StartSim();
    ASSERT_TRUE(m_host->Open(B4800));
    ASSERT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
    m_host->SetRate(B115200);
    m_host->Write(SYN);
    EXPECT_TRUE(m_host->Quiet(300));
    m_host->Discover();
    m_host->Exchange(SYN, SYN);
    EXPECT_EQ(m_sim->Stats().beaconsAnswered, 1);
}

// --- Adapters ------------------------------------------------------------------------------

// Twenty SYN round trips, one after the other: all of them, and the quickest, in milliseconds.
struct RoundTrips {
    double totalMs = 0;
    double quickestMs = 1e9;
};
RoundTrips TwentyRoundTrips(Host& host) {
    RoundTrips r;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        host.Exchange(SYN, SYN);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        r.totalMs += ms;
        r.quickestMs = std::min(r.quickestMs, ms);
    }
    return r;
}

// Through a chip with a latency timer a reply waits for the timer to run out, and the timer
// runs again from each hand-over: hand-overs are a period apart at least, however promptly the
// device answers (one round trip may seem quicker when the host was slow to ask). A loaded
// machine only ever makes a round trip slower, so the quickest shows what a short timer allows.
TEST_F(SimTest, LatencyTimerHoldsEachReplyUntilItRunsOut) {
    sim::SimConfig config;
    ASSERT_TRUE(sim::ParseAdapter("timer:16", &config.adapter, nullptr));
    StartSim(config);
    m_host->Discover();
    EXPECT_GE(TwentyRoundTrips(*m_host).totalMs, 19 * 15);

    ASSERT_TRUE(sim::ParseAdapter("timer:1", &config.adapter, nullptr));
    StartSim(config);
    m_host->Discover();
    EXPECT_LT(TwentyRoundTrips(*m_host).quickestMs, 14);
}

struct InFlightCase {
    const char* what;
    const char* adapter;
    bool close;  // the host closes its port; otherwise it moves to 115200
    int afterMs;
    bool answered;
};

// The answer goes out at the end of a burst of 43 bytes at 4800 baud (90 ms on the line). A host
// that closes its port, or changes its rate, before they are through loses them (no-drain) or
// has them garbled (garble-on-rate-change); one that waits for them is answered. A pty loses
// nothing.
TEST_F(SimTest, HostBytesInFlightAtACloseOrARateChange) {
    const InFlightCase cases[] = {
        {"no-drain, closed at once", "no-drain", true, 0, false},
        {"no-drain, closed after the burst", "no-drain", true, 300, true},
        {"garble, new rate at once", "garble-on-rate-change", false, 20, false},
        {"garble, new rate after the burst", "garble-on-rate-change", false, 300, true},
        {"garble, closed at once", "garble-on-rate-change", true, 0, true},
        {"pty, closed at once", "pty", true, 0, true},
    };
    Bytes burst(40, 0x00);
    burst.insert(burst.end(), {0xFE, 0xFE, 0xFE});
    for (const InFlightCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimConfig config;
        ASSERT_TRUE(sim::ParseAdapter(c.adapter, &config.adapter, nullptr));
        StartSim(config);
        ASSERT_TRUE(m_host->Open(B4800));
        ASSERT_EQ(m_host->Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
        m_host->Write(burst);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
        if (c.close) {
            m_host->Close();
        } else {
            m_host->SetRate(B115200);
        }
        // Long after the burst would be through.
        for (int i = 0; i < 40 && m_sim->Stats().beaconsAnswered == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(m_sim->Stats().beaconsAnswered, c.answered ? 1 : 0);
        const Bytes heard = m_sim->DiscoveryBytes();
        if (c.answered) {
            EXPECT_EQ(heard, burst);
        } else if (c.close) {
            EXPECT_LT(heard.size(), burst.size());  // the rest never came
        } else {
            Bytes garbled = burst;
            std::fill(garbled.end() - 3, garbled.end(), 0x00);
            EXPECT_EQ(heard, garbled);
        }
    }
}

TEST_F(SimTest, MuteDeviceNeverBeacons) {
    sim::SimConfig config;
    config.mute = true;
    StartSim(config);
    ASSERT_TRUE(m_host->Open(B4800));
    EXPECT_TRUE(m_host->Quiet(200));
}

TEST_F(SimTest, WrongLineSettingsAreReported) {
    StartSim();
    // The pty driver forces 8 bits without parity, so of the framing only the stop bits show.
    ASSERT_TRUE(m_host->Open(B4800, CSTOPB));
    m_host->Read(1, 200);
    m_host->SetRate(B9600);
    m_host->Write(SYN);
    m_host->Read(1, 100);
    const std::vector<std::string> problems = m_sim->Problems();
    auto mentions = [&](const std::string& word) {
        for (const std::string& p : problems) {
            if (p.find(word) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(mentions("CSTOPB"));
    EXPECT_TRUE(mentions("rate 9600"));
    EXPECT_FALSE(mentions("ICANON"));

    // A host that never makes the line raw.
    StartSim();
    ASSERT_TRUE(m_host->Open(B115200, 0, false));
    m_host->Write(SYN);
    m_host->Read(1, 200);
    const std::vector<std::string> cooked = m_sim->Problems();
    EXPECT_FALSE(cooked.empty());
    bool canonical = false;
    for (const std::string& p : cooked) {
        canonical = canonical || p.find("ICANON") != std::string::npos;
    }
    EXPECT_TRUE(canonical);
}

// ---------------------------------------------------------------------------------- faults

enum class From {
    Search,   // the script opens the port itself
    Talking,  // after a search, at 115200
    Blocks,   // after the header of a download of three blocks
};

struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    From from;
    std::vector<Act> script;
    std::function<void(const sim::DeviceSim&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes Block(int i) {
    return WithChecksum(BlockData(i));
}

const FaultCase FAULT_CASES[] = {
    {"BeaconNoise",
     {"beacon:noise=00,30"},
     From::Search,
     {OpenAt4800(), Expect({0x00}), Expect({0xFD}, 20)},
     nullptr},
    {"BeaconLate", {"beacon:late=200"}, From::Search, {OpenAt4800(), Expect({0xFD}, 180)}, nullptr},
    {"BeaconMissedThreeTimes",
     {"beacon:silentx3"},
     From::Search,
     {OpenAt4800(), Expect({0xFD}, 50), AnswerBeacon(), Send(SYN), Expect(SYN)},
     nullptr},
    {"BeaconReplaced",
     {"beacon:reply=AA"},
     From::Search,
     {OpenAt4800(), Expect({0xAA}), Expect({0xFD})},
     nullptr},
    {"BeaconDisappears",
     {"beacon:disappear"},
     From::Search,
     {OpenAt4800(), Vanish()},
     [](const sim::DeviceSim& s) { EXPECT_TRUE(s.Gone()); }},
    {"SynEchoSilentOnce",
     {"syn-echo:silent"},
     From::Talking,
     {Send(SYN), Quiet(200), Send(SYN), Expect(SYN)},
     nullptr},
    {"SynEchoSplit",
     {"syn-echo:split=1,80"},
     From::Talking,
     {Send(SYN), Expect(Text("S")), Expect(Text("YN"), 60)},
     nullptr},
    {"SynEchoWrong",
     {"syn-echo:reply=000000"},
     From::Talking,
     {Send(SYN), Expect({0, 0, 0}), Send(SYN), Expect(SYN)},
     nullptr},
    {"VdbAnsweredDaxThenNakIsHeard",
     {"vdb-reply:reply=444158"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(VDB), Expect(Text("DAX")), Send(NAK), Send(VDB), Expect(DAT)},
     nullptr},
    {"StampSentInTwoParts",
     {"stamp-send:split=2,60"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(VDB), Expect(DAT), Send(ACK), Expect({0x82, 0x7A}),
      Expect({0x33, 0x01}, 40), Send(DEFAULT_STAMP), Expect(ACK)},
     nullptr},
    {"EchoRefused",
     {"echo-ack:reply=15"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(VDB), Expect(DAT), Send(ACK), Expect(DEFAULT_STAMP),
      Send(DEFAULT_STAMP), Expect(NAK)},
     nullptr},
    {"EndAckLate",
     {"end-ack:late=150"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(VDB), Expect(DAT), Send(ACK), Expect(DEFAULT_STAMP),
      Send(DEFAULT_STAMP), Expect(ACK), Send(END), Expect(ACK, 120)},
     [](const sim::DeviceSim& s) { EXPECT_EQ(s.Stats().versionQueries, 1); }},
    {"SizeEchoWrongTwiceThenNakedResends",
     {"size-echo:reply=0000x2"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(WDB), Expect(RDY), Send(SIZE_WORD), Expect({0, 0}), Send(NAK),
      Send(SIZE_WORD), Expect({0, 0}), Send(NAK), Send(SIZE_WORD), Expect(SIZE_WORD), Send(ACK),
      Send(FILE_STAMP), Expect(FILE_STAMP)},
     nullptr},
    {"SizeEchoMissingTwiceThenResends",
     {"size-echo:silentx2"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(WDB), Expect(RDY), Send(SIZE_WORD), Quiet(200), Send(SIZE_WORD),
      Quiet(200), Send(SIZE_WORD), Expect(SIZE_WORD), Send(ACK), Send(FILE_STAMP),
      Expect(FILE_STAMP)},
     nullptr},
    {"StampEchoLateWhileTheHostResends",
     {"stamp-echo:late=150"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(WDB), Expect(RDY), Send(SIZE_WORD), Expect(SIZE_WORD), Send(ACK),
      Send(FILE_STAMP), Quiet(100), Send(FILE_STAMP), Expect(FILE_STAMP), Expect(FILE_STAMP),
      Send(ACK), Send({3, 0}), Expect({3, 0})},
     nullptr},
    {"CountEchoAfterNoise",
     {"count-echo:noise=AA,30"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(WDB), Expect(RDY), Send(SIZE_WORD), Expect(SIZE_WORD), Send(ACK),
      Send(FILE_STAMP), Expect(FILE_STAMP), Send(ACK), Send({3, 0}), Expect({0xAA}),
      Expect({3, 0}, 20)},
     nullptr},
    {"ClearPhaseSilent",
     {"clear-phase:silent"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(WDB), Expect(RDY), Send(SIZE_WORD), Expect(SIZE_WORD), Send(ACK),
      Send(FILE_STAMP), Expect(FILE_STAMP), Send(ACK), Send({3, 0}), Expect({3, 0}), Send(ACK),
      Send(CLR), Quiet(300)},
     nullptr},
    {"EndReplyWrong",
     {"end-reply:reply=525858"},
     From::Talking,
     {Send(SYN), Expect(SYN), Send(WDB), Expect(RDY), Send(SIZE_WORD), Expect(SIZE_WORD), Send(ACK),
      Send(FILE_STAMP), Expect(FILE_STAMP), Send(ACK), Send({3, 0}), Expect({3, 0}), Send(ACK),
      Send(CLR), Expect(ACK), Send(END), Expect(Text("RXX"))},
     nullptr},
    {"BlockRefusedTwice",
     {"block-ack:reply=15x2@1"},
     From::Blocks,
     {Send(Block(0)), Expect(ACK), Send(Block(1)), Expect(NAK), Send(Block(1)), Expect(NAK),
      Send(Block(1)), Expect(ACK), Send(Block(2)), Expect(ACK), Send(END), Expect(ACK)},
     [](const sim::DeviceSim& s) { EXPECT_EQ(s.Payload(), Payload(3)); }},
    {"BlockAnsweredWithZero",
     {"block-ack:reply=00@0"},
     From::Blocks,
     {Send(Block(0)), Expect({0x00}), Send(Block(0)), Expect(ACK)},
     nullptr},
    {"BlockNotAnswered",
     {"block-ack:silent@2"},
     From::Blocks,
     {Send(Block(0)), Expect(ACK), Send(Block(1)), Expect(ACK), Send(Block(2)), Quiet(300)},
     [](const sim::DeviceSim& s) { EXPECT_EQ(s.Stats().downloadsCompleted, 0); }},
    {"DeviceDisappearsAtABlock",
     {"block-ack:disappear@1"},
     From::Blocks,
     {Send(Block(0)), Expect(ACK), Send(Block(1)), Vanish()},
     [](const sim::DeviceSim& s) { EXPECT_TRUE(s.Gone()); }},
    {"FinalAckMissing",
     {"final-ack:silent"},
     From::Blocks,
     {Send(Block(0)), Expect(ACK), Send(Block(1)), Expect(ACK), Send(Block(2)), Expect(ACK),
      Send(END), Quiet(200)},
     [](const sim::DeviceSim& s) { EXPECT_EQ(s.Stats().downloadsCompleted, 0); }},
};

class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, DeviceMisbehavesAsAsked) {
    const FaultCase& c = GetParam();
    StartSim({}, c.faults);
    if (c.from != From::Search) {
        m_host->Discover();
        ASSERT_FALSE(HasFatalFailure());
    }
    if (c.from == From::Blocks) {
        RunScript(*m_host, DownloadHeader(3));
        ASSERT_FALSE(HasFatalFailure());
    }
    RunScript(*m_host, c.script);
    if (c.check) {
        c.check(*m_sim);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Units in turn: the written unit stays for its verification, then leaves; the port is silent
// for the gap; a fresh unit with the original stamp beacons; after the last one, silence.
TEST_F(SimTest, UnitsComeInTurnEachWithTheOriginalStamp) {
    sim::SimConfig config;
    config.units = 2;
    config.unitGapMs = 1500;
    StartSim(config);
    for (int unit = 1; unit <= 2; ++unit) {
        SCOPED_TRACE(unit);
        m_host->Discover();
        RunScript(*m_host, VersionConversation(DEFAULT_STAMP));
        RunScript(*m_host, DownloadHeader(1));
        m_host->Exchange(WithChecksum(BlockData(0)), ACK);
        m_host->Exchange(END, ACK);
        EXPECT_EQ(m_sim->Stats().unitsLeft, unit - 1) << "left before its verification";
        m_host->Close();
        m_host->Discover();
        RunScript(*m_host, VersionConversation(FILE_STAMP));
        m_host->Close();
        ASSERT_TRUE(m_host->Open(B4800));
        EXPECT_TRUE(m_host->Quiet(300)) << "beacons while no unit is there";
        EXPECT_EQ(m_sim->Stats().unitsLeft, unit);
        m_host->Close();
        if (unit == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        }
    }
    ASSERT_TRUE(m_host->Open(B4800));
    EXPECT_TRUE(m_host->Quiet(1000)) << "a unit after the last";
}

}  // namespace

namespace {

// Writes one block into the unit on the line and verifies it, as a station does.
void WriteAndVerify(Host& host) {
    host.Discover();
    RunScript(host, DownloadHeader(1));
    host.Exchange(WithChecksum(BlockData(0)), ACK);
    host.Exchange(END, ACK);
    host.Close();
    host.Discover();
    RunScript(host, VersionConversation(FILE_STAMP));
    host.Close();
}

// A unit that restarts to apply its image: silent for a while after its verification, then back
// on the line holding the new stamp; it is still the same unit until it is taken away.
TEST_F(SimTest, UnitRestartsAndComesBackWithTheNewStamp) {
    sim::SimConfig config;
    config.units = 1;
    config.restartAfterMs = 1200;
    config.unitStayMs = 1500;
    StartSim(config);
    WriteAndVerify(*m_host);
    ASSERT_TRUE(m_host->Open(B4800));
    EXPECT_TRUE(m_host->Quiet(500)) << "beacons while it restarts";
    m_host->Close();
    m_host->Discover();  // waits for its first beacon after the restart
    RunScript(*m_host, VersionConversation(FILE_STAMP));
    m_host->Close();
    EXPECT_EQ(m_sim->Stats().unitsLeft, 0);
    EXPECT_EQ(m_sim->Stats().downloadsCompleted, 1);
}

// A written unit that stays on the line until it is swapped for the next, with only a short
// silence between them: the next one beacons with the original stamp.
TEST_F(SimTest, SettledUnitIsSwappedAfterAShortGap) {
    sim::SimConfig config;
    config.units = 2;
    config.swapGapMs = 300;
    config.unitStayMs = 1500;
    StartSim(config);
    WriteAndVerify(*m_host);
    m_host->Discover();  // still there after its verification
    RunScript(*m_host, VersionConversation(FILE_STAMP));
    m_host->Close();
    EXPECT_EQ(m_sim->Stats().unitsLeft, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    m_host->Discover();
    RunScript(*m_host, VersionConversation(DEFAULT_STAMP));
    m_host->Close();
    EXPECT_EQ(m_sim->Stats().unitsLeft, 1);
}

}  // namespace
