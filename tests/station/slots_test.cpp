// A fixture's slots: how they are written and found, and dbloader-cli station with --slots on a
// made-up view of the system's USB adapters (DBLOADER_SYSTEM_ROOT), dbloader-sim processes
// standing in for the adapters and their units.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station/slots.h"
#include "tests/support/fake_system.h"
#include "tests/support/programs_test.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace programs_test;
using station::Slot;
using Kind = station::SlotPlace::Kind;

// Breaks text into lines at each newline. A last line without a newline is still kept, a trailing
// newline adds no empty line, and empty text gives no lines. The log readers and the console
// checks below all rely on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Parses each text into a Slot, in order. A refused text fails the current test but does not stop
// it, and a default Slot is still pushed, so the result always has one slot per text.
std::vector<Slot> Slots(const std::vector<std::string>& texts) {
    std::vector<Slot> slots;
    for (const std::string& text : texts) {
        Slot slot;
        std::string error;
        EXPECT_TRUE(station::ParseSlot(text, &slot, &error)) << text << ": " << error;
        slots.push_back(slot);
    }
    return slots;
}

// ------------------------------------------------------------------ how slots are written

TEST(SlotTextTest, SlotsAreReadOrRefusedWithAReason) {
    // For refused texts, name, kind and value go unchecked. Error is only a piece that must appear
    // somewhere in the message.
    struct Case {
        std::string text;
        bool ok;
        std::string name;
        Kind kind;
        std::string value;
        std::string error;  // a piece of it
    };
    // Spaces around the name, the '=' and after "serial:" are trimmed, so " s_2 = serial: A50285BI
    // " gives "A50285BI". A place with no usb: or serial: prefix becomes Kind::Port with the text
    // kept whole, whether a path or a bare name. A 33-character name is refused with a message
    // naming 1 to 32.
    const Case cases[] = {
        {"left=usb:1-1.4", true, "left", Kind::Usb, "1-1.4", ""},
        {"  s_2 = serial: A50285BI ", true, "s_2", Kind::Serial, "A50285BI", ""},
        {"a.1=/dev/ttyUSB0", true, "a.1", Kind::Port, "/dev/ttyUSB0", ""},
        {"x=COM7", true, "x", Kind::Port, "COM7", ""},
        {"no equals sign", false, "", Kind::Port, "", "NAME=WHERE"},
        {"=usb:1-1", false, "", Kind::Port, "", "a slot's name"},
        {"two words=usb:1-1", false, "", Kind::Port, "", "a slot's name"},
        {std::string(33, 'n') + "=usb:1-1", false, "", Kind::Port, "", "1 to 32"},
        {"x=usb:", false, "", Kind::Port, "", "slot x needs a place"},
        {"x=  ", false, "", Kind::Port, "", "slot x needs a place"},
    };
    // ASSERT_EQ ends the test at the first wrong verdict, so the field checks below never run on a
    // slot that was not parsed as the case expects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Slot slot;
        std::string error;
        ASSERT_EQ(station::ParseSlot(c.text, &slot, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(slot.name, c.name);
            EXPECT_EQ(slot.place.kind, c.kind);
            EXPECT_EQ(slot.place.value, c.value);
        } else {
            // Only a piece of the error is matched, so the wording around it can change without
            // breaking this test.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(SlotTextTest, SlotFileInItsOrderWithCommentsAndTheLineOfAMistake) {
    const std::string dir = MakeTempDir();
    // Every call overwrites the same slots.txt, so each read sees only the text written last.
    auto file = [&dir](const std::string& text) {
        const std::string path = dir + "/slots.txt";
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    };
    std::vector<Slot> slots;
    std::string error;
    // One file mixes a whole-line comment, a blank line, a CRLF ending and trailing comments. As
    // the third slot's expected value shows, a '#' inside a place is kept, while a '#' set off by
    // spaces starts a comment.
    ASSERT_TRUE(station::ReadSlotFile(file("# the left fixture\n"
                                           "\n"
                                           "b = usb:1-1.2   # second socket\r\n"
                                           "a = serial:X1\n"
                                           "w=usb:PCIROOT(0)#USB(1)#USB(4) # on Windows\n"),
                                      &slots, &error))
        << error;
    // Slots come back in file order (b before a), not sorted by name. No '\r' is left on "1-1.2"
    // from the CRLF line.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].name, "b");
    EXPECT_EQ(slots[0].place.value, "1-1.2");
    EXPECT_EQ(slots[1].name, "a");
    EXPECT_EQ(slots[2].place.value, "PCIROOT(0)#USB(1)#USB(4)");

    slots.clear();
    const std::string bad = file("a = usb:1-1.1\nb usb:1-1.2\n");
    EXPECT_FALSE(station::ReadSlotFile(bad, &slots, &error));
    EXPECT_EQ(error.find(bad + " line 2: "), 0u) << error;
    // A file that does not exist is refused with its own message instead of being read as empty.
    EXPECT_FALSE(station::ReadSlotFile(dir + "/none.txt", &slots, &error));
    EXPECT_NE(error.find("cannot read the slot file"), std::string::npos) << error;

    std::string why;
    // Two rules are checked here: one name used twice is refused, and so are two slots at the same
    // usb place, with both names in the message. The same value under different kinds (usb and
    // serial) passes.
    EXPECT_FALSE(station::CheckSlots(Slots({"a=usb:1-1.1", "a=usb:1-1.2"}), &why));
    EXPECT_EQ(why, "slot a is named twice");
    EXPECT_FALSE(station::CheckSlots(Slots({"a=usb:1-1.1", "b=usb:1-1.1"}), &why));
    EXPECT_EQ(why, "slots a and b are both at usb:1-1.1");
    EXPECT_TRUE(station::CheckSlots(Slots({"a=usb:1-1.1", "b=serial:1-1.1"}), &why)) << why;
}

// ------------------------------------------------------------------ how slots find their ports

TEST(SlotResolutionTest, EachSlotGetsTheOnePortItFitsOrNone) {
    // Each port carries a serial number and a USB place in its inner pair. ttyUSB2 has no serial
    // number, ttyUSB3 and ttyUSB4 share one place and one number, and ttyS0 has neither.
    station::SlotView view;
    view.ports = {
        {"ttyUSB0", "", {"SER1", "1-1.1"}}, {"ttyUSB1", "", {"SER2", "1-1.2"}},
        {"ttyUSB2", "", {"", "1-1.3"}},    // a chip without a serial number
        {"ttyUSB3", "", {"Q1", "1-1.4"}},  // a two-port adapter: one place, one number
        {"ttyUSB4", "", {"Q1", "1-1.4"}},   {"ttyS0", "", {}},
    };
    // named gives, per slot, the port its by-name place stands for right now, or "" otherwise.
    // ports is the port each slot should get, "" for none. problems must match exactly, in order.
    struct Case {
        std::vector<std::string> slots;
        std::vector<std::string> named;  // the ports the slots name by name now
        std::vector<std::string> ports;
        std::vector<std::string> problems;
    };
    // Case 1: the spare at 1-1.9 gets nothing but raises no problem. Case 2: a and b both fit
    // ttyUSB0, so neither gets it, yet c still gets ttyUSB2 by place alone. Case 3: a port named
    // by one slot and reached by place from another is refused to both. Case 4: a slot that fits
    // both ports of one adapter takes none, and b is unaffected. Case 5: a name that stands for no
    // port gives "" without a problem.
    const Case cases[] = {
        {{"left=usb:1-1.1", "right=serial:SER2", "spare=usb:1-1.9", "built-in=/dev/ttyS0"},
         {"", "", "", "ttyS0"},
         {"ttyUSB0", "ttyUSB1", "", "ttyS0"},
         {}},
        {{"a=usb:1-1.1", "b=serial:SER1", "c=usb:1-1.3"},
         {},
         {"", "", "ttyUSB2"},
         {"port ttyUSB0 fits slots a and b: it goes to none of them"}},
        {{"a=ttyUSB1", "b=usb:1-1.2"},
         {"ttyUSB1", ""},
         {"", ""},
         {"port ttyUSB1 fits slots a and b: it goes to none of them"}},
        {{"a=usb:1-1.4", "b=usb:1-1.2"},
         {},
         {"", "ttyUSB1"},
         {"slot a (usb:1-1.4) fits ttyUSB3 and ttyUSB4: it takes none of them"}},
        {{"a=/dev/ttyUSB7"}, {""}, {""}, {}},  // a name that stands for nothing now
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.slots));
        // The view is shared across cases, so named is replaced for each one before resolving.
        view.named = c.named;
        // r.ports holds one candidate per slot, in slot order, with an empty name where a slot
        // gets no port.
        const station::SlotResolution r = station::ResolveSlots(Slots(c.slots), view);
        std::vector<std::string> ports;
        for (const station::SlotCandidate& p : r.ports) {
            ports.push_back(p.name);
        }
        EXPECT_EQ(ports, c.ports);
        EXPECT_EQ(r.problems, c.problems);
    }
}

