// The record's JSON line and the log file it goes into: nulls for what is not known, a line an
// earlier run left unfinished moved aside, and files that cannot be a log refused untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/json_lines.h"
#include "records/record_log.h"
#include "tests/support/image_file.h"

namespace {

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
    EXPECT_EQ(j["start"], "2025-12-12T16:00:00.123Z");
    EXPECT_EQ(j["end"], "2025-12-12T16:00:02.623Z");
    EXPECT_EQ(j["image"], "/srv/images/\"quoted\".bin");
    EXPECT_EQ(j["block"], 3);
    EXPECT_EQ(j["duration_s"], 2.5);
    EXPECT_TRUE(j["usb_serial"].is_null());
    EXPECT_TRUE(j["device_stamp"].is_null());
    EXPECT_TRUE(j["ack_wait_ms"].is_null());
}

// The line before a unit is written: what is not known yet is null, and it pairs with the final
// line by run and unit.
TEST(RecordTest, StartedLineLeavesTheEndOpen) {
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
    for (const char* key : {"end", "duration_s", "reason", "step", "block", "device_stamp"}) {
        EXPECT_TRUE(j[key].is_null()) << key;
    }
}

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
    std::ofstream(path) << "{\"unit\":1}\n{\"unit\":2,\"outc";
    {
        records::RecordLog log;
        std::string error;
        ASSERT_TRUE(log.Open(path, &error)) << error;
        ASSERT_TRUE(log.Append(FailedRecord(), &error)) << error;
    }
    const std::vector<std::string> lines = FileLines(path);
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
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string binary = dir + "/binary.jsonl";
    const std::string noise(100 * 1024, 'x');
    std::ofstream(binary) << noise;
    for (const std::string& path : {fifo, std::string("/dev/null"), dir, binary}) {
        SCOPED_TRACE(path);
        const auto began = std::chrono::steady_clock::now();
        records::RecordLog log;
        std::string error;
        EXPECT_FALSE(log.Open(path, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    std::ifstream in(binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), noise);
}

}  // namespace
