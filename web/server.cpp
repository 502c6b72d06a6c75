// The server's connections: heads read under one deadline, bodies read only when the
// head was accepted, answers and event streams written from the one I/O thread.
#include "web/server.h"

#include "web/request.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <limits>
#include <list>
#include <map>
#include <optional>

namespace torvale::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// An event stream without news still writes this often, so that proxies keep it.
constexpr int kStreamIdleTicks = 15;
// After an answer that left a body unread, what the client still sends is read and
// dropped this long, so that it reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(5);

// Compares letters without regard to case, as header names are matched: "Content-Length" equals
// "content-length".
bool same_name(const std::string &a, const std::string &b) {
    return beast::iequals(a, b);
}

// Frames one piece of a chunked body as hex length, CRLF, the data, then CRLF: "hello" becomes
// "5\r\nhello\r\n", and a 26-byte text starts with "1a\r\n". The 20 bytes hold the at most 16 hex
// digits of a 64-bit size, the CRLF and the terminator.
std::string chunk(const std::string &data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

} // namespace

// Returns the first header whose name matches in any case. A header that is present with an empty
// value gives the same "" as an absent one; header_count tells the two apart.
std::string HttpRequest::get_header_value(const std::string &name) const {
    for (const auto &[n, v] : headers)
        if (same_name(n, name))
            return v;
    return "";
}

size_t HttpRequest::header_count(const std::string &name) const {
    size_t count = 0;
    for (const auto &h : headers)
        count += same_name(h.first, name);
    return count;
}

// Query names match exactly, case included. The first of repeated names wins, and "" stands for
// both absent and empty.
std::string HttpRequest::get_param_value(const std::string &name) const {
    for (const auto &[n, v] : params)
        if (n == name)
            return v;
    return "";
}

bool HttpRequest::has_param(const std::string &name) const {
    for (const auto &p : params)
        if (p.first == name)
            return true;
    return false;
}

