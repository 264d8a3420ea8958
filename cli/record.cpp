#include "cli/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

namespace cli {

std::string UtcText(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string RecordLine(const UnitRecord& r) {
    auto textOrNull = [](const std::string& s) -> nlohmann::json {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
    };
    nlohmann::ordered_json j;
    j["start"] = UtcText(r.start);
    j["end"] = UtcText(r.end);
    j["port"] = r.port;
    j["usb_serial"] = textOrNull(r.usbSerial);
    j["unit"] = r.unit;
    j["image"] = r.imagePath;
    j["image_size"] = r.imageSize;
    j["image_stamp"] = r.imageStamp;
    j["image_sha256"] = r.imageSha256;
    j["outcome"] = r.outcome;
    j["reason"] = textOrNull(r.reason);
    j["step"] = textOrNull(r.step);
    j["block"] = r.block ? nlohmann::json(*r.block) : nlohmann::json(nullptr);
    j["duration_s"] = static_cast<double>(static_cast<long long>(r.durationS * 1000 + 0.5)) / 1000;
    j["device_stamp"] = textOrNull(r.deviceStamp);
    // Invalid UTF-8 (a path from the file system) is replaced, never a reason to lose a record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RecordLog::~RecordLog() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

namespace {

bool WriteAll(int fd, const char* data, std::size_t n) {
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
    }
    return true;
}

}  // namespace

bool RecordLog::Open(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot open the log " + path +
                 " for appending: " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // An earlier run that died in the middle of a line: end that line.
    if (st.st_size > 0) {
        const int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        char last = '\n';
        if (rd >= 0) {
            if (::pread(rd, &last, 1, st.st_size - 1) != 1) {
                last = '\n';
            }
            ::close(rd);
        }
        if (last != '\n' && (!WriteAll(fd, "\n", 1) || ::fsync(fd) != 0)) {
            *error = "cannot write the log " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    m_fd = fd;
    return true;
}

bool RecordLog::Append(const UnitRecord& record, std::string* error) {
    const std::string line = RecordLine(record) + "\n";
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_fd < 0) {
        *error = "the log is not open";
        return false;
    }
    if (!WriteAll(m_fd, line.data(), line.size()) || ::fsync(m_fd) != 0) {
        *error = std::string("cannot write the log: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace cli
