// The server's dispatching and error handling over real sockets: a Server in
// this process on a port the system picks, and a small blocking client.

#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/cpus.hpp"
#include "platform/http/compress.hpp"
#include "platform/http/kept_answer.hpp"
#include "platform/http/middleware.hpp"
// Page data only: a header without code to link; the renderer is a fake.
#include "platform/view/value.hpp"

namespace platform::http {
namespace {

using boost::asio::awaitable;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

class Client {
 public:
  // `receive_buffer` (bytes, 0: the system's) bounds what the socket takes
  // in before this client reads.
  explicit Client(unsigned short port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; HEAD answers carry no body.
  Reply Read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    Reply r;
    std::string header = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = std::stoi(header.substr(9, 3));
    std::size_t pos = header.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = header.find("\r\n", pos + 2);
      std::string line = header.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = next;
    }
    std::size_t length =
        r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (head) length = 0;
    while (buf_.size() < length) Fill();
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  Reply Request(std::string method, std::string target, std::string extra = "") {
    Send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return Read(method == "HEAD");
  }

  // True when the server closes the connection with nothing more to say.
  bool Closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  void Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// A server listening in the background for one test.
class Running {
 public:
  explicit Running(Server& s) : server_(s) {
    thread_ = std::thread([this] { result_ = server_.Listen("127.0.0.1:"); });
    for (int i = 0; i < 500 && server_.Port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Running() {
    server_.Stop();
    thread_.join();
  }
  unsigned short port() const { return server_.Port(); }

 private:
  Server& server_;
  std::thread thread_;
  Error result_;
};

Handler Text(std::string text) {
  return [text](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody(text);
    co_return Error();
  };
}

Handler Mark(std::string name) {
  return [name](Ctx& ctx) -> awaitable<Error> {
    std::string trail(ctx.ResponseHeader("X-Trail"));
    trail += name + ";";
    ctx.SetHeader("X-Trail", trail);
    co_return co_await ctx.Next();
  };
}

Settings Plain() {
  Settings s;
  s.threads = 2;
  return s;
}

TEST(Server, DispatchesInRegistrationOrderWithGroupsAndMiddleware) {
  Server server(Plain());
  server.Use("/", Mark("first"));
  server.Get("/", Text("home"));
  server.Get("/tag/:tag", [](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody(std::string("tag=") + std::string(ctx.Param("tag")));
    co_return Error();
  });
  Group admin = server.MakeGroup("/admin", Mark("auth"));
  admin.Get("/article/:id<int>", [](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody("article " + std::string(ctx.Param("id")));
    co_return Error();
  });
  admin.All("/any", Text("any"));
  server.Use("/", Mark("last"));
  Running run(server);
  Client c(run.port());

  struct Case {
    std::string method, target;
    int status;
    std::string body, trail;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "home", "first;"},
      {"GET", "/?q=1", 200, "home", "first;"},
      {"GET", "/TAG/Go%20Lang/", 200, "tag=Go%20Lang", "first;"},
      {"GET", "/tag/Go", 200, "tag=Go", "first;"},
      {"GET", "/tag/", 404, "Cannot GET /tag/", "first;last;"},
      {"GET", "/tag/a/b", 404, "Cannot GET /tag/a/b", "first;last;"},
      {"GET", "/admin/article/7", 200, "article 7", "first;auth;"},
      {"GET", "/ADMIN/Article/-7/", 200, "article -7", "first;auth;"},
      // A broken constraint: the route exists for no method, so not found.
      {"GET", "/admin/article/x", 404, "Cannot GET /admin/article/x", "first;auth;last;"},
      {"DELETE", "/admin/any", 200, "any", "first;auth;"},
      {"PATCH", "/Admin/ANY/", 200, "any", "first;auth;"},
      // The group's middleware runs for every path with the prefix.
      {"GET", "/administrator", 404, "Cannot GET /administrator", "first;auth;last;"},
      {"GET", "/adm", 404, "Cannot GET /adm", "first;last;"},
  };
  for (const Case& k : cases) {
    Reply r = c.Request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, k.body) << k.method << " " << k.target;
    EXPECT_EQ(r.headers["x-trail"], k.trail) << k.method << " " << k.target;
  }
}

TEST(Server, MethodNotAllowedListsTheOtherMethodsInFixedOrder) {
  Server server(Plain());
  server.Delete("/thing", Text("d"));
  server.Post("/thing", Text("p"));
  server.Get("/thing", Text("g"));
  server.Add("TRACE", "/thing", Text("t"));
  server.Use("/", Mark("mw"), {"PUT"});
  server.Get("/only/:id<int>", Text("o"));
  Running run(server);
  Client c(run.port());

  Reply r = c.Request("PUT", "/thing");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
  EXPECT_EQ(r.headers["allow"], "GET, HEAD, POST, DELETE, TRACE");
  EXPECT_EQ(r.headers["x-trail"], "mw;");
  r = c.Request("OPTIONS", "/THING/");
  EXPECT_EQ(r.headers["allow"], "GET, HEAD, POST, DELETE, TRACE");
  // HEAD is answered by the GET route.
  r = c.Request("HEAD", "/thing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "1");
  // A path no route matches for any method is not found, with no Allow.
  r = c.Request("POST", "/only/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.count("allow"), 0u);
  r = c.Request("POST", "/only/5");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "GET, HEAD");
}

TEST(Server, ErrorsGoToTheErrorHandlerAndItsFailureIs500) {
  Settings settings = Plain();
  settings.error_handler = [](Ctx& ctx, Error err) -> awaitable<Error> {
    if (err.Text() == "fail the handler") co_return Error("handler failed");
    if (err.Text() == "fail with a body") {
      ctx.SetBody("partial");
      co_return Error("handler failed");
    }
    ctx.Status(err.IsStatus() ? err.StatusCode() : 500);
    ctx.SetBody("handled: " + err.Text() + " [" + std::string(ctx.Method()) + "]");
    co_return Error();
  };
  Server server(std::move(settings));
  server.Get("/status", [](Ctx&) -> awaitable<Error> { co_return Error::Status(418, "teapot"); });
  server.Get("/plain", [](Ctx&) -> awaitable<Error> { co_return Error("database down"); });
  server.Get("/nf", [](Ctx&) -> awaitable<Error> { co_return NotFound(); });
  server.Get("/throw", [](Ctx&) -> awaitable<Error> {
    throw std::runtime_error("boom");
    co_return Error();
  });
  server.Get("/fail", [](Ctx&) -> awaitable<Error> { co_return Error("fail the handler"); });
  server.Get("/fail-body", [](Ctx&) -> awaitable<Error> { co_return Error("fail with a body"); });
  Running run(server);
  Client c(run.port());

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/status", 418, "handled: teapot [GET]"},
      {"/plain", 500, "handled: database down [GET]"},
      {"/nf", 404, "handled: Not Found [GET]"},
      {"/throw", 500, "handled: boom [GET]"},
      {"/missing", 404, "handled: Cannot GET /missing [GET]"},
      {"/fail", 500, "Internal Server Error"},
      {"/fail-body", 500, "partial"},
  };
  for (const Case& k : cases) {
    Reply r = c.Request("GET", k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // An error raised before routing reaches the handler with a fresh context,
  // and the connection closes after the page.
  Client big(run.port());
  Reply r = big.Request("GET", "/status", "Cookie: " + std::string(5000, 'c') + "\r\n");
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "handled: Request Header Fields Too Large []");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(big.Closed());
}

TEST(Server, WithoutAnErrorHandlerTheErrorTextIsTheAnswer) {
  Server server(Plain());
  server.Get("/plain", [](Ctx&) -> awaitable<Error> { co_return Error("database down"); });
  server.Use("/", Recover());
  server.Get("/late", [](Ctx&) -> awaitable<Error> {
    throw std::logic_error("caught by recovery");
    co_return Error();
  });
  Running run(server);
  Client c(run.port());
  Reply r = c.Request("GET", "/plain");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "database down");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  r = c.Request("GET", "/late");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "caught by recovery");
  r = c.Request("GET", "/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Cannot GET /nothing");
}

TEST(Server, ContextGivesTheRequestAndShapesTheResponse) {
  Server server(Plain());
  server.Post("/echo/:Name", [](Ctx& ctx) -> awaitable<Error> {
    std::string out;
    out += std::string(ctx.Method()) + "|" + std::string(ctx.Path()) + "|" +
           std::string(ctx.OriginalUrl()) + "|" + std::string(ctx.Param("Name")) + "|" +
           std::string(ctx.Header("x-test")) + "|" + std::string(ctx.Hostname()) + "|" +
           std::string(ctx.Body());
    ctx.SetHeader("X-A", "1");
    ctx.SetHeader("x-a", "2");
    ctx.SetHeader("X-Gone", "3");
    ctx.SetHeader("X-Gone", "");
    ctx.Vary("Origin");
    ctx.Vary("origin");
    ctx.Vary("Accept");
    ctx.SetBody(out);
    co_return Error();
  });
  server.Get("/go", [](Ctx& ctx) -> awaitable<Error> {
    ctx.Redirect("/there");
    co_return Error();
  });
  Running run(server);
  Client c(run.port());
  c.Send(
      "POST /Echo/Mixed%2FCase?x=1 HTTP/1.1\r\nHost: example.org:8080\r\nX-Test: yes\r\n"
      "Content-Length: 5\r\n\r\nhello");
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "POST|/Echo/Mixed%2FCase|/Echo/Mixed%2FCase?x=1|Mixed%2FCase|yes|example.org:8080|hello");
  EXPECT_EQ(r.headers["x-a"], "2");
  EXPECT_EQ(r.headers.count("x-gone"), 0u);
  EXPECT_EQ(r.headers["vary"], "Origin, Accept");
  EXPECT_EQ(r.headers.count("server"), 0u);
  EXPECT_EQ(r.headers.count("date"), 1u);
  // A chunked body arrives whole.
  c.Send(
      "POST /echo/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "POST|/echo/x|/echo/x|x||h|abcde");
  r = c.Request("GET", "/go");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], "/there");
  // Expect: 100-continue gets the interim answer before the body is sent.
  c.Send("POST /echo/y HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.Read().status, 100);
  c.Send("ok");
  EXPECT_EQ(c.Read().body, "POST|/echo/y|/echo/y|y||h|ok");
}

TEST(Server, ListenReportsAddressErrors) {
  Server first(Plain());
  Running run(first);
  ASSERT_NE(run.port(), 0);
  Server second(Plain());
  std::string taken = "127.0.0.1:";
  taken += std::to_string(run.port());
  Error err = second.Listen(taken);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("already in use"), std::string::npos) << err.Text();
  for (const char* bad : {":x", ":70000", "nocolon"}) {
    Error e = second.Listen(bad);
    EXPECT_TRUE(e) << bad;
  }
}

