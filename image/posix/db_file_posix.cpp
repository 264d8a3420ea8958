// DbFile on POSIX: a read-only, exclusive, non-blocking open of a regular file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/db_file.h"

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
    m_owner = true;
    m_pos = 0;
    return true;
}

void DbFile::ReleaseHandle() {
    ::close(static_cast<int>(m_handle));
}

bool DbFile::Identity(FileIdentity* identity) const {
    struct stat st {};
    if (!IsOpen() || ::fstat(static_cast<int>(m_handle), &st) != 0) {
        return false;
    }
    identity->volume = static_cast<std::uint64_t>(st.st_dev);
    identity->file = static_cast<std::uint64_t>(st.st_ino);
    identity->size = static_cast<std::uint64_t>(st.st_size);
    identity->modifiedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity->changedNs =
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool DbFile::GetLength(std::uint64_t* length) const {
    struct stat st {};
    if (!IsOpen() || ::fstat(static_cast<int>(m_handle), &st) != 0 || st.st_size < 0) {
        return false;
    }
    *length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

long DbFile::ReadAt(std::uint64_t offset, unsigned char* out, std::uint32_t n) {
    for (;;) {
        const ssize_t r = ::pread(static_cast<int>(m_handle), out, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r < 0 ? -1 : static_cast<long>(r);
    }
}
