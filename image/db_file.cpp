/*
 * DbFile keeps its own position, m_pos, and reads through ReadAt at an explicit offset, so seeking
 * only sets a number and several views can share one owner's handle. A view never releases that
 * handle. Both checks read the header through Seek and Read and report ReadError whenever the
 * platform fails. The selection check needs a length above PAYLOAD_OFFSET, the magic and a valid
 * stamp. The download check needs the magic and a length covering the size word's rule, then
 * rewinds to offset 0.
 */
#include "image/db_file.h"

#include <limits>

#include "image/image.h"

bool ImageLength32(std::uint64_t length, std::uint32_t* out) {
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    *out = static_cast<std::uint32_t>(length);
    return true;
}

DbFile::~DbFile() {
    Close();
}

// m_owner stays false, so the later Close of this view leaves the owner's handle open.
bool DbFile::OpenView(const DbFile& owner) {
    Close();
    if (!owner.IsOpen()) {
        return false;
    }
    m_handle = owner.m_handle;
    m_owner = false;
    m_pos = 0;
    return true;
}

void DbFile::Close() {
    if (IsOpen() && m_owner) {
        ReleaseHandle();
    }
    m_handle = INVALID;
    m_owner = false;
    m_pos = 0;
}

// No check against the length: a position past the end just makes Read return 0.
bool DbFile::Seek(std::uint64_t offset) {
    if (!IsOpen()) {
        return false;
    }
    m_pos = offset;
    return true;
}

bool DbFile::SeekCurrent(std::int64_t delta) {
    // Moving back past the start fails rather than wrapping: at m_pos 10, delta -11 fails and
    // delta -10 gives 0.
    if (!IsOpen() || (delta < 0 && static_cast<std::uint64_t>(-delta) > m_pos)) {
        return false;
    }
    m_pos += static_cast<std::uint64_t>(delta);
    return true;
}

long DbFile::Read(void* buffer, std::uint32_t n) {
    if (!IsOpen()) {
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t got = 0;
    // A short read continues from where it stopped. A read of 0 means end of file and returns the
    // count so far.
    while (got < n) {
        const long r = ReadAt(m_pos, out + got, n - got);
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::uint32_t>(r);
        m_pos += static_cast<std::uint64_t>(r);
    }
    return static_cast<long>(got);
}

namespace {

// A short count at the end of the file fails here just as an error does.
bool ReadExactly(DbFile& file, void* buffer, std::uint32_t n) {
    return file.Read(buffer, n) == static_cast<long>(n);
}

}  // namespace

SelectionCheck CheckForSelection(DbFile& file) {
    SelectionCheck check;
    std::uint64_t length64 = 0;
    if (!file.GetLength(&length64)) {
        return check;
    }
    std::uint32_t length = 0;
    // A length beyond 32 bits fails the size rule rather than wrapping into a small one.
    if (!ImageLength32(length64, &length) || length <= PAYLOAD_OFFSET) {
        check.result = CheckResult::TooShort;
        return check;
    }
    // Eight bytes from offset 2: the magic is in bytes 0 to 3 and the stamp, at offset 6, is in
    // bytes 4 to 7.
    std::uint8_t head[8];
    if (!file.Seek(MAGIC_OFFSET) || !ReadExactly(file, head, sizeof head)) {
        return check;
    }
    if (!HasImageMagic(head)) {
        check.result = CheckResult::BadMagic;
        return check;
    }
    check.stampText = StampToText(StampFromBytes(head + 4));
    check.result = IsValidStamp(check.stampText) ? CheckResult::Pass : CheckResult::BadStamp;
    return check;
}

DownloadCheck CheckForDownload(DbFile& file) {
    DownloadCheck check;
    std::uint64_t length64 = 0;
    std::uint8_t word[2];
    if (!file.GetLength(&length64) || !file.Seek(SIZE_WORD_OFFSET) ||
        !ReadExactly(file, word, sizeof word)) {
        return check;
    }
    // Little-endian: bytes 0x10 0x00 give 16, so the file needs (16 + 4096) * 16 = 65792 bytes.
    check.sizeWord = static_cast<std::uint16_t>(word[0] | word[1] << 8);
    const std::uint32_t required = (std::uint32_t{check.sizeWord} + 4096) * 16;
    if (!ImageLength32(length64, &check.length) || check.length < required) {
        check.result = CheckResult::TooShort;
        return check;
    }
    std::uint8_t magic[4];
    // The size word's read left the position at 2, the magic's offset, so no seek is needed.
    if (!ReadExactly(file, magic, sizeof magic)) {
        return check;
    }
    if (!HasImageMagic(magic)) {
        check.result = CheckResult::BadMagic;
        return check;
    }
    if (!file.Seek(0)) {
        return check;
    }
    // The length rule already ensures at least 65536 bytes, so the count cannot wrap: 65792 gives
    // 256 >> 7 = 2.
    check.blocks = ImageBlockCount(check.length);
    check.result = CheckResult::Pass;
    return check;
}