TEST(Server, ConnectionsBeyondTheLimitAreRefused) {
  Settings settings = Plain();
  settings.concurrency = 1;
  Server server(std::move(settings));
  server.Get("/", Text("one"));
  Running run(server);
  Client first(run.port());
  EXPECT_EQ(first.Request("GET", "/").body, "one");
  Client second(run.port());
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(first.Request("GET", "/").body, "one");
}

TEST(Server, ConnectionsPerAddressAreBoundedAndTheUnboundedSpared) {
  for (bool spared : {false, true}) {
    SCOPED_TRACE(spared ? "127.0.0.1 spared" : "bounded");
    Settings settings = Plain();
    settings.connections_per_address = 3;
    if (spared) settings.unbounded_addresses = {"not an address", "::ffff:127.0.0.1"};
    Server server(std::move(settings));
    server.Get("/", Text("one"));
    Running run(server);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(run.port()));
      EXPECT_EQ(clients.back()->Request("GET", "/").body, "one");
    }
    {
      Client fourth(run.port());
      if (spared) {
        EXPECT_EQ(fourth.Request("GET", "/").body, "one");
      } else {
        Reply r = fourth.Read();  // answered before it asks
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "Service Unavailable");
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_EQ(r.headers["retry-after"], "1");
        EXPECT_TRUE(fourth.Closed());
      }
    }
    // A connection that ends gives its place back.
    clients.pop_back();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
      Client again(run.port());
      served = again.Request("GET", "/").status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
  }
}

