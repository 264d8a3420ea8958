// A bare HTTP client over a socket for the page's tests: sends exactly the bytes given, reads
// what comes, and can stop reading altogether (a stalled browser).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class HttpProbe {
  public:
    // Connects to 127.0.0.1:port; receiveBuffer > 0 shrinks the socket's receive buffer first.
    explicit HttpProbe(std::uint16_t port, int receiveBuffer = 0);
    ~HttpProbe();
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    bool Connected() const { return m_fd >= 0; }
    bool Send(const std::string& bytes);
    // Reads until the text has come, the peer closed, or the time is up; all read so far.
    const std::string& ReadUntil(const std::string& text, std::chrono::milliseconds within);
    // Reads until the peer closes; false when it has not within the time.
    bool ReadToEnd(std::chrono::milliseconds within);
    bool Closed() const { return m_closed; }
    // Whether the peer ended with a reset rather than closing in order.
    bool Reset() const { return m_reset; }
    // Whether the peer has closed or reset the connection, found without reading anything.
    bool PeerGone() const;
    const std::string& Received() const { return m_received; }
    void Close();

  private:
    int m_fd = -1;
    bool m_closed = false;
    bool m_reset = false;
    std::string m_received;
};

// One request, the whole answer: "GET /status" -> "HTTP/1.1 200 OK\r\n...".
std::string HttpRequest(std::uint16_t port, const std::string& request);
// The status code of an answer (0 when it is none).
int HttpStatus(const std::string& answer);
// What follows the header.
std::string HttpBody(const std::string& answer);
// The value of a header field ("" when absent), its name in any case.
std::string HttpField(const std::string& answer, const std::string& name);
