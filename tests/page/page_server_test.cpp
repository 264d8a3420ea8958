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
#include <vector>

#include <nlohmann/json.hpp>

#include "page/page_server.h"
#include "tests/page/http_probe.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: the machine is shared and the tests run side by side.
constexpr auto WITHIN = 30s;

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
    // The Host field a browser sends for the page.
    std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n"; }
    std::string Get(const std::string& path) {
        return HttpRequest(m_port, "GET " + path + " HTTP/1.1\r\n" + Host() + "\r\n");
    }
    std::string Events() const { return "GET /events HTTP/1.1\r\n" + Host() + "\r\n"; }
    // Until /status answers 200: the first state has been taken.
    void WaitForStatus() {
        const auto until = std::chrono::steady_clock::now() + WITHIN;
        while (HttpStatus(Get("/status")) != 200 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
    }

    // Idle connections (with a long request limit) until one more is refused; the refusal.
    std::string FillConnections() {
        for (int i = 0; i < 64; ++i) {
            m_idle.push_back(std::make_unique<HttpProbe>(m_port));
            HttpProbe over(m_port);
            over.Send("GET / HTTP/1.1\r\n" + Host() + "\r\n");
            over.ReadToEnd(WITHIN);
            if (HttpStatus(over.Received()) == 503) {
                return over.Received();
            }
        }
        return {};
    }

    std::unique_ptr<page::PageServer> m_server;
    std::uint16_t m_port = 0;
    std::vector<std::unique_ptr<HttpProbe>> m_idle;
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
    const std::string h = Host();
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n" + h + "\r\n", 200, "text/html"},
        {"GET /?from=line3 HTTP/1.1\r\n" + h + "\r\n", 200, "text/html"},
        {"GET /style.css HTTP/1.1\r\n" + h + "\r\n", 200, "text/css"},
        {"GET /page.js HTTP/1.1\r\n" + h + "\r\n", 200, "text/javascript"},
        {"GET /status HTTP/1.1\r\n" + h + "\r\n", 200, "application/json"},
        {"GET /status HTTP/1.0\r\n\r\n", 200, "application/json"},  // 1.0 needs no Host
        {"GET /index.htm HTTP/1.1\r\n" + h + "\r\n", 404, "text/plain"},
        {"GET /../../etc/passwd HTTP/1.1\r\n" + h + "\r\n", 404, "text/plain"},
        {"GET /status/ HTTP/1.1\r\n" + h + "\r\n", 404, "text/plain"},
        {"GET /favicon.ico HTTP/1.1\r\n" + h + "\r\n", 404, "text/plain"},
        {"POST /status HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}", 405, "text/plain"},
        {"PUT / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 405, "text/plain"},
        {"DELETE /status HTTP/1.1\r\n" + h + "\r\n", 405, "text/plain"},
        {"OPTIONS * HTTP/1.1\r\n" + h + "\r\n", 405, "text/plain"},
        {"GET /" + big + " HTTP/1.1\r\n" + h + "\r\n", 431, ""},
        {"GET / HTTP/1.1\r\n" + h + "Cookie: " + big + "\r\n\r\n", 431, ""},
        {"GET / HTTP/1.1\r\n" + h + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413,
         ""},
        {"NOT HTTP AT ALL\r\n\r\n", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::string answer = HttpRequest(m_port, c.request);
        EXPECT_EQ(HttpStatus(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(HttpField(answer, "Content-Type").rfind(c.type, 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(HttpField(answer, "Content-Length"), std::to_string(HttpBody(answer).size()));
        if (c.status == 405) {
            EXPECT_EQ(HttpField(answer, "Allow"), "GET, HEAD");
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
    ASSERT_TRUE(stream.Send(Events()));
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
    ASSERT_TRUE(stalled.Send(Events()));  // and never reads
    HttpProbe reader(m_port);
    ASSERT_TRUE(reader.Send(Events()));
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
        another.Send(Events());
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
        stream->Send(Events());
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
    ASSERT_TRUE(stream.Send(Events()));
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

// A page of another site may have its own name resolve to the station (DNS rebinding) and then
// read it as its own: only a Host that names the page's address gets an answer, and a refused
// one carries nothing of the station.
TEST_F(PageServerTest, OnlyAHostThatNamesThePageIsAnswered) {
    FakeStation station;
    StartServer();
    m_server->Attach(station.View());
    WaitForStatus();
    const std::string port = std::to_string(m_port);
    struct Case {
        std::string fields;  // the request's Host fields, each with its line end
        int status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:" + port + "\r\n", 200},
        {"Host: [::1]:" + port + "\r\n", 200},
        {"Host: evil.example\r\n", 421},
        {"Host: evil.example:" + port + "\r\n", 421},
        {"Host: localhost.evil.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1.nip.io:" + port + "\r\n", 421},
        {"Host: 192.0.2.1:" + port + "\r\n", 421},
        {"Host: 127.0.0.1\r\n", 421},  // port 80
        {"Host: 127.0.0.1:" + std::to_string(m_port + 1) + "\r\n", 421},
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 400},
        {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 400},
        {"", 400},
        {"Host: \r\n", 400},
        {"Host: 127.0.0.1:\r\n", 400},
        {"Host: 127.0.0.1:" + port + "x\r\n", 400},
        {"Host: ::1:" + port + "\r\n", 400},
        {"Host: [::1:" + port + "\r\n", 400},
        {"Host: [evil.example]:" + port + "\r\n", 400},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/status", "/events", "/"}) {
            SCOPED_TRACE(std::string(path) + " " + c.fields);
            HttpProbe probe(m_port);
            probe.Send(std::string("GET ") + path + " HTTP/1.1\r\n" + c.fields + "\r\n");
            if (std::string(path) == "/events" && c.status == 200) {
                EXPECT_EQ(HttpStatus(probe.ReadUntil("data: ", WITHIN)), 200);
                continue;
            }
            EXPECT_TRUE(probe.ReadToEnd(WITHIN));
            const std::string& answer = probe.Received();
            EXPECT_EQ(HttpStatus(answer), c.status) << answer.substr(0, 200);
            if (c.status != 200) {
                EXPECT_EQ(answer.find("ttyUSB0"), std::string::npos) << answer;
                EXPECT_EQ(answer.find("run-1"), std::string::npos) << answer;
            }
        }
    }
}

// Served on every address: the one given (which a browser on the machine may use as it was
// said) and the one a connection came in on name the page, other addresses do not.
TEST(PageServerHostTest, TheGivenAddressAndTheOneReachedNameThePage) {
    page::PageOptions options;
    options.address = "0.0.0.0";
    page::PageServer server(options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    const std::string port = std::to_string(server.Port());
    const std::pair<std::string, int> cases[] = {
        {"0.0.0.0:" + port, 404},  // the page, with no such path
        {"127.0.0.1:" + port, 404},
        {"192.0.2.1:" + port, 421},
        {"0.0.0.0:" + std::to_string(server.Port() + 1), 421},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(HttpStatus(HttpRequest(server.Port(),
                                         "GET /nothing HTTP/1.1\r\nHost: " + host + "\r\n\r\n")),
                  status);
    }
}

// HEAD is GET without the body: the same status and fields, Content-Length that of GET's body.
TEST_F(PageServerTest, HeadIsAnsweredLikeGetWithoutTheBody) {
    FakeStation station;
    StartServer();
    m_server->Attach(station.View());
    WaitForStatus();
    for (const char* path : {"/", "/style.css", "/page.js", "/status", "/nothing", "/events"}) {
        SCOPED_TRACE(path);
        const std::string target = std::string(path) + " HTTP/1.1\r\n" + Host() + "\r\n";
        HttpProbe get(m_port);
        get.Send("GET " + target);
        get.ReadUntil(std::string(path) == "/events" ? "data: " : "\x01", 5s);
        HttpProbe head(m_port);
        head.Send("HEAD " + target);
        EXPECT_TRUE(head.ReadToEnd(WITHIN));
        const std::string& answer = head.Received();
        EXPECT_EQ(HttpStatus(answer), HttpStatus(get.Received())) << answer;
        EXPECT_EQ(HttpBody(answer), "");
        for (const char* field : {"Content-Type", "Cache-Control", "Content-Security-Policy",
                                  "X-Content-Type-Options", "Connection"}) {
            EXPECT_EQ(HttpField(answer, field), HttpField(get.Received(), field)) << field;
        }
        if (std::string(path) == "/events") {
            EXPECT_EQ(HttpField(answer, "Content-Length"), "");
        } else {
            EXPECT_EQ(HttpField(answer, "Content-Length"),
                      std::to_string(HttpBody(get.Received()).size()));
        }
    }
}

// Every answer carries the page's security fields, the event stream and the refusals too.
TEST_F(PageServerTest, EveryAnswerCarriesTheSameSecurityFields) {
    page::PageOptions options;
    options.maxStreams = 1;
    options.maxConnections = 3;
    options.requestLimit = 60s;  // idle connections stay for the server-full case
    FakeStation station;
    StartServer(options);
    m_server->Attach(station.View());
    WaitForStatus();
    const char* fields[] = {"Cache-Control", "X-Content-Type-Options", "Content-Security-Policy",
                            "Referrer-Policy", "Cross-Origin-Resource-Policy"};
    const std::string page = Get("/");
    EXPECT_EQ(HttpField(page, "X-Content-Type-Options"), "nosniff");
    EXPECT_NE(HttpField(page, "Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_EQ(HttpField(page, "Cache-Control"), "no-store");

    const std::string h = Host();
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"the status", "GET /status HTTP/1.1\r\n" + h + "\r\n", 200},
        {"the stream", Events(), 200},
        {"a page too many", Events(), 503},  // the stream above holds the only place
        {"no such page", "GET /x HTTP/1.1\r\n" + h + "\r\n", 404},
        {"not GET", "DELETE / HTTP/1.1\r\n" + h + "\r\n", 405},
        {"another host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
        {"not a request", "NOT HTTP\r\n\r\n", 400},
        {"too large", "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n" + h + "\r\n", 431},
    };
    std::vector<std::unique_ptr<HttpProbe>> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held.push_back(std::make_unique<HttpProbe>(m_port));
        held.back()->Send(c.request);
        const std::string& answer = held.back()->ReadUntil("\r\n\r\n", WITHIN);
        EXPECT_EQ(HttpStatus(answer), c.status) << answer.substr(0, 200);
        for (const char* field : fields) {
            EXPECT_EQ(HttpField(answer, field), HttpField(page, field)) << field;
        }
        if (c.name != "the stream") {
            held.pop_back();
        }
    }
    // The server full: idle connections and the stream fill its three.
    const std::string answer = FillConnections();
    EXPECT_EQ(HttpStatus(answer), 503) << answer;
    for (const char* field : fields) {
        EXPECT_EQ(HttpField(answer, field), HttpField(page, field)) << field;
    }
}

// A connection over the limit is told so after its request has been read, and the answer ends
// in order: its browser reads the whole 503 rather than a reset, whatever else it sent.
TEST_F(PageServerTest, AServerFullIsSaidAfterTheRequestWithoutAReset) {
    page::PageOptions options;
    options.maxConnections = 1;
    options.requestLimit = 60s;
    StartServer(options);
    ASSERT_EQ(HttpStatus(FillConnections()), 503);
    const std::string h = Host();
    const std::string requests[] = {
        "GET / HTTP/1.1\r\n" + h + "\r\n",
        "HEAD / HTTP/1.1\r\n" + h + "\r\n",
        "GET / HTTP/1.1\r\n" + h + "\r\nGET /status HTTP/1.1\r\n" + h + "\r\n",  // pipelined
        "GET / HTTP/1.1\r\n" + h + "Content-Length: 600\r\n\r\n" + std::string(600, 'b'),
        "GET / HTTP/1.1\r\n" + h + "Cookie: " + std::string(7000, 'c') + "\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        for (int i = 0; i < 10; ++i) {
            HttpProbe over(m_port);
            ASSERT_TRUE(over.Send(request));
            EXPECT_TRUE(over.ReadToEnd(WITHIN));
            EXPECT_FALSE(over.Reset()) << "reset after: " << over.Received();
            EXPECT_EQ(HttpStatus(over.Received()), 503) << over.Received();
            if (request.rfind("HEAD", 0) == 0) {
                EXPECT_EQ(HttpBody(over.Received()), "");
            } else {
                EXPECT_EQ(HttpField(over.Received(), "Content-Length"),
                          std::to_string(HttpBody(over.Received()).size()));
            }
        }
    }
}

// Pages that take nothing of their streams (16 of them hold every place in the attack) are
// dropped once their data has stood still for the stall limit, whether the states are small
// and come at the station's pace or are large: their places come free for a page that reads,
// and the page that was reading all along keeps its own.
TEST_F(PageServerTest, PagesThatStopReadingAreDroppedAndTheirPlacesFreed) {
    struct Case {
        const char* name;
        std::size_t ports;
        std::size_t adapterSize;
    };
    const Case cases[] = {
        {"small states", 2, 0},
        {"large states", 8, 16 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page::PageOptions options;
        options.stallLimit = 2s;
        options.maxStreams = 4;
        FakeStation station(c.ports, c.adapterSize);
        StartServer(options);
        m_server->Attach(station.View());
        HttpProbe reader(m_port);
        ASSERT_TRUE(reader.Send(Events()));
        std::vector<std::unique_ptr<HttpProbe>> stalled;
        for (std::size_t i = 1; i < options.maxStreams; ++i) {
            stalled.push_back(std::make_unique<HttpProbe>(m_port, 4096));
            ASSERT_TRUE(stalled.back()->Send(Events()));  // and never read
        }
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            for (long n = 1; !stop; ++n) {
                station.SetWritten(n);
                m_server->Changed();
                std::this_thread::sleep_for(20ms);
            }
        });
        EXPECT_TRUE(WaitForWritten(reader, 1));
        // Every stalled page is dropped (found without reading it) while the reader reads on.
        const auto until = std::chrono::steady_clock::now() + 2 * WITHIN;
        auto allGone = [&] {
            return std::all_of(stalled.begin(), stalled.end(),
                               [](const auto& p) { return p->PeerGone(); });
        };
        while (!allGone() && std::chrono::steady_clock::now() < until) {
            reader.ReadUntil("\x01", 100ms);
        }
        EXPECT_TRUE(allGone()) << "a page that takes nothing was kept";
        // Their places are free: as many pages as they held are served.
        std::vector<std::unique_ptr<HttpProbe>> fresh;
        for (std::size_t i = 1; i < options.maxStreams; ++i) {
            fresh.push_back(std::make_unique<HttpProbe>(m_port));
            fresh.back()->Send(Events());
            EXPECT_EQ(HttpStatus(fresh.back()->ReadUntil("\r\n\r\n", WITHIN)), 200);
            reader.ReadUntil("\x01", 10ms);
        }
        stop = true;
        worker.join();
        EXPECT_FALSE(reader.Closed()) << "the reading page was dropped";
        m_server->Stop();
    }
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
