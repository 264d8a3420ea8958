// The --fault language: what each good text means, and that bad ones are refused with a reason.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/device_sim.h"

namespace {

using sim::FaultKind;
using sim::Step;

struct GoodSpec {
    const char* text;
    Step step;
    FaultKind kind;
    int times;
    long block;
    std::vector<std::uint8_t> bytes;
    int pauseMs;
    int splitAt;
};

TEST(ParseFault, GoodSpecs) {
    const GoodSpec cases[] = {
        {"size-echo:reply=0000x5", Step::SizeEcho, FaultKind::Reply, 5, -1, {0, 0}, 0, 1},
        {"block-ack:silent@3", Step::BlockAck, FaultKind::Silent, 1, 3, {}, 0, 1},
        {"block-ack:reply=15x4@7", Step::BlockAck, FaultKind::Reply, 4, 7, {0x15}, 0, 1},
        {"beacon:noise=00,10", Step::Beacon, FaultKind::Noise, 1, -1, {0}, 10, 1},
        {"block-ack:disappear@100", Step::BlockAck, FaultKind::Disappear, 1, 100, {}, 0, 1},
        {"syn-echo:split=1,80", Step::SynEcho, FaultKind::Split, 1, -1, {}, 80, 1},
        {"stamp-send:split=60", Step::StampSend, FaultKind::Split, 1, -1, {}, 60, 1},
        {"stamp-send:split=3,5x2", Step::StampSend, FaultKind::Split, 2, -1, {}, 5, 3},
        {"beacon:late=150", Step::Beacon, FaultKind::Late, 1, -1, {}, 150, 1},
        {"vdb-reply:reply=444158", Step::VdbReply, FaultKind::Reply, 1, -1, {'D', 'A', 'X'}, 0, 1},
        {"final-ack:silentx*", Step::FinalAck, FaultKind::Silent, INT_MAX, -1, {}, 0, 1},
        {"wdb-reply:reply=aBcD", Step::WdbReply, FaultKind::Reply, 1, -1, {0xAB, 0xCD}, 0, 1},
    };
    for (const GoodSpec& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Fault f;
        std::string error;
        ASSERT_TRUE(sim::ParseFault(c.text, &f, &error)) << error;
        EXPECT_EQ(f.step, c.step);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.times, c.times);
        EXPECT_EQ(f.block, c.block);
        EXPECT_EQ(f.bytes, c.bytes);
        EXPECT_EQ(f.pauseMs, c.pauseMs);
        EXPECT_EQ(f.splitAt, c.splitAt);
    }
}

TEST(ParseFault, EveryStepHasItsWord) {
    for (int s = static_cast<int>(Step::Beacon); s <= static_cast<int>(Step::EndAck); ++s) {
        const Step step = static_cast<Step>(s);
        sim::Fault f;
        std::string error;
        ASSERT_TRUE(sim::ParseFault(std::string(sim::StepName(step)) + ":silent", &f, &error))
            << error;
        EXPECT_EQ(f.step, step);
        EXPECT_NE(std::string(sim::FaultLanguageHelp()).find(sim::StepName(step)),
                  std::string::npos);
    }
}

