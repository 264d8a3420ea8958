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
    const std::string first = records::RecordLine(FailedRecord());
    std::ofstream(path) << first << "\n{\"unit\":2,\"outc";
    {
        records::RecordLog log;
        std::string error;
        ASSERT_TRUE(log.Open(path, &error)) << error;
        ASSERT_TRUE(log.Append(FailedRecord(), &error)) << error;
    }
    const std::vector<std::string> lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], first);
    const nlohmann::json cut = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(cut["cut_line"], "{\"unit\":2,\"outc");
    EXPECT_TRUE(cut["noticed"].is_string());
    EXPECT_EQ(nlohmann::json::parse(lines[2])["unit"], 7);
}

// An unfinished line's bytes are kept exactly: as text, or in base64 when they are no UTF-8.
TEST(RecordTest, UnfinishedLineIsKeptByteForByte) {
    const std::string record = records::RecordLine(FailedRecord());
    const std::string texts[] = {"{\"host\":\"caf\xc3\xa9", std::string("{\"x\xff\xfe\x00z", 7)};
    for (const std::string& tail : texts) {
        const std::string path = MakeTempDir() + "/units.jsonl";
        std::ofstream(path, std::ios::binary) << record << "\n" << tail;
        records::RecordLog log;
        std::string error;
        ASSERT_TRUE(log.Open(path, &error)) << error;
        const std::vector<std::string> lines = FileLines(path);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], record);
        const nlohmann::json cut = nlohmann::json::parse(lines[1]);
        const std::string kept = cut["cut_line"];
        if (cut.contains("encoding")) {
            EXPECT_EQ(cut["encoding"], "base64");
            EXPECT_EQ(kept, "eyJ4//4Aeg==");  // the bytes of the second tail
        } else {
            EXPECT_EQ(kept, tail);
        }
    }
}

// A file that is no record log is refused and left byte for byte as it was, also through a
// link, also with an unfinished last line: a config file, lines of other JSON, a log with a line
// of something else in it.
TEST(RecordTest, FileThatIsNoRecordLogIsRefusedUntouched) {
    const std::string dir = MakeTempDir();
    const std::string record = records::RecordLine(FailedRecord());
    const std::string contents[] = {
        "[server]\npassword_hash=abc123\nport=8080",
        "{\"name\":\"other\"}\n{\"name\":\"program\"}\n",
        record + "\nnot a record\n" + record + "\n",
    };
    int n = 0;
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.substr(0, 30));
        const std::string path = dir + "/file" + std::to_string(++n);
        std::ofstream(path, std::ios::binary) << content;
        const std::string link = path + ".link";
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        for (const std::string& given : {path, link}) {
            records::RecordLog log;
            std::string error;
            EXPECT_FALSE(log.Open(given, &error));
            EXPECT_NE(error.find("is no record log"), std::string::npos) << error;
        }
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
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
