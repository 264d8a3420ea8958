// DbFile on POSIX: a read-only, exclusive, non-blocking open of a regular file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/db_file.h"

DbFile::~DbFile() {
    Close();
}

bool DbFile::Open(const std::string& path) {
    Close();
    // O_NONBLOCK: a FIFO named like an image must not block the caller in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // Directories open read-only here; only a regular file is a DB file. flock makes the open
    // exclusive among the programs that lock (another check or download of ours included).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

void DbFile::Close() {
    if (m_handle != INVALID) {
        ::close(static_cast<int>(m_handle));
        m_handle = INVALID;
    }
}

bool DbFile::GetLength(std::uint64_t* length) const {
    struct stat st {};
    if (m_handle == INVALID || ::fstat(static_cast<int>(m_handle), &st) != 0 || st.st_size < 0) {
        return false;
    }
    *length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool DbFile::Seek(std::uint64_t offset) {
    return m_handle != INVALID &&
           ::lseek(static_cast<int>(m_handle), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool DbFile::SeekCurrent(std::int64_t delta) {
    return m_handle != INVALID &&
           ::lseek(static_cast<int>(m_handle), static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

long DbFile::ReadSome(unsigned char* out, std::uint32_t n) {
    for (;;) {
        const ssize_t r = ::read(static_cast<int>(m_handle), out, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r < 0 ? -1 : static_cast<long>(r);
    }
}
