// The page's server in-process, as browsers and scripts reach it over sockets: only its own few
// paths and only GET, small requests, a limit of open pages, the latest state to each page, and
// a station that never waits on a browser, even one that has stopped reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "page/page_server.h"
#include "tests/page/http_probe.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: the machine is shared and the tests run side by side.
constexpr auto WITHIN = 30s;
const std::string EVENTS = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";

// A station as the page sees it: a view whose written count the test sets.
class FakeStation {
  public:
    explicit FakeStation(std::size_t ports = 1, std::size_t adapterSize = 0) {
        for (std::size_t i = 0; i < ports; ++i) {
            station::StationPortView p;
            p.port = "ttyUSB" + std::to_string(i);
            p.adapter = std::string(adapterSize, 'a');
            p.state = "waiting";
            m_view.ports.push_back(p);
        }
        m_view.run = "run-1";
    }
    std::function<station::StationView()> View() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mu);
            ++views;
            return m_view;
        };
    }
    void SetWritten(long n) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_view.totals.written = n;
    }
    void SetDone() {
        std::lock_guard<std::mutex> lock(m_mu);
        m_view.done = true;
    }
    std::atomic<int> views{0};

  private:
    std::mutex m_mu;
    station::StationView m_view;
};

// The last event's object in what a stream has received so far (null when none).
json LastEvent(const std::string& received) {
    const std::size_t at = received.rfind("data: ");
    if (at == std::string::npos) {
        return nullptr;
    }
    const std::size_t end = received.find("\n\n", at);
    if (end == std::string::npos) {
        return LastEvent(received.substr(0, at));
    }
    return json::parse(received.substr(at + 6, end - at - 6));
}

// Reads a stream until its last event shows `written` units or more.
bool WaitForWritten(HttpProbe& stream, long written) {
    const auto until = std::chrono::steady_clock::now() + WITHIN;
    while (std::chrono::steady_clock::now() < until && !stream.Closed()) {
        stream.ReadUntil("\n\n\x01", 50ms);  // whatever came
        const json last = LastEvent(stream.Received());
        if (!last.is_null() && last["totals"]["written"].get<long>() >= written) {
            return true;
        }
    }
    return false;
}

