// The station's state as JSON (GET /status and the page's events): texts from outside arrive
// intact and escaped, and the figures the page shows are right.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page/station_status.h"

namespace {

using json = nlohmann::json;

// A station with one port, ttyUSB0, in state waiting and with a 64-character hash; each test
// changes only the fields it checks on top of it.
station::StationView OnePort() {
    station::StationView v;
    v.run = "20261212T163015Z-3f9a1c";
    v.imagePath = "/images/db.bin";
    v.imageStamp = "2024/01/02";
    v.imageSha256 = std::string(64, 'a');
    v.ports.push_back({});
    v.ports[0].port = "ttyUSB0";
    v.ports[0].state = "waiting";
    return v;
}

TEST(StationStatusTest, TextsFromOutsideComeThroughAsTextOnOneLine) {
    station::StationView v = OnePort();
    // The image name in the output is what follows the last slash, which here lies after the slash
    // inside the markup, so the name keeps the quote, the backslash and the newline.
    v.imagePath = "/tmp/<script>alert(1)</script>/x\"y\\z\n.bin";
    v.ports[0].port = "<img src=x onerror=alert(1)>";
    v.ports[0].adapter = "FTDI \"FT232R\"\r\nInjected: header";
    v.ports[0].lastUnit = 4;
    v.ports[0].lastOutcome = "failed";
    v.ports[0].lastReason = "</script><script>alert(2)</script>";
    // The fields are name, behind, units and reason, in that order; the second entry's empty
    // reason must come out as null, not as an empty string.
    v.databases.push_back({"postgresql://line@db/units", true, 3, "cannot write: <b>gone</b>\n"});
    v.databases.push_back({"units.db", false, 0, ""});
    const std::string text = page::StatusJson(v);
    // One line: an event's data may hold no line end, and no markup reaches a page unescaped.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The adapter text carries a carriage return and a line feed, and both must come out escaped
    // so that the text cannot split the event.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Parsing the text back and comparing it with the inputs checks that the escaping lost no
    // character.
    const json j = json::parse(text);
    EXPECT_EQ(j["image"]["path"], v.imagePath);
    EXPECT_EQ(j["image"]["name"], "x\"y\\z\n.bin");
    EXPECT_EQ(j["ports"][0]["port"], v.ports[0].port);
    EXPECT_EQ(j["ports"][0]["adapter"], v.ports[0].adapter);
    EXPECT_EQ(j["ports"][0]["last"]["reason"], v.ports[0].lastReason);
    EXPECT_EQ(j["databases"], json::parse(R"([
        {"name": "postgresql://line@db/units", "behind": true, "units": 3,
         "reason": "cannot write: <b>gone</b>\n"},
        {"name": "units.db", "behind": false, "units": 0, "reason": null}])"));
}

// A station with slots names each tile's slot, its port null while it is empty; one without
// has no slot in its tiles.
TEST(StationStatusTest, SlotsWithTheirPortsOrNone) {
    station::StationView v = OnePort();
    // Before any slot is set, the key is absent altogether rather than null.
    EXPECT_FALSE(json::parse(page::StatusJson(v))["ports"][0].contains("slot"));
    v.ports[0].slot = "left";
    // The second port gets a slot but no port name, which is what makes its port null in the
    // output.
    v.ports.push_back({});
    v.ports[1].slot = "right";
    v.ports[1].state = "empty";
    const json ports = json::parse(page::StatusJson(v))["ports"];
    EXPECT_EQ(ports[0]["slot"], "left");
    EXPECT_EQ(ports[0]["port"], "ttyUSB0");
    EXPECT_EQ(ports[1]["slot"], "right");
    EXPECT_TRUE(ports[1]["port"].is_null());
    EXPECT_EQ(ports[1]["state"], "empty");
}

TEST(StationStatusTest, APathThatIsNoUtf8IsReplacedNotFatal) {
    station::StationView v = OnePort();
    // A lone 0xE9 byte is not valid UTF-8; the expected name holds the UTF-8 replacement character
    // in its place, and parsing still succeeds.
    v.imagePath = "/images/caf\xe9.bin";  // Latin-1, as a file system may hold it
    const json j = json::parse(page::StatusJson(v));
    EXPECT_EQ(j["image"]["name"], "caf\xef\xbf\xbd.bin");
}

TEST(StationStatusTest, TheFiguresOfTheTotalsAndOfAPortsDownload) {
    // perHour and yield are json so that nullptr can stand for a null figure.
    struct Case {
        const char* what;
        long written, failed, current;
        double runSeconds;
        json perHour, yield;
    };
    // Units per hour counts only written units: in "two of three", 2 written in 3600 s gives 2.0,
    // and the yield is 2 / (2 + 1), shown as 0.6667. Current units count in neither figure, so
    // with nothing written or failed the yield is null.
    const Case cases[] = {
        {"nothing yet", 0, 0, 0, 0, 0.0, nullptr},
        {"only current units: no yield", 0, 0, 3, 60, 0.0, nullptr},
        {"two of three", 2, 1, 5, 3600, 2.0, 0.6667},
        {"all written", 30, 0, 0, 1800, 60.0, 1.0},
        {"all failed", 0, 4, 0, 10, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        station::StationView v = OnePort();
        v.totals.written = c.written;
        v.totals.failed = c.failed;
        v.totals.current = c.current;
        v.runSeconds = c.runSeconds;
        const json totals = json::parse(page::StatusJson(v))["totals"];
        // Comparing json doubles is exact, so the figures must already arrive rounded, as 0.6667
        // shows.
        EXPECT_EQ(totals["units_per_hour"], c.perHour);
        EXPECT_EQ(totals["yield"], c.yield);
        EXPECT_EQ(totals["written"], c.written);
        EXPECT_EQ(totals["current"], c.current);
    }

    struct PortCase {
        const char* what;
        const char* state;
        std::uint32_t pos, maximum;
        double seconds;
        json percent, left, writingSeconds;
    };
    // Percent is pos over maximum: 50 of 200 gives 25.0, and a quarter taking 10 s leaves three
    // quarters, or 30 s. At pos 0 or at the end no time left is given, and a zero maximum gives 0
    // percent.
    const PortCase ports[] = {
        {"a quarter in 10 s: 30 s left", "writing", 50, 200, 10, 25.0, 30.0, 10.0},
        {"before the first block: no time left known", "writing", 0, 200, 0.5, 0.0, nullptr, 0.5},
        {"no range yet", "writing", 0, 0, 0.1, 0.0, nullptr, 0.1},
        {"at the end", "writing", 200, 200, 40, 100.0, nullptr, 40.0},
        {"verifying: no longer writing", "verifying", 200, 200, 0, 100.0, nullptr, nullptr},
    };
    for (const PortCase& c : ports) {
        SCOPED_TRACE(c.what);
        station::StationView v = OnePort();
        // Writing seconds are reported only in the state writing; verifying gives null even at 100
        // percent.
        v.ports[0].state = c.state;
        v.ports[0].pos = c.pos;
        v.ports[0].maximum = c.maximum;
        v.ports[0].writingSeconds = c.seconds;
        const json port = json::parse(page::StatusJson(v))["ports"][0];
        EXPECT_EQ(port["percent"], c.percent);
        EXPECT_EQ(port["seconds_left"], c.left);
        EXPECT_EQ(port["writing_seconds"], c.writingSeconds);
    }
}

}  // namespace