// How many CPUs the thread that runs the handler may use.
Handler CpusOfThisThread() {
  return [](Ctx& ctx) -> awaitable<Error> {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) co_return Error("sched_getaffinity");
    ctx.SetBody(std::to_string(CPU_COUNT(&set)));
    co_return Error();
  };
}

TEST(Server, EventLoopsSizedFromTheMaskStayEachOnOneCpu) {
  const std::string all = std::to_string(platform::UsableCpus());
  for (unsigned threads : {0u, 2u}) {
    Settings settings = Plain();
    settings.threads = threads;
    Server server(std::move(settings));
    server.Get("/", CpusOfThisThread());
    Running run(server);
    // Connections are handed to the loops in turn: these reach several.
    for (int i = 0; i < 4; ++i) {
      Client c(run.port());
      // With the count given, the loops keep the process's whole mask.
      EXPECT_EQ(c.Request("GET", "/").body, threads ? all : "1") << "threads " << threads;
    }
  }
}

Handler Echo() {
  return [](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody(std::string(ctx.Body()));
    co_return Error();
  };
}

std::string Post(std::size_t length, std::string_view body) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(body);
}

TEST(Server, BufferedBodiesShareOneBudget) {
  Settings settings = Plain();
  settings.body_budget = 100;
  Server server(std::move(settings));
  server.Post("/echo", Echo());
  Running run(server);

  // A body is charged for what has arrived, not for what it declares.
  Client held(run.port());
  held.Send(Post(80, std::string(70, 'd')));  // 70 bytes sent and taken
  Client declared(run.port());
  declared.Send(Post(1000, "x"));  // a byte sent: nothing taken
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    Client refused(run.port());
    refused.Send(Post(40, std::string(40, 'r')));
    Reply r = refused.Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Service Unavailable");
    EXPECT_EQ(r.headers["connection"], "close");
  }
  // A body that fits what is left is read as usual.
  Client small(run.port());
  small.Send(Post(20, std::string(20, 's')));
  EXPECT_EQ(small.Read().body, std::string(20, 's'));

  held.Send(std::string(10, 'h'));
  EXPECT_EQ(held.Read().body, std::string(70, 'd') + std::string(10, 'h'));
  // The held body's share came back with its request.
  Client later(run.port());
  later.Send(Post(90, std::string(90, 'l')));
  EXPECT_EQ(later.Read().body, std::string(90, 'l'));
  // A chunked body is charged as it grows.
  Client chunked(run.port());
  chunked.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "40\r\n" +
      std::string(64, 'c') + "\r\n40\r\n" + std::string(64, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 503);
}

