// The HTTP side of a live page, the station's and the line's alike: a small server on
// Boost.Beast that answers GET (and HEAD) with the page's own files, GET /status with the latest
// state as JSON, and /events with the same state as Server-Sent Events at every new one.
//
// A page may have several views of its state, chosen by a parameter of the URL
// ("/status?span=hour"); each has its own latest state. The state is published from any thread;
// a thread of the server hands each browser its latest one, so a browser that reads slowly skips
// states, and one that has taken nothing of its stream for PageOptions::stallLimit is dropped.
// Only GET and HEAD are answered (405 otherwise), only the page's paths (404), only under the
// page's own address (a Host naming anything else: 421), requests are small (431, 413), and
// clients are limited (503, after their request). Every answer carries the same security fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace page {

struct PageOptions {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    std::uint16_t port = 0;             // 0: a free port, see PageCore::Port
    std::size_t maxStreams = 16;        // open pages at once
    std::size_t maxConnections = 32;    // connections at once, pages included
    std::chrono::milliseconds minInterval{150};
    std::chrono::milliseconds stallLimit{10000};   // a stream may stand still this long
    std::chrono::milliseconds requestLimit{5000};  // a request must have come within this
};

struct ServedFile {
    std::string_view name;  // "index.html": served as /index.html
    std::string_view body;
};

struct PageContent {
    std::vector<ServedFile> files;
    std::string index;  // the file served as /
    // The parameter that names a view, and the views' names, the first the one taken when the
    // URL names none. No parameter: one view, whatever the URL's query says.
    std::string viewParameter;
    std::vector<std::string> views = {""};
    std::string notReady;  // /status's 503 before the first state
};

// A thread of a page's (its server's, its publisher's) that takes no signal: Ctrl-C and the
// like are the program's, which waits for them in a thread of its own, and a signal that came to
// one of these would end the program or be lost.
std::thread QuietThread(std::function<void()> body);

class PageCore {
  public:
    PageCore(PageOptions options, PageContent content);
    ~PageCore();  // stops it
    PageCore(const PageCore&) = delete;
    PageCore& operator=(const PageCore&) = delete;

    // Binds and starts serving; false with the reason when the address cannot be had.
    bool Start(std::string* error);
    std::uint16_t Port() const;
    std::string Url() const;  // http://ADDRESS:PORT/
    bool OnlyThisMachine() const;
    // Ends every connection and the server's thread, promptly, whatever the browsers do.
    void Stop();

    // The view's latest state (one line of JSON), from any thread: /status answers it from now
    // on and every open stream of the view is sent it.
    void Publish(std::size_t view, const std::string& json);

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace page
