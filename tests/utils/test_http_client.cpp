/*
 * Runs the HTTP client against real servers on loopback addresses and checks both what arrives
 * there and what the caller gets back. Most tests share a fixture whose routes echo requests as
 * JSON, stall, stream or redirect, and note what they saw in a structure guarded by a mutex.
 * Failures are caught by one helper and compared by kind, text and chain of causes. The last tests
 * start servers of their own for redirects across origins, for TLS and for oversized bodies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http_server.hpp"
#include "support/test_support.hpp"
#include "support/test_tls.hpp"
#include "support/tinyproxy.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::support::LoopbackHttpServer;
using corvane::support::RecordingHost;
using nlohmann::json;

namespace {

// What the server saw, shared with the routes.
struct Seen {
  // Guards the fields below: the server's threads write them while the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // lets the slow routes finish
  std::vector<int> ports;
  std::string last_range;

  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Waits until released, at most `limit`.
  void hold(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // The predicate makes a release that came earlier count at once and ignores spurious wake-ups.
    // The limit keeps a handler from waiting for ever if nobody releases it.
    cv.wait_for(lk, limit, [&] { return released; });
  }
  // A client connection keeps its source port, so the number of different ports stands for the
  // number of connections that reached the echo route.
  std::set<int> distinct_ports() {
    std::lock_guard lk(mu);
    return {ports.begin(), ports.end()};
  }
};

// Sends the request back as JSON, so a test can compare what really went over the wire. It also
// notes the peer's port for the connection counts.
void echo(Seen& seen, const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lk(seen.mu);
    seen.ports.push_back(req.remote_port);
  }
  json headers = json::object();
  // Every header name maps to an array, because a name may be sent more than once. JSON keys are
  // case-sensitive, so the spelling the client used is visible to the tests.
  for (const auto& [k, v] : req.headers) headers[k].push_back(v);
  json out = {{"method", req.method}, {"target", req.target}, {"body", req.body}, {"headers", headers}};
  res.set_content(out.dump(), "application/json");
}

void add_routes(httplib::Server& s, Seen& seen) {
  // Set well above what a test sends, so the server does not close a connection early and make
  // reuse look broken.
  s.set_keep_alive_max_count(1000);
  auto e = [&seen](const httplib::Request& req, httplib::Response& res) { echo(seen, req, res); };
  s.Get("/echo", e);
  s.Post("/echo", e);
  s.Put("/echo", e);
  s.Patch("/echo", e);
  s.Delete("/echo", e);
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // A 204 response must not have a body.
    if (res.status != 204) res.set_content("status body", "text/plain");
  });
  s.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Multi", "a");
    res.set_header("X-Multi", "b");
    res.set_header("X-Custom-Thing", "v");
    res.set_content("", "text/plain");
  });
  s.Get("/slow", [&seen](const httplib::Request&, httplib::Response& res) {
    // Answers after a release or after 3 s, whichever comes first; the tests' own limits are far
    // below that.
    seen.hold(3s);
    res.set_content("late", "text/plain");
  });
  s.Get("/stall-body", [&seen](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&seen](size_t offset, httplib::DataSink& sink) {
      // The first call sends 7 bytes, so the client has the head and part of the body. The next
      // call comes with offset 7 and stalls.
      if (offset == 0) return sink.write("partial", 7);
      seen.hold(3s);
      return false;  // drops the connection
    });
  });
  s.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      // The three events are written in a single provider call; done then ends the chunked body
      // properly.
      for (int i = 1; i <= 3; ++i) {
        std::string ev = "data: " + std::to_string(i) + "\n\n";
        if (!sink.write(ev.data(), ev.size())) return false;
      }
      (void)offset;
      sink.done();
      return true;
    });
  });
  s.Get("/file", [&seen](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(seen.mu);
      seen.last_range = req.get_header_value("Range");
    }
    // The route offers all ten bytes; the server library cuts out the requested range and answers
    // 206 itself.
    res.set_content("0123456789", "application/octet-stream");
  });
  s.Get("/redir",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo?from=redir"); });
  // Redirects to itself, so it ends only through the client's own limit.
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  // 307 obliges the client to repeat the method and the body.
  s.Put("/redir-put",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  s.Get(R"(/raw/.*)", e);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Must stay declared before the server: the routes hold a reference to it, and members are
  // destroyed in reverse order, so the server goes first.
  Seen seen;
  LoopbackHttpServer server{[this](httplib::Server& s) { add_routes(s, seen); }};
  std::string base = server.base_url();

  // Frees handlers that still wait, so shutting the server down need not sit out their 3 s.
  void TearDown() override { seen.release(); }

  static json body_json(const HttpResponse& r) { return json::parse(r.body); }
};

// Runs f and returns the HttpError it throws. With no error it marks the test failed and returns a
// default one, so the checks that follow still run. Other exceptions pass through.
HttpError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an HttpError";
  return {};
}

using support::ScopedEnv;

}  // namespace

TEST(HttpEncodingTest, PercentEncodingAndStatusTexts) {
  struct Case {
    std::string in, component, form;
  };
  // The two encodings differ in three places: a space is %20 or +, "~" is kept or becomes %7E, and
  // "*" becomes %2A or is kept. Each form must decode back, the second with + read as a space.
  const std::vector<Case> cases = {
      {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._%7E"},
      {"a b&c", "a%20b%26c", "a+b%26c"},
      {"中/?=#+*", "%E4%B8%AD%2F%3F%3D%23%2B%2A", "%E4%B8%AD%2F%3F%3D%23%2B*"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_encode_component(c.in), c.component) << c.in;
    EXPECT_EQ(form_urlencode(c.in), c.form) << c.in;
    EXPECT_EQ(percent_decode(c.component), c.in);
    EXPECT_EQ(percent_decode(c.form, true), c.in);
  }
  // Broken escapes, whether not hex or cut short, stay as they are instead of failing.
  EXPECT_EQ(percent_decode("100%zz%4"), "100%zz%4");
  EXPECT_EQ(build_query({{"user", "a b&c"}, {"direction", ""}}), "user=a+b%26c&direction=");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(build_request_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080/");
  // Spaces around the URL are dropped. Inside the path a space becomes %20, in an added pair it
  // becomes +, and the pair joins an existing query with &.
  EXPECT_EQ(build_request_url(" http://127.0.0.1/a b?x=1", {{"y", "2 3"}}),
            "http://127.0.0.1/a%20b?x=1&y=2+3");
  // Added pairs go in front of the fragment, not behind it.
  EXPECT_EQ(build_request_url("http://127.0.0.1/p#frag", {{"k", "é"}}), "http://127.0.0.1/p?k=%C3%A9#frag");
  // An empty query takes the pair directly, without a leading &.
  EXPECT_EQ(build_request_url("http://127.0.0.1/p?", {{"k", "v"}}), "http://127.0.0.1/p?k=v");
  // A refused scheme names the URL with the pairs already appended.
  try {
    build_request_url("ftp://host/x?a=1", {{"user", "a b"}});
    ADD_FAILURE() << "ftp accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.text(), "builder error for url (ftp://host/x?a=1&user=a+b)");
  }
}

TEST_F(HttpClientTest, MethodsBodiesAndQueryEncoding) {
  HttpClient client;
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", ""}, {"POST", "p=1"}, {"POST", ""}, {"PUT", "u"}, {"PATCH", "{}"}, {"DELETE", ""}}) {
    HttpRequest req;
    req.method = c.method;
    req.url = base + "/echo";
    req.body = c.body;
    HttpResponse res = client.request(req);
    ASSERT_EQ(res.status, 200) << c.method;
    json seen_req = body_json(res);
    EXPECT_EQ(seen_req["method"], c.method);
    EXPECT_EQ(seen_req["body"], c.body);
    // A raw body goes out without a made-up form content type.
    EXPECT_FALSE(seen_req["headers"].contains("Content-Type")) << c.method;
    // A POST announces its length even when the body is empty, as "0".
    if (c.method == "POST") {
      EXPECT_EQ(seen_req["headers"]["Content-Length"][0], std::to_string(c.body.size()));
    }
  }
  // HEAD uses the GET route; the response has the status and no body.
  HttpResponse head = client.request(HttpRequest::head(base + "/echo"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  HttpRequest q = HttpRequest::get(base + "/echo?a=1");
  // The pairs follow the query already in the URL, in the order given. An empty value keeps its
  // "=", and names are encoded just like values.
  q.query = {{"user", "a b&c"}, {"direction", ""}, {"中", "文/?"}};
  EXPECT_EQ(body_json(client.request(q))["target"],
            "/echo?a=1&user=a+b%26c&direction=&%E4%B8%AD=%E6%96%87%2F%3F");
}

TEST_F(HttpClientTest, BodiesStreamedFromAFile) {
  HttpClient client;
  support::TempDir dir;
  std::string content;
  // A little over 1 MiB of changing numbers, so the body takes many reads and a lost, repeated or
  // swapped piece would show up in the comparison.
  for (int i = 0; content.size() < (1u << 20); ++i) content += std::to_string(i * 7919) + ",";
  const auto file = dir.path() / "body.bin";
  write_file(file, content);
  // Sends the file as the body; length is what the request announces and may differ from the
  // file's real size.
  auto send = [&](const std::string& method, const std::string& path, uint64_t length) {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.body_file = HttpFileBody{file, length};
    return client.request(req);
  };

  for (std::string method : {"PUT", "POST", "PATCH"}) {
    json seen_req = body_json(send(method, "/echo", content.size()));
    EXPECT_EQ(seen_req["method"], method);
    EXPECT_EQ(seen_req["body"], content) << method;
    EXPECT_EQ(seen_req["headers"]["Content-Length"][0], std::to_string(content.size()));
    EXPECT_FALSE(seen_req["headers"].contains("Content-Type")) << method;
    // No Expect header means the client does not ask for the server's consent before sending a
    // large body.
    EXPECT_FALSE(seen_req["headers"].contains("Expect")) << method;
  }
  // Only the first `length` bytes go out.
  EXPECT_EQ(body_json(send("PUT", "/echo", 10))["body"], content.substr(0, 10));
  // A redirect that keeps the method sends the body again, from its start.
  HttpResponse moved = send("PUT", "/redir-put", content.size());
  EXPECT_EQ(moved.url, base + "/echo");
  EXPECT_EQ(body_json(moved)["body"], content);

  // A file shorter than the length given fails the request; a missing one is refused before sending.
  HttpError shorter = error_of([&] { send("PUT", "/echo", content.size() + 1); });
  EXPECT_EQ(shorter.kind, HttpErrorKind::Request);
  EXPECT_TRUE(shorter.chain_text().find("the request body file is shorter than its length") !=
              std::string::npos)
      << shorter.chain_text();
  std::filesystem::remove(file);
  // The file is gone, which is noticed while the request is built; hence the other kind of error.
  HttpError missing = error_of([&] { send("PUT", "/echo", 1); });
  EXPECT_TRUE(missing.is_builder()) << missing.chain_text();
}

TEST_F(HttpClientTest, PathsGoOutAsGivenWhenAskedTo) {
  HttpClient client;
  HttpRequest req = HttpRequest::get(base + "/raw/a//b/./c/../d%2Fe");
  // By default dot segments are resolved: "." disappears and "c/.." cancels out. The double slash
  // and the escaped %2F stay untouched.
  EXPECT_EQ(body_json(client.request(req))["target"], "/raw/a//b/d%2Fe");
  req.path_as_is = true;
  EXPECT_EQ(body_json(client.request(req))["target"], "/raw/a//b/./c/../d%2Fe");
  // The third argument asks the URL builder for the same as-is treatment, and the query keeps its
  // %2F.
  EXPECT_EQ(build_request_url(base + "/x/../y?q=a%2Fb", {}, true), base + "/x/../y?q=a%2Fb");
}

TEST_F(HttpClientTest, HeadersUserAgentAndJsonBody) {
  HttpClientOptions o;
  o.user_agent = "corvane-test/1";
  // The request below names X-Over in another letter case; names match without regard to case, so
  // it must replace this value instead of adding a second header.
  o.default_headers = {{"X-Default", "d"}, {"X-Over", "client"}};
  HttpClient client(o);

  HttpRequest req = HttpRequest::post(base + "/echo");
  req.header("x-over", "request");
  // A plain json object sorts its keys, so "a" is sent before "b" although "b" was given first.
  req.json(json{{"b", 1}, {"a", {1, 2}}});
  json seen_req = body_json(client.request(req));
  EXPECT_EQ(seen_req["headers"]["User-Agent"], json({"corvane-test/1"}));
  EXPECT_EQ(seen_req["headers"]["X-Default"], json({"d"}));
  EXPECT_EQ(seen_req["headers"]["x-over"], json({"request"}));  // replaces the client's X-Over
  EXPECT_FALSE(seen_req["headers"].contains("X-Over"));
  EXPECT_EQ(seen_req["headers"]["Content-Type"], json({"application/json"}));
  EXPECT_EQ(seen_req["body"], R"({"a":[1,2],"b":1})");

  // An ordered object keeps the order of insertion, which matters where the exact bytes of the
  // body count.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = "x";
  HttpRequest req2 = HttpRequest::post(base + "/echo");
  req2.json(ordered);
  EXPECT_EQ(body_json(client.request(req2))["body"], R"({"z":1,"a":"x"})");

  HttpResponse res = client.request(HttpRequest::get(base + "/headers"));
  EXPECT_EQ(res.headers.get("x-custom-thing"), "v");
  // Repeated headers are kept as separate values in the order received, and lookup ignores case.
  EXPECT_EQ(res.headers.get_all("X-MULTI"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(res.headers.get("Content-Length"), "0");
  EXPECT_FALSE(res.headers.get("X-Absent").has_value());
}

TEST_F(HttpClientTest, StatusCodesAndRedirects) {
  HttpClient client;
  for (int status : {201, 204, 404, 500, 599}) {
    HttpResponse res = client.request(HttpRequest::get(base + "/status/" + std::to_string(status)));
    EXPECT_EQ(res.status, status);
    // An error status is an ordinary response, not an exception: the caller has to look at ok() or
    // status.
    EXPECT_EQ(res.ok(), status < 300);
    EXPECT_EQ(res.body, status == 204 ? "" : "status body");
  }
  HttpResponse r = client.request(HttpRequest::get(base + "/redir"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, base + "/echo?from=redir");
  EXPECT_EQ(body_json(r)["target"], "/echo?from=redir");

  HttpError e = error_of([&] { client.request(HttpRequest::get(base + "/loop")); });
  // The client gives up after a limited number of hops. The error names the URL it was following.
  EXPECT_EQ(e.kind, HttpErrorKind::Redirect);
  EXPECT_EQ(e.text(), "error following redirect for url (" + base + "/loop)");

  HttpClientOptions no_follow;
  // With following switched off the 302 itself comes back as a normal response.
  no_follow.follow_redirects = false;
  EXPECT_EQ(HttpClient(no_follow).request(HttpRequest::get(base + "/redir")).status, 302);
}

TEST_F(HttpClientTest, LoopbackOnlyModeRefusesOtherHostsBeforeLookingThemUp) {
  // Set before the client is made and held for the whole test.
  support::ScopedEnv env("CORVANE_LOOPBACK_ONLY", "1");
  HttpClient client;
  // The second part is how the error names the host: without the port, and with brackets around an
  // IPv6 address.
  const std::pair<std::string, std::string> refused[] = {
      {"https://api.corvane.app/api/client/login", "host api.corvane.app"},
      {"http://example.invalid:8080/x", "host example.invalid"},
      {"http://[2001:db8::1]/x", "host [2001:db8::1]"}};
  for (const auto& [url, named] : refused) {
    HttpError e = error_of([&] { client.request(HttpRequest::get(url)); });
    EXPECT_EQ(e.kind, HttpErrorKind::Request) << url;
    EXPECT_TRUE(e.is_connect()) << url;
    // The three escaped bytes are the UTF-8 form of the arrow that joins the causes.
    EXPECT_EQ(error_chain_text(e), "error sending request for url (" + e.url +
                                       ") \xE2\x86\x92 loopback-only mode: " + named +
                                       " is not a loopback address");
  }
  // Loopback addresses in every spelling are reached as usual.
  EXPECT_EQ(client.request(HttpRequest::get(base + "/status/201")).status, 201);
  std::string by_name = base;
  // Replaces the 9 characters of the address with a mixed-case name, which must count as loopback
  // as well.
  by_name.replace(by_name.find("127.0.0.1"), 9, "LocalHost");
  EXPECT_EQ(client.request(HttpRequest::get(by_name + "/status/201")).status, 201);
  // A proxy elsewhere is refused too.
  HttpClientOptions proxied;
  // The target itself is a loopback address here, so the refusal can come only from the proxy's
  // host.
  proxied.proxy = "http://proxy.example:3128";
  HttpError p = error_of([&] { HttpClient(proxied).request(HttpRequest::get(base + "/status/201")); });
  EXPECT_NE(error_chain_text(p).find("proxy host proxy.example is not a loopback address"),
            std::string::npos);
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuilt) {
  HttpClient client;
  struct Case {
    std::string what;
    HttpRequest req;
    std::string text;
  };
  HttpRequest bad_header = HttpRequest::get(base + "/echo");
  // Sent as it stands, the line break would end this header and start another one.
  bad_header.headers.add("X-Bad", "a\r\nInjected: 1");
  HttpRequest bad_method = HttpRequest::get(base + "/echo");
  // A space would split the method in the request line.
  bad_method.method = "GE T";
  // Where the URL cannot be parsed there is none to name, so the text stops at "builder error";
  // the others include it. The cause is kept in the list behind the text.
  const std::vector<Case> cases = {
      {"empty", HttpRequest::get(""), "builder error"},
      {"not a URL", HttpRequest::get("not a url"), "builder error"},
      {"ftp", HttpRequest::get("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)"},
      {"header injection", bad_header, "builder error for url (" + base + "/echo)"},
      {"method", bad_method, "builder error for url (" + base + "/echo)"},
  };
  for (const auto& c : cases) {
    HttpError e = error_of([&] { client.request(c.req); });
    EXPECT_EQ(e.kind, HttpErrorKind::Builder) << c.what;
    EXPECT_EQ(e.text(), c.text) << c.what;
    EXPECT_FALSE(e.causes.empty()) << c.what;
  }
  EXPECT_TRUE(seen.distinct_ports().empty());  // nothing reached the server

  HttpClientOptions o;
  o.proxy = "ftp://127.0.0.1:1";
  // The proxy setting is checked in the constructor, before any request. The braces matter:
  // HttpClient(o); as a statement would declare a new variable o instead of using this one.
  HttpError e = error_of([&] { HttpClient{o}; });
  EXPECT_EQ(e.text(), "builder error");
  EXPECT_EQ(e.chain_text(), "builder error → invalid proxy address → unknown proxy scheme");
}

TEST_F(HttpClientTest, ConnectionRefusedAndTimeouts) {
  HttpClient client;
  // A port with no listener, so the connection is refused at once instead of timing out.
  const int dead = corvane::support::unused_loopback_port();
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead);
  HttpError refused = error_of([&] { client.request(HttpRequest::get(dead_url)); });
  EXPECT_EQ(refused.kind, HttpErrorKind::Request);
  EXPECT_TRUE(refused.is_connect());
  EXPECT_FALSE(refused.is_timeout());
  EXPECT_FALSE(refused.is_proxy());
  EXPECT_EQ(refused.text(), "error sending request for url (" + dead_url + "/)");
  // Only the beginning is compared, since the last cause is the system's own wording.
  EXPECT_TRUE(refused.chain_text().starts_with(refused.text() + " → connection failed → "))
      << refused.chain_text();

  // No head within the limit: the request fails as not sent.
  HttpRequest slow = HttpRequest::get(base + "/slow");
  // Far below the 3 s the route may hold, so the client's limit is what ends the wait.
  slow.timeout = 150ms;
  HttpError t = error_of([&] { client.request(slow); });
  EXPECT_EQ(t.kind, HttpErrorKind::Request);
  EXPECT_TRUE(t.is_timeout());
  EXPECT_EQ(t.text(), "error sending request for url (" + base + "/slow)");
  EXPECT_TRUE(t.chain_text().starts_with(t.text() + " → operation timed out")) << t.chain_text();

  // The head arrived but the body did not finish: a body error, with no URL in its text. The limit
  // leaves the head time to come also in slow (sanitizer) builds.
  HttpClientOptions o;
  // Set on the client and so valid for each of its requests, while the limit above belonged to a
  // single request.
  o.timeout = 1s;
  HttpClient limited(o);
  HttpError b = error_of([&] { limited.request(HttpRequest::get(base + "/stall-body")); });
  // The kind tells how far the request got: with the head received, a timeout is a failure to read
  // the body.
  EXPECT_EQ(b.kind, HttpErrorKind::Decode);
  EXPECT_TRUE(b.is_timeout());
  EXPECT_EQ(b.text(), "error decoding response body");
  // Lets the stalled handlers finish now instead of after 3 s.
  seen.release();

  // The client still works afterwards.
  EXPECT_EQ(limited.request(HttpRequest::get(base + "/echo")).status, 200);
}

TEST_F(HttpClientTest, StreamingChunksAndCancelling) {
  HttpClient client;
  std::string got;
  int heads = 0;
  // The handler for the head runs once, before the first chunk. Either handler ends the transfer
  // by returning false.
  HttpStreamResult r = client.stream(
      HttpRequest::get(base + "/stream"),
      [&](std::string_view chunk) {
        EXPECT_EQ(heads, 1);  // the head comes first
        got.append(chunk);
        return true;
      },
      [&](const HttpResponseHead& h) {
        ++heads;
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.headers.get("content-type"), "text/event-stream");
        return true;
      });
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // Three events of 9 bytes each make 27. Counting the total and not the chunks leaves the split
  // of the stream open.
  EXPECT_EQ(r.body_bytes, got.size());

  // The chunk handler stops the transfer: no error, the result says so.
  int calls = 0;
  HttpStreamResult stopped =
      client.stream(HttpRequest::get(base + "/stall-body"), [&](std::string_view chunk) {
        ++calls;
        // The whole first write is expected as one chunk; the route then stalls, so returning
        // false must end the transfer without waiting for more.
        EXPECT_EQ(chunk, "partial");
        return false;
      });
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped.head.status, 200);

  // The head handler can refuse the body.
  HttpStreamResult refused = client.stream(
      HttpRequest::get(base + "/status/500"), [](std::string_view) { return true; },
      [](const HttpResponseHead& h) { return h.ok(); });
  EXPECT_TRUE(refused.cancelled);
  // The head stays available after a refusal, so the caller can still see why it refused.
  EXPECT_EQ(refused.head.status, 500);
  EXPECT_EQ(refused.body_bytes, 0u);

  // A stop request made before the call: nothing is sent.
  std::stop_source src;
  src.request_stop();
  HttpRequest pre = HttpRequest::get(base + "/echo");
  pre.stop = src.get_token();
  // The same stop shows in two ways: stream returns a result marked as cancelled, while request
  // has no such flag and throws.
  EXPECT_TRUE(client.stream(pre, [](std::string_view) { return true; }).cancelled);
  HttpError e = error_of([&] { client.request(pre); });
  EXPECT_EQ(e.chain_text(), "error sending request for url (" + base + "/echo) → request cancelled");

  // An exception thrown by a handler reaches the caller.
  EXPECT_THROW(client.stream(HttpRequest::get(base + "/stream"),
                             [](std::string_view) -> bool { throw std::runtime_error("sink failed"); }),
               std::runtime_error);
  // The interrupted transfer must leave the client usable.
  EXPECT_EQ(client.request(HttpRequest::get(base + "/echo")).status, 200);
}

TEST_F(HttpClientTest, ByteRanges) {
  HttpClient client;
  struct Case {
    ByteRange range;
    std::string header, body, content_range;
  };
  // Both ends are inclusive: 2 to 4 is three bytes. Without an end the range runs to the last
  // byte, 9 of 10.
  const std::vector<Case> cases = {
      {{4, std::nullopt}, "bytes=4-", "456789", "bytes 4-9/10"},
      {{2, 4}, "bytes=2-4", "234", "bytes 2-4/10"},
  };
  for (const auto& c : cases) {
    HttpRequest req = HttpRequest::get(base + "/file");
    req.range = c.range;
    std::string got;
    HttpStreamResult r = client.stream(req, [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    });
    EXPECT_EQ(r.head.status, 206);
    EXPECT_EQ(got, c.body);
    EXPECT_EQ(r.head.headers.get("Content-Range"), c.content_range);
    // A server thread wrote the value, so it is read under the same mutex.
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.last_range, c.header);
  }
  HttpResponse whole = client.request(HttpRequest::get(base + "/file"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
}

TEST_F(HttpClientTest, ReusesConnectionsAndIsSharedBetweenThreads) {
  HttpClient client;
  for (int i = 0; i < 4; ++i) {
    // GET and POST alternate, because a body must not stop the connection from being used again.
    HttpRequest req = i % 2 ? HttpRequest::post(base + "/echo", "x") : HttpRequest::get(base + "/echo");
    EXPECT_EQ(client.request(req).status, 200);
  }
  EXPECT_EQ(seen.distinct_ports().size(), 1u);  // one connection served all four

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with ten requests each on one client; ok is atomic because they all add to
      // it.
      for (int i = 0; i < 10; ++i)
        if (client.request(HttpRequest::get(base + "/echo")).status == 200) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  // The bound leaves some room above the four threads, while one connection per request would give
  // about forty.
  EXPECT_LE(seen.distinct_ports().size(), 6u);  // connections are kept, not opened per request
}

TEST_F(HttpClientTest, ProxyEnvironmentIsIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(corvane::support::unused_loopback_port());
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, dead);
  // Made after the variables are set, so it had every chance to pick them up. They point to a dead
  // port, and using them would make the request fail.
  HttpClient client;
  HttpResponse res = client.request(HttpRequest::get(base + "/echo"));
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(body_json(res)["headers"].contains("Via"));

  // A configured proxy that is down fails as a proxy error; no_proxy does not route around it.
  env.set("no_proxy", "127.0.0.1,localhost");
  env.set("NO_PROXY", "127.0.0.1,localhost");
  HttpClientOptions o;
  o.proxy = dead;
  // The target is reachable and listed in no_proxy, so success here would mean that the configured
  // proxy had been bypassed.
  HttpError e = error_of([&] { HttpClient(o).request(HttpRequest::get(base + "/echo")); });
  EXPECT_EQ(e.kind, HttpErrorKind::Request);
  EXPECT_TRUE(e.is_proxy());
  EXPECT_TRUE(e.chain_text().starts_with("error sending request for url (" + base + "/echo) → proxy error"))
      << e.chain_text();
}

TEST_F(HttpClientTest, RequestsGoThroughTheConfiguredProxy) {
  // The proxy is an external program; where it is missing the test is skipped, not failed.
  if (corvane::support::tinyproxy_program().empty()) GTEST_SKIP() << "tinyproxy is not installed";
  auto proxy = corvane::support::Tinyproxy::start();
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  ScopedEnv env;
  // "*" asks programs that honour the variable to bypass proxies for every host. The Via header
  // checked below shows that the configured proxy is used all the same.
  env.set("no_proxy", "*");
  env.set("NO_PROXY", "*");
  HttpClientOptions o;
  o.proxy = proxy->url();
  HttpClient client(o);
  HttpRequest req = HttpRequest::get(base + "/echo");
  req.query = {{"q", "a b"}};
  HttpResponse res = client.request(req);
  ASSERT_EQ(res.status, 200);
  json seen_req = body_json(res);
  // The server sees the path and query alone, though the request went through a proxy.
  EXPECT_EQ(seen_req["target"], "/echo?q=a+b");
  ASSERT_TRUE(seen_req["headers"].contains("Via"));
  EXPECT_NE(seen_req["headers"]["Via"][0].get<std::string>().find("tinyproxy"), std::string::npos);

  // "host:port" without a scheme means an http proxy.
  HttpClientOptions bare;
  bare.proxy = "127.0.0.1:" + std::to_string(proxy->port());
  EXPECT_TRUE(
      body_json(HttpClient(bare).request(HttpRequest::get(base + "/echo")))["headers"].contains("Via"));
}

TEST_F(HttpClientTest, StopRequestDuringTransferCancels) {
  HttpClient client;
  // Stopped while the body is arriving.
  std::stop_source src;
  HttpRequest req = HttpRequest::get(base + "/stall-body");
  req.stop = src.get_token();
  HttpStreamResult r = client.stream(req, [&](std::string_view) {
    // The handler returns true, so the cancelling can come only from the token.
    src.request_stop();
    return true;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body_bytes, 7u);

  // Stopped by another thread while waiting for a head that does not come.
  std::stop_source src2;
  HttpRequest slow = HttpRequest::get(base + "/slow");
  slow.stop = src2.get_token();
  std::thread stopper([&] {
    // Gives the request time to be under way, so the stop meets a client that is waiting for the
    // head.
    std::this_thread::sleep_for(20ms);
    src2.request_stop();
  });
  HttpStreamResult r2 = client.stream(slow, [](std::string_view) { return true; });
  // A thread must be joined before it is destroyed, or the program terminates.
  stopper.join();
  EXPECT_TRUE(r2.cancelled);
  // Status 0 means that no head arrived.
  EXPECT_EQ(r2.head.status, 0);
}

namespace {

// "/go?status=S&to=URL" answers with that redirect; "/echo" echoes.
void redirecting_routes(httplib::Server& s) {
  s.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    // The target arrives decoded, so a complete URL with its own query can be handed over in "to".
    res.set_redirect(req.get_param_value("to"), std::stoi(req.get_param_value("status")));
  });
  s.Post("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), std::stoi(req.get_param_value("status")));
  });
  s.Get("/echo",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
}

// Builds a URL that redirects to the given target. The target is encoded so that its own "?" and
// "&" do not become part of the outer query.
std::string go(const std::string& base, int status, const std::string& to) {
  return base + "/go?status=" + std::to_string(status) + "&to=" + url_encode_component(to);
}

}  // namespace

TEST(HttpRedirectTest, RedirectsOutOfTheOriginAreRefusedNamingTheTarget) {
  // A second loopback address differs in host; the next server shares the address and differs in
  // port. Both count what reaches them.
  RecordingHost other_host("127.0.0.2");
  RecordingHost other_port("127.0.0.1");
  LoopbackHttpServer service(redirecting_routes);
  const std::string base = service.base_url();
  HttpClientOptions options;
  options.same_origin_redirects_only = true;
  HttpClient client(options);

  struct Case {
    int status;
    std::string to;
    // Whether the target has the origin of the request: the same scheme, host and port. A relative
    // target has it by definition.
    bool followed;
  } cases[] = {
      {307, other_host.server.base_url() + "/api/client/me", false},
      {302, other_host.server.base_url() + "/api/client/me", false},
      {301, other_host.server.base_url() + "/api/client/me", false},
      {307, other_port.server.base_url() + "/api/client/me", false},
      {308, base + "/echo", true},
      {302, "/echo", true},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      HttpRequest req = std::string(method) == "GET"
                            ? HttpRequest::get(go(base, c.status, c.to))
                            : HttpRequest::post(go(base, c.status, c.to), "password");
      req.headers.set("X-Signature", "signed");
      if (c.followed) {
        if (std::string(method) == "POST") continue;  // no POST route behind the redirect
        HttpResponse r = client.request(req);
        EXPECT_EQ(r.body, "here") << c.to;
        continue;
      }
      HttpError e = error_of([&] { client.request(req); });
      EXPECT_EQ(e.kind, HttpErrorKind::Redirect) << c.status << " " << c.to;
      EXPECT_EQ(e.chain_text(), "error following redirect for url (" + go(base, c.status, c.to) +
                                    ") → redirect to " + c.to +
                                    " refused: another scheme, host or port than the request's");
    }
  }
  // The refusal has to come before the next request is sent; an error raised afterwards would
  // leave a count here.
  EXPECT_EQ(other_host.requests, 0);
  EXPECT_EQ(other_port.requests, 0);

  // Without the option a redirect to another host is followed as before.
  EXPECT_EQ(HttpClient().request(HttpRequest::get(go(base, 302, other_port.server.base_url() + "/x"))).status,
            401);
  // Also proves that this server does count, which gives the zeros above their meaning.
  EXPECT_EQ(other_port.requests, 1);
}

TEST(HttpRedirectTest, NoClientFollowsARedirectFromHttpsToHttp) {
  support::TempDir dir;
  const support::TestCertificate cert = support::make_test_certificate(dir.path(), "127.0.0.1");
  httplib::SSLServer tls(cert.certificate.c_str(), cert.private_key.c_str());
  ASSERT_TRUE(tls.is_valid());
  redirecting_routes(tls);
  // Bound before the listener thread starts, so the port is known when the URLs are built.
  const int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { tls.listen_after_bind(); });
  // Stops the server and joins its thread on every way out, also when an ASSERT returns early.
  // Being declared after both, it is destroyed before them.
  struct Stop {
    httplib::SSLServer& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{tls, listener};
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  RecordingHost plain("127.0.0.1");

  // The step down to http is refused with and without the origin option. With it on, the message
  // still names https, so that check comes first.
  for (bool same_origin_only : {false, true}) {
    HttpClientOptions options;
    // The certificate was made for this test, so the client has to be told to accept it as an
    // authority.
    options.ca_file = cert.certificate;
    options.same_origin_redirects_only = same_origin_only;
    HttpClient client(options);
    EXPECT_EQ(client.request(HttpRequest::get(go(base, 302, "/echo"))).body, "here");  // within https
    const std::string down = "http://127.0.0.1:" + std::to_string(plain.server.port()) + "/echo";
    HttpError e = error_of([&] { client.request(HttpRequest::get(go(base, 307, down))); });
    EXPECT_EQ(e.kind, HttpErrorKind::Redirect);
    EXPECT_EQ(e.chain_text(), "error following redirect for url (" + go(base, 307, down) +
                                  ") → redirect to " + down + " refused: it leaves https");
  }
  EXPECT_EQ(plain.requests, 0);
}

TEST(HttpBodyLimitTest, ALongerBodyFailsNamingTheLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  // 4 GiB, a length that does not fit into 32 bits. The shift needs the 64-bit type for the same
  // reason.
  constexpr uint64_t kHuge = uint64_t{4} << 30;
  const std::string piece(64 * 1024, 'x');
  // Bodies of a given length (announced), and an endless one sent in chunks (not announced); both stop
  // when the client goes away.
  auto provide = [&](size_t offset, size_t length, httplib::DataSink& sink) {
    // The inner min keeps the subtraction from going below zero. For a length of 1048577, sixteen
    // pieces of 65536 bytes leave one byte for the last write.
    return sink.write(piece.data(), std::min(piece.size(), length - std::min(length, offset)));
  };
  LoopbackHttpServer server([&](httplib::Server& s) {
    s.Get(R"(/bytes/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      const size_t length = std::stoull(req.matches[1]);
      res.set_content_provider(length, "application/octet-stream",
                               [&, length](size_t offset, size_t, httplib::DataSink& sink) {
                                 // length is captured by value because the provider still runs
                                 // after the route's handler has returned.
                                 return provide(offset, length, sink);
                               });
    });
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
        // The end at 4 GiB is a safety stop, so a client that ignored its limit would finish at
        // some point.
        if (offset >= kHuge) {
          sink.done();
          return true;
        }
        return sink.write(piece.data(), piece.size());
      });
    });
  });
  HttpClientOptions options;
  options.max_body_bytes = kLimit;
  HttpClient client(options);
  const std::string base = server.base_url();

  // A body of exactly the limit is accepted; the first path below is a single byte longer.
  EXPECT_EQ(client.request(HttpRequest::get(base + "/bytes/" + std::to_string(kLimit))).body.size(), kLimit);
  const std::string refused =
      "error decoding response body → the response body is larger than the limit of " +
      std::to_string(kLimit) + " bytes (1 MiB)";
  // One byte too many, a huge announced length and a body without any announced length must all
  // end in the same error.
  for (const std::string path :
       {"/bytes/" + std::to_string(kLimit + 1), "/bytes/" + std::to_string(kHuge), std::string("/endless")}) {
    HttpError e = error_of([&] { client.request(HttpRequest::get(base + path)); });
    EXPECT_EQ(e.kind, HttpErrorKind::Decode) << path;
    EXPECT_EQ(e.chain_text(), refused) << path;
    uint64_t streamed = 0;
    HttpError s = error_of([&] {
      client.stream(HttpRequest::get(base + path), [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      });
    });
    EXPECT_EQ(s.chain_text(), refused) << path;
    // The limit holds for streaming too: the handler is not given more than the allowed bytes
    // before the error.
    EXPECT_LE(streamed, kLimit) << path;
  }
  // HEAD announces a length without a body.
  EXPECT_EQ(client.request(HttpRequest::head(base + "/bytes/" + std::to_string(kHuge))).status, 200);
}