// A body's share goes back once its request has been handled, before the
// answer goes out: a client that has its answer holds none of the budget,
// nor one slow to read a large answer.
TEST(Server, ABodysShareComesBackBeforeItsAnswerIsWritten) {
  Settings settings = Plain();
  settings.body_budget = 100;
  Server server(std::move(settings));
  server.Post("/large", [](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody(std::string(std::size_t{32} << 20, 'b'));
    co_return Error();
  });
  server.Post("/echo", Echo());
  Running run(server);

  Client slow(run.port(), 4096);
  slow.Send("POST /large HTTP/1.1\r\nHost: t\r\nContent-Length: 80\r\n\r\n" + std::string(80, 'd'));
  // The answer's head is in; its body, far more than the sockets hold, is
  // still on its way.
  EXPECT_EQ(slow.Read(true).status, 200);
  Client later(run.port());
  later.Send(Post(90, std::string(90, 'l')));
  EXPECT_EQ(later.Read().body, std::string(90, 'l'));
}

TEST(Server, OnlyBodiesARuleTakesAreReadAndCharged) {
  Settings settings = Plain();
  settings.body_budget = 100;
  Server server(std::move(settings));
  server.TakeBodies("/in", [](const Ctx& ctx) { return ctx.Header("X-Key") == "yes"; });
  server.Post("/echo", Echo());
  server.Post("/in/echo", Echo());
  server.Get("/page", Text("page"));
  Running run(server);

  // Strangers' bodies, each nearly the whole budget: every one is answered
  // on its header, with an empty body, and its connection closed.
  struct Case {
    std::string head;
    std::string sent;  // of its body
    int status = 200;
  };
  const Case refused[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", std::string(90, 'a')},
      {"POST /in/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", std::string(90, 'b')},
      {"POST /in/echo HTTP/1.1\r\nHost: t\r\nX-Key: no\r\nContent-Length: 90\r\n\r\n",
       std::string(90, 'c')},
      {"POST /echo/in HTTP/1.1\r\nHost: t\r\nX-Key: yes\r\nContent-Length: 90\r\n\r\n",
       std::string(90, 'd'), 404},  // /in elsewhere in the path
      {"GET /page HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "5a\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 90\r\n\r\n", ""},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.head);
    auto client = std::make_unique<Client>(run.port());
    client->Send(c.head + c.sent);
    Reply r = client->Read();
    EXPECT_EQ(r.status, c.status);  // no 100 Continue before it
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.head.starts_with("GET") ? "page" : "");
    }
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(client->Closed());
    held.push_back(std::move(client));
  }
  // A body the rule takes is read and charged as before: 90 of the 100
  // bytes are free though six strangers sent 90 each.
  Client admitted(run.port());
  admitted.Send("POST /in/echo HTTP/1.1\r\nHost: t\r\nX-Key: yes\r\nContent-Length: 90\r\n\r\n" +
                std::string(90, 'k'));
  Reply r = admitted.Read();
  EXPECT_EQ(r.body, std::string(90, 'k'));
  EXPECT_EQ(r.headers.count("connection"), 0u);
  // A request without a body keeps its connection wherever it goes.
  EXPECT_EQ(admitted.Request("GET", "/page").body, "page");
  EXPECT_EQ(admitted.Request("POST", "/echo", "Content-Length: 0\r\n").status, 200);
  EXPECT_EQ(admitted.Request("GET", "/page").body, "page");
  // The budget still holds for admitted bodies.
  Client over(run.port());
  over.Send("POST /in/echo HTTP/1.1\r\nHost: t\r\nX-Key: yes\r\nContent-Length: 200\r\n\r\n" +
            std::string(200, 'o'));
  EXPECT_EQ(over.Read().status, 503);
}

