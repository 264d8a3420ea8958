/*
 * Implements the test HTTP client on a blocking IPv4 socket to the loopback address. The
 * constructor connects, Send writes every byte, and ReadUntil polls and appends whatever arrives
 * to one buffer, which Received returns. Once recv reports an end or an error, reading stops for
 * good: the closed flag is set, and the reset flag too for ECONNRESET. The free functions parse a
 * whole answer as plain text.
 */
#include "tests/page/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

// On any failure the descriptor stays at or returns to -1, so Connected is false.
HttpProbe::HttpProbe(std::uint16_t port, int receiveBuffer) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) {
        return;
    }
    // It is set before connect, so the small window applies from the start and an unread
    // connection fills quickly.
    if (receiveBuffer > 0) {
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();
    }
}

HttpProbe::~HttpProbe() {
    Close();
}

void HttpProbe::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

bool HttpProbe::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE
        // in the test process.
        const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // With no socket this returns false, even for an empty string.
    return m_fd >= 0;
}

const std::string& HttpProbe::ReadUntil(const std::string& text, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (m_fd >= 0 && !m_closed && m_received.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{m_fd, POLLIN, 0};
        // Each wait is capped at 100 ms so the deadline is checked often. A timeout or a failed
        // poll simply loops.
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) {
            continue;
        }
        char chunk[16384];
        const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_closed = true;
            // A zero return is an orderly close; only a negative return with ECONNRESET counts as
            // a reset.
            m_reset = n < 0 && errno == ECONNRESET;
        } else {
            m_received.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return m_received;
}

bool HttpProbe::PeerGone() const {
    pollfd p{m_fd, POLLRDHUP, 0};
    // POLLRDHUP reports the peer's shutdown without consuming data, and a closed probe answers
    // false without polling.
    return m_fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool HttpProbe::ReadToEnd(std::chrono::milliseconds within) {
    // A text that never comes: read until the end or the time.
    static const std::string NEVER("\0\0never\0\0", 9);
    // The string is built with an explicit length so that its NUL bytes are part of the search
    // text.
    ReadUntil(NEVER, within);
    return m_closed;
}

// Send failures are not checked: an unconnected probe just yields an empty answer.
std::string HttpRequest(std::uint16_t port, const std::string& request) {
    HttpProbe probe(port);
    probe.Send(request);
    probe.ReadToEnd(std::chrono::seconds(30));
    return probe.Received();
}

// The prefix and 12-byte minimum ensure three characters exist at offset 9; "HTTP/1.1 200 OK"
// gives 200.
int HttpStatus(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) {
        return 0;
    }
    return std::stoi(answer.substr(9, 3));
}

std::string HttpBody(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string HttpField(const std::string& answer, const std::string& name) {
    const std::string header = answer.substr(0, answer.find("\r\n\r\n"));
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    // The leading CRLF makes only a whole field name at a line start match, never the status line.
    // Lowering leaves offsets unchanged, so the match indexes the original header.
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::size_t at = lower(header).find(wanted);
    if (at == std::string::npos) {
        return {};
    }
    // Spaces after the colon are skipped; the value runs to the next line end or to the end of the
    // header.
    const std::size_t from = header.find_first_not_of(' ', at + wanted.size());
    const std::size_t to = header.find("\r\n", from);
    return header.substr(from, to == std::string::npos ? std::string::npos : to - from);
}
