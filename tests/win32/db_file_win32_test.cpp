// The DB file on Windows: an exclusive open (share mode 0), only a file on a disk, paths in
// UTF-8 with any letters.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "image/db_file.h"
#include "image/win32/utf16.h"
#include "tests/support/image_file.h"

namespace {

std::wstring Wide(const std::string& utf8) {
    std::wstring wide;
    EXPECT_TRUE(Utf8ToWide(utf8, &wide)) << utf8;
    return wide;
}

class DbFileWin32Test : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = MakeTempDir(); }
    void TearDown() override { std::filesystem::remove_all(Wide(dir_)); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// A folder and a file under Korean and Latin-1 names; the selection check reads the stamp.
TEST_F(DbFileWin32Test, NonAsciiFoldersAndNamesOpen) {
    const char* const names[][2] = {
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x8F\xB4\xEB\x8D\x94",  // 한국어 폴더
         "\xEC\x9D\xB4\xEB\xAF\xB8\xEC\xA7\x80.bin"},                      // 이미지.bin
        {"Donn\xC3\xA9"
         "es",
         "r\xC3\xA9"
         "sum\xC3\xA9_\xC3\xBC\xC3\x9F.bin"},  // Données, résumé_üß
    };
    for (const auto& n : names) {
        const std::string folder = Path(n[0]);
        const std::string path = folder + "/" + n[1];
        ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
        const std::string plain = WriteImage(Path("plain.bin"), {});
        ASSERT_TRUE(MoveFileW(Wide(plain).c_str(), Wide(path).c_str()));

        DbFile file;
        ASSERT_TRUE(file.Open(path)) << path;
        const SelectionCheck check = CheckForSelection(file);
        EXPECT_EQ(check.result, CheckResult::Pass);
        EXPECT_EQ(check.stampText, "20150914");
    }
}

// Share mode 0 both ways: nothing else opens the file while we hold it, even to read, and we do
// not open a file another program holds.
TEST_F(DbFileWin32Test, OpenIsExclusiveAgainstEveryOtherOpener) {
    const std::string path = WriteImage(Path("a.bin"), {});
    const std::wstring wide = Wide(path);
    {
        DbFile file;
        ASSERT_TRUE(file.Open(path));
        for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
            HANDLE other = CreateFileW(wide.c_str(), access,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_EQ(other, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            if (other != INVALID_HANDLE_VALUE) {
                CloseHandle(other);
            }
        }
    }
    HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    DbFile file;
    EXPECT_FALSE(file.Open(path));
    CloseHandle(reader);
    EXPECT_TRUE(file.Open(path));
}

// Devices, pipes and folders are "cannot be opened", at once. A pipe with a server that never
// answers, or the console, must not hold the caller.
TEST_F(DbFileWin32Test, OnlyAFileOnADiskOpens) {
    const std::wstring pipeName =
        L"\\\\.\\pipe\\dbloader-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512,
                                     512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::filesystem::create_directory(Wide(Path("dir.bin")));

    const std::string cases[] = {
        "NUL",
        "CON",
        "COM1",
        "\\\\.\\COM1",
        WideToUtf8(pipeName),
        Path("dir.bin"),
        Path("missing.bin"),
        "",
        "bad \xC3 utf-8.bin",
    };
    for (const std::string& path : cases) {
        DbFile file;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(file.Open(path)) << path;
        EXPECT_FALSE(file.IsOpen());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
    }
    CloseHandle(server);
}

}  // namespace
