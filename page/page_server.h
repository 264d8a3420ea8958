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
// The HTTP side, with its limits and security fields, is page/page_core.h's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "page/page_core.h"
#include "station/station.h"

namespace page {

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
