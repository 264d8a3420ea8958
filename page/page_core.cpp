#include "page/page_core.h"

#include <list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace page {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Message = std::shared_ptr<const std::string>;

// A browser's request is a line and some headers; nothing here takes a body.
constexpr std::size_t HEADER_LIMIT = 8 * 1024;
constexpr std::size_t BODY_LIMIT = 1024;
// The page's own files only: no script, style or font from elsewhere, no frames.
constexpr const char* CONTENT_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A connection over the limit is told so: its request is read within this, then answered 503;
// this many at once, and those beyond them are closed at once.
constexpr auto BUSY_READ_LIMIT = std::chrono::seconds(1);
constexpr std::size_t MAX_REFUSING = 32;
// After an answer, what the browser still sends is read and dropped for this long (and this
// much at most) while it closes its side, so that the answer is not lost to a reset.
constexpr auto LINGER = std::chrono::seconds(1);
constexpr std::size_t LINGER_LIMIT = 64 * 1024;
// The system's send buffer of an event stream: what a browser has not taken stays within it,
// and the station's states wait in the server (only the latest) rather than pile up there.
constexpr int STREAM_SEND_BUFFER = 32 * 1024;

// Every answer's own fields, the event stream's and the refusals' too: never cached, never
// sniffed, nothing but the page's own files, no referrer, and not to be read by other sites.
void SetCommonFields(http::fields& fields) {
    fields.set(http::field::cache_control, "no-store");
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Content-Security-Policy", CONTENT_POLICY);
    fields.set("Referrer-Policy", "no-referrer");
    fields.set("Cross-Origin-Resource-Policy", "same-origin");
}

// An IPv4 address reached over IPv6 (::ffff:a.b.c.d) as the IPv4 address it is.
net::ip::address Plain(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    }
    return a;
}

enum class HostIs { THIS_PAGE, MALFORMED, ELSEWHERE };

// Whether a request's Host names this page: "localhost" or a loopback address, the address the
// page was told to serve on, or the one the connection came in on, each with the page's port
// (none for port 80). A page of another site that has its own name resolve to the station (DNS
// rebinding) sends that name: it is refused, and so is every other name.
HostIs CheckHost(std::string_view host, const net::ip::address& listen,
                 const net::ip::address& local, std::uint16_t port) {
    std::string_view name = host;
    std::optional<std::string_view> portText;
    const bool bracketed = !host.empty() && host.front() == '[';
    if (bracketed) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return HostIs::MALFORMED;
        }
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return HostIs::MALFORMED;
            }
            portText = rest.substr(1);
        }
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
    }
    if (name.empty()) {
        return HostIs::MALFORMED;
    }
    if (portText) {
        if (portText->empty() || portText->size() > 5 ||
            portText->find_first_not_of("0123456789") != std::string_view::npos) {
            return HostIs::MALFORMED;
        }
        if (std::stoul(std::string(*portText)) != port) {
            return HostIs::ELSEWHERE;
        }
    } else if (port != 80) {
        return HostIs::ELSEWHERE;
    }
    beast::error_code ec;
    net::ip::address named;
    if (bracketed) {
        named = net::ip::make_address_v6(std::string(name), ec);
        if (ec) {
            return HostIs::MALFORMED;
        }
    } else {
        if (beast::iequals(beast::string_view(name.data(), name.size()), "localhost")) {
            return HostIs::THIS_PAGE;
        }
        named = net::ip::make_address_v4(std::string(name), ec);
        if (ec) {
            return HostIs::ELSEWHERE;  // a name
        }
    }
    named = Plain(named);
    if (named.is_loopback() || named == Plain(listen) || named == Plain(local)) {
        return HostIs::THIS_PAGE;
    }
    return HostIs::ELSEWHERE;
}

const ServedFile* FindFile(const PageContent& content, std::string_view path) {
    if (path == "/") {
        path = content.index;
    } else if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    } else {
        return nullptr;
    }
    for (const ServedFile& f : content.files) {
        if (path == f.name) {
            return &f;
        }
    }
    return nullptr;
}

