// The records' parts without a database: UTC times and days, the log's lines read back, the rule
// that makes one unit of its records, and the report's arithmetic and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "records/json_lines.h"
#include "records/line_figures.h"
#include "records/record_log.h"
#include "records/report.h"
#include "records/utc.h"
#include "tests/support/image_file.h"

namespace {

using namespace std::chrono_literals;
using records::Time;

// Parses a UTC text for the tests with EXPECT rather than ASSERT, so a refused text records a
// failure with the text appended and the test goes on instead of stopping inside a helper.
Time At(const std::string& utc) {
    Time t;
    EXPECT_TRUE(records::ParseUtc(utc, &t)) << utc;
    return t;
}

// Each input is paired with the text FormatUtc must give after parsing, so one case checks both
// acceptance and the round trip. A missing fraction becomes .000 and one digit .5 becomes .500.
// Digits past the milliseconds are cut, not rounded: .1239999 gives .123. Refused inputs include
// Feb 29 in a non-leap year, hour 24, a space for T, no Z, a dot without digits, a letter among
// the digits, and the empty string.
TEST(UtcTest, TimesAndDaysAsTheRecordsWriteThem) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"2026-12-12T16:05:03.123Z", "2026-12-12T16:05:03.123Z"},
        {"2026-12-12T16:05:03Z", "2026-12-12T16:05:03.000Z"},
        {"2026-12-12T16:05:03.5Z", "2026-12-12T16:05:03.500Z"},
        {"2026-12-12T16:05:03.1239999Z", "2026-12-12T16:05:03.123Z"},
        {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
        {"2023-02-29T00:00:00.000Z", nullptr},
        {"2026-12-12T24:00:00.000Z", nullptr},
        {"2026-12-12 16:05:03.123Z", nullptr},
        {"2026-12-12T16:05:03.123", nullptr},
        {"2026-12-12T16:05:03.Z", nullptr},
        {"2026-12-12T16:05:03.12a3Z", nullptr},
        {"", nullptr},
        {"x026-12-12T16:05:03.123Z", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Time t;
        // ASSERT ends the whole test at the first mismatch, so FormatUtc never runs on a Time that
        // ParseUtc did not fill.
        ASSERT_EQ(records::ParseUtc(c.text, &t), c.canonical != nullptr);
        if (c.canonical != nullptr) {
            EXPECT_EQ(records::FormatUtc(t), c.canonical);
        }
    }
    // ParseDay accepts only the zero-padded YYYY-MM-DD form with a real calendar date. One-digit
    // months, trailing characters, slashes and the empty string are all refused.
    records::Day day;
    EXPECT_TRUE(records::ParseDay("2024-02-29", &day));
    for (const char* bad : {"2023-02-29", "2024-2-29", "2024-02-29x", "", "2024/02/29"}) {
        EXPECT_FALSE(records::ParseDay(bad, &day)) << bad;
    }
}

// --since and --until are UTC days, both included.
TEST(UtcTest, DayRangeIncludesBothDaysWhole) {
    // The from day counts from its midnight and the until day to its last millisecond, so each
    // edge is probed one millisecond inside and one outside.
    records::DayRange range;
    ASSERT_TRUE(records::DayRange::FromText("2026-12-12", "2026-12-13", &range));
    EXPECT_FALSE(range.Contains(At("2026-12-11T23:59:59.999Z")));
    EXPECT_TRUE(range.Contains(At("2026-12-12T00:00:00.000Z")));
    EXPECT_TRUE(range.Contains(At("2026-12-13T23:59:59.999Z")));
    EXPECT_FALSE(range.Contains(At("2026-12-14T00:00:00.000Z")));
    // An empty text leaves that side unbounded, so with both empty any instant matches; a month 13
    // makes FromText return false.
    records::DayRange open;
    ASSERT_TRUE(records::DayRange::FromText("", "", &open));
    EXPECT_TRUE(open.Contains(At("2000-01-01T00:00:00.000Z")));
    EXPECT_FALSE(records::DayRange::FromText("2026-13-01", "", &range));
}

// Builds a record with fixed station, port and image fields, so the tests vary only run, unit,
// outcome and start. A started record keeps end and duration unset; any other outcome gets an end
// 90 s after the start and a duration of 90.123.
records::UnitRecord Unit(const std::string& run, long unit, records::Outcome outcome,
                         const std::string& start = "2026-12-12T10:00:00.000Z") {
    records::UnitRecord r;
    r.run = run;
    r.host = "line1-st1";
    r.start = At(start);
    r.port = "ttyUSB0";
    r.unit = unit;
    r.imagePath = "/srv/images/db.bin";
    r.imageSize = 65664;
    r.imageStamp = "2024/01/02";
    // 64 characters, the length of a SHA-256 digest written in hex.
    r.imageSha256 = std::string(64, 'c');
    r.outcome = outcome;
    if (r.outcome != records::Outcome::Started) {
        r.end = r.start + 90s;
        r.durationS = 90.123;
    }
    return r;
}

