// The station's parts without devices: SHA-256, the record's line and file, and the command
// line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "records/json_lines.h"
#include "records/record_log.h"
#include "station/sha256.h"
#include "station/station.h"
#include "tests/support/image_file.h"

namespace {

// Each input goes through Update repeat times before HexFinal. The last case feeds a million bytes
// in 1000-byte pieces, and 1000 is not a multiple of SHA-256's 64-byte block, so the pieces
// straddle block boundaries. The empty case calls Update once with size zero.
TEST(Sha256Test, KnownAnswers) {
    struct Case {
        std::string input;
        int repeat;
        const char* digest;
    };
    const Case cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // A million 'a' in pieces that do not fall on block boundaries.
        {std::string(1000, 'a'), 1000,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        station::Sha256 sha;
        for (int i = 0; i < c.repeat; ++i) {
            sha.Update(c.input.data(), c.input.size());
        }
        // The first 20 characters of the input tell the cases apart in a failure message.
        EXPECT_EQ(sha.HexFinal(), c.digest) << c.input.substr(0, 20);
    }
}

// The end is 2500 ms after the start, which matches durationS of 2.5. The image path holds double
// quotes to exercise escaping. imageSha256 has 64 characters, the length of a hex SHA-256 digest.
// usb serial, device stamp and ack wait are never set, and the next test expects them as null.
records::UnitRecord FailedRecord() {
    records::UnitRecord r;
    r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765555200123));
    r.end = r.start + std::chrono::milliseconds(2500);
    r.port = "ttyUSB0";
    r.unit = 7;
    r.imagePath = "/srv/images/\"quoted\".bin";
    r.imageSize = 65664;
    r.imageStamp = "2024/01/02";
    r.imageSha256 = std::string(64, 'a');
    r.outcome = records::Outcome::Failed;
    r.reason = "retries used up at block 3";
    r.step = "block";
    r.block = 3;
    r.durationS = 2.5;
    return r;
}

TEST(RecordTest, OneJsonObjectPerLineWithNullsForWhatIsNotKnown) {
    const std::string line = records::RecordLine(FailedRecord());
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(line);
    // Times come out in UTC with millisecond precision and a trailing Z. The start's .123 plus
    // 2500 ms gives the end's .623.
    EXPECT_EQ(j["start"], "2025-12-12T16:00:00.123Z");
    EXPECT_EQ(j["end"], "2025-12-12T16:00:02.623Z");
    // The quotes survive a parse round trip, so RecordLine escaped them.
    EXPECT_EQ(j["image"], "/srv/images/\"quoted\".bin");
    EXPECT_EQ(j["block"], 3);
    EXPECT_EQ(j["duration_s"], 2.5);
    // On a const json, operator[] needs the key to be present, so these checks also show that
    // unknown fields are written as null rather than left out.
    EXPECT_TRUE(j["usb_serial"].is_null());
    EXPECT_TRUE(j["device_stamp"].is_null());
    EXPECT_TRUE(j["ack_wait_ms"].is_null());
}

// The line before a unit is written: what is not known yet is null, and it pairs with the final
// line by run and unit.
TEST(RecordTest, StartedLineLeavesTheEndOpen) {
    // The started line is built from the failed record with every end-side field cleared. It keeps
    // run and unit, which pair it with its final line.
    records::UnitRecord r = FailedRecord();
    r.run = "20261212T160000Z-00beef";
    r.outcome = records::Outcome::Started;
    r.end.reset();
    r.durationS.reset();
    r.reason.clear();
    r.step.clear();
    r.block.reset();
    const nlohmann::json j = nlohmann::json::parse(records::RecordLine(r));
    EXPECT_EQ(j["outcome"], "started");
    EXPECT_EQ(j["run"], "20261212T160000Z-00beef");
    EXPECT_EQ(j["unit"], 7);
    // device_stamp was never set, so it is null on this line as well.
    for (const char* key : {"end", "duration_s", "reason", "step", "block", "device_stamp"}) {
        EXPECT_TRUE(j[key].is_null()) << key;
    }
}

// Reads the file line by line; a file that cannot be opened gives no lines.
std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A line cut short by a run that died while writing it is moved into a JSON line of its own,
// with nothing lost, before the next record.
TEST(RecordTest, LogMovesALineAnEarlierRunLeftUnfinishedIntoALineOfItsOwn) {
    const std::string path = MakeTempDir() + "/units.jsonl";
    // The file ends partway through a record with no newline, as a writer that died would leave
    // it.
    std::ofstream(path) << "{\"unit\":1}\n{\"unit\":2,\"outc";
    {
        // The log lives only inside this block, so it is gone before the file is read back.
        records::RecordLog log;
        std::string error;
        ASSERT_TRUE(log.Open(path, &error)) << error;
        ASSERT_TRUE(log.Append(FailedRecord(), &error)) << error;
    }
    const std::vector<std::string> lines = FileLines(path);
    // There are three lines: the whole one untouched, the cut text kept verbatim under cut_line
    // with a noticed string, then the new record (unit 7 from FailedRecord).
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"unit\":1}");
    const nlohmann::json cut = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(cut["cut_line"], "{\"unit\":2,\"outc");
    EXPECT_TRUE(cut["noticed"].is_string());
    EXPECT_EQ(nlohmann::json::parse(lines[2])["unit"], 7);
}

