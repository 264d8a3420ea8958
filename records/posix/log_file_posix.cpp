// The record log's file on POSIX: appended with write and fsync, read with a descriptor of its
// own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/log_file.h"

namespace records {
namespace {

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

bool WriteAll(int fd, const char* data, std::size_t n, std::size_t* written) {
    *written = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        *written += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

LogFile::~LogFile() {
    if (IsOpen()) {
        ::close(Fd(m_handle));
    }
}

bool LogFile::IsOpen() const {
    return m_handle >= 0;
}

bool LogFile::Open(const std::string& path, std::string* error) {
    // O_NONBLOCK: a FIFO would otherwise hold the open until a reader came.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    const int openError = errno;
    struct stat st {};
    // A FIFO without a reader does not open at all; it is refused as what it is, like one that
    // opened.
    const bool regular = fd >= 0 ? ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                                 : ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    if (fd < 0 || !regular) {
        *error = "cannot open the log " + path +
                 " for appending: " + (regular ? std::strerror(openError) : "not a regular file");
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // Writes to a regular file never wait anyway; the flag only mattered for the open.
    ::fcntl(fd, F_SETFL, O_APPEND);
    m_handle = fd;
    m_path = path;
    return true;
}

bool LogFile::Size(std::uint64_t* size, std::string* error) {
    struct stat st {};
    if (::fstat(Fd(m_handle), &st) != 0) {
        *error = "cannot read the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool LogFile::ReadAt(std::uint64_t offset, char* data, std::size_t n, std::string* error) {
    // The descriptor is for appending only: a second one reads.
    const int rd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (rd < 0) {
        *error = "cannot read the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t got = ::pread(rd, data, n, static_cast<off_t>(offset));
    ::close(rd);
    if (got < 0 || static_cast<std::size_t>(got) != n) {
        *error = "cannot read the log " + m_path;
        return false;
    }
    return true;
}

bool LogFile::FreeBytes(std::uint64_t* bytes, std::string* error) {
    struct statvfs fs {};
    if (::fstatvfs(Fd(m_handle), &fs) != 0) {
        *error = "cannot read the disk of the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    *bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}

bool LogFile::Truncate(std::uint64_t size, std::string* error) {
    if (::ftruncate(Fd(m_handle), static_cast<off_t>(size)) != 0 || ::fsync(Fd(m_handle)) != 0) {
        *error = "cannot write the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool LogFile::Append(const std::string& bytes, std::string* error, std::size_t* written) {
    std::size_t wrote = 0;
    if (written != nullptr) {
        *written = 0;
    }
    if (!IsOpen()) {
        *error = "the log is not open";
        return false;
    }
    const bool whole = WriteAll(Fd(m_handle), bytes.data(), bytes.size(), &wrote);
    if (written != nullptr) {
        *written = wrote;
    }
    if (!whole || ::fsync(Fd(m_handle)) != 0) {
        *error = "cannot write the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace records