// The value of a parameter of a URL's query ("a=1&span=hour"): the first of that name; none
// without one. Taken as it is: the values it is compared with need no decoding.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string ContentType(std::string_view name) {
    auto ends = [name](std::string_view tail) {
        return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
    };
    if (ends(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends(".css")) {
        return "text/css; charset=utf-8";
    }
    if (ends(".js")) {
        return "text/javascript; charset=utf-8";
    }
    return "application/octet-stream";
}

}  // namespace

class PageCore::Impl {
  public:
    class Session;

    Impl(PageOptions options, PageContent content)
        : m_options(std::move(options)),
          m_content(std::move(content)),
          m_status(m_content.views.size()),
          m_event(m_content.views.size()) {}

    bool Start(std::string* error);
    void Stop();
    std::uint16_t Port() const { return m_port; }
    std::string Url() const;
    bool OnlyThisMachine() const { return m_loopback; }
    void Publish(std::size_t view, const std::string& json);

  private:
    friend class Session;

    void Accept();
    void Broadcast(std::size_t view, Message status, Message event);
    // The view a request's query names; none for a name that is no view's.
    std::optional<std::size_t> View(std::string_view query) const;

    const PageOptions m_options;
    const PageContent m_content;
    net::ip::address m_address;  // the one served on, as given
    std::uint16_t m_port = 0;
    bool m_v6 = false;
    bool m_loopback = false;
    bool m_started = false;

    // The io thread's own: the open connections and the latest state of each view.
    std::list<Session*> m_sessions;
    std::size_t m_serving = 0;   // connections served
    std::size_t m_refusing = 0;  // connections over the limit, being told so
    std::size_t m_streams = 0;
    bool m_closing = false;
    std::vector<Message> m_status;  // the JSON object
    std::vector<Message> m_event;   // the same as an event

    // Declared after what its handlers use, so that it goes first.
    net::io_context m_ioc{1};
    tcp::acceptor m_acceptor{m_ioc};
    net::steady_timer m_acceptRetry{m_ioc};
    std::thread m_ioThread;
};