TEST(Server, TimeLimitsEndSlowStalledAndIdleConnections) {
  using std::chrono::milliseconds;
  Settings settings = Plain();
  settings.time_limits = {milliseconds(300), milliseconds(300), milliseconds(300),
                          milliseconds(300)};
  Server server(std::move(settings));
  server.Get("/", Text("one"));
  server.Post("/echo", Echo());
  Running run(server);

  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"header never ends", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"request line never ends", "GET / HT"},
      {"empty lines only", "\r\n\r\n"},
      {"body stalls", Post(10, "abc")},
  };
  for (const Case& c : cases) {
    Client client(run.port());
    auto start = std::chrono::steady_clock::now();
    client.Send(c.sent);
    Reply r = client.Read();
    EXPECT_EQ(r.status, 408) << c.name;
    EXPECT_EQ(r.body, "Request Timeout") << c.name;
    EXPECT_TRUE(client.Closed()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250)) << c.name;
  }
  // Idle, and never a byte: closed without an answer.
  Client idle(run.port());
  EXPECT_EQ(idle.Request("GET", "/").body, "one");
  EXPECT_TRUE(idle.Closed());
  Client silent(run.port());
  EXPECT_TRUE(silent.Closed());
  // Requests that keep coming keep the connection.
  Client busy(run.port());
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(busy.Request("GET", "/").body, "one");
  }
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(Static, CachesOpenedFilesUntilTheyRestAsLongAsTheCacheDuration) {
  auto root = std::filesystem::temp_directory_path() /
              ("qm-static-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  WriteFile(root / "a.txt", "first");
  WriteFile(root / "assets" / "b.css", "b{}");
  Server server(Plain());
  server.Use("/",
             Static(root.string(), StaticOptions{.cache_duration = std::chrono::milliseconds(300)}),
             {"GET", "HEAD"});
  StaticOptions mounted;
  mounted.prefix = "/static/";
  server.Use("/static", Static((root / "assets").string(), mounted), {"GET"});
  server.Use("/", Mark("after"));
  Running run(server);
  Client c(run.port());

  EXPECT_EQ(c.Request("GET", "/a.txt").body, "first");
  WriteFile(root / "a.txt", "second");
  // Used again within the duration: still the opened file.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(c.Request("GET", "/a.txt").body, "first");
  }
  // At rest for longer than the duration: opened afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(c.Request("GET", "/a.txt").body, "second");
  // A file that is gone after its entry expired passes the request on with
  // a cleared response.
  std::filesystem::remove(root / "a.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  Reply r = c.Request("GET", "/a.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers["x-trail"], "after;");
  EXPECT_EQ(r.headers.count("last-modified"), 0u);

  // Mounted under a prefix, the prefix is cut before the lookup.
  r = c.Request("GET", "/STATIC/b.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "b{}");
  EXPECT_EQ(r.headers["content-type"], "text/css; charset=utf-8");
  std::filesystem::remove_all(root);
}

// A renderer that writes what it was asked for, and fails for the page "bad".
class EchoRenderer final : public Renderer {
 public:
  Error Render(std::string& out, std::string_view name, const view::Value& data,
               std::string_view layout) const override {
    last_data = &data;
    out.append("partial");  // dropped when the render fails
    if (name == "bad") return Error("no good");
    out = std::string(layout) + "[" + std::string(name) + "]";
    return {};
  }
  mutable const view::Value* last_data = nullptr;
};

TEST(Server, RenderSetsTheBodyAndTypeOnlyOnSuccess) {
  auto renderer = std::make_shared<EchoRenderer>();
  Settings settings = Plain();
  settings.renderer = renderer;
  Server server(std::move(settings));
  // The page data reaches the renderer as the very object the handler gave.
  static const view::Value kData = view::Map{{"x", "<b>"}};
  bool same_data = false;
  server.Get("/ok", [&](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody("before");
    ctx.Status(201);
    Error err = ctx.Render("page", kData, "_layout");
    same_data = renderer->last_data == &kData;
    co_return err;
  });
  server.Get("/fail/:name", [](Ctx& ctx) -> awaitable<Error> {
    ctx.SetHeader("Content-Type", "text/x-before");
    ctx.SetBody("before");
    Error err = ctx.Render(ctx.Param("name"), kData, "");
    ctx.SetBody(std::string(ctx.ResponseBody()) + "|" + err.Text());
    co_return Error();
  });
  Running run(server);
  Client c(run.port());
  Reply r = c.Request("GET", "/ok");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "_layout[page]");
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_TRUE(same_data);
  r = c.Request("GET", "/fail/bad");
  EXPECT_EQ(r.headers["content-type"], "text/x-before");
  EXPECT_EQ(r.body, "before|no good");
}

