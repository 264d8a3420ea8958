// The soak's judgement of hand-made runs: what the rules expect of the host for a few scenarios
// at the edges of the retry limits, and that a run which strays from the rules in any one way
// fails. A soak that passes everything tests nothing.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/soak/draw.h"
#include "tests/soak/rules.h"
#include "tests/soak/scenario.h"

namespace {

using soak::Bytes;
using soak::Expectation;
using soak::Observed;
using soak::Op;
using soak::PlannedFault;
using soak::Scenario;
using soak::Seen;

// A fault in the simulator's language, with what the host makes of one occurrence of it.
PlannedFault Planned(const std::string& text, Seen seen, int delayMs = 0) {
    // A text the simulator's parser refuses fails the test, but the case still runs. seen and
    // delayMs are set after parsing, so they state what the host is expected to make of each
    // occurrence whatever the parse left in them.
    PlannedFault f;
    std::string error;
    EXPECT_TRUE(sim::ParseFault(text, &f, &error)) << error;
    f.seen = seen;
    f.delayMs = delayMs;
    return f;
}

// A download of ten whole blocks and a tail, with two progress bytes in the clear phase.
Scenario Download(std::vector<PlannedFault> faults = {}) {
    // Ten whole blocks plus a five-byte tail, so the tail is never sent as a block and must never
    // be saved; the verdict test asserts the ten-block slice. Discovery and the length rule keep
    // the scenario's defaults, under which the clean download succeeds.
    Scenario s;
    s.seed = 7;
    s.op = Op::Download;
    s.payloadLength = 10 * soak::BLOCK_SIZE + 5;
    s.sizeWord = 10;
    s.imageStamp = 20240101;
    s.deviceStamp = 20150914;
    s.clearBytes = 2;
    s.faults = std::move(faults);
    return s;
}

// Built on the download scenario, so the same seed, image and defaults apply; deviceStamp decides
// whether the query may succeed.
Scenario Version(std::uint32_t deviceStamp, std::vector<PlannedFault> faults = {}) {
    Scenario s = Download(std::move(faults));
    s.op = Op::Version;
    s.deviceStamp = deviceStamp;
    return s;
}

// deviceSaves matters only for downloads; see the loop below.
struct ExpectCase {
    const char* name;
    Scenario scenario;
    bool ok;
    const char* failsAt;  // "" when it succeeds
    bool deviceSaves;
};

TEST(SoakRules, ExpectationAtTheEdgesOfTheRules) {
    Scenario brokenLength = Download();
    brokenLength.lengthRuleHolds = false;
    Scenario neverFound = Version(20240101);
    neverFound.foundInAttempt = 0;
    Scenario foundSecond = Version(20240101);
    foundSecond.foundInAttempt = 2;

    // Each pair of cases sits on either side of one limit. final-ack:late=300 is seen as a
    // time-out, so the host fails at the final END, but its Late kind means the device saves. In
    // the last case the wrong stamp uses up the echo-ack fault in attempt 1, so attempt 2 meets a
    // clean exchange and succeeds. foundSecond succeeds only because a version query runs
    // discovery twice.
    const ExpectCase cases[] = {
        {"a clean download", Download(), true, "", true},
        {"the length rule broken: no device is asked", brokenLength, false, "length rule", false},
        {"four silent size echoes: the fifth send is heard",
         Download({Planned("size-echo:silentx4", Seen::Timeout)}), true, "", true},
        {"five silent size echoes", Download({Planned("size-echo:silentx5", Seen::Timeout)}), false,
         "size word", false},
        {"five wrong stamp echoes: the sixth send is heard",
         Download({Planned("stamp-echo:reply=00000000x5", Seen::Wrong)}), true, "", true},
        {"six wrong stamp echoes", Download({Planned("stamp-echo:reply=00000000x6", Seen::Wrong)}),
         false, "stamp", false},
        {"two time-outs, then three wrong echoes: five failures, the sixth send is heard",
         Download({Planned("count-echo:silentx2", Seen::Timeout),
                   Planned("count-echo:reply=0000x3", Seen::Wrong)}),
         true, "", true},
        {"three wrong echoes, then two time-outs: one count, the fifth failure a time-out",
         Download({Planned("count-echo:reply=0000x3", Seen::Wrong),
                   Planned("count-echo:silentx2", Seen::Timeout)}),
         false, "block count", false},
        {"the device gone at the size word", Download({Planned("size-echo:disappear", Seen::Gone)}),
         false, "size word", false},
        {"an END reply in time", Download({Planned("end-reply:late=50", Seen::Ok, 50)}), true, "",
         true},
        {"a silent RDY to WDB", Download({Planned("wdb-reply:silent", Seen::Timeout)}), false,
         "WDB", false},
        {"a block refused four times, then taken",
         Download({Planned("block-ack:reply=15x4@3", Seen::Wrong)}), true, "", true},
        {"a block refused five times", Download({Planned("block-ack:reply=15x5@3", Seen::Wrong)}),
         false, "block 3", false},
        {"noise just ahead of a block's ACK: the block is taken",
         Download({Planned("block-ack:noise=41,3@2", Seen::Ok, 3)}), true, "", true},
        {"noise ahead of the ACK of three blocks in a row",
         Download({Planned("block-ack:noise=00AA,0x3", Seen::Ok)}), true, "", true},
        {"a stray byte alone four times, then taken",
         Download({Planned("block-ack:reply=41x4@3", Seen::Wrong)}), true, "", true},
        {"a block without an answer fails at once",
         Download({Planned("block-ack:silent@2", Seen::Timeout)}), false, "block 2", false},
        {"no final ACK: the device does not save",
         Download({Planned("final-ack:silent", Seen::Timeout)}), false, "final END", false},
        {"a final ACK too late: the host fails, the device saves",
         Download({Planned("final-ack:late=300", Seen::Timeout)}), false, "final END", true},
        {"a clear phase late but within its wait",
         Download({Planned("clear-phase:late=800", Seen::Ok)}), true, "", true},
        {"a clear phase stalled past its wait before the ACK",
         Download({Planned("clear-phase:split=2,1300", Seen::Ok)}), false, "clear phase", false},
        {"a clear phase of progress bytes without the ACK",
         Download({Planned("clear-phase:reply=2E2E", Seen::Ok)}), false, "clear phase", false},
        {"a clear phase with an odd byte before the ACK",
         Download({Planned("clear-phase:reply=0006", Seen::Ok)}), true, "", true},
        {"a clean version query", Version(20240101), true, "", false},
        {"a stamp that is not a date", Version(20131231), false, "stamp not a date", false},
        {"SYN unanswered once: the second attempt succeeds",
         Version(20240101, {Planned("syn-echo:silent", Seen::Timeout)}), true, "", false},
        {"SYN unanswered in both attempts",
         Version(20240101, {Planned("syn-echo:silentx2", Seen::Timeout)}), false, "SYN", false},
        {"no beacon heard", neverFound, false, "discovery", false},
        {"the beacon heard in the second search", foundSecond, true, "", false},
        {"a wrong stamp uses up the device's answer to its echo",
         Version(20240101, {Planned("stamp-send:reply=00", Seen::Wrong),
                            Planned("echo-ack:silent", Seen::Timeout)}),
         true, "", false},
    };
    // Each scenario is judged by its own Model, so faults used up in one case do not carry over to
    // the next.
    for (const ExpectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Expectation e = soak::Expect(c.scenario);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.failsAt, c.failsAt);
        // Version queries never set deviceSaves, so it is only compared for downloads.
        if (c.scenario.op == Op::Download) {
            EXPECT_EQ(e.deviceSaves, c.deviceSaves);
        }
    }
}