// Takes the outcome as the word the log uses ("written", "already current", ...), so case tables
// can be written in those words. An unknown word fails the test and leaves Started.
records::UnitRecord Unit(const std::string& run, long unit, const char* outcome,
                         const std::string& start = "2026-12-12T10:00:00.000Z") {
    records::Outcome o = records::Outcome::Started;
    EXPECT_TRUE(records::OutcomeFromWord(outcome, &o)) << outcome;
    return Unit(run, unit, o, start);
}

// Compares through the serialized lines, so every field RecordLine writes is compared without
// UnitRecord needing an equality operator.
void ExpectSame(const records::UnitRecord& a, const records::UnitRecord& b) {
    EXPECT_EQ(records::RecordLine(a), records::RecordLine(b));
}

// A record written by the station reads back as it was, every field; a started line too.
TEST(LogLineTest, RecordsReadBackAsWritten) {
    // Sets every optional field, so a field that RecordLine writes but ParseRecordLine drops shows
    // up as a difference.
    records::UnitRecord failed = Unit("20261212T100000Z-00beef", 7, records::Outcome::Failed);
    failed.usbSerial = "FT1234";
    failed.usbLocation = "1-1.2";
    failed.slot = "left";
    failed.reason = "retries used up at block 3";
    failed.step = "block";
    failed.block = 3;
    failed.durationS = 2.5;
    failed.deviceStamp = "2015/09/14";
    failed.ackWaitMs = 1.25;
    // The started record has no end or duration, which checks that the nulls written for them read
    // back as unset.
    records::UnitRecord started = Unit("20261212T100000Z-00beef", 8, records::Outcome::Started);
    for (const records::UnitRecord& r : {failed, started}) {
        const records::ParsedLine p = records::ParseRecordLine(records::RecordLine(r));
        ASSERT_EQ(p.kind, records::LineKind::Record) << p.problem;
        ExpectSame(p.record, r);
    }
}

TEST(LogLineTest, WhatIsNoRecordIsToldApart) {
    struct Case {
        std::string line;
        records::LineKind kind;
    };
    // The three fields a record cannot do without. Each case below breaks one thing: unit as a
    // string or negative, start missing or unparseable, an unknown outcome, a block that is
    // negative or 2^32, or image_size, duration_s, port or end of the wrong type.
    const std::string good = R"("unit":1,"start":"2026-12-12T10:00:00.000Z","outcome":"written")";
    const Case cases[] = {
        {"{" + good + "}", records::LineKind::Record},
        {R"({"cut_line":"{\"run\":\"x","noticed":"2026-12-12T10:00:00.000Z"})",
         records::LineKind::CutLine},
        {"  \r", records::LineKind::Blank},
        {"", records::LineKind::Blank},
        {"not json", records::LineKind::Unreadable},
        {"[1,2]", records::LineKind::Unreadable},
        {R"({"unit":1,"start":"2026-12-12T10:00:00.000Z","outc)", records::LineKind::Unreadable},
        {R"({"unit":"1","start":"2026-12-12T10:00:00.000Z","outcome":"written"})",
         records::LineKind::Unreadable},
        {R"({"unit":-1,"start":"2026-12-12T10:00:00.000Z","outcome":"written"})",
         records::LineKind::Unreadable},
        {R"({"unit":1,"outcome":"written"})", records::LineKind::Unreadable},
        {R"({"unit":1,"start":"yesterday","outcome":"written"})", records::LineKind::Unreadable},
        {R"({"unit":1,"start":"2026-12-12T10:00:00.000Z","outcome":"exploded"})",
         records::LineKind::Unreadable},
        {"{" + good + R"(,"block":-3})", records::LineKind::Unreadable},
        {"{" + good + R"(,"block":4294967296})", records::LineKind::Unreadable},
        {"{" + good + R"(,"image_size":"big"})", records::LineKind::Unreadable},
        {"{" + good + R"(,"duration_s":"slow"})", records::LineKind::Unreadable},
        {"{" + good + R"(,"port":5})", records::LineKind::Unreadable},
        {"{" + good + R"(,"end":"later"})", records::LineKind::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const records::ParsedLine p = records::ParseRecordLine(c.line);
        EXPECT_EQ(p.kind, c.kind) << p.problem;
        // A problem text is required exactly for Unreadable lines and must be empty for records,
        // cut lines and blanks.
        EXPECT_EQ(p.problem.empty(), c.kind != records::LineKind::Unreadable);
    }
}