// ------------------------------------------------------------------ the station with slots

class SlotStationTest : public ProgramsTest {
  protected:
    // The base SetUp runs first because it provides m_dir. The variable is set before any program
    // is started, so every child started by this test inherits the fake system root.
    void SetUp() override {
        ProgramsTest::SetUp();
        m_system = std::make_unique<FakeSystem>(m_dir + "/system");
        setenv("DBLOADER_SYSTEM_ROOT", m_system->Root().c_str(), 1);
    }
    // The variable is removed so later tests in the same process do not see a root that belongs to
    // this test.
    void TearDown() override { unsetenv("DBLOADER_SYSTEM_ROOT"); }

    std::string LogPath() const { return m_dir + "/units.jsonl"; }

    // The units' final lines in the log.
    std::vector<json> Finals() {
        std::vector<json> finals;
        for (const std::string& line : Lines(ReadAll(LogPath()))) {
            // Parsing without exceptions turns a line that is not JSON, such as one still being
            // written, into a non-object, which is skipped. Lines without an outcome are kept,
            // since their default "" is not "started".
            const json r = json::parse(line, nullptr, false);
            if (r.is_object() && r.value("outcome", "") != "started") {
                finals.push_back(r);
            }
        }
        return finals;
    }

    // Waits until the log holds that many final lines.
    bool WaitForFinals(std::size_t n) {
        // The whole log is re-read every 50 ms. The result is false if fewer than n final lines
        // appear within 120 s.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (Finals().size() < n) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::string SlotFile(const std::string& text) {
        // Each call overwrites fixture.slots, so a test holds one slot file at a time.
        const std::string path = m_dir + "/fixture.slots";
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    std::unique_ptr<FakeSystem> m_system;
};

// `ports` shows where each adapter is, as a slot file names it, after the columns it had.
TEST_F(SlotStationTest, PortsShowWhereEachAdapterIs) {
    m_system->Plug("ttyUSB0", "1-1.1", "SER1", StartSim({"--mute"}));
    m_system->Plug("ttyUSB1", "1-1.2", "", StartSim({"--mute"}));
    // The muted simulators only give the adapters something to stand for; only the listing of
    // ports is checked.
    auto ports = Cli({"ports"});
    ASSERT_EQ(ports->Wait(RUN_LIMIT), 0) << ports->Err();
    const std::vector<std::string> lines = Lines(ports->Out());
    ASSERT_EQ(lines.size(), 2u) << ports->Out();
    // rfind(x, 0) == 0 is a prefix test on the first columns. The last tab-separated column lists
    // the places a slot file can use: usb always, and serial only when the adapter has one, as
    // ttyUSB1's line shows.
    EXPECT_EQ(lines[0].rfind("ttyUSB0\t0403:6001 FT232R USB UART (serial SER1)\t", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].rfind('\t')), "\tusb:1-1.1 serial:SER1");
    EXPECT_EQ(lines[1].substr(lines[1].rfind('\t')), "\tusb:1-1.2");
}

