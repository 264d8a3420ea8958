/*
 * Runs the station's page as a watcher of the station over a PageCore that serves the built-in web
 * files in a single view. The station calls Attach, then Changed at each change, then Detach.
 * Changed only sets a flag under m_mu and wakes the publisher thread that Start launches. The
 * publisher takes the view under m_viewMu, turns it into JSON and publishes it to view 0. It
 * spaces changes at least minInterval apart and sends the state again every REFRESH while nothing
 * changes. Stop ends the publisher before the core.
 */
#include "page/page_server.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "page/station_status.h"
#include "page/web_files.h"  // made at build time from page/web

namespace page {
namespace {

using Clock = std::chrono::steady_clock;

// While nothing changes the state is sent again this often: the run's time goes on, and a
// browser that has gone is noticed.
constexpr auto REFRESH = std::chrono::seconds(1);

// Copies every built-in file and leaves viewParameter empty, so the page has one view whatever the
// URL's query says.
PageContent StationContent() {
    PageContent content;
    for (const web::File& f : web::FILES) {
        content.files.push_back({f.name, f.body});
    }
    content.index = "index.html";
    content.notReady = "the station is starting";
    return content;
}

}  // namespace

class PageServer::Impl {
  public:
    explicit Impl(PageOptions options) : m_options(options), m_core(options, StationContent()) {}

    bool Start(std::string* error);
    void Stop();
    PageCore& Core() { return m_core; }

    void Attach(std::function<station::StationView()> view);
    void Changed();
    void Detach();

  private:
    void Publish(const std::string& json);  // with m_viewMu held
    void PublishLoop();

    const PageOptions m_options;
    PageCore m_core;
    // Lets Stop skip the join and the core's stop for a server that never started, and makes a
    // second Stop, such as the destructor's after an explicit one, do nothing.
    bool m_started = false;

    // Told by the station; the publisher waits on it.
    std::mutex m_mu;
    std::condition_variable m_wake;
    bool m_changed = false;
    bool m_stopping = false;
    std::thread m_publisher;

    // The station's view, taken by the publisher and by Detach.
    std::mutex m_viewMu;
    std::function<station::StationView()> m_view;
    // Sent again at each refresh after Detach, so open streams keep getting the run's final state;
    // while it is empty, a refresh with no view sends nothing.
    std::string m_lastJson;
};

bool PageServer::Impl::Start(std::string* error) {
    if (!m_core.Start(error)) {
        return false;
    }
    m_started = true;
    m_publisher = QuietThread([this] { PublishLoop(); });
    return true;
}

void PageServer::Impl::Publish(const std::string& json) {
    m_lastJson = json;
    m_core.Publish(0, json);
}

void PageServer::Impl::PublishLoop() {
    // Starting at the clock's epoch puts the first change's due time in the past, so that change
    // goes out at once.
    Clock::time_point last{};
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        // A timeout with no change falls through with m_changed false and sends the same state
        // again: the one-second refresh.
        m_wake.wait_for(lock, REFRESH, [this] { return m_changed || m_stopping; });
        if (m_stopping) {
            return;
        }
        if (m_changed) {
            // At once after a quiet spell; during a busy one at most every minInterval.
            const auto due = last + m_options.minInterval;
            // For example, with minInterval 150 ms and a change 100 ms after the last send, it
            // waits 50 ms more; Changed calls during that wait are merged into the one send.
            if (m_wake.wait_until(lock, due, [this] { return m_stopping; })) {
                return;
            }
        }
        // Cleared before unlocking, so a Changed that comes while the view is read sets it again
        // and gets a send of its own.
        m_changed = false;
        // Released so that Changed, which takes only m_mu, never waits while the JSON is built.
        lock.unlock();
        {
            std::lock_guard<std::mutex> view(m_viewMu);
            if (m_view) {
                Publish(StatusJson(m_view()));
            } else if (!m_lastJson.empty()) {
                Publish(m_lastJson);
            }
        }
        last = Clock::now();
        lock.lock();
    }
}

void PageServer::Impl::Attach(std::function<station::StationView()> view) {
    {
        std::lock_guard<std::mutex> lock(m_viewMu);
        m_view = std::move(view);
    }
    Changed();
}

void PageServer::Impl::Changed() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_changed = true;
    }
    m_wake.notify_one();
}

void PageServer::Impl::Detach() {
    std::lock_guard<std::mutex> lock(m_viewMu);
    if (m_view) {
        // Sent here, not by the publisher, because the view can still be called only until it is
        // cleared on the next line.
        Publish(StatusJson(m_view()));  // the last state: the run has ended
        m_view = nullptr;
    }
}

void PageServer::Impl::Stop() {
    if (!m_started) {
        return;
    }
    m_started = false;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined before the core stops, so no Publish reaches a stopped core.
    m_publisher.join();
    m_core.Stop();
}

PageServer::PageServer(PageOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}
PageServer::~PageServer() {
    Stop();
}
bool PageServer::Start(std::string* error) {
    return m_impl->Start(error);
}
std::uint16_t PageServer::Port() const {
    return m_impl->Core().Port();
}
std::string PageServer::Url() const {
    return m_impl->Core().Url();
}
bool PageServer::OnlyThisMachine() const {
    return m_impl->Core().OnlyThisMachine();
}
void PageServer::Stop() {
    m_impl->Stop();
}
void PageServer::Attach(std::function<station::StationView()> view) {
    m_impl->Attach(std::move(view));
}
void PageServer::Changed() {
    m_impl->Changed();
}
void PageServer::Detach() {
    m_impl->Detach();
}

}  // namespace page