// One rule for what a record holds: a value outside it is named with its field, never changed
// on the way in (a NUL that one store would cut, a size beyond a signed 64-bit column, a number
// no duration is, a date the clock cannot hold).
TEST(LogLineTest, ValuesOutsideTheRecordsRuleAreNamedWithTheirField) {
    struct Case {
        std::string fields;
        const char* problem;  // empty: the line is a record
    };
    const std::string good = R"("unit":1,"start":"2026-12-12T10:00:00.000Z","outcome":"written")";
    // The limits these cases pin down: host up to 255 bytes, image up to 4096, and image_size up
    // to 9223372036854775807 (the largest signed 64-bit value) while 18446744073709551615 is
    // refused. Durations and ack waits must lie from 0 to 1000000000, an end in 2199 passes, and
    // ends in 9999 or 1999 are refused.
    const Case cases[] = {
        {R"("host":"line1-st1")", ""},
        {R"("host":"abc\u0000def")", "host: holds a NUL"},
        {R"("reason":"at \u0000 block")", "reason: holds a NUL"},
        {R"("host":")" + std::string(256, 'h') + "\"", "host: is longer than 255 bytes"},
        {R"("image":")" + std::string(4097, 'i') + "\"", "image: is longer than 4096 bytes"},
        {R"("image_size":9223372036854775807)", ""},
        {R"("image_size":18446744073709551615)", "image_size is no size"},
        {R"("duration_s":90.5)", ""},
        {R"("duration_s":1e300)", "duration_s: is not from 0 to 1000000000"},
        {R"("duration_s":-5)", "duration_s: is not from 0 to 1000000000"},
        {R"("ack_wait_ms":1e19)", "ack_wait_ms: is not from 0 to 1000000000"},
        {R"("end":"2199-12-31T23:59:59.999Z")", ""},
        {R"("end":"9999-12-31T23:59:59.999Z")", "end is no time"},
        {R"("end":"1999-12-31T23:59:59.999Z")", "end is no time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // The tested field is appended after the three good ones, whose keys it never repeats, so
        // each line differs from a valid record by that field alone.
        const records::ParsedLine p = records::ParseRecordLine("{" + good + "," + c.fields + "}");
        EXPECT_EQ(p.problem, c.problem);
        EXPECT_EQ(p.kind,
                  *c.problem == '\0' ? records::LineKind::Record : records::LineKind::Unreadable);
    }
    // The start, whose line is no record without it.
    EXPECT_EQ(records::ParseRecordLine(R"({"unit":1,"start":"0000-01-01T00:00:00.000Z",)"
                                       R"("outcome":"written"})")
                  .problem,
              "no start time");
}

// A line of the first versions has no run and no host: a unit of its own, the same each time
// it is read, so that importing it twice adds it once.
TEST(LogLineTest, LineWithoutARunIsAUnitOfItsOwn) {
    // The line carries neither a run nor a host key.
    const std::string line =
        R"({"start":"2026-12-12T10:00:00.000Z","end":"2026-12-12T10:01:30.000Z","port":"ttyUSB0",)"
        R"("unit":1,"image":"/srv/db.bin","outcome":"written","duration_s":90.0})";
    const records::ParsedLine a = records::ParseRecordLine(line);
    const records::ParsedLine b = records::ParseRecordLine(line);
    ASSERT_EQ(a.kind, records::LineKind::Record) << a.problem;
    // The run is built from "no-run", the start text and the port, all taken from the line itself.
    // Parsing the same line twice therefore gives the same run, which lets a second import match
    // the first.
    EXPECT_EQ(a.record.run, "no-run 2026-12-12T10:00:00.000Z ttyUSB0");
    EXPECT_EQ(a.record.run, b.record.run);
    // The host stays empty rather than receiving a default.
    EXPECT_TRUE(a.record.host.empty());
}