// What a log may not be, refused at once and left as it is: a FIFO (no reader would ever come),
// a device, a folder, and a file whose tail is far too long for a record.
TEST(RecordTest, LogThatCannotBeOursIsRefusedAtOnceAndLeftAlone) {
    const std::string dir = MakeTempDir();
    const std::string fifo = dir + "/fifo.jsonl";
    // Opening a FIFO for writing blocks until a reader comes, so this case shows whether Open
    // gives up at once.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string binary = dir + "/binary.jsonl";
    // 100 KiB with no newline is a tail far longer than any record line.
    const std::string noise(100 * 1024, 'x');
    std::ofstream(binary) << noise;
    // /dev/null is the device case and dir the folder case.
    for (const std::string& path : {fifo, std::string("/dev/null"), dir, binary}) {
        SCOPED_TRACE(path);
        const auto began = std::chrono::steady_clock::now();
        records::RecordLog log;
        std::string error;
        EXPECT_FALSE(log.Open(path, &error));
        // Each refusal is timed against 5 s from the start of the attempt.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    // The refused binary file must still hold exactly what was written to it.
    std::ifstream in(binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), noise);
}

TEST(StationPartsTest, CommandLine) {
    // --log=units.jsonl shows that the joined value form is accepted alongside a separate one.
    const cli::ParseResult station = cli::ParseArguments(
        {"station", "a.bin", "--port", "ttyUSB0", "--count", "12", "--log=units.jsonl"});
    ASSERT_TRUE(station.ok) << station.error;
    EXPECT_EQ(station.options.command, cli::Command::Station);
    EXPECT_EQ(station.options.image, "a.bin");
    EXPECT_EQ(station.options.count, 12);
    EXPECT_EQ(station.options.logPath, "units.jsonl");
    EXPECT_FALSE(station.options.force);
    // force is off unless --force is given to station.
    EXPECT_TRUE(cli::ParseArguments({"station", "a.bin", "--force"}).options.force);
    const cli::ParseResult verify = cli::ParseArguments({"download", "--verify", "a.bin"});
    ASSERT_TRUE(verify.ok) << verify.error;
    EXPECT_TRUE(verify.options.verify);
    // These are refused: a missing image, a count of 0 or a non-number, an option at the end with
    // no value, and options given to a command they do not belong to (--verify on version;
    // --count, --log and --force on download).
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"station"},
             {"station", "a.bin", "--count", "0"},
             {"station", "a.bin", "--count", "x"},
             {"station", "a.bin", "--count"},
             {"station", "a.bin", "--log"},
             {"version", "--verify"},
             {"download", "a.bin", "--count", "3"},
             {"download", "a.bin", "--log", "f"},
             {"download", "a.bin", "--force"},
         }) {
        EXPECT_FALSE(cli::ParseArguments(bad).ok) << ::testing::PrintToString(bad);
    }
}

// report and import: their operand, their options and where each belongs, the dates and words
// they take.
TEST(StationPartsTest, RecordsCommandLine) {
    // --since with a separate value and --until= with a joined one are both accepted.
    const cli::ParseResult report =
        cli::ParseArguments({"report", "units.db", "--since", "2026-12-01", "--until=2026-12-31",
                             "--by", "port", "--csv"});
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(report.options.command, cli::Command::Report);
    EXPECT_EQ(report.options.source, "units.db");
    EXPECT_EQ(report.options.since, "2026-12-01");
    EXPECT_EQ(report.options.until, "2026-12-31");
    EXPECT_EQ(report.options.by, "port");
    EXPECT_TRUE(report.options.csv);
    const cli::ParseResult import =
        cli::ParseArguments({"import", "units.jsonl", "--db", "postgresql://line/units"});
    ASSERT_TRUE(import.ok) << import.error;
    EXPECT_EQ(import.options.source, "units.jsonl");
    // databases is a list even when only one --db is given.
    EXPECT_EQ(import.options.databases, std::vector<std::string>{"postgresql://line/units"});
    const cli::ParseResult station =
        cli::ParseArguments({"station", "a.bin", "--db", "a.db", "--db=postgresql:///b"});
    ASSERT_TRUE(station.ok) << station.error;
    EXPECT_EQ(station.options.databases, (std::vector<std::string>{"a.db", "postgresql:///b"}));
    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    // import needs exactly one --db, so none and two get the same message. Dates must be real
    // calendar days in YYYY-MM-DD, so the 30th of February fails. A since after until is refused,
    // --by needs a known word, an option given to the wrong command names where it belongs, and an
    // empty --db= counts as no value.
    const Bad bad[] = {
        {{"report"}, "report needs a database or a log"},
        {{"import", "units.jsonl"}, "import needs one --db"},
        {{"import", "units.jsonl", "--db", "a.db", "--db", "b.db"}, "import needs one --db"},
        {{"report", "a.db", "--since", "2026-02-30"}, "--since needs a date, YYYY-MM-DD"},
        {{"report", "a.db", "--until", "12/31/2026"}, "--until needs a date, YYYY-MM-DD"},
        {{"report", "a.db", "--since", "2026-12-02", "--until", "2026-12-01"},
         "--since 2026-12-02 is after --until 2026-12-01"},
        {{"report", "a.db", "--by", "week"}, "--by takes image, port, day or station"},
        {{"report", "a.db", "--by"}, "--by takes image, port, day or station"},
        {{"report", "a.db", "--db", "b.db"}, "--db belongs to station and import"},
        {{"station", "a.bin", "--csv"}, "--csv belongs to report"},
        {{"import", "u.jsonl", "--db", "a.db", "--since", "2026-12-01"},
         "--since belongs to report"},
        {{"station", "a.bin", "--db"}, "--db needs a database"},
        {{"station", "a.bin", "--db="}, "--db needs a database"},
    };
    for (const Bad& b : bad) {
        const cli::ParseResult r = cli::ParseArguments(b.args);
        EXPECT_FALSE(r.ok) << ::testing::PrintToString(b.args);
        EXPECT_NE(r.error.find(b.error), std::string::npos)
            << ::testing::PrintToString(b.args) << ": " << r.error;
    }
}

}  // namespace