// One connection: a request, then either one answer or the event stream. A connection over the
// limit is refused: its request is read (bounded, and within BUSY_READ_LIMIT) and answered 503.
class PageCore::Impl::Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Impl& server, bool refused)
        : m_stream(std::move(socket)),
          m_buffer(HEADER_LIMIT + BODY_LIMIT),
          m_server(server),
          m_refused(refused),
          m_check(m_stream.get_executor()) {
        m_at = m_server.m_sessions.insert(m_server.m_sessions.end(), this);
        ++(m_refused ? m_server.m_refusing : m_server.m_serving);
        beast::error_code ec;
        m_local = m_stream.socket().local_endpoint(ec).address();
    }
    ~Session() {
        m_server.m_sessions.erase(m_at);
        --(m_refused ? m_server.m_refusing : m_server.m_serving);
        if (m_streaming) {
            --m_server.m_streams;
        }
    }

    void Start() {
        m_parser.header_limit(HEADER_LIMIT);
        m_parser.body_limit(BODY_LIMIT);
        if (m_refused) {
            m_stream.expires_after(
                std::min<Clock::duration>(BUSY_READ_LIMIT, m_server.m_options.requestLimit));
        } else {
            m_stream.expires_after(m_server.m_options.requestLimit);
        }
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnRequest(ec);
                         });
    }

    // Whether this is an open stream of the view.
    bool Streaming(std::size_t view) const { return m_streaming && m_view == view; }

    // The latest state for an event stream: sent at once, or after the write in progress, in
    // place of any state still waiting.
    void Offer(Message event) {
        m_pending = std::move(event);
        if (m_headerSent) {
            WriteNext();
        }
    }

    void Close() {
        beast::error_code ec;
        m_check.cancel();
        tcp::socket& socket = m_stream.socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

  private:
    void OnRequest(beast::error_code ec) {
        const auto& category = http::make_error_code(http::error::bad_target).category();
        const bool gone = ec && (ec.category() != category || ec == http::error::end_of_stream ||
                                 ec == http::error::partial_message);
        if (gone) {
            Close();  // gone, or too slow to ask
            return;
        }
        m_head = !ec && m_parser.get().method() == http::verb::head;
        if (m_refused) {
            Respond(http::status::service_unavailable, "too many connections are open",
                    "text/plain; charset=utf-8", {{"Retry-After", "5"}});
            return;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            Respond(http::status::request_header_fields_too_large, "the request is too large");
            return;
        }
        if (ec == http::error::body_limit) {
            Respond(http::status::payload_too_large, "the request is too large");
            return;
        }
        if (ec) {
            Respond(http::status::bad_request, "not a request");
            return;
        }
        const auto& request = m_parser.get();
        // HTTP/1.1 asks for exactly one Host; HTTP/1.0 may go without.
        const std::size_t hosts = request.count(http::field::host);
        if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
            Respond(http::status::bad_request, "one Host, please");
            return;
        }
        if (hosts == 1) {
            const auto host = request[http::field::host];
            switch (CheckHost(std::string_view(host.data(), host.size()), m_server.m_address,
                              m_local, m_server.m_port)) {
                case HostIs::THIS_PAGE:
                    break;
                case HostIs::MALFORMED:
                    Respond(http::status::bad_request, "not a host");
                    return;
                case HostIs::ELSEWHERE:
                    Respond(http::status::misdirected_request,
                            "this page is served under its address only");
                    return;
            }
        }
        if (request.method() != http::verb::get && !m_head) {
            Respond(http::status::method_not_allowed, "only GET: this page controls nothing",
                    "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}});
            return;
        }
        std::string_view path(request.target().data(), request.target().size());
        const std::size_t mark = path.find('?');
        const std::string_view query =
            mark == std::string_view::npos ? std::string_view() : path.substr(mark + 1);
        path = path.substr(0, mark);
        if (path == "/status" || path == "/events") {
            const std::optional<std::size_t> view = m_server.View(query);
            if (!view) {
                Respond(http::status::not_found, "no such view of the page");
            } else if (path == "/events") {
                StartStream(*view);
            } else if (!m_server.m_status[*view]) {
                Respond(http::status::service_unavailable, m_server.m_content.notReady);
            } else {
                Respond(http::status::ok, *m_server.m_status[*view], "application/json");
            }
        } else if (const ServedFile* file = FindFile(m_server.m_content, path)) {
            Respond(http::status::ok, std::string(file->body), ContentType(file->name));
        } else {
            Respond(http::status::not_found, "no such page");
        }
    }

    // One answer, then the end of the connection; to HEAD the same without its body.
    void Respond(http::status status, std::string body,
                 const std::string& type = "text/plain; charset=utf-8",
                 std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
        http::response<http::string_body> response(status, 11);
        response.set(http::field::content_type, type);
        SetCommonFields(response);
        for (const auto& [name, value] : extra) {
            response.set(name, value);
        }
        response.keep_alive(false);
        response.body() = std::move(body);
        response.prepare_payload();
        if (m_head) {
            WriteAndFinish(
                std::make_shared<http::response<http::empty_body>>(std::move(response.base())));
        } else {
            WriteAndFinish(
                std::make_shared<http::response<http::string_body>>(std::move(response)));
        }
    }

    template <class Body>
    void WriteAndFinish(std::shared_ptr<http::response<Body>> response) {
        m_stream.expires_after(m_server.m_options.stallLimit);
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  self->Close();
                              } else {
                                  self->Finish();
                              }
                          });
    }

    // The answer is out: this side is shut, and what still comes is dropped until the browser
    // closes its own (or LINGER has passed), so that no reset overtakes the answer.
    void Finish() {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            Close();
            return;
        }
        m_stream.expires_after(LINGER);
        Drain();
    }

    void Drain() {
        m_stream.async_read_some(net::buffer(m_discard),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_drained += n;
                                     if (ec || self->m_drained > LINGER_LIMIT) {
                                         self->Close();
                                     } else {
                                         self->Drain();
                                     }
                                 });
    }

    void StartStream(std::size_t view) {
        if (m_server.m_streams >= m_server.m_options.maxStreams) {
            Respond(http::status::service_unavailable, "too many pages are open",
                    "text/plain; charset=utf-8", {{"Retry-After", "5"}});
            return;
        }
        auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        header->set(http::field::content_type, "text/event-stream; charset=utf-8");
        SetCommonFields(*header);
        header->keep_alive(false);  // the stream ends with the connection
        if (m_head) {
            WriteAndFinish(header);  // the stream's header only: it takes no place
            return;
        }
        ++m_server.m_streams;
        m_streaming = true;
        m_view = view;
        m_pending = m_server.m_event[view];
        beast::error_code ignored;
        m_stream.socket().set_option(net::socket_base::send_buffer_size(STREAM_SEND_BUFFER),
                                     ignored);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
        m_stream.expires_after(m_server.m_options.stallLimit);
        http::async_write_header(
            m_stream, *serializer,
            [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t n) {
                if (ec) {
                    self->Close();
                    return;
                }
                self->m_stream.expires_never();
                self->m_headerSent = true;
                self->m_handed = n;
                self->m_movedAt = Clock::now();
                self->WatchForClose();
                self->WatchProgress();
                self->WriteNext();
            });
    }

    // A browser sends nothing more on its stream: whatever comes is dropped, and its end
    // frees the place at once.
    void WatchForClose() {
        m_stream.socket().async_read_some(
            net::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->Close();
                } else {
                    self->WatchForClose();
                }
            });
    }

    void WriteNext() {
        if (m_writing || !m_pending || !m_stream.socket().is_open()) {
            return;
        }
        m_writing = std::move(m_pending);
        m_pending.reset();
        m_offset = 0;
        WriteSome();
    }

    void WriteSome() {
        m_stream.socket().async_write_some(
            net::buffer(*m_writing) + m_offset,
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                if (ec) {
                    self->Close();
                    return;
                }
                self->m_handed += n;
                self->m_offset += n;
                if (self->m_offset < self->m_writing->size()) {
                    self->WriteSome();
                    return;
                }
                self->m_writing.reset();
                self->WriteNext();
            });
    }

    // How far a browser has taken its stream, and what waits for it: on Linux the bytes its side
    // has acknowledged and those it has not; elsewhere the bytes handed to the system and those
    // still to hand over, which the small send buffer holds back.
    struct Progress {
        std::size_t taken;
        std::size_t waiting;
    };
    Progress Look() {
#ifdef __linux__
        int queued = 0;
        if (ioctl(m_stream.socket().native_handle(), SIOCOUTQ, &queued) == 0 && queued >= 0 &&
            static_cast<std::size_t>(queued) <= m_handed) {
            return {m_handed - static_cast<std::size_t>(queued), static_cast<std::size_t>(queued)};
        }
#endif
        return {m_handed, m_writing ? m_writing->size() - m_offset : 0};
    }

    // A browser that has taken nothing for the stall limit while data waits for it is dropped:
    // abruptly, so that what it left unread is let go at once, and its place with it.
    void WatchProgress() {
        const Progress progress = Look();
        const Clock::time_point now = Clock::now();
        if (progress.waiting == 0 || progress.taken != m_taken) {
            m_taken = progress.taken;
            m_movedAt = now;
        } else if (now - m_movedAt >= m_server.m_options.stallLimit) {
            beast::error_code ignored;
            m_stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
            m_check.cancel();
            m_stream.socket().close(ignored);
            return;
        }
        const auto tick = std::max<Clock::duration>(m_server.m_options.stallLimit / 4,
                                                    std::chrono::milliseconds(50));
        m_check.expires_after(tick);
        m_check.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->m_stream.socket().is_open()) {
                self->WatchProgress();
            }
        });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    Impl& m_server;
    const bool m_refused;
    net::ip::address m_local;  // the address the connection came in on
    std::list<Session*>::iterator m_at;
    bool m_head = false;
    bool m_streaming = false;
    std::size_t m_view = 0;  // of a stream
    bool m_headerSent = false;
    std::size_t m_drained = 0;
    // The stream: the state being written (from m_offset on), the latest one waiting, the
    // bytes handed to the system so far, how many the browser had taken when last looked and
    // when that last moved.
    Message m_writing;
    Message m_pending;
    std::size_t m_offset = 0;
    std::size_t m_handed = 0;
    std::size_t m_taken = 0;
    Clock::time_point m_movedAt;
    net::steady_timer m_check;
    char m_discard[256];
};

