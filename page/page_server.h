// The station's live page: a small HTTP server that shows the station in a browser, one tile per
// port, and answers GET /status with the same state as JSON. It watches the station and controls
// nothing.
//
//   /           the page (index.html), /style.css, /page.js: files of page/web, built in
//   /status     the station as one JSON object (page/station_status.h)
//   /events     Server-Sent Events: the same object at every change, at most every
//               PageOptions::minInterval, and once a second while nothing changes
//
// No worker of the station waits on it: Changed() only marks and wakes; a thread of the server
// takes the views and hands each browser its latest one, so a browser that reads slowly skips
// states, and one that has taken nothing of its stream for PageOptions::stallLimit is dropped.
// Only GET and HEAD are answered (405 otherwise), only these paths (404), only under the page's
// own address (a Host naming anything else: 421), requests are small (431, 413), and clients are
// limited (503, after their request). Every answer carries the same security fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "station/station.h"

namespace page {

struct PageOptions {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    std::uint16_t port = 0;             // 0: a free port, see PageServer::Port
    std::size_t maxStreams = 16;        // open pages at once
    std::size_t maxConnections = 32;    // connections at once, pages included
    std::chrono::milliseconds minInterval{150};
    std::chrono::milliseconds stallLimit{10000};   // a stream may stand still this long
    std::chrono::milliseconds requestLimit{5000};  // a request must have come within this
};

class PageServer : public station::IStationWatcher {
  public:
    explicit PageServer(PageOptions options = {});
    ~PageServer() override;  // stops it
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds and starts serving; false with the reason when the address cannot be had.
    bool Start(std::string* error);
    // The port bound (the free one picked for port 0).
    std::uint16_t Port() const;
    // http://ADDRESS:PORT/
    std::string Url() const;
    // Whether only this machine reaches it (a loopback address).
    bool OnlyThisMachine() const;
    // Ends every connection and the server's threads, promptly, whatever the browsers do.
    void Stop();

    // station::IStationWatcher
    void Attach(std::function<station::StationView()> view) override;
    void Changed() override;
    void Detach() override;

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace page
