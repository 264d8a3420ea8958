/*
 * Tests the image-file helpers with table-driven cases: the eight-digit stamp text and its range
 * rules, the four-byte magic, the count of 128-byte blocks after the first 65536 bytes, and the
 * DbFile wrapper with the two checks built on it. The DbFile tests each get a fresh temporary
 * folder from SetUp, which TearDown removes. They write their images with WriteImage, whose
 * ImageLayout carries length, magic, stamp, size word and payload seed. Each case loop uses
 * SCOPED_TRACE so that a failing expectation names its row.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "image/db_file.h"
#include "image/image.h"
#include "tests/support/image_file.h"

namespace {

// One row of the stamp table: the number, the text StampToText must give for it, and whether
// IsValidStamp accepts that text.
struct StampCase {
    std::uint32_t value;
    const char* text;
    bool valid;
};

// The rows show that the text is the value printed as a signed 32-bit decimal (0xFFFFFFFF gives
// "-1"). Validity needs exactly eight characters with year 2014 to 2114, month 1 to 12 and day 1
// to 31.
TEST(Stamp, TextAndValidity) {
    const StampCase cases[] = {
        {20140101, "20140101", true},
        {20150914, "20150914", true},
        {20150231, "20150231", true},  // no month-length rule
        {21141231, "21141231", true},
        {20131231, "20131231", false},  // year too early
        {21150101, "21150101", false},  // year too late
        {20150001, "20150001", false},  // month 0
        {20151301, "20151301", false},  // month 13
        {20150100, "20150100", false},  // day 0
        {20150132, "20150132", false},  // day 32
        {2015091, "2015091", false},    // 7 characters
        {201509140, "201509140", false},
        {0, "0", false},
        {0xFFFFFFFFu, "-1", false},
        {static_cast<std::uint32_t>(-1234567), "-1234567", false},  // 8 characters, year -123
        {0x80000000u, "-2147483648", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StampToText(c.value), c.text);
        // Validity is judged on the text, so "-1234567" is refused although it has eight
        // characters.
        EXPECT_EQ(IsValidStamp(c.text), c.valid);
    }
}

// The year, month and day are split by slashes with leading zeros kept, and the placeholder has
// the same ten-character shape.
TEST(Stamp, FormatKeepsZeros) {
    EXPECT_EQ(FormatStamp("20150914"), "2015/09/14");
    EXPECT_EQ(FormatStamp("20160105"), "2016/01/05");
    EXPECT_STREQ(STAMP_PLACEHOLDER, "----/--/--");
}

// Only the upper-case bytes Z, O, L, T in that order pass. The NUL in the fourth place and the
// reversed order both fail, so all four bytes are compared.
TEST(Image, MagicByteByByteAndCase) {
    const char* cases[][2] = {{"ZOLT", "1"}, {"zOLT", "0"},  {"ZOLt", "0"}, {"ZOLU", "0"},
                              {"YOLT", "0"}, {"ZOL\0", "0"}, {"TLOZ", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // The expected result is the first character of the second column, "1" or "0".
        EXPECT_EQ(HasImageMagic(reinterpret_cast<const std::uint8_t*>(c[0])), c[1][0] == '1');
    }
}

// Blocks are (length − 65536) / 128, rounded down. For example, 65536 + 200 gives 200 / 128 = 1,
// and 65536 + 8 MiB gives 8388608 / 128 = 65536.
TEST(Image, BlockCountRoundsDown) {
    EXPECT_EQ(ImageBlockCount(65536), 0u);
    EXPECT_EQ(ImageBlockCount(65536 + 127), 0u);
    EXPECT_EQ(ImageBlockCount(65536 + 128), 1u);
    EXPECT_EQ(ImageBlockCount(65536 + 200), 1u);  // the last 72 bytes are never sent
    EXPECT_EQ(ImageBlockCount(65536 + 8u * 1024 * 1024), 65536u);
    // The largest 32-bit length must give the same shift result without overflow.
    EXPECT_EQ(ImageBlockCount(0xFFFFFFFFu), (0xFFFFFFFFu - 65536) >> 7);
}

// A 64-bit length is copied out only when it fits in 32 bits. 4 GiB + 65537 is refused rather than
// being cut to 65537.
TEST(Image, LengthBeyond32BitsDoesNotFit) {
    std::uint32_t out = 0;
    EXPECT_TRUE(ImageLength32(0xFFFFFFFFull, &out));
    EXPECT_EQ(out, 0xFFFFFFFFu);
    EXPECT_FALSE(ImageLength32(0x100000000ull + 65537, &out));
}

// Each DbFile test gets its own temporary folder, so files never carry over between tests; Path
// joins a name onto it.
class DbFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = MakeTempDir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(DbFileTest, OpensOnlyExistingRegularFilesWithoutBlocking) {
    DbFile file;
    EXPECT_FALSE(file.Open(Path("missing.bin")));
    std::filesystem::create_directory(Path("dir.bin"));
    EXPECT_FALSE(file.Open(Path("dir.bin")));
#ifndef _WIN32  // Windows' pipes and devices: tests/win32/
    ASSERT_EQ(::mkfifo(Path("fifo.bin").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.Open(Path("fifo.bin")));  // no writer: a blocking open would hang here
    // The five-second bound turns a hang into a test failure rather than a stuck run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
#endif
    // Three failed opens leave the object closed, and the same object can still open a real image
    // afterwards.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(file.Open(WriteImage(Path("ok.bin"), {})));
    EXPECT_TRUE(file.IsOpen());
}

// While one DbFile holds the file, a second cannot open it; once the first closes, it can. The
// unchanged write time shows that opening never writes.
TEST_F(DbFileTest, OpenIsExclusiveAndReadOnly) {
    const std::string path = WriteImage(Path("a.bin"), {});
    const auto before = std::filesystem::last_write_time(path);
    DbFile first;
    DbFile second;
    ASSERT_TRUE(first.Open(path));
    EXPECT_FALSE(second.Open(path));
    first.Close();
    EXPECT_TRUE(second.Open(path));
    second.Close();
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    // A file with only owner read rights must still open.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    EXPECT_TRUE(second.Open(path));
    second.Close();
    // Windows removes no read-only file: give the folder's clean-up its rights back.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The image is 65736 bytes long, so after seeking to 65664 only 72 bytes remain and the 128-byte
// Read returns 72.
TEST_F(DbFileTest, ReadSeekAndShortReadAtTheEnd) {
    ImageLayout layout;
    layout.length = 65536 + 200;
    DbFile file;
    ASSERT_TRUE(file.Open(WriteImage(Path("a.bin"), layout)));
    std::uint8_t buf[128];
    ASSERT_TRUE(file.Seek(65536 + 128));
    EXPECT_EQ(file.Read(buf, 128), 72);
    // Going back 72 bytes from the end returns to 65664, and the byte read there is compared with
    // WriteImage's payload.
    ASSERT_TRUE(file.SeekCurrent(-72));
    EXPECT_EQ(file.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], static_cast<std::uint8_t>(layout.payloadSeed + 128 * 7));
    // The position is 65665 here, so this relative seek would land before offset 0 and must fail.
    EXPECT_FALSE(file.SeekCurrent(-(65536 + 1000)));
    file.Close();
    // A Read on a closed file returns -1, which is distinct from a short or zero count.
    EXPECT_EQ(file.Read(buf, 1), -1);
}

// stampText is empty when the check stops before the stamp. When the stamp is read but invalid, it
// holds the signed text.
struct SelectionCase {
    const char* name;
    ImageLayout layout;
    CheckResult result;
    const char* stampText;
};

// As the cases show, length is checked first and must exceed 65536 bytes, then the magic, then the
// stamp.
TEST_F(DbFileTest, SelectionCheck) {
    auto layout = [](std::uint64_t length, const char* magic, std::uint32_t stamp) {
        ImageLayout s;
        s.length = length;
        s.magic = magic;
        s.stamp = stamp;
        return s;
    };
    const SelectionCase cases[] = {
        {"pass", layout(65537, "ZOLT", 20150914), CheckResult::Pass, "20150914"},
        {"exactly 65536", layout(65536, "ZOLT", 20150914), CheckResult::TooShort, ""},
        {"tiny", layout(5, "ZOLT", 20150914), CheckResult::TooShort, ""},
        {"magic case", layout(65537, "ZOLt", 20150914), CheckResult::BadMagic, ""},
        {"magic byte", layout(65537, "ZPLT", 20150914), CheckResult::BadMagic, ""},
        {"bad month", layout(65537, "ZOLT", 20151314), CheckResult::BadStamp, "20151314"},
        {"bit 31", layout(65537, "ZOLT", 0x80000001u), CheckResult::BadStamp, "-2147483647"},
        // 4 GiB + 65537 bytes: wrapped to 32 bits it would look like a valid 65537-byte file.
        {"beyond 32 bits", layout(0x100000000ull + 65537, "ZOLT", 20150914), CheckResult::TooShort,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbFile file;
        ASSERT_TRUE(file.Open(WriteImage(Path("s.bin"), c.layout)));
        const SelectionCheck check = CheckForSelection(file);
        EXPECT_EQ(check.result, c.result);
        EXPECT_EQ(check.stampText, c.stampText);
    }
}

struct DownloadCase {
    const char* name;
    std::uint16_t sizeWord;
    std::uint64_t length;
    const char* magic;
    CheckResult result;
    std::uint32_t blocks;
};

// The size word raises the minimum length by 16 bytes per unit: word 16 needs 65536 + 256 = 65792
// bytes, and 0xFFFF needs 1114096. Blocks count from 65536, so 1114096 gives 1048560 / 128 = 8191.
TEST_F(DbFileTest, DownloadCheck) {
    const DownloadCase cases[] = {
        {"size word 0, exactly 65536", 0, 65536, "ZOLT", CheckResult::Pass, 0},
        {"remainder", 0, 65536 + 200, "ZOLT", CheckResult::Pass, 1},
        {"size word 16 needs 65792", 16, 65536 + 255, "ZOLT", CheckResult::TooShort, 0},
        {"size word 16 met", 16, 65536 + 256, "ZOLT", CheckResult::Pass, 2},
        {"size word 0xFFFF short", 0xFFFF, 1114095, "ZOLT", CheckResult::TooShort, 0},
        {"size word 0xFFFF met", 0xFFFF, 1114096, "ZOLT", CheckResult::Pass, 8191},
        {"bad magic", 0, 65536 + 128, "ZOLt", CheckResult::BadMagic, 0},
        {"beyond 32 bits", 0, 0x100000000ull + 128, "ZOLT", CheckResult::TooShort, 0},
        {"65536 blocks", 0, 65536 + 128ull * 65536, "ZOLT", CheckResult::Pass, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageLayout s;
        s.sizeWord = c.sizeWord;
        s.length = c.length;
        s.magic = c.magic;
        s.stamp = 1;  // the download check does not look at the stamp
        DbFile file;
        ASSERT_TRUE(file.Open(WriteImage(Path("d.bin"), s)));
        const DownloadCheck check = CheckForDownload(file);
        EXPECT_EQ(check.result, c.result);
        // A passing check leaves the file at offset 0, where the image begins with the size word's
        // low byte.
        if (c.result == CheckResult::Pass) {
            EXPECT_EQ(check.sizeWord, c.sizeWord);
            EXPECT_EQ(check.blocks, c.blocks);
            std::uint8_t first = 0;
            EXPECT_EQ(file.Read(&first, 1), 1);  // positioned at offset 0
            EXPECT_EQ(first, static_cast<std::uint8_t>(c.sizeWord));
        }
    }
}

// With no file open, both checks report ReadError rather than a content result.
TEST_F(DbFileTest, ChecksOnAClosedFileReportReadError) {
    DbFile file;
    EXPECT_EQ(CheckForSelection(file).result, CheckResult::ReadError);
    EXPECT_EQ(CheckForDownload(file).result, CheckResult::ReadError);
}

}  // namespace