// One unit of its records: a final record completes a started one; the first final stands.
TEST(MergeTest, OneUnitPerRunAndUnit) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, const char*>> records;  // run, outcome; unit 1
        std::vector<std::string> outcomes;                         // the units, in order
    };
    // Every record is unit 1. A final after a started record replaces it; a started after a final
    // is ignored; of two finals the first stays. The same unit number under two runs remains two
    // units, listed in the order first seen.
    const Case cases[] = {
        {"started then final", {{"a", "started"}, {"a", "written"}}, {"written"}},
        {"final then started", {{"a", "failed"}, {"a", "started"}}, {"failed"}},
        {"started only", {{"a", "started"}}, {"started"}},
        {"two finals", {{"a", "started"}, {"a", "written"}, {"a", "failed"}}, {"written"}},
        {"two runs", {{"a", "written"}, {"b", "stopped"}}, {"written", "stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records::UnitMerger merger;
        for (const auto& [run, outcome] : c.records) {
            merger.Add(Unit(run, 1, outcome));
        }
        std::vector<std::string> outcomes;
        // Units() is called on an rvalue and consumes the merger, so it comes after every Add and
        // only once.
        for (const records::UnitRecord& u : std::move(merger).Units()) {
            outcomes.push_back(records::OutcomeWord(u.outcome));
        }
        EXPECT_EQ(outcomes, c.outcomes);
    }
}

// The expectations follow the nearest-rank rule, rank = ceil(p/100 × n) counted from 1. For
// example, 4 values at p50 give rank 2, so the value is 2. 4 values at p95 give ceil(3.8) = 4. 20
// values at p95 give 19. An empty vector gives nullopt.
TEST(ReportTest, NearestRank) {
    struct Case {
        std::vector<double> sorted;
        double p;
        std::optional<double> expected;
    };
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i) {
        hundred.push_back(i);
    }
    const Case cases[] = {
        {{}, 50, std::nullopt},
        {{5}, 50, 5},
        {{5}, 95, 5},
        {{1, 2, 3, 4}, 50, 2},
        {{1, 2, 3, 4}, 95, 4},
        {{1, 2, 3}, 50, 2},
        {hundred, 95, 95},
        {hundred, 50, 50},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 95, 19},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(records::NearestRank(c.sorted, c.p), c.expected)
            << c.sorted.size() << " values, p" << c.p;
    }
}

TEST(ReportTest, ReasonsLeaveTheBlockNumberOut) {
    // One record is reused; each case sets both reason and block before asking for the kind.
    records::UnitRecord r = Unit("a", 1, records::Outcome::Failed);
    struct Case {
        const char* reason;
        std::optional<std::uint32_t> block;
        const char* kind;
    };
    const Case cases[] = {
        {"retries used up at block 37", 37, "retries used up at block N"},
        {"the port went away at block 370", 37, "the port went away at block 370"},
        {"verify failed: the device reports 2015/09/14", std::nullopt,
         "verify failed: the device reports 2015/09/14"},
    };
    // The number becomes N only where it equals the record's block: "at block 37" with block 37
    // does, "at block 370" with block 37 stays whole, and a reason without a block is kept as
    // written.
    for (const Case& c : cases) {
        r.reason = c.reason;
        r.block = c.block;
        EXPECT_EQ(records::ReasonKind(r), c.kind);
    }
}

// Two stations over two days: counts per outcome, unfinished apart, the yield, durations of the
// written units only, the leading reasons, and units outside the days left out.
class ReportFixture : public ::testing::Test {
  protected:
    // Ten units: four on st1 on the 12th, five on st2 on the 13th, and one on st2 at midnight
    // starting the 14th. Each host has its own run, "run-" plus the host, so the whole set holds
    // two runs.
    void SetUp() override {
        auto add = [this](const char* host, const char* port, const char* start,
                          const char* outcome, double duration, const char* step = "",
                          const char* reason = "", std::optional<std::uint32_t> block = {}) {
            // Unit numbers come from the vector's size, so no two records share run and unit.
            records::UnitRecord r =
                Unit(std::string("run-") + host, static_cast<long>(m_units.size()), outcome, start);
            r.host = host;
            r.port = port;
            // The first station has slots, the second none.
            if (std::string(host) == "st1") {
                r.slot = std::string(port) == "ttyUSB0" ? "left" : "right";
            }
            // Only records that Unit() gave a duration, meaning every outcome but started, take
            // the given one; the started unit's 0 is dropped.
            if (r.durationS) {
                r.durationS = duration;
            }
            r.step = step;
            r.reason = reason;
            r.block = block;
            m_units.push_back(r);
        };
        add("st1", "ttyUSB0", "2026-12-12T08:00:00.000Z", "written", 90);
        add("st1", "ttyUSB0", "2026-12-12T09:00:00.000Z", "written", 92);
        add("st1", "ttyUSB1", "2026-12-12T09:30:00.000Z", "failed", 12, "block",
            "retries used up at block 5", 5);
        add("st1", "ttyUSB1", "2026-12-12T10:00:00.000Z", "failed", 40, "block",
            "retries used up at block 77", 77);
        add("st2", "ttyUSB0", "2026-12-13T08:00:00.000Z", "written", 95);
        add("st2", "ttyUSB0", "2026-12-13T09:00:00.000Z", "already current", 0);
        add("st2", "ttyUSB0", "2026-12-13T10:00:00.000Z", "stopped", 3, "block", "stopped", 2);
        add("st2", "ttyUSB1", "2026-12-13T11:00:00.000Z", "started", 0);
        add("st2", "ttyUSB1", "2026-12-13T12:00:00.000Z", "failed", 91, "verify",
            "verify failed: the device reports 2015/09/14");
        // Starts at the first instant after the 13th, so a range ending on the 13th leaves it out.
        add("st2", "ttyUSB1", "2026-12-14T00:00:00.000Z", "written", 500);  // outside
    }

