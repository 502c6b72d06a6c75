// The console's HTTP server: one thread for all sockets, a few workers for the work.
//
// What a client may cost is bounded before anything is read for it: the request line
// and headers have one deadline for all of them, a cap on their count and their bytes;
// a body is read only after its request has been judged from the head (session, token,
// size), and never past the size the route allows; connections are capped in total and
// per address; an event stream holds a socket and a queue, no thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace torvale::web {

struct HttpRequest {
    std::string method;                                       // as sent ("GET", "HEAD", ...)
    std::string path;                                         // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
    std::vector<std::pair<std::string, std::string>> headers; // names as sent
    std::vector<std::string> matches; // the route's captures; [0] is the whole path
    std::string remote_addr;
    std::string body;

    // The first header `name` (any case), "" when absent.
    std::string get_header_value(const std::string &name) const;
    bool has_header(const std::string &name) const { return header_count(name) > 0; }
    size_t header_count(const std::string &name) const;
    std::string get_param_value(const std::string &name) const;
    bool has_param(const std::string &name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string type;

    void set_header(const std::string &name, const std::string &value);
    void set_content(std::string content, const char *content_type) {
        body = std::move(content);
        type = content_type;
    }
};

// The messages of one event stream. Released (its destructor runs) when the stream ends.
class StreamSource {
  public:
    virtual ~StreamSource() = default;
    // What is queued now ("" when nothing); never waits.
    virtual std::string take() = 0;
    // Whether the stream may go on (its session still holds); called on a worker at
    // least once a second.
    virtual bool valid() = 0;
    // `wake` is to be called (from any thread) when something was queued.
    virtual void on_ready(std::function<void()> wake) = 0;
};

// What the application makes of a request's head.
struct Decision {
    enum Kind { kAnswer, kHandle, kStream } kind = kAnswer;
    HttpResponse answer;   // kAnswer: sent as it is, the body never read; kStream: the head
    size_t body_limit = 0; // kHandle: the largest body that route takes
    std::vector<std::string> matches; // kHandle: the route's captures, for the request
    // kHandle: runs on a worker once the body is read.
    std::function<void(const HttpRequest &, HttpResponse &)> handle;
    std::shared_ptr<StreamSource> stream; // kStream
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 8080;
    int max_connections = 1024;
    int max_per_address = 512;
    int head_seconds = 10;    // the request line and all headers
    int body_seconds = 60;    // a whole body
    int write_seconds = 30;   // a whole answer, or one write of a stream
    size_t max_headers = 100; // header lines
    size_t max_header_bytes = 16 << 10;
    int judges = 2;  // threads that judge heads
    int workers = 4; // threads that run handlers (logins wait for PAM there)
};

class HttpServer {
  public:
    // `gate` judges each head on a worker; `error` makes the answer of a failure the
    // server finds itself (status, message); `decorate` adds what every answer carries.
    HttpServer(ServerOptions options, std::function<Decision(const HttpRequest &)> gate,
               std::function<HttpResponse(int, const std::string &)> error,
               std::function<void(const HttpRequest &, HttpResponse &)> decorate);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds the address; false (and nothing listened on) when it cannot.
    bool bind();
    // The port bound (the one asked for, or the kernel's choice for 0).
    int port() const;
    // Serves until stop().
    void run();
    void stop();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace torvale::web