TEST(ParseFault, BadSpecsAreRefusedWithAReason) {
    const char* cases[] = {
        "",                        // nothing
        "silent",                  // no step
        "syn:silent",              // unknown step
        "syn-echo:",               // no kind
        "syn-echo:quiet",          // unknown kind
        "syn-echo:silent=3",       // silent takes no argument
        "syn-echo:reply",          // reply without bytes
        "syn-echo:reply=",         // reply without bytes
        "syn-echo:reply=0",        // odd number of hex digits
        "syn-echo:reply=0g",       // not hex
        "syn-echo:late",           // late without milliseconds
        "syn-echo:late=-5",        // negative
        "syn-echo:late=99999999",  // too long
        "syn-echo:split=1,",       // split without milliseconds
        "syn-echo:split=0,10",     // nothing before the pause
        "beacon:noise=00",         // noise without milliseconds
        "beacon:noise=,10",        // noise without bytes
        "syn-echo:silentx0",       // no occurrence
        "syn-echo:silentx",        // count missing
        "syn-echo:silentxy",       // count not a number
        "syn-echo:silent@3",       // a block filter on a step without blocks
        "block-ack:silent@",       // block index missing
        "block-ack:silent@-1",     // negative block index
        "block-ack:disappear=1",   // disappear takes no argument
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        sim::Fault f;
        f.pauseMs = 1234;
        std::string error;
        EXPECT_FALSE(sim::ParseFault(text, &f, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(f.pauseMs, 1234) << "a refused text must leave the fault alone";
    }
}

// FormatFault writes what ParseFault reads: a text comes back in the one form FormatFault writes
// (upper-case hex, a split's N always named, x1 left out).
TEST(FormatFault, WritesTheTextItWasReadFrom) {
    struct Case {
        const char* read;
        const char* written;
    };
    const Case cases[] = {
        {"size-echo:reply=0000x5", "size-echo:reply=0000x5"},
        {"block-ack:silent@3", "block-ack:silent@3"},
        {"block-ack:reply=15x4@7", "block-ack:reply=15x4@7"},
        {"beacon:noise=00,10", "beacon:noise=00,10"},
        {"beacon:noise=ff2e,0x*", "beacon:noise=FF2E,0x*"},
        {"block-ack:disappear@100", "block-ack:disappear@100"},
        {"syn-echo:split=1,80", "syn-echo:split=1,80"},
        {"stamp-send:split=60", "stamp-send:split=1,60"},
        {"stamp-send:split=3,5x2", "stamp-send:split=3,5x2"},
        {"beacon:late=150x1", "beacon:late=150"},
        {"final-ack:silentx*", "final-ack:silentx*"},
        {"wdb-reply:reply=aBcD", "wdb-reply:reply=ABCD"},
        {"block-ack:late=600x2@0", "block-ack:late=600x2@0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        sim::Fault f;
        std::string error;
        ASSERT_TRUE(sim::ParseFault(c.read, &f, &error)) << error;
        EXPECT_EQ(sim::FormatFault(f), c.written);
    }
}

// Every fault, of any step and kind, with or without a count and a block, reads back as itself.
TEST(FormatFault, EveryFaultReadsBackAsItself) {
    std::vector<sim::Fault> kinds(8);
    kinds[0].kind = FaultKind::Silent;
    kinds[1].kind = FaultKind::Reply;
    kinds[1].bytes = {0x15};
    kinds[2].kind = FaultKind::Reply;
    kinds[2].bytes = {0x00, 0xAB, 0x06, 0x78};
    kinds[3].kind = FaultKind::Split;
    kinds[3].pauseMs = 80;
    kinds[4].kind = FaultKind::Split;
    kinds[4].splitAt = 3;
    kinds[5].kind = FaultKind::Late;
    kinds[5].pauseMs = 600000;
    kinds[6].kind = FaultKind::Noise;
    kinds[6].bytes = {0xFF, 0x2E};
    kinds[6].pauseMs = 10;
    kinds[7].kind = FaultKind::Disappear;
    for (int s = static_cast<int>(Step::Beacon); s <= static_cast<int>(Step::EndAck); ++s) {
        const Step step = static_cast<Step>(s);
        const std::vector<long> blocks =
            step == Step::BlockAck ? std::vector<long>{-1, 0, 100} : std::vector<long>{-1};
        for (sim::Fault f : kinds) {
            for (int times : {1, 2, 1000000, INT_MAX}) {
                for (long block : blocks) {
                    f.step = step;
                    f.times = times;
                    f.block = block;
                    const std::string text = sim::FormatFault(f);
                    SCOPED_TRACE(text);
                    sim::Fault back;
                    std::string error;
                    ASSERT_TRUE(sim::ParseFault(text, &back, &error)) << error;
                    EXPECT_TRUE(back == f);
                }
            }
        }
    }
}

}  // namespace