    std::vector<records::UnitRecord> m_units;
    // Left default-constructed where a test does not set it; GroupKeys counts all ten units with
    // it, including the one on the 14th.
    records::DayRange m_range;
};

// Within the 12th–13th range there are 9 units: 3 written, 1 current, 3 failed, 1 stopped and 1
// unfinished. The written durations are 90, 92 and 95 s. Their median is 92, and p95 is rank
// ceil(2.85) = 3, giving 95; the excluded 500-s unit would have changed both.
TEST_F(ReportFixture, CountsYieldDurationsAndReasons) {
    ASSERT_TRUE(records::DayRange::FromText("2026-12-12", "2026-12-13", &m_range));
    const records::Report report = records::MakeReport(m_units, records::GroupBy::Day, m_range);
    const records::GroupLine& all = report.total;
    EXPECT_EQ(all.units, 9);
    EXPECT_EQ(all.written, 3);
    EXPECT_EQ(all.current, 1);
    EXPECT_EQ(all.failed, 3);
    EXPECT_EQ(all.stopped, 1);
    EXPECT_EQ(all.unfinished, 1);
    EXPECT_EQ(all.runs, 2);
    EXPECT_EQ(all.yieldPercent, 50.0);
    EXPECT_EQ(all.medianS, 92);
    EXPECT_EQ(all.p95S, 95);
    // Day grouping gives one group per start day, in date order; st2's five units fall on the
    // 13th.
    ASSERT_EQ(report.groups.size(), 2u);
    EXPECT_EQ(report.groups[0].key, "2026-12-12");
    EXPECT_EQ(report.groups[0].yieldPercent, 50.0);
    EXPECT_EQ(report.groups[1].key, "2026-12-13");
    EXPECT_EQ(report.groups[1].units, 5);
    // The two block retries reduce to one kind with count 2 because each number equals its block.
    // The verify failure follows. The stopped unit's "stopped" reason is not listed, so here only
    // failed units give reasons.
    ASSERT_EQ(report.reasons.size(), 2u);
    EXPECT_EQ(report.reasons[0].count, 2);
    EXPECT_EQ(report.reasons[0].step, "block");
    EXPECT_EQ(report.reasons[0].reason, "retries used up at block N");
    EXPECT_EQ(report.reasons[1].step, "verify");
}