// Only the first entry of that name (in any case) is replaced, and later duplicates are kept. When
// there is none, the header is appended, so headers keep the order in which they go out.
void HttpResponse::set_header(const std::string &name, const std::string &value) {
    for (auto &h : headers)
        if (same_name(h.first, name)) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

class Connection;

struct HttpServer::State {
    ServerOptions options;
    std::function<Decision(const HttpRequest &)> gate;
    std::function<HttpResponse(int, const std::string &)> error;
    std::function<void(const HttpRequest &, HttpResponse &)> decorate;
    // The hint 1 tells Asio that a single thread runs this context: the one that calls run().
    net::io_context io{1};
    // Heads and stream checks are judged apart from the handlers, so that handlers
    // waiting for the library never keep a login or a refusal waiting.
    net::thread_pool judges;
    net::thread_pool workers;
    tcp::acceptor acceptor{io};
    // The open connections, oldest first (all touched on the I/O thread only).
    std::list<Connection *> open;
    // Counts open connections per peer address. An entry is erased when its count falls to zero,
    // so every key has at least one connection.
    std::map<std::string, int> per_address;

    // options is declared first, so it is built before judges and workers read their sizes from
    // it.
    explicit State(ServerOptions o)
        : options(std::move(o)), judges(static_cast<size_t>(options.judges)),
          workers(static_cast<size_t>(options.workers)) {}
    void accept();
    bool admit(const std::string &address);
};

// Kept alive by the shared_ptrs its pending handlers capture: it lives while any read, write,
// timer or posted task for it is pending. server_.open holds only a raw pointer, which forget
// removes before destruction.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(HttpServer::State &server, tcp::socket socket, std::string address)
        : server_(server), stream_(std::move(socket)), address_(std::move(address)),
          tick_(stream_.get_executor()) {
        // The newest connection goes to the back, so a walk from the front meets the oldest first.
        // at_ keeps the position for a constant-time erase.
        at_ = server_.open.insert(server_.open.end(), this);
        ++server_.per_address[address_];
    }
    ~Connection() { forget(); }

    void start() { read_head(); }
    // Whether it waits for a request head (idle or slow): the one to drop for a newcomer.
    bool waiting() const { return waiting_; }
    const std::string &address() const { return address_; }
    // Forgets first, so admit sees the room at once. Shutting down and cancelling make every
    // pending operation complete with an error; those handlers see listed_ false and return,
    // releasing the connection.
    void drop() {
        forget();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.cancel();
        tick_.cancel();
    }

  private:
    // Runs at most once because of listed_: drop and the destructor both call it, but the count is
    // taken back only once.
    void forget() {
        if (!listed_)
            return;
        listed_ = false;
        server_.open.erase(at_);
        if (--server_.per_address[address_] == 0)
            server_.per_address.erase(address_);
    }

    void read_head() {
        // Each request gets a new parser. Bytes of a pipelined next request stay in buffer_ and
        // are parsed from there.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        // The size is judged with the route, after the head: none is refused before.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // Marks the connection as one that admit may evict until the head arrives.
        waiting_ = true;
        // One deadline for the whole head, however the bytes trickle in.
        stream_.expires_after(std::chrono::seconds(server_.options.head_seconds));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        waiting_ = false;
        // A failure answered below is of this request, not the one before it.
        request_ = HttpRequest{};
        // A drop made while the read was pending, such as an eviction by admit, ends up here and
        // nothing is answered.
        if (!listed_)
            return;
        if (ec == http::error::header_limit)
            return fail(431, "the request head is too large");
        if (ec) {
            // A client that sent nothing (or went away) is not answered.
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == net::error::operation_aborted || ec == net::error::connection_reset)
                return drop();
            // Any other parse failure is answered with 400, and fail closes the connection.
            return fail(400, "bad request");
        }
        const auto &head = parser_->get();
        size_t count = 0;
        // Beast has already parsed every field within max_header_bytes; only the line count is
        // checked here. With max_headers 100, the 101st field fails with 431.
        for (const auto &field : head) {
            if (++count > server_.options.max_headers)
                return fail(431, "too many header lines");
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        request_.method = std::string(head.method_string());
        request_.remote_addr = address_;
        std::string target(head.target());
        // "/a%20b?x=1" gives the path "/a b" and the query "x=1"; only the first '?' splits the
        // target.
        size_t query = target.find('?');
        request_.path = percent_decode(target.substr(0, query), false);
        if (query != std::string::npos)
            request_.params = parse_query(target.substr(query + 1));
        keep_alive_ = head.keep_alive();
        // The gate runs on the judges pool. Its decision is posted back, so on_decision runs on
        // the I/O thread like every member that touches the socket.
        net::post(server_.judges, [self = shared_from_this()] {
            Decision d = self->server_.gate(self->request_);
            net::post(self->stream_.get_executor(),
                      [self, d = std::move(d)]() mutable { self->on_decision(std::move(d)); });
        });
    }

    // A parser that is done right after the head expects no body bytes.
    bool body_follows() const { return !parser_->is_done(); }

    void on_decision(Decision d) {
        if (!listed_)
            return;
        // An answer given while a body is still unread closes the connection, because the unread
        // bytes would otherwise be parsed as the next head.
        if (d.kind == Decision::kAnswer)
            return answer(std::move(d.answer), body_follows());
        if (d.kind == Decision::kStream)
            return open_stream(std::move(d.answer), std::move(d.stream));
        // A declared length is refused before any byte is read: with body_limit 1024 and
        // Content-Length 2048, the answer is 413. A chunked body has no length and is stopped by
        // the parser's limit instead, which on_body reports.
        auto length = parser_->content_length();
        if (length && *length > d.body_limit)
            return fail(413, "the request is too large");
        parser_->body_limit(d.body_limit);
        handle_ = std::move(d.handle);
        request_.matches = std::move(d.matches);
        // 100 Continue goes out only when a body remains and the client asked to wait for it.
        // go_on is shared so that the text outlives the write.
        if (!parser_->is_done() &&
            beast::iequals(request_.get_header_value("Expect"), "100-continue")) {
            auto go_on = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            stream_.expires_after(std::chrono::seconds(server_.options.write_seconds));
            return net::async_write(
                stream_, net::buffer(*go_on),
                [self = shared_from_this(), go_on](beast::error_code ec, size_t) {
                    if (ec)
                        return self->drop();
                    self->read_body();
                });
        }
        read_body();
    }

    void read_body() {
        // Without a body, on_body is called at once with an empty error, along the same path.
        if (parser_->is_done())
            return on_body({});
        stream_.expires_after(std::chrono::seconds(server_.options.body_seconds));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (!listed_)
            return;
        // A body that grows past the route's limit while being read ends here, answered with 413
        // and the connection closed.
        if (ec == http::error::body_limit)
            return fail(413, "the request is too large");
        if (ec)
            return drop();
        request_.body = std::move(parser_->get().body());
        // The handler runs on the workers pool, and only std::exception types become the 500 from
        // the error callback. The response is posted back to the I/O thread and is not sent if the
        // connection was dropped meanwhile.
        net::post(server_.workers, [self = shared_from_this()] {
            HttpResponse res;
            try {
                self->handle_(self->request_, res);
            } catch (const std::exception &) {
                res = self->server_.error(500, "internal error");
            }
            net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                if (self->listed_)
                    self->answer(std::move(res), false);
            });
        });
    }

    // Always closes the connection, since the bytes that remain were not read through.
    void fail(int status, const std::string &message) {
        answer(server_.error(status, message), true);
    }

    // Writes `res`; with `close` (a body left unread, a bad head) the connection ends.
    void answer(HttpResponse res, bool close) {
        // Decorated first, so the headers it adds go out with every answer, failures included.
        server_.decorate(request_, res);
        auto out = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(res.status), 11);
        // insert keeps repeated names, such as several Set-Cookie lines. A non-empty type then
        // replaces any Content-Type among them.
        for (const auto &[name, value] : res.headers)
            out->insert(name, value);
        if (!res.type.empty())
            out->set(http::field::content_type, res.type);
        out->body() = std::move(res.body);
        out->prepare_payload();
        // A HEAD answer keeps the length the body would have: a 1234-byte body gives
        // Content-Length: 1234 and no body bytes.
        if (request_.method == "HEAD") {
            size_t length = out->body().size();
            out->body().clear();
            out->content_length(length);
        }
        close = close || !keep_alive_;
        out->keep_alive(!close);
        stream_.expires_after(std::chrono::seconds(server_.options.write_seconds));
        // out is captured so that the message lives until the write completes. After that the
        // connection lingers if it is closing, or waits for its next head.
        http::async_write(stream_, *out,
                          [self = shared_from_this(), out, close](beast::error_code ec, size_t) {
                              if (ec || !self->listed_)
                                  return self->drop();
                              if (close)
                                  return self->linger();
                              self->read_head();
                          });
    }

    // Half-closes, then reads and drops what the client still sends, for a while.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        // Reading stops at the client's end of stream, at an error or at the five-second expiry,
        // and each of these drops the connection.
        discard();
    }

    void discard() {
        // Each read gets its own 4 KiB buffer, shared with its handler so that it outlives the
        // call.
        auto sink = std::make_shared<std::array<char, 4096>>();
        stream_.async_read_some(net::buffer(*sink),
                                [self = shared_from_this(), sink](beast::error_code ec, size_t) {
                                    if (ec)
                                        return self->drop();
                                    self->discard();
                                });
    }

    void open_stream(HttpResponse head, std::shared_ptr<StreamSource> source) {
        server_.decorate(request_, head);
        source_ = std::move(source);
        // The wake callback holds only a weak pointer, because source_ is owned here and a strong
        // pointer inside it would keep both alive. It may run on any thread, so it only posts to
        // the I/O executor.
        std::weak_ptr<Connection> weak = shared_from_this();
        auto executor = stream_.get_executor();
        source_->on_ready([weak, executor] {
            net::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->flush(false);
            });
        });
        // The head is written as raw text because the body goes out chunk by chunk through send,
        // not as one Beast message.
        std::string text = "HTTP/1.1 " + std::to_string(head.status) + " OK\r\n";
        for (const auto &[name, value] : head.headers)
            text += name + ": " + value + "\r\n";
        text += "Content-Type: " + head.type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The head write sets writing_, so a wake that arrives during it only sets pending_ and is
        // flushed afterwards.
        send(std::move(text));
        tick();
        watch_close();
    }

    // A client that went away gives its stream's place back at once, not at the next
    // write. Waits on the socket itself, beside the stream's write deadline.
    void watch_close() {
        // When the socket is readable but has zero bytes available, the peer has closed. Anything
        // the peer does send is read, at most 512 bytes at a time so the read cannot block, and
        // thrown away before watching again.
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                if (!self->listed_)
                    return;
                beast::error_code read_ec;
                size_t ready = ec ? 0 : self->stream_.socket().available(read_ec);
                if (ec || read_ec || ready == 0)
                    return self->drop();
                std::array<char, 512> sink;
                self->stream_.socket().read_some(
                    net::buffer(sink.data(), std::min(ready, sink.size())), read_ec);
                if (read_ec)
                    return self->drop();
                self->watch_close();
            });
    }

    // Once a second, valid() is asked on the judges pool and the result comes back to the I/O
    // thread. An invalid source ends the stream; otherwise queued text is flushed. A cancelled
    // timer, as after drop, stops the loop.
    void tick() {
        tick_.expires_after(std::chrono::seconds(1));
        tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->listed_)
                return;
            net::post(self->server_.judges, [self] {
                bool valid = self->source_->valid();
                net::post(self->stream_.get_executor(), [self, valid] {
                    if (!self->listed_)
                        return;
                    if (!valid)
                        return self->end_stream();
                    // idle_ counts ticks since the last write; at 15, an empty queue still yields
                    // the keep-alive comment.
                    self->flush(++self->idle_ >= kStreamIdleTicks);
                    self->tick();
                });
            });
        });
    }

    // Only one write is in flight at a time: a flush during one sets pending_, and send's
    // completion flushes again. Every write resets idle_.
    void flush(bool keep_alive) {
        if (!listed_ || !source_)
            return;
        if (writing_) {
            pending_ = true;
            return;
        }
        std::string text = source_->take();
        // An event-stream line that starts with ':' is a comment, which clients ignore.
        if (text.empty() && keep_alive)
            text = ": still here\n\n";
        if (text.empty())
            return;
        idle_ = 0;
        send(chunk(text));
    }

    // Each stream write gets its own write_seconds deadline, and a failed or timed-out write drops
    // the connection. Once ending_ is set, the write that completes ends the connection.
    void send(std::string text) {
        writing_ = true;
        auto data = std::make_shared<std::string>(std::move(text));
        stream_.expires_after(std::chrono::seconds(server_.options.write_seconds));
        net::async_write(stream_, net::buffer(*data),
                         [self = shared_from_this(), data](beast::error_code ec, size_t) {
                             self->writing_ = false;
                             if (ec || !self->listed_)
                                 return self->drop();
                             if (self->ending_)
                                 return self->drop();
                             if (std::exchange(self->pending_, false))
                                 self->flush(false);
                         });
    }

    // The session is gone: the last chunk, then the connection ends.
    void end_stream() {
        ending_ = true;
        // When a write is under way, no terminating chunk is queued; that write's completion sees
        // ending_ and drops the connection.
        if (!writing_)
            send("0\r\n\r\n");
    }

    HttpServer::State &server_;
    beast::tcp_stream stream_;
    std::string address_;
    net::steady_timer tick_;
    // The argument is the maximum size: 64 KiB of received bytes, kept between requests on the
    // same connection.
    beast::flat_buffer buffer_{64 << 10};
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    std::function<void(const HttpRequest &, HttpResponse &)> handle_;
    std::shared_ptr<StreamSource> source_;
    std::list<Connection *>::iterator at_;
    // listed_ turns false once forget has run, and every completion handler checks it and stops.
    // waiting_ is true only while a head read is pending.
    bool listed_ = true, waiting_ = false, keep_alive_ = false;
    // writing_ means a stream write is in flight, pending_ that new text arrived during it, and
    // ending_ that the source became invalid.
    bool writing_ = false, pending_ = false, ending_ = false;
    int idle_ = 0;
};