// A block refused by a stray byte costs the host its look-ahead for an ACK; one refused by a NAK
// does not.
TEST(SoakRules, AStrayRefusalAddsTheLookAhead) {
    // The two runs differ only in the byte of the four refusals, so every other cost cancels and
    // the gap is exactly 4 × 20 = 80 ms.
    const long nak = soak::Expect(Download({Planned("block-ack:reply=15x4@3", Seen::Wrong)})).ms;
    const long stray = soak::Expect(Download({Planned("block-ack:reply=41x4@3", Seen::Wrong)})).ms;
    EXPECT_EQ(stray - nak, 4 * soak::STRAY_LOOKAHEAD_MS);
}

// Each silent echo costs the host a whole wait: 100 ms, 10 ms a byte, 50 ms after the last.
TEST(SoakRules, EverySilentEchoAddsItsWait) {
    // Each silent size echo adds EXCHANGE_MS plus a 170 ms wait for the 2-byte echo: 4 × 173 = 692
    // ms, which lies between 680 and 720.
    const long clean = soak::Expect(Download()).ms;
    const long faulty = soak::Expect(Download({Planned("size-echo:silentx4", Seen::Timeout)})).ms;
    const long wait = 100 + 10 * 2 + 50;
    EXPECT_GE(faulty - clean, 4 * wait);
    EXPECT_LE(faulty - clean, 4 * (wait + 10));
}

// The same slice Verdict compares the device's saved bytes with.
Bytes WholeBlocks(const Scenario& s, const Bytes& image) {
    return Bytes(image.begin() + soak::PAYLOAD_OFFSET,
                 image.begin() + soak::PAYLOAD_OFFSET + s.Blocks() * soak::BLOCK_SIZE);
}

