// The line's page: every station (host) that writes into one database, a row each with a cell
// per port, over the span a viewer picks (this shift, today, the last hour), kept up to date
// while it is open; GET /status?span=... gives the same as JSON. It reads the database only
// (records::Access::Read: read-only transactions, an SQLite file opened read-only) and shows it
// only by its name without a password.
//
//   /                 the page (line.html), /line.css, /line.js: files of page/web, built in
//   /status?span=S    the line over span S (shift, today or hour; today without one) as JSON
//   /events?span=S    Server-Sent Events: the same at every update
//
// The HTTP side, with its limits and security fields, is page/page_core.h's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "page/page_core.h"
#include "records/database.h"
#include "records/line_figures.h"

namespace page {

struct LineOptions {
    std::string source;                         // an SQLite file or a postgresql:// URL
    std::chrono::seconds silentAfter{10 * 60};  // a station without a record this long is silent
    std::chrono::milliseconds period{3000};     // between updates
    PageOptions page;
};

// The views of the page, in the order of records::SpanKind's words: "today" first, the one a
// URL without a span gets.
inline constexpr records::SpanKind LINE_SPANS[] = {
    records::SpanKind::Today, records::SpanKind::Shift, records::SpanKind::Hour};

// The line as one line of JSON: what /status answers and every event carries. source is the
// database's name (without a password); error, when not empty, why the figures are not new.
std::string LineJson(const records::LineFigures& line, const std::string& source,
                     const std::string& error = "");

class LinePage {
  public:
    explicit LinePage(LineOptions options);
    ~LinePage();  // stops it
    LinePage(const LinePage&) = delete;
    LinePage& operator=(const LinePage&) = delete;

    // Opens the database for reading, takes its first figures and serves the page; false with
    // the reason (without a password) when either cannot be done.
    bool Start(std::string* error);
    std::string Url() const;
    bool OnlyThisMachine() const;
    std::string SourceName() const;
    // Called with each update's problem as it begins (an empty one when it has passed): the
    // page goes on showing the last figures, marked as old, and tries again.
    void OnProblem(std::function<void(const std::string&)> onProblem);
    void Stop();

  private:
    // One update of every span; false with why when the database could not be read.
    bool Update(std::string* error);
    void Loop();

    const LineOptions m_options;
    PageCore m_core;
    std::unique_ptr<records::RecordDatabase> m_db;
    std::function<void(const std::string&)> m_onProblem;
    std::string m_problem;
    std::vector<records::LineFigures> m_last;  // per span, for a failed update

    std::mutex m_mu;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_started = false;
    std::thread m_thread;
};

}  // namespace page