// The slot file's slots, in its order, on the console, in the log and the database, and in the
// report by slot; a slot without its adapter is shown empty and takes no unit.
TEST_F(SlotStationTest, SlotsNameTheConsoleTheRecordsAndTheReport) {
    const std::string image = Image(8);
    // The port numbers run opposite to the slot file's order, so left must pick up ttyUSB1 by its
    // place and right ttyUSB0 by its serial number.
    m_system->Plug("ttyUSB0", "1-1.2", "SER2", StartSim({}));
    m_system->Plug("ttyUSB1", "1-1.1", "SER1", StartSim({}));
    const std::string slots = SlotFile(
        "# the fixture, left to right\n"
        "left  = usb:1-1.1\n"
        "right = serial:SER2\n"
        "spare = usb:1-1.9   # not fitted yet\n");
    const std::string db = m_dir + "/units.sqlite";
    auto station =
        Station(image, {}, {"--slots", slots, "--count", "2", "--log", LogPath(), "--db", db});
    ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();

    const std::string out = station->Out();
    EXPECT_NE(out.find("station: 3 slots, image"), std::string::npos) << out;
    const std::size_t left = out.find("  left (ttyUSB1)  0403:6001");
    const std::size_t right = out.find("  right (ttyUSB0)  0403:6001");
    const std::size_t spare = out.find("  spare (empty)\n");
    // The console lists slots in the slot file's order, not by port number.
    EXPECT_TRUE(left < right && right < spare) << out;
    EXPECT_NE(out.find("left (ttyUSB1) unit "), std::string::npos) << out;
    EXPECT_NE(out.find("right (ttyUSB0) unit "), std::string::npos) << out;

    std::map<std::string, json> bySlot;
    for (const json& r : Finals()) {
        EXPECT_EQ(r["outcome"], "written") << r.dump();
        // Records are keyed by slot, with "?" for a record without one. Two records for the same
        // slot would collapse into one entry and fail the size check.
        bySlot[r.value("slot", "?")] = r;
    }
    ASSERT_EQ(bySlot.size(), 2u);
    EXPECT_EQ(bySlot["left"]["port"], "ttyUSB1");
    EXPECT_EQ(bySlot["left"]["usb_location"], "1-1.1");
    EXPECT_EQ(bySlot["right"]["port"], "ttyUSB0");
    EXPECT_EQ(bySlot["right"]["usb_serial"], "SER2");

    // The CSV report starts with a header beginning "slot,". Each row's key is the record's host
    // (or "-"), a space and the slot name, with left before right.
    auto report = Cli({"report", db, "--by", "slot", "--csv"});
    ASSERT_EQ(report->Wait(RUN_LIMIT), 0) << report->Err();
    const std::vector<std::string> rows = Lines(report->Out());
    ASSERT_GE(rows.size(), 3u) << report->Out();
    EXPECT_EQ(rows[0].rfind("slot,", 0), 0u) << report->Out();
    const std::string host = bySlot["left"].value("host", "-");
    EXPECT_EQ(rows[1].rfind(host + " left,", 0), 0u) << report->Out();
    EXPECT_EQ(rows[2].rfind(host + " right,", 0), 0u) << report->Out();
}