bool PageCore::Impl::Start(std::string* error) {
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(m_options.address, ec);
    if (ec) {
        *error = "the page's address " + m_options.address + " is no IP address";
        return false;
    }
    m_address = address;
    m_v6 = address.is_v6();
    m_loopback = address.is_loopback();
    const tcp::endpoint endpoint(address, m_options.port);
    auto fail = [&](const char* what) {
        *error = "cannot serve the page on " + m_options.address + ":" +
                 std::to_string(m_options.port) + ": " + what + ": " + ec.message();
        beast::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    };
    m_acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return fail("open");
    }
#ifndef _WIN32
    // A station started again at once takes its port back from the last run's closed
    // connections. (On Windows this option would let another program take a bound port.)
    m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    m_acceptor.bind(endpoint, ec);
    if (ec) {
        return fail("bind");
    }
    m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("listen");
    }
    m_port = m_acceptor.local_endpoint(ec).port();
    m_started = true;
    Accept();
    m_ioThread = QuietThread([this] { m_ioc.run(); });
    return true;
}

std::string PageCore::Impl::Url() const {
    const std::string host = m_v6 ? "[" + m_options.address + "]" : m_options.address;
    return "http://" + host + ":" + std::to_string(m_port) + "/";
}

void PageCore::Impl::Accept() {
    m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (m_closing) {
            return;
        }
        if (ec) {
            // Out of descriptors, say: try again a little later rather than spin.
            m_acceptRetry.expires_after(std::chrono::milliseconds(100));
            m_acceptRetry.async_wait([this](beast::error_code e) {
                if (!e && !m_closing) {
                    Accept();
                }
            });
            return;
        }
        if (m_serving < m_options.maxConnections) {
            std::make_shared<Session>(std::move(socket), *this, false)->Start();
        } else if (m_refusing < MAX_REFUSING) {
            std::make_shared<Session>(std::move(socket), *this, true)->Start();
        } else {
            beast::error_code ignored;
            socket.close(ignored);
        }
        Accept();
    });
}