TEST_F(ReportFixture, GroupKeys) {
    struct Case {
        records::GroupBy by;
        std::vector<std::string> keys;
    };
    // Port keys join host and port. Slot keys join host and slot, with "-" for a station without
    // slots. Image keys join stamp, file name without its folder, and twelve characters of the
    // digest. None gives no groups, only the total.
    const Case cases[] = {
        {records::GroupBy::Port, {"st1 ttyUSB0", "st1 ttyUSB1", "st2 ttyUSB0", "st2 ttyUSB1"}},
        {records::GroupBy::Station, {"st1", "st2"}},
        {records::GroupBy::Slot, {"st1 left", "st1 right", "st2 -"}},
        {records::GroupBy::Image, {"2024/01/02 db.bin cccccccccccc"}},
        {records::GroupBy::None, {}},
    };
    for (const Case& c : cases) {
        const records::Report report = records::MakeReport(m_units, c.by, m_range);
        std::vector<std::string> keys;
        for (const records::GroupLine& g : report.groups) {
            keys.push_back(g.key);
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(report.total.units, 10);
    }
}

// Only the five leading reasons are shown, the most frequent first, ties in the order of step
// and reason.
TEST_F(ReportFixture, FiveLeadingReasons) {
    // Adds seven reasons, reason i used i+1 times, with steps cycling over three names. Their
    // counts 7 to 1 outrank the fixture's count-2 and count-1 kinds, so only the top five, counts
    // 7 down to 3, remain.
    for (int i = 0; i < 7; ++i) {
        for (int k = 0; k <= i; ++k) {
            m_units.push_back(Unit("many", static_cast<long>(m_units.size()), "failed"));
            m_units.back().step = "step" + std::to_string(i % 3);
            m_units.back().reason = "reason " + std::to_string(i);
        }
    }
    const records::Report report = records::MakeReport(m_units, records::GroupBy::None, m_range);
    ASSERT_EQ(report.reasons.size(), records::LEADING_REASONS);
    std::vector<long> counts;
    for (const records::ReasonLine& r : report.reasons) {
        counts.push_back(r.count);
    }
    EXPECT_EQ(counts, (std::vector<long>{7, 6, 5, 4, 3}));
    EXPECT_EQ(report.reasons[0].reason, "reason 6");
}

TEST_F(ReportFixture, TableAndCsv) {
    // Only the 13th, so only st2's five units. The table right-aligns numbers under padded headers
    // and shows yield with one decimal and a % sign, and durations with one decimal. The CSV uses
    // two decimals for yield and three for durations, and names the column already_current.
    ASSERT_TRUE(records::DayRange::FromText("2026-12-13", "2026-12-13", &m_range));
    const records::Report report = records::MakeReport(m_units, records::GroupBy::Station, m_range);
    EXPECT_EQ(records::ReportTable(report),
              "units started 2026-12-13 to 2026-12-13 (UTC), by station\n"
              "station  runs  units  written  current  failed  stopped  unfinished  yield  "
              "median s  p95 s\n"
              "st2         1      5        1        1       1        1           1  50.0%      "
              "95.0   95.0\n"
              "all         1      5        1        1       1        1           1  50.0%      "
              "95.0   95.0\n"
              "\n"
              "leading failure reasons (1 failed)\n"
              "count  step    reason\n"
              "    1  verify  verify failed: the device reports 2015/09/14\n");
    EXPECT_EQ(records::ReportCsv(report),
              "station,runs,units,written,already_current,failed,stopped,unfinished,"
              "yield_percent,median_s,p95_s\n"
              "st2,1,5,1,1,1,1,1,50.00,95.000,95.000\n"
              "all,1,5,1,1,1,1,1,50.00,95.000,95.000\n"
              "\n"
              "count,step,reason\n"
              "1,verify,verify failed: the device reports 2015/09/14\n");
}

// A host name or a reason reaches a terminal with its controls, invalid UTF-8 and hidden
// characters escaped, and a spreadsheet so too and with no cell it would take for a formula;
// numbers stay numbers.
TEST(ReportTest, TextIsShownSafely) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* table;
        const char* csv;
    };
    const Case cases[] = {
        {"\x1b[2J\x1b]0;x\x07", R"(\x1b[2J\x1b]0;x\x07)", R"(\x1b[2J\x1b]0;x\x07)"},
        {"abc\0def"s, R"(abc\x00def)", R"(abc\x00def)"},
        {"del\x7f", R"(del\x7f)", R"(del\x7f)"},
        {"next\xc2\x85line", R"(next\u0085line)", R"(next\u0085line)"},
        {"\xff\xc3(\xed\xa0\x80\xe2\x80", R"(\xff\xc3(\xed\xa0\x80\xe2\x80)",
         R"(\xff\xc3(\xed\xa0\x80\xe2\x80)"},
        {"st\u202e1\u2066\u2069\u200b\u2028\ufeff\U000e0041",
         R"(st\u202e1\u2066\u2069\u200b\u2028\ufeff\U000e0041)",
         R"(st\u202e1\u2066\u2069\u200b\u2028\ufeff\U000e0041)"},
        {"=1+1", "=1+1", "'=1+1"},
        {"=cmd|' /C calc'!A0", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"+x", "+x", "'+x"},
        {"-x", "-x", "'-x"},
        {"-5", "-5", "'-5"},
        {"@x", "@x", "'@x"},
        {"\tx", R"(\x09x)", R"('\x09x)"},
        {"\rx", R"(\x0dx)", R"('\x0dx)"},
        {"=a,\"b\"\n", "=a,\"b\"\\x0a", "\"'=a,\"\"b\"\"\\x0a\""},
        {"st1 über", "st1 über", "st1 über"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        records::UnitRecord u = Unit("run", 1, "failed");
        u.host = c.text;
        u.step = "block";
        u.reason = c.text;
        records::UnitRecord w = Unit("run", 2, "written");
        w.host = c.text;
        // A negative duration still appears as -5.000 in the CSV without an apostrophe, showing
        // that numeric cells are never prefixed.
        w.durationS = -5;  // a number, whatever it begins with
        const records::Report report =
            records::MakeReport({u, w}, records::GroupBy::Station, records::DayRange());
        const std::string table = records::ReportTable(report);
        const std::string csv = records::ReportCsv(report);
        // The host opens the group line and is followed by column padding; the reason closes its
        // line after the step "block".
        EXPECT_NE(table.find("\n" + std::string(c.table) + "  "), std::string::npos) << table;
        EXPECT_NE(table.find("  block  " + std::string(c.table) + "\n"), std::string::npos)
            << table;
        // Both units share the host, so one group holds 2 units in one run, with 1 written and 1
        // failed giving a yield of 50.00.
        EXPECT_NE(csv.find("\n" + std::string(c.csv) + ",1,2,1,0,1,0,0,50.00,-5.000,-5.000\n"),
                  std::string::npos)
            << csv;
        EXPECT_NE(csv.find("\n1,block," + std::string(c.csv) + "\n"), std::string::npos) << csv;
        for (const std::string& text : {table, csv}) {
            EXPECT_EQ(std::count_if(
                          text.begin(), text.end(),
                          [](char b) { return (b >= 0 && b < 0x20 && b != '\n') || b == 0x7f; }),
                      0)
                << text;
        }
    }
}