// Both adapters pulled and plugged back in the other order: the system numbers them the other
// way round, and each slot's units stay with its adapter. A unit is written on each slot's new
// port before the station is stopped; a unit that is found again after the pull (it holds the
// image, so it is already current) is its slot's too.
TEST_F(SlotStationTest, RenumberedAdapterKeepsItsSlot) {
    const std::string image = Image(8);
    m_system->Plug("ttyUSB0", "1-1.1", "SER1", StartSim({}));
    m_system->Plug("ttyUSB1", "1-1.2", "SER2", StartSim({}));
    auto station = Station(
        image, {}, {"--slot", "left=usb:1-1.1", "--slot", "right=serial:SER2", "--log", LogPath()});
    // Both slots must have a final line before the adapters are pulled.
    ASSERT_TRUE(WaitForFinals(2)) << station->Out() << station->Err();

    m_system->Unplug("ttyUSB0");
    m_system->Unplug("ttyUSB1");
    // Only the first two simulators exist at this point, so only they are stopped. The two started
    // below are added afterwards.
    for (auto& sim : m_sims) {
        sim->Stop(SIGTERM, RUN_LIMIT);
    }
    // The adapters come back swapped: ttyUSB0 is now at 1-1.2 with SER2 (right's adapter), and
    // ttyUSB1 at 1-1.1 with SER1 (left's).
    m_system->Plug("ttyUSB0", "1-1.2", "SER2", StartSim({}));
    m_system->Plug("ttyUSB1", "1-1.1", "SER1", StartSim({}));
    // Which ports each slot had a unit written on.
    const auto writtenOn = [this]() {
        std::map<std::string, std::set<std::string>> ports;
        for (const json& r : Finals()) {
            if (r["outcome"] == "written") {
                ports[r.value("slot", "?")].insert(r.value("port", "?"));
            }
        }
        return ports;
    };
    // Each slot should end up with one unit written on each port number: one before the swap and
    // one after.
    const std::map<std::string, std::set<std::string>> both = {{"left", {"ttyUSB0", "ttyUSB1"}},
                                                               {"right", {"ttyUSB0", "ttyUSB1"}}};
    // The loop polls for up to 120 s. The station is stopped either way, and a timeout shows up as
    // the map mismatch below.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (writtenOn() != both && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(station->Stop(SIGINT, RUN_LIMIT), 0) << station->Out() << station->Err();
    EXPECT_EQ(writtenOn(), both) << station->Out() << station->Err();

    // Whatever port a record names, left's must carry usb_location 1-1.1 and right's usb_serial
    // SER2. A record with no slot falls into the else branch and fails its slot check.
    for (const json& r : Finals()) {
        SCOPED_TRACE(r.dump());
        EXPECT_TRUE(r["outcome"] == "written" || r["outcome"] == "already current");
        if (r.value("slot", "?") == "left") {
            EXPECT_EQ(r["usb_location"], "1-1.1");
        } else {
            EXPECT_EQ(r["slot"], "right");
            EXPECT_EQ(r["usb_serial"], "SER2");
        }
    }
}

