/*
 * Builds the line page's JSON and keeps it fresh. Start opens the database, runs one Update so
 * every span has figures before the page is served, starts the PageCore, then a thread runs Loop,
 * which calls Update each period until Stop. Update queries the spans in LINE_SPANS order and
 * publishes span i as view i, the same order LineContent registers the view names in. When a read
 * fails, the last good figures are published again with the error.
 */
#include "page/line_page.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "page/line_web_files.h"  // made at build time from page/web

namespace page {
namespace {

using json = nlohmann::ordered_json;

// Example: Rounded(87.456, 2) scales by 100 to 8745.6, rounds to 8746 and divides back to 87.46.
double Rounded(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

json TimeOrNull(const std::optional<records::Time>& t) {
    return t ? json(records::FormatUtc(*t)) : json(nullptr);
}

json CellJson(const records::CellFigures& c) {
    json j;
    j["cell"] = c.key;
    j["units"] = c.units;
    j["written"] = c.written;
    j["current"] = c.current;
    j["failed"] = c.failed;
    j["stopped"] = c.stopped;
    j["unfinished"] = c.unfinished;
    // To two decimals, as the report's CSV has it.
    j["yield_percent"] = c.yieldPercent ? json(Rounded(*c.yieldPercent, 2)) : json(nullptr);
    j["units_per_hour"] = Rounded(c.unitsPerHour, 1);
    // lastOutcome is dereferenced whenever lastTime is set, so a cell with a last time must also
    // carry an outcome.
    j["last"] = c.lastTime ? json{{"time", records::FormatUtc(*c.lastTime)},
                                  {"outcome", records::OutcomeWord(*c.lastOutcome)}}
                           : json(nullptr);
    return j;
}

PageContent LineContent() {
    PageContent content;
    for (const line_web::File& f : line_web::FILES) {
        content.files.push_back({f.name, f.body});
    }
    content.index = "line.html";
    content.viewParameter = "span";
    // Cleared so the view names follow LINE_SPANS exactly: index 0 is "today", the view a request
    // without a span gets.
    content.views.clear();
    for (records::SpanKind span : LINE_SPANS) {
        content.views.emplace_back(records::SpanWord(span));
    }
    content.notReady = "the line's figures are being read";
    return content;
}

}  // namespace

std::string LineJson(const records::LineFigures& line, const std::string& source,
                     const std::string& error) {
    json j;
    j["source"] = source;
    j["span"] = records::SpanWord(line.span);
    j["from"] = records::FormatUtc(line.range.from);
    j["before"] = records::FormatUtc(line.range.before);
    j["now"] = records::FormatUtc(line.now);
    j["silent_after_s"] = line.silentAfter.count();
    // An empty error becomes null, meaning the figures are current.
    j["error"] = error.empty() ? json(nullptr) : json(error);
    j["total"] = CellJson(line.total);
    json stations = json::array();
    for (const records::StationFigures& s : line.stations) {
        json cells = json::array();
        for (const records::CellFigures& c : s.cells) {
            cells.push_back(CellJson(c));
        }
        stations.push_back({{"host", s.host},
                            {"last_record", TimeOrNull(s.lastRecord)},
                            {"silent", s.silent},
                            {"total", CellJson(s.total)},
                            {"cells", std::move(cells)}});
    }
    j["stations"] = std::move(stations);
    json reasons = json::array();
    for (const records::ReasonLine& r : line.reasons) {
        reasons.push_back({{"count", r.count}, {"step", r.step}, {"reason", r.reason}});
    }
    j["reasons"] = std::move(reasons);
    j["chart"] = {{"day", records::DayText(line.day.from)},
                  {"written_per_hour", line.hourlyWritten}};
    // Texts from the records are whatever a station wrote: invalid UTF-8 is replaced.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// m_options is declared before m_core, so it is already filled when m_core reads m_options.page.
LinePage::LinePage(LineOptions options)
    : m_options(std::move(options)), m_core(m_options.page, LineContent()) {}

// Joins the loop thread before the members it uses are destroyed.
LinePage::~LinePage() {
    Stop();
}

// Order matters: no page is served without a first Update, and m_started is set only once all
// steps pass, so Stop after a failed Start does nothing.
bool LinePage::Start(std::string* error) {
    m_db = records::OpenRecordDatabase(m_options.source, records::Access::Read, error);
    if (m_db == nullptr || !Update(error) || !m_core.Start(error)) {
        return false;
    }
    m_started = true;
    m_thread = QuietThread([this] { Loop(); });
    return true;
}

std::string LinePage::Url() const {
    return m_core.Url();
}

bool LinePage::OnlyThisMachine() const {
    return m_core.OnlyThisMachine();
}

std::string LinePage::SourceName() const {
    // Before the database is open, or if opening failed, the source is shown redacted.
    return m_db != nullptr ? m_db->Name() : records::RedactedUrl(m_options.source);
}

void LinePage::OnProblem(std::function<void(const std::string&)> onProblem) {
    m_onProblem = std::move(onProblem);
}

// One `now` serves every span so they agree. A failure partway discards the spans already read; on
// the first call m_last is empty, so nothing is republished.
bool LinePage::Update(std::string* error) {
    const records::Time now = std::chrono::system_clock::now();
    std::vector<records::LineFigures> figures;
    records::LineRows first;
    for (records::SpanKind span : LINE_SPANS) {
        records::LineQuery query = records::MakeLineQuery(span, now, m_options.silentAfter);
        // The stations' last records and the day's chart are the same for every span: read
        // with the first.
        query.lineWide = figures.empty();
        records::LineRows rows;
        if (!m_db->Line(query, &rows, error)) {
            // The last figures stay, said to be old; the page says why.
            for (std::size_t i = 0; i < m_last.size(); ++i) {
                m_core.Publish(i, LineJson(m_last[i], m_db->Name(), *error));
            }
            return false;
        }
        figures.push_back(records::MakeLineFigures(rows, query, span, now, m_options.silentAfter));
    }
    for (std::size_t i = 0; i < figures.size(); ++i) {
        m_core.Publish(i, LineJson(figures[i], m_db->Name()));
    }
    // Kept so a later failed read can republish them.
    m_last = std::move(figures);
    return true;
}

void LinePage::Loop() {
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        // Returns when Stop has set m_stopping; otherwise it wakes after each period. The lock is
        // released during Update so Stop is never kept waiting.
        if (m_wake.wait_for(lock, m_options.period, [this] { return m_stopping; })) {
            return;
        }
        lock.unlock();
        std::string error;
        const std::string problem = Update(&error) ? std::string() : error;
        // The callback runs only on change: three failures with one message call it once, and the
        // next success calls it with an empty string.
        if (problem != m_problem) {
            m_problem = problem;
            if (m_onProblem) {
                m_onProblem(problem);
            }
        }
        lock.lock();
    }
}

void LinePage::Stop() {
    if (!m_started) {
        return;
    }
    m_started = false;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // Set under the lock so Loop's predicate cannot miss it between its check and its wait.
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined before the core stops, so no Publish reaches a stopped core.
    m_thread.join();
    m_core.Stop();
}

}  // namespace page