// The log read line by line, whatever is in it, or the lines of a stretch of it (numbered from
// the stretch's start); a file that is no log, or holds less than the stretch, is refused.
TEST(ReadLogTest, EveryLineIsToldAndAFolderIsRefused) {
    // Three complete lines and a fourth with no newline. ReadLog numbers lines from 1, passes each
    // parsed line to the callback, and reports the unterminated tail as Unreadable as well.
    const std::string dir = MakeTempDir();
    const std::string path = dir + "/units.jsonl";
    const std::string first = records::RecordLine(Unit("a", 1, "started")) + "\n";
    const std::string second = "garbage\n";
    const std::string third = records::RecordLine(Unit("a", 1, "written")) + "\n";
    std::ofstream(path, std::ios::binary) << first << second << third << "{\"unit\":2,\"sta";
    std::vector<std::pair<long, records::LineKind>> seen;
    std::string error;
    ASSERT_TRUE(records::ReadLog(
        path, [&](long n, records::ParsedLine& line) { seen.emplace_back(n, line.kind); }, &error))
        << error;
    EXPECT_EQ(seen, (std::vector<std::pair<long, records::LineKind>>{
                        {1, records::LineKind::Record},
                        {2, records::LineKind::Unreadable},
                        {3, records::LineKind::Record},
                        {4, records::LineKind::Unreadable}}));
    // Byte offsets where the second and third lines end; a LogRange is given in bytes, from and
    // to.
    const std::uint64_t secondEnds = first.size() + second.size();
    const std::uint64_t thirdEnds = secondEnds + third.size();
    struct Stretch {
        records::LogRange range;
        std::vector<std::pair<long, records::LineKind>> lines;
    };
    // Stretches begin on line boundaries and their lines are numbered from 1 again. A stretch that
    // starts and ends at the third line's end holds no lines.
    const Stretch stretches[] = {
        {{first.size(), thirdEnds},
         {{1, records::LineKind::Unreadable}, {2, records::LineKind::Record}}},
        {{secondEnds, thirdEnds}, {{1, records::LineKind::Record}}},
        {{thirdEnds, thirdEnds}, {}},
    };
    for (const Stretch& s : stretches) {
        seen.clear();
        ASSERT_TRUE(records::ReadLog(
            path, [&](long n, records::ParsedLine& line) { seen.emplace_back(n, line.kind); },
            &error, s.range))
            << error;
        EXPECT_EQ(seen, s.lines) << s.range.from << " " << s.range.to;
    }
    // A stretch reaching past the end of the file makes ReadLog return false.
    EXPECT_FALSE(
        records::ReadLog(path, [](long, records::ParsedLine&) {}, &error, {0, thirdEnds + 1000}));
    // A folder and a missing file are both refused, and the error text names the path given.
    for (const std::string& bad : {dir, dir + "/missing.jsonl"}) {
        EXPECT_FALSE(records::ReadLog(
            bad, [](long, records::ParsedLine&) {}, &error))
            << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

}  // namespace

TEST(LineFiguresTest, SpansHoldTheirMoment) {
    using records::SpanKind;
    struct Case {
        SpanKind span;
        const char* now;
        const char* from;
        const char* before;
    };
    // Shifts start at 06:00 and 22:00 in these cases, and the day shift ends at 14:00. 06:00
    // itself opens a shift and 13:59:59.999 still belongs to it, while 03:00 falls in the night
    // shift that began at 22:00 the day before. Today runs from midnight to midnight, and Hour is
    // the hour ending at now; before is the first instant past the span.
    const Case cases[] = {
        {SpanKind::Shift, "2026-12-13T03:00:00.000Z", "2026-12-12T22:00:00.000Z",
         "2026-12-13T06:00:00.000Z"},
        {SpanKind::Shift, "2026-12-13T06:00:00.000Z", "2026-12-13T06:00:00.000Z",
         "2026-12-13T14:00:00.000Z"},
        {SpanKind::Shift, "2026-12-13T13:59:59.999Z", "2026-12-13T06:00:00.000Z",
         "2026-12-13T14:00:00.000Z"},
        {SpanKind::Shift, "2026-12-13T22:30:00.000Z", "2026-12-13T22:00:00.000Z",
         "2026-12-14T06:00:00.000Z"},
        {SpanKind::Today, "2026-12-13T23:59:59.999Z", "2026-12-13T00:00:00.000Z",
         "2026-12-14T00:00:00.000Z"},
        {SpanKind::Hour, "2026-12-13T00:30:00.000Z", "2026-12-12T23:30:00.000Z",
         "2026-12-13T00:30:00.000Z"},
    };
    for (const Case& c : cases) {
        const records::TimeSpan span = records::SpanAt(c.span, At(c.now));
        EXPECT_EQ(records::FormatUtc(span.from), c.from) << c.now;
        EXPECT_EQ(records::FormatUtc(span.before), c.before) << c.now;
    }
}

// The figures from a database's rows: counts and yield as the report's, the last unit of a cell,
// a station silent once its last record is the limit old, a station with no unit in the span.
TEST(LineFiguresTest, CellsStationsAndSilence) {
    using records::Outcome;
    const Time now = At("2026-12-13T12:00:00.000Z");
    const auto limit = std::chrono::seconds(600);
    const records::LineQuery q = records::MakeLineQuery(records::SpanKind::Hour, now, limit);
    records::LineRows rows;
    // Rows as a database query returns them: counts per station, port and outcome, the last unit
    // of each cell, reason counts, and each station's last seen time.
    rows.counts = {{"a", "p1", Outcome::Written, 3},
                   {"a", "p1", Outcome::Failed, 1},
                   {"a", "p2", Outcome::Started, 1},
                   {"b", "p1", Outcome::Current, 2}};
    // Each last row holds station, port, start, end (nullopt while unfinished) and outcome.
    rows.last = {{"a", "p1", now - 5min, now - 4min, Outcome::Failed},
                 {"a", "p2", now - 1min, std::nullopt, Outcome::Started},
                 {"b", "p1", now - 10min - 1s, now - 10min, Outcome::Current}};
    rows.reasons = {{"block", "retries used up at block 3", 3u, 1}};
    // Station c has a seen time but no counts. It still gets an entry, with no cells, and being
    // seen 2 h ago it is past the 600-s limit.
    rows.seen = {{"a", now - 1min}, {"b", now - 10min}, {"c", now - 2h}};
    const records::LineFigures line =
        records::MakeLineFigures(rows, q, records::SpanKind::Hour, now, limit);
    ASSERT_EQ(line.stations.size(), 3u);
    const records::StationFigures& a = line.stations[0];
    EXPECT_FALSE(a.silent);
    ASSERT_EQ(a.cells.size(), 2u);
    EXPECT_EQ(a.cells[0].written, 3);
    EXPECT_EQ(a.cells[0].failed, 1);
    // Three written and one failed give 3 of 4, so 75%. Three written over a one-hour span give
    // 3.0 units per hour.
    EXPECT_DOUBLE_EQ(*a.cells[0].yieldPercent, 75.0);
    EXPECT_DOUBLE_EQ(a.cells[0].unitsPerHour, 3.0);  // written, over the hour
    EXPECT_EQ(a.cells[1].unfinished, 1);
    // A cell holding only an unfinished unit has no yield at all rather than 0.
    EXPECT_FALSE(a.cells[1].yieldPercent);
    // Station a's last time is p2's start one minute ago, later than anything recorded for p1.
    EXPECT_EQ(*a.total.lastTime, now - 1min);  // the unfinished unit's start
    // Station a has 3 + 1 + 1 = 5 units; the line total of 7 adds b's 2 already current.
    EXPECT_EQ(a.total.units, 5);
    // b was last seen exactly 10 min ago, equal to the limit, so a station counts as silent from
    // the limit on.
    EXPECT_TRUE(line.stations[1].silent);  // exactly the limit
    EXPECT_TRUE(line.stations[2].silent);
    EXPECT_TRUE(line.stations[2].cells.empty());
    EXPECT_EQ(line.total.units, 7);
    ASSERT_EQ(line.reasons.size(), 1u);
    // The reason's number matches its block 3, so it is reported as the kind ending in N.
    EXPECT_EQ(line.reasons[0].reason, "retries used up at block N");
}