// Slots amiss are an error before any port is opened or any record made: a port that two slots
// fit, a slot that fits two ports (the two ports of one adapter), a slot file with a mistake or
// with one place twice.
TEST_F(SlotStationTest, SlotsAmissAreRefusedBeforeAnythingIsTouched) {
    const std::string image = Image(8);
    // Only this simulator is verbose, so its error output shows each byte a host sends, which the
    // last check searches.
    m_system->Plug("ttyUSB0", "1-1.1", "SER1", StartSim({"--verbose"}));
    Child& sim = LastSim();
    // Two ports with one place and one serial number form the two-port adapter that slot d fits
    // twice.
    m_system->Plug("ttyUSB1", "1-1.3", "DUAL", StartSim({"--mute"}));
    m_system->Plug("ttyUSB2", "1-1.3", "DUAL", StartSim({"--mute"}));
    const std::string mistake = m_dir + "/mistake.slots";
    std::ofstream(mistake) << "a = usb:1-1.1\nb: usb:1-1.2\n";
    const std::string twice = m_dir + "/twice.slots";
    std::ofstream(twice) << "a = usb:1-1.1\nb = usb:1-1.1\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--slot", "a=usb:1-1.1", "--slot", "b=serial:SER1"}, "port ttyUSB0 fits slots a and b"},
        {{"--slot", "a=ttyUSB0", "--slot", "b=usb:1-1.1"}, "port ttyUSB0 fits slots a and b"},
        {{"--slot", "a=usb:1-1.1", "--slot", "d=serial:DUAL"},
         "slot d (serial:DUAL) fits ttyUSB1 and ttyUSB2"},
        {{"--slots", mistake}, mistake + " line 2: a slot is NAME=WHERE"},
        {{"--slots", twice}, "slots a and b are both at usb:1-1.1"},
        {{"--slots", m_dir + "/none.slots"}, "cannot read the slot file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // --log comes first in every case, so the log would exist if any case got as far as making
        // records.
        std::vector<std::string> args = {"--log", LogPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto station = Station(image, {}, args);
        // Each case must exit with 1, name its problem on stderr and print nothing on stdout.
        EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out();
        EXPECT_NE(station->Err().find(c.error), std::string::npos) << station->Err();
        EXPECT_EQ(station->Out(), "");
    }
    std::ifstream log(LogPath());
    EXPECT_FALSE(log.is_open()) << "the log was made";
    // The simulator shows every byte a host sends: none came.
    sim.Stop(SIGTERM, RUN_LIMIT);
    EXPECT_EQ(sim.Err().find("host >"), std::string::npos) << sim.Err();
}

}  // namespace