class PageServerTest : public ::testing::Test {
  protected:
    void StartServer(page::PageOptions options = {}) {
        m_server = std::make_unique<page::PageServer>(options);
        std::string error;
        ASSERT_TRUE(m_server->Start(&error)) << error;
        m_port = m_server->Port();
        ASSERT_NE(m_port, 0);
    }
    std::string Get(const std::string& path) {
        return HttpRequest(m_port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Until /status answers 200: the first state has been taken.
    void WaitForStatus() {
        const auto until = std::chrono::steady_clock::now() + WITHIN;
        while (HttpStatus(Get("/status")) != 200 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
    }

    std::unique_ptr<page::PageServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(PageServerTest, AnswersOnlyItsOwnPathsAndOnlyGet) {
    FakeStation station;
    StartServer();
    EXPECT_EQ(HttpStatus(Get("/status")), 503) << "no state before the station is attached";
    m_server->Attach(station.View());
    WaitForStatus();

    struct Case {
        std::string request;
        int status;
        std::string type;  // the start of Content-Type, when it matters
    };
    const std::string big(20000, 'x');
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 200, "text/html"},
        {"GET /?from=line3 HTTP/1.1\r\n\r\n", 200, "text/html"},
        {"GET /style.css HTTP/1.1\r\n\r\n", 200, "text/css"},
        {"GET /page.js HTTP/1.1\r\n\r\n", 200, "text/javascript"},
        {"GET /status HTTP/1.1\r\n\r\n", 200, "application/json"},
        {"GET /index.htm HTTP/1.1\r\n\r\n", 404, "text/plain"},
        {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", 404, "text/plain"},
        {"GET /status/ HTTP/1.1\r\n\r\n", 404, "text/plain"},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", 404, "text/plain"},
        {"POST /status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, "text/plain"},
        {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "text/plain"},
        {"DELETE /status HTTP/1.1\r\n\r\n", 405, "text/plain"},
        {"HEAD / HTTP/1.1\r\n\r\n", 405, "text/plain"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 405, "text/plain"},
        {"GET /" + big + " HTTP/1.1\r\n\r\n", 431, ""},
        {"GET / HTTP/1.1\r\nCookie: " + big + "\r\n\r\n", 431, ""},
        {"GET / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413, ""},
        {"NOT HTTP AT ALL\r\n\r\n", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::string answer = HttpRequest(m_port, c.request);
        EXPECT_EQ(HttpStatus(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(HttpField(answer, "Content-Type").rfind(c.type, 0), 0u) << answer.substr(0, 200);
        if (c.status == 405) {
            EXPECT_EQ(HttpField(answer, "Allow"), "GET");
        }
        if (c.status == 200) {
            EXPECT_EQ(HttpField(answer, "X-Content-Type-Options"), "nosniff");
            EXPECT_NE(HttpField(answer, "Content-Security-Policy").find("default-src 'none'"),
                      std::string::npos);
        }
    }
    const json status = json::parse(HttpBody(Get("/status")));
    EXPECT_EQ(status["run"], "run-1");
    EXPECT_EQ(status["ports"][0]["port"], "ttyUSB0");
}

TEST_F(PageServerTest, APageGetsTheLatestStateAndTheLastOneAtTheEnd) {
    FakeStation station;
    StartServer();
    m_server->Attach(station.View());
    HttpProbe stream(m_port);
    ASSERT_TRUE(stream.Send(EVENTS));
    stream.ReadUntil("\n\n", WITHIN);
    EXPECT_EQ(HttpStatus(stream.Received()), 200);
    EXPECT_EQ(HttpField(stream.Received(), "Content-Type").rfind("text/event-stream", 0), 0u);
    // Many changes at once: the page skips to the latest.
    for (long n = 1; n <= 500; ++n) {
        station.SetWritten(n);
        m_server->Changed();
    }
    EXPECT_TRUE(WaitForWritten(stream, 500)) << stream.Received().substr(0, 300);
    EXPECT_LT(std::count(stream.Received().begin(), stream.Received().end(), '\n'), 2 * 100)
        << "every change was sent, not the latest";
    // The end: the station's last change and Detach; the page gets the final state, and the
    // view is never taken after Detach.
    station.SetWritten(501);
    station.SetDone();
    m_server->Changed();
    m_server->Detach();
    const int views = station.views;
    EXPECT_TRUE(WaitForWritten(stream, 501));
    EXPECT_EQ(LastEvent(stream.Received())["done"], true);
    std::this_thread::sleep_for(1500ms);  // past a refresh
    EXPECT_EQ(station.views, views) << "a view was taken after Detach";
    EXPECT_EQ(json::parse(HttpBody(Get("/status")))["totals"]["written"], 501);
}

// A station's worker is never held by the page: Changed() returns while the server is busy
// taking a view, and while a browser that has stopped reading has filled its connection.
TEST_F(PageServerTest, NeitherASlowViewNorAStalledBrowserHoldsTheStation) {
    page::PageOptions options;
    options.stallLimit = 2s;
    options.maxStreams = 2;
    // Eight ports with long adapter names: each state is over 128 KiB, so that a browser that
    // does not read soon fills its connection.
    FakeStation station(8, 16 * 1024);
    StartServer(options);

    std::mutex mu;
    std::condition_variable cv;
    bool inView = false;
    bool release = false;
    auto view = station.View();
    m_server->Attach([&] {
        std::unique_lock<std::mutex> lock(mu);
        inView = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return view();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, WITHIN, [&] { return inView; }));
    }
    for (int i = 0; i < 100000; ++i) {
        m_server->Changed();  // the server is inside the view: this must not wait for it
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();

    HttpProbe stalled(m_port, 4096);
    ASSERT_TRUE(stalled.Send(EVENTS));  // and never reads
    HttpProbe reader(m_port);
    ASSERT_TRUE(reader.Send(EVENTS));
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::thread worker([&] {
        for (long n = 1; !stop; ++n) {
            station.SetWritten(n);
            m_server->Changed();
            changes = n;
            std::this_thread::sleep_for(5ms);
        }
    });
    // The reading page keeps up while the stalled one holds nothing.
    EXPECT_TRUE(WaitForWritten(reader, 1));
    const long seen = changes;
    bool caughtUp = false;
    const auto until = std::chrono::steady_clock::now() + WITHIN;
    while (!caughtUp && std::chrono::steady_clock::now() < until) {
        reader.ReadUntil("\x01", 50ms);
        const json last = LastEvent(reader.Received());
        caughtUp = !last.is_null() && last["totals"]["written"].get<long>() > seen + 20;
    }
    EXPECT_TRUE(caughtUp) << "the reading page fell behind";
    // The stalled page is dropped after the stall limit: its place (one of two) comes free
    // while the reading page keeps its own.
    int status = 0;
    const auto freed = std::chrono::steady_clock::now() + WITHIN;
    while (status != 200 && std::chrono::steady_clock::now() < freed) {
        HttpProbe another(m_port);
        another.Send(EVENTS);
        status = HttpStatus(another.ReadUntil("\r\n\r\n", WITHIN));
        reader.ReadUntil("\x01", 100ms);
    }
    EXPECT_EQ(status, 200) << "a stalled browser was kept";
    stop = true;
    worker.join();
    EXPECT_FALSE(reader.Closed());
    m_server->Detach();
    m_server->Stop();  // promptly, with a page still open
    EXPECT_TRUE(reader.ReadToEnd(WITHIN));
}

TEST_F(PageServerTest, OpenPagesAreLimited) {
    page::PageOptions options;
    options.maxStreams = 2;
    FakeStation station;
    StartServer(options);
    m_server->Attach(station.View());
    WaitForStatus();
    auto open = [&] {
        auto stream = std::make_unique<HttpProbe>(m_port);
        stream->Send(EVENTS);
        stream->ReadUntil("\r\n\r\n", WITHIN);
        return stream;
    };
    auto first = open();
    auto second = open();
    EXPECT_EQ(HttpStatus(first->Received()), 200);
    EXPECT_EQ(HttpStatus(second->Received()), 200);
    auto third = open();
    EXPECT_EQ(HttpStatus(third->Received()), 503);
    EXPECT_EQ(HttpStatus(Get("/status")), 200) << "a full house still answers /status";
    // A page closed frees its place.
    first->Close();
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + WITHIN;
    while (status != 200 && std::chrono::steady_clock::now() < until) {
        status = HttpStatus(open()->Received());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
}

// A station started again at once serves its page on the same port, although the last run's
// connections to the browsers have only just closed.
TEST_F(PageServerTest, AStationStartedAgainGetsItsPortBack) {
    FakeStation station;
    StartServer();
    m_server->Attach(station.View());
    HttpProbe stream(m_port);
    ASSERT_TRUE(stream.Send(EVENTS));
    stream.ReadUntil("data: ", WITHIN);
    m_server->Detach();
    m_server->Stop();
    EXPECT_TRUE(stream.ReadToEnd(WITHIN));

    page::PageOptions again;
    again.port = m_port;
    page::PageServer second(again);
    std::string error;
    EXPECT_TRUE(second.Start(&error)) << error;

    // Two at once on one port: the second is refused with a reason.
    page::PageServer third(again);
    EXPECT_FALSE(third.Start(&error));
    EXPECT_NE(error.find(std::to_string(m_port)), std::string::npos) << error;
}

TEST(PageServerAddressTest, AnAddressThatIsNoIpAddressIsRefused) {
    for (const char* address : {"localhost", "", "300.1.2.3", "127.0.0.1:80"}) {
        page::PageOptions options;
        options.address = address;
        page::PageServer server(options);
        std::string error;
        EXPECT_FALSE(server.Start(&error)) << address;
        EXPECT_NE(error.find("no IP address"), std::string::npos) << error;
    }
    page::PageOptions v6;
    v6.address = "::1";
    page::PageServer server(v6);
    std::string error;
    if (server.Start(&error)) {  // a machine without IPv6 has no ::1
        EXPECT_EQ(server.Url(), "http://[::1]:" + std::to_string(server.Port()) + "/");
    }
}

}  // namespace