// A run that did what the rules say passes; a run that strays in any one way fails, with the
// reason in words.
TEST(SoakRules, VerdictFailsEveryWayARunCanStray) {
    // lostFinal fails at the final END without a save; notADate fails both version attempts on its
    // stamp.
    const Scenario download = Download();
    const Scenario lostFinal = Download({Planned("final-ack:silent", Seen::Timeout)});
    const Scenario query = Version(20240101);
    const Scenario notADate = Version(20131231);
    const Bytes image = soak::MakeImage(download);
    const Bytes whole = WholeBlocks(download, image);
    ASSERT_EQ(whole.size(), 10u * soak::BLOCK_SIZE);

    // written passes as a download: exit 0, the success line, 200 ms, and exactly the whole blocks
    // saved. failed turns it into a failed run with nothing saved.
    Observed written;
    written.elapsedMs = 200;
    written.lastLine = "Success Download!";
    written.saved = whole;
    Observed failed = written;
    failed.exitCode = 1;
    failed.lastLine = "Fail Download!";
    failed.saved.reset();

    struct VerdictCase {
        const char* name;
        const Scenario& scenario;
        Observed observed;
        std::function<void(Observed&)> stray;
        const char* problem;  // a part of the verdict; "" when the run passes
    };
    // Each case starts from a base that passes and changes one thing. The expected text must be a
    // part of the first problem Verdict finds, so it also shows which check fired first.
    const VerdictCase cases[] = {
        {"a download as expected", download, written, [](Observed&) {}, ""},
        {"a failed download as expected", lostFinal, failed, [](Observed&) {}, ""},
        {"a version query as expected", query, failed,
         [](Observed& o) {
             // A version query with a valid stamp ends with exit 0 and the stamp as a date.
             o.exitCode = 0;
             o.lastLine = "2024/01/01";
         },
         ""},
        {"a stamp that is not a date", notADate, failed,
         [](Observed& o) { o.lastLine = "----/--/--"; }, ""},
        {"not started", download, written, [](Observed& o) { o.started = false; }, "cannot start"},
        {"killed at the bound", download, written,
         [](Observed& o) {
             // This is past the bound too, but an unended run is reported before its time is.
             o.ended = false;
             o.elapsedMs = 100000;
         },
         "still running"},
        {"crashed", download, written,
         [](Observed& o) {
             // Exit code -1 is neither 0 nor 1, so the end in words is what gets reported.
             o.exitCode = -1;
             o.endedWith = "killed by signal 11";
         },
         "ended with killed by signal 11"},
        {"a usage error", download, written, [](Observed& o) { o.exitCode = 2; }, "ended with"},
        {"success with the failure line", download, written,
         [](Observed& o) { o.lastLine = "Fail Download!"; }, "but last line"},
        {"failure where success is due", download, failed, [](Observed&) {},
         "expected success, saw failure"},
        {"success where failure is due", lostFinal, written, [](Observed&) {},
         "expected failure at final END, saw success"},
        {"too slow", download, written, [](Observed& o) { o.elapsedMs = 1000000; }, "took"},
        {"the image written to", download, written, [](Observed& o) { o.imageUnchanged = false; },
         "the image file changed"},
        {"nothing saved", download, written, [](Observed& o) { o.saved.reset(); },
         "the device saved no bytes"},
        {"the tail saved too", download, written,
         [&](Observed& o) { o.saved = Bytes(image.begin() + soak::PAYLOAD_OFFSET, image.end()); },
         "the device saved 1285 bytes"},
        {"a block saved wrong", download, written, [](Observed& o) { (*o.saved)[300] ^= 0x01; },
         "(contents differ)"},
        {"saved after a failure before the end", lostFinal, failed,
         [&](Observed& o) { o.saved = whole; }, "completed a download that failed"},
        {"the stamp line wrong", query, failed,
         [](Observed& o) {
             // The device stamp is 20240101, so the line must read 2024/01/01.
             o.exitCode = 0;
             o.lastLine = "2015/09/14";
         },
         "but last line"},
        {"the simulator ended badly", download, written,
         [](Observed& o) {
             // Every earlier check passes, so the simulator's end is the problem reported.
             o.simEndedWell = false;
             o.simEndedWith = "exit 1";
         },
         "dbloader-sim ended with exit 1"},
    };
    // Each case builds its image from its own scenario and is judged against a fresh expectation.
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        Observed o = c.observed;
        c.stray(o);
        const Bytes runImage = soak::MakeImage(c.scenario);
        const std::string problem =
            soak::Verdict(c.scenario, soak::Expect(c.scenario), runImage, o);
        // An empty expected problem demands an empty verdict; otherwise the verdict must contain
        // the expected text.
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

// Every fault drawn is one the simulator takes: it reads back through the fault language as
// itself (the simulator refuses a malformed one and the run could not start).
TEST(SoakDraw, EveryDrawnFaultIsOneTheSimulatorTakes) {
    // Counts the faults over 5000 seeds; more than 5000 means over one per seed on average, so the
    // round trip is actually exercised.
    int faults = 0;
    for (std::uint64_t seed = 1; seed <= 5000; ++seed) {
        for (const PlannedFault& f : soak::Draw(seed).faults) {
            const std::string text = sim::FormatFault(f);
            sim::Fault back;
            std::string error;
            ASSERT_TRUE(sim::ParseFault(text, &back, &error)) << "seed " << seed << ": " << error;
            // Compared as sim::Fault, so only what PlannedFault inherits from it must survive the
            // round trip.
            ASSERT_TRUE(back == static_cast<const sim::Fault&>(f))
                << "seed " << seed << ": " << text;
            ++faults;
        }
    }
    EXPECT_GT(faults, 5000);
}

}  // namespace