// Room for a connection from `address`: when a cap is reached, the oldest connection
// that waits for a head (of that address, or of any for the total) makes room; false
// when every one is busy.
bool HttpServer::State::admit(const std::string &address) {
    // Gives whether the total cap and this address's cap are reached; an address without an entry
    // has no connections.
    auto full = [&] {
        auto it = per_address.find(address);
        bool mine = it != per_address.end() && it->second >= options.max_per_address;
        return std::make_pair(static_cast<int>(open.size()) >= options.max_connections, mine);
    };
    for (;;) {
        auto [total, mine] = full();
        if (!total && !mine)
            return true;
        Connection *victim = nullptr;
        // open is walked from the front, so the oldest waiting connection goes. When the address
        // cap is reached, only that address's own connections qualify. With max_per_address 512
        // and one of an address's 512 connections waiting, that one is dropped, the recheck finds
        // 511, and the newcomer is admitted.
        for (Connection *c : open)
            if (c->waiting() && (!mine || c->address() == address)) {
                victim = c;
                break;
            }
        if (victim == nullptr)
            return false;
        // drop removes the victim from open and per_address at once, so each round shrinks the
        // counts and the loop ends.
        victim->drop();
    }
}

void HttpServer::State::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor ends the accept loop; any other error skips that connection and
        // accepts again.
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            beast::error_code peer_ec;
            auto peer = socket.remote_endpoint(peer_ec);
            // When the peer's address cannot be read, the socket is closed as it goes out of
            // scope.
            std::string address = peer_ec ? "" : peer.address().to_string();
            if (!peer_ec && admit(address)) {
                // An answer's head and body go out in separate writes: without this the
                // second waits for the client's delayed acknowledgement.
                socket.set_option(tcp::no_delay(true), peer_ec);
                // start is separate from the constructor because shared_from_this needs the owning
                // shared_ptr to exist first.
                std::make_shared<Connection>(*this, std::move(socket), address)->start();
            }
        }
        accept();
    });
}