// A response bigger than the socket takes at once goes out in pieces as the
// client reads: while it waits for the socket, the one thread serves other
// connections, and the pieces arrive whole and in order, owned and shared
// bodies alike, with the requests queued behind answered after them.
TEST(Server, ALargeResponseWaitsForTheSocketWithoutHoldingTheThread) {
  Settings settings = Plain();
  settings.threads = 1;
  Server server(std::move(settings));
  std::string big(8u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto shared = std::make_shared<const std::string>(big);
  server.Get("/owned", [&big](Ctx& ctx) -> awaitable<Error> {
    ctx.SetBody(big);
    co_return Error();
  });
  server.Get("/shared", [shared](Ctx& ctx) -> awaitable<Error> {
    ctx.SetSharedBody(shared);
    co_return Error();
  });
  server.Get("/small", Text("small"));
  Running run(server);
  Client slow(run.port(), 64 * 1024);
  slow.Send(
      "GET /owned HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /shared HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  // Nothing of `slow`'s answer is read yet: the server waits for its socket.
  Client other(run.port());
  EXPECT_EQ(other.Request("GET", "/small").body, "small");
  Reply owned = slow.Read();
  EXPECT_EQ(owned.status, 200);
  EXPECT_EQ(owned.body.size(), big.size());
  EXPECT_TRUE(owned.body == big);
  Reply from_shared = slow.Read();
  EXPECT_EQ(from_shared.body.size(), big.size());
  EXPECT_TRUE(from_shared.body == big);
  EXPECT_EQ(slow.Read().body, "small");
  EXPECT_EQ(other.Request("GET", "/small").body, "small");
}

// Every response lets the thread's other connections take their turn: a
// client with a run of requests queued up does not hold the one thread while
// another connection's request waits.
TEST(Server, QueuedRequestsOfOneClientDoNotHoldTheThread) {
  Settings settings = Plain();
  settings.threads = 1;
  Server server(std::move(settings));
  std::mutex mu;
  std::string order;  // q: a queued request handled, o: the other's
  std::atomic<bool> other_sent{false};
  server.Get("/queued", [&](Ctx& ctx) -> awaitable<Error> {
    bool first;
    {
      std::lock_guard lock(mu);
      first = order.empty();
      order.push_back('q');
    }
    // The other connection's request is in its socket before the thread
    // goes on with the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (first && !other_sent.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ctx.SetBody("q");
    co_return Error();
  });
  server.Get("/other", [&](Ctx& ctx) -> awaitable<Error> {
    {
      std::lock_guard lock(mu);
      order.push_back('o');
    }
    ctx.SetBody("o");
    co_return Error();
  });
  server.Get("/hello", Text("hello"));
  Running run(server);
  Client queued(run.port());
  Client other(run.port());
  // Both connections are served once, so both wait for their next request.
  ASSERT_EQ(queued.Request("GET", "/hello").body, "hello");
  ASSERT_EQ(other.Request("GET", "/hello").body, "hello");

  constexpr int kQueued = 200;
  std::string run_of_requests;
  for (int i = 0; i < kQueued; ++i) run_of_requests += "GET /queued HTTP/1.1\r\nHost: t\r\n\r\n";
  queued.Send(run_of_requests);
  other.Send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
  other_sent = true;
  EXPECT_EQ(other.Read().body, "o");
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(queued.Read().body, "q") << i;
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), kQueued + 1u);
  // A few queued requests may come first; the rest of the run waits.
  EXPECT_LT(order.find('o'), 5u) << order;
}

// The Date header is the time of the answer, to the second and in the HTTP
// form, though its text is made once a second per thread: a later second
// gives the new date.
TEST(Server, DateIsTheCurrentSecondAndMovesOn) {
  Server server(Plain());
  server.Get("/", Text("x"));
  Running run(server);
  Client c(run.port());
  auto http_date = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
  };
  std::time_t before = std::time(nullptr);
  std::string first = c.Request("GET", "/").headers["date"];
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(first == http_date(before) || first == http_date(after)) << first;

  // Asked again until the second has changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string next = first;
  std::time_t asked = before;
  while (next == first && std::chrono::steady_clock::now() < deadline) {
    asked = std::time(nullptr);
    next = c.Request("GET", "/").headers["date"];
  }
  std::time_t answered = std::time(nullptr);
  ASSERT_NE(next, first);
  EXPECT_TRUE(next == http_date(asked) || next == http_date(answered)) << next;
}