std::optional<std::size_t> PageCore::Impl::View(std::string_view query) const {
    if (m_content.viewParameter.empty()) {
        return 0;
    }
    const std::optional<std::string_view> name = QueryValue(query, m_content.viewParameter);
    if (!name) {
        return 0;
    }
    for (std::size_t i = 0; i < m_content.views.size(); ++i) {
        if (*name == m_content.views[i]) {
            return i;
        }
    }
    return std::nullopt;
}

void PageCore::Impl::Broadcast(std::size_t view, Message status, Message event) {
    m_status[view] = std::move(status);
    m_event[view] = std::move(event);
    for (Session* s : m_sessions) {
        if (s->Streaming(view)) {
            s->Offer(m_event[view]);
        }
    }
}

void PageCore::Impl::Publish(std::size_t view, const std::string& json) {
    if (view >= m_status.size()) {
        return;
    }
    auto status = std::make_shared<const std::string>(json);
    auto event = std::make_shared<const std::string>("retry: 1000\ndata: " + json + "\n\n");
    net::post(m_ioc, [this, view, status, event] { Broadcast(view, status, event); });
}

void PageCore::Impl::Stop() {
    if (!m_started) {
        return;
    }
    m_started = false;
    net::post(m_ioc, [this] {
        m_closing = true;
        beast::error_code ignored;
        m_acceptor.close(ignored);
        m_acceptRetry.cancel();
        for (Session* s : m_sessions) {
            s->Close();
        }
    });
    m_ioThread.join();
}

std::thread QuietThread(std::function<void()> body) {
#ifndef _WIN32
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
    std::thread thread(std::move(body));
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    return thread;
}

PageCore::PageCore(PageOptions options, PageContent content)
    : m_impl(std::make_unique<Impl>(std::move(options), std::move(content))) {}
PageCore::~PageCore() {
    Stop();
}
bool PageCore::Start(std::string* error) {
    return m_impl->Start(error);
}
std::uint16_t PageCore::Port() const {
    return m_impl->Port();
}
std::string PageCore::Url() const {
    return m_impl->Url();
}
bool PageCore::OnlyThisMachine() const {
    return m_impl->OnlyThisMachine();
}
void PageCore::Stop() {
    m_impl->Stop();
}
void PageCore::Publish(std::size_t view, const std::string& json) {
    m_impl->Publish(view, json);
}

}  // namespace page