HttpServer::HttpServer(ServerOptions options, std::function<Decision(const HttpRequest &)> gate,
                       std::function<HttpResponse(int, const std::string &)> error,
                       std::function<void(const HttpRequest &, HttpResponse &)> decorate)
    : state_(std::make_unique<State>(std::move(options))) {
    state_->gate = std::move(gate);
    state_->error = std::move(error);
    state_->decorate = std::move(decorate);
}

HttpServer::~HttpServer() {
    // Stops the I/O loop, then joins both pools so that gate calls and handlers still running
    // finish before State and its callbacks are destroyed.
    stop();
    state_->judges.join();
    state_->workers.join();
}

bool HttpServer::bind() {
    beast::error_code ec;
    // A host name such as "localhost" is not a literal address and fails here.
    auto address = net::ip::make_address(state_->options.address, ec);
    if (ec)
        return false;
    tcp::endpoint at(address, static_cast<unsigned short>(state_->options.port));
    tcp::acceptor &a = state_->acceptor;
    // Each step runs only if the one before it succeeded, so the first failure is what returns
    // false. reuse_address lets a restarted server bind while old connections are still in
    // TIME_WAIT.
    a.open(at.protocol(), ec);
    if (!ec)
        a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        a.bind(at, ec);
    if (!ec)
        a.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
}

int HttpServer::port() const {
    beast::error_code ec;
    auto at = state_->acceptor.local_endpoint(ec);
    // Returns 0 when nothing is bound.
    return ec ? 0 : at.port();
}

void HttpServer::run() {
    // accept is armed first, because an io_context with no pending work returns from run at once.
    // The calling thread becomes the one I/O thread.
    state_->accept();
    state_->io.run();
}

void HttpServer::stop() {
    // Makes run() return; handlers that have not run yet stay pending.
    state_->io.stop();
}

} // namespace torvale::web