TEST(Server, RenderWithoutARendererFails) {
  Server server(Plain());
  server.Get("/", [](Ctx& ctx) -> awaitable<Error> {
    static const view::Value kData;
    ctx.SetBody("kept");
    Error err = ctx.Render("page", kData, "_layout");
    ctx.SetBody(std::string(ctx.ResponseBody()) + "|" + err.Text());
    co_return Error();
  });
  Running run(server);
  Client c(run.port());
  EXPECT_EQ(c.Request("GET", "/").body, "kept|render: no renderer");
}

// A kept answer sent as each request's Accept-Encoding asks: the form, its
// own validator and 304, Vary on every answer, exact lengths, HEAD alike.
std::string Unzipped(const std::string& form, std::size_t size) {
  std::string out(size + 1, '\0');
  std::size_t got = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  auto r = libdeflate_gzip_decompress(d, form.data(), form.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "<bad gzip>";
  out.resize(got);
  return out;
}
std::string Unbrotlied(const std::string& form, std::size_t size) {
  std::string out(size + 1, '\0');
  std::size_t got = out.size();
  if (BrotliDecoderDecompress(form.size(), reinterpret_cast<const std::uint8_t*>(form.data()), &got,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<bad brotli>";
  out.resize(got);
  return out;
}

TEST(Server, KeptAnswerGoesOutInTheCodingAskedForWithItsOwnValidator) {
  std::string page;
  for (int i = 0; i < 500; ++i) page += "<p>Строка " + std::to_string(i) + " страницы.</p>\n";
  auto answer = std::make_shared<const KeptAnswer>(page, "text/html; charset=utf-8");
  Server server(Plain());
  server.Get("/", [answer](Ctx& ctx) -> awaitable<Error> {
    SendKept(ctx, answer);
    co_return Error();
  });
  Running run(server);
  Client c(run.port());

  struct Case {
    const char* what;
    std::string headers;  // the request's extra header lines
    std::string coding;   // the Content-Encoding expected, "" for none
  };
  const std::vector<Case> cases = {
      {"no Accept-Encoding", "", ""},
      {"a browser", "Accept-Encoding: gzip, deflate, br\r\n", "br"},
      {"gzip only", "Accept-Encoding: gzip\r\n", "gzip"},
      {"upper case", "Accept-Encoding: GZIP\r\n", "gzip"},
      {"weights", "Accept-Encoding: br;q=0.2, gzip;q=0.8\r\n", "gzip"},
      {"identity refused", "Accept-Encoding: identity;q=0, br\r\n", "br"},
      {"unknown only", "Accept-Encoding: zstd\r\n", ""},
      {"two lines", "Accept-Encoding: gzip;q=0.5\r\nAccept-Encoding: br\r\n", "br"},
      {"two lines, the second refuses", "Accept-Encoding: gzip\r\nAccept-Encoding: br;q=0\r\n",
       "gzip"},
  };
  std::set<std::string> tags;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = c.Request("GET", "/", k.headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.count("content-encoding") ? r.headers["content-encoding"] : "", k.coding);
    EXPECT_EQ(std::stoul(r.headers["content-length"]), r.body.size());
    const std::string decoded = k.coding == "gzip" ? Unzipped(r.body, page.size())
                                : k.coding == "br" ? Unbrotlied(r.body, page.size())
                                                   : r.body;
    EXPECT_EQ(decoded, page);
    EXPECT_LE(r.body.size(), k.coding.empty() ? page.size() : page.size() / 3);
    const std::string tag = r.headers["etag"];
    tags.insert(tag);

    // HEAD: the same header, no body.
    Reply h = c.Request("HEAD", "/", k.headers);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers["content-length"], r.headers["content-length"]);
    EXPECT_EQ(h.headers["etag"], tag);
    EXPECT_EQ(h.headers["vary"], "Accept-Encoding");
    EXPECT_TRUE(h.body.empty());

    // Its own tag is current, for GET and HEAD; a 304 carries Vary too.
    for (const char* method : {"GET", "HEAD"}) {
      Reply n = c.Request(method, "/", k.headers + "If-None-Match: " + tag + "\r\n");
      EXPECT_EQ(n.status, 304) << method;
      EXPECT_EQ(n.headers["etag"], tag);
      EXPECT_EQ(n.headers["vary"], "Accept-Encoding");
      EXPECT_TRUE(n.body.empty());
    }
  }
  // One tag per form: identity, gzip, Brotli.
  EXPECT_EQ(tags.size(), 3u);
  // A tag of another form is not current for this one.
  const std::string plain_tag = c.Request("GET", "/").headers["etag"];
  Reply other =
      c.Request("GET", "/", "Accept-Encoding: br\r\nIf-None-Match: " + plain_tag + "\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.headers["content-encoding"], "br");
}

// An answer made per request is compressed, off the event loop, when it is
// large text and the client asks; anything else goes out as it was made.
TEST(Server, LargeAnswersMadePerRequestAreCompressedWhenAsked) {
  std::string large;
  for (int i = 0; i < 400; ++i) large += "<li>Черновик " + std::to_string(i) + "</li>\n";
  Server server(Plain());
  server.Use("/", CompressLarge(4096));
  auto route = [](std::string body, std::string type, bool tagged) -> Handler {
    return [body, type, tagged](Ctx& ctx) -> awaitable<Error> {
      ctx.SetHeader("Content-Type", type);
      if (tagged) ctx.SetHeader("ETag", "\"mine\"");
      ctx.SetBody(body);
      co_return Error();
    };
  };
  server.Get("/large", route(large, "text/html; charset=utf-8", false));
  server.Get("/small", route("<p>мало</p>", "text/html; charset=utf-8", false));
  server.Get("/binary", route(large, "image/png", false));
  server.Get("/tagged", route(large, "text/html; charset=utf-8", true));
  server.Get("/missing", [](Ctx& ctx) -> awaitable<Error> {
    ctx.Status(404);
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
    ctx.SetBody(std::string(10000, 'x'));
    co_return Error();
  });
  Running run(server);
  Client c(run.port());
  struct Case {
    const char* path;
    std::string headers;
    std::string coding;  // expected Content-Encoding, "" for none
    bool vary;
  };
  const std::vector<Case> cases = {
      {"/large", "Accept-Encoding: gzip\r\n", "gzip", true},
      {"/large", "Accept-Encoding: gzip, deflate, br\r\n", "br", true},
      {"/large", "", "", true},
      {"/large", "Accept-Encoding: identity\r\n", "", true},
      {"/small", "Accept-Encoding: gzip\r\n", "", false},
      {"/binary", "Accept-Encoding: gzip\r\n", "", false},
      {"/tagged", "Accept-Encoding: gzip\r\n", "", false},
      {"/missing", "Accept-Encoding: gzip\r\n", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.headers);
    Reply r = c.Request("GET", k.path, k.headers);
    EXPECT_EQ(r.headers.count("content-encoding") ? r.headers["content-encoding"] : "", k.coding);
    EXPECT_EQ(r.headers.count("vary") != 0, k.vary);
    EXPECT_EQ(std::stoul(r.headers["content-length"]), r.body.size());
    if (k.coding == "gzip") {
      EXPECT_EQ(Unzipped(r.body, large.size()), large);
    } else if (k.coding == "br") {
      EXPECT_EQ(Unbrotlied(r.body, large.size()), large);
    }
    Reply h = c.Request("HEAD", k.path, k.headers);
    EXPECT_EQ(h.headers["content-length"], r.headers["content-length"]);
  }
}

// A large kept body goes out from its sealed file: the same bytes, for a
// client that reads slowly too (the socket fills and the send waits), and
// the connection goes on with the next request.
TEST(Server, LargeKeptBodiesGoOutFromTheirFileIntact) {
  std::string page;
  std::mt19937 random(5);
  for (int i = 0; i < 6000; ++i) page += "<p>" + std::to_string(random()) + "</p>\n";
  ASSERT_GE(page.size(), KeptAnswer::kFileBytes);
  auto answer = std::make_shared<const KeptAnswer>(page, "text/html; charset=utf-8");
  Server server(Plain());
  server.Get("/", [answer](Ctx& ctx) -> awaitable<Error> {
    SendKept(ctx, answer);
    co_return Error();
  });
  server.Get("/small", Text("small"));
  Running run(server);
  for (int receive_buffer : {0, 4096}) {
    SCOPED_TRACE(receive_buffer);
    Client c(run.port(), receive_buffer);
    for (int i = 0; i < 3; ++i) {
      Reply r = c.Request("GET", "/");
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(std::stoul(r.headers["content-length"]), page.size());
      EXPECT_TRUE(r.body == page);
      Reply h = c.Request("HEAD", "/");
      EXPECT_EQ(h.headers["content-length"], r.headers["content-length"]);
      EXPECT_TRUE(h.body.empty());
      EXPECT_EQ(c.Request("GET", "/small").body, "small");
    }
    // Pipelined: two answers from the file back to back, then a small one.
    c.Send(
        "GET / HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.Read().body == page);
    EXPECT_TRUE(c.Read().body == page);
    EXPECT_EQ(c.Read().body, "small");
  }
  EXPECT_GE(answer->File(Coding::kIdentity), 0);
}

}  // namespace
}  // namespace platform::http
