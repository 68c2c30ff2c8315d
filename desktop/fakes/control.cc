/*
 * Lets a test script and inspect a fake gateway and a fake account service over HTTP. POST bodies
 * are decoded into replies or answers and handed to the Fakes object, and the GET routes return
 * the requests recorded so far as JSON. Bad input is answered with status 400 and a text, leaving
 * the fakes as they were. Call Bind first, then Run, which blocks, and Stop from another thread.
 */
#include "desktop/fakes/control.h"

#include <httplib.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {
namespace {

// A member that may be a text or any JSON value: the text itself, or the
// value written as JSON.
std::string TextOrJson(const platform::Json& value) {
  return value.is_string() ? value.get<std::string>() : platform::WriteJson(value);
}

// A missing member means no headers, but a wrong type is an error that rejects the whole spec,
// unlike the lenient number and text readers below.
platform::Result<std::vector<std::pair<std::string, std::string>>> DecodeHeaders(
    const platform::Json& spec) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!spec.contains("headers")) return headers;
  const platform::Json& h = spec["headers"];
  if (!h.is_object()) return platform::Error::New("headers must be an object");
  for (const auto& [name, value] : h.items()) {
    if (!value.is_string()) return platform::Error::New("header values must be texts");
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

// A missing or mistyped member gives the fallback without an error: "status": "500" or 500.0 is
// read as the fallback 200.
int64_t IntMember(const platform::Json& spec, const char* key, int64_t fallback) {
  return spec.contains(key) && spec[key].is_number_integer() ? spec[key].get<int64_t>() : fallback;
}

// Missing, mistyped and empty all come back as "", so a caller that must tell them apart has to
// check the member itself.
std::string TextMember(const platform::Json& spec, const char* key) {
  return spec.contains(key) && spec[key].is_string() ? spec[key].get<std::string>() : "";
}

void Reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body + "\n", "application/json");
}

void Fail(httplib::Response& res, const std::string& text) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  Reply(res, 400, w.str());
}

const std::string kOk = "{\"ok\":true}";

}  // namespace

// The first of events, pieces and body that is present decides the form and the others are
// ignored. With none of them the reply carries just status, headers and the like.
platform::Result<llm::FakeReply> DecodeReply(const platform::Json& spec) {
  if (!spec.is_object()) return platform::Error::New("a reply must be an object");
  llm::FakeReply reply;
  if (spec.contains("events")) {
    if (!spec["events"].is_array()) return platform::Error::New("events must be a list");
    std::vector<std::string> payloads;
    for (const platform::Json& e : spec["events"]) payloads.push_back(TextOrJson(e));
    // The stream ends with its done marker unless the spec says false; a value that is not a
    // boolean counts as true.
    bool done = !spec.contains("done") || !spec["done"].is_boolean() || spec["done"].get<bool>();
    reply = llm::FakeReply::Events(payloads, std::chrono::milliseconds(IntMember(spec, "gapMs", 0)),
                                   done);
  } else if (spec.contains("pieces")) {
    if (!spec["pieces"].is_array()) return platform::Error::New("pieces must be a list");
    reply.content_type = "text/event-stream";
    for (const platform::Json& p : spec["pieces"]) {
      if (!p.is_object()) return platform::Error::New("a piece must be an object");
      llm::FakePiece piece;
      piece.data = p.contains("data") ? TextOrJson(p["data"]) : "";
      piece.delay = std::chrono::milliseconds(IntMember(p, "delayMs", 0));
      // Only a literal true makes the piece wait, to be let go through /gateway/release.
      piece.wait_for_release = p.contains("waitForRelease") && p["waitForRelease"].is_boolean() &&
                               p["waitForRelease"].get<bool>();
      reply.pieces.push_back(std::move(piece));
    }
  } else if (spec.contains("body")) {
    reply.body = TextOrJson(spec["body"]);
  }
  // Applied after the branches, because Events replaces the whole reply and would wipe out
  // anything set earlier.
  reply.status = static_cast<int>(IntMember(spec, "status", 200));
  // Set only when given, so that an event stream keeps its own content type.
  if (std::string type = TextMember(spec, "contentType"); !type.empty()) reply.content_type = type;
  platform::Result<std::vector<std::pair<std::string, std::string>>> headers = DecodeHeaders(spec);
  if (!headers.ok()) return headers.error();
  reply.headers = std::move(*headers);
  reply.hold_open =
      spec.contains("holdOpen") && spec["holdOpen"].is_boolean() && spec["holdOpen"].get<bool>();
  return reply;
}

// Takes status, content type, headers and body as DecodeReply does, but has no streamed forms.
platform::Result<auth::FakeAnswer> DecodeAnswer(const platform::Json& spec) {
  if (!spec.is_object()) return platform::Error::New("an answer must be an object");
  auth::FakeAnswer answer;
  answer.status = static_cast<int>(IntMember(spec, "status", 200));
  if (std::string type = TextMember(spec, "contentType"); !type.empty()) answer.content_type = type;
  if (spec.contains("body")) answer.body = TextOrJson(spec["body"]);
  platform::Result<std::vector<std::pair<std::string, std::string>>> headers = DecodeHeaders(spec);
  if (!headers.ok()) return headers.error();
  answer.headers = std::move(*headers);
  return answer;
}

// Bodies are written as JSON strings, even when they hold JSON, so a reader must parse them a
// second time.
std::string EncodeRequests(const std::vector<llm::RecordedRequest>& requests) {
  platform::JsonWriter w;
  w.BeginObject().Key("requests").BeginArray();
  for (const llm::RecordedRequest& r : requests) {
    w.BeginObject().Key("method").String(r.method).Key("path").String(r.path);
    w.Key("headers").BeginObject();
    for (const auto& [name, value] : r.headers) w.Key(name).String(value);
    w.EndObject().Key("body").String(r.body).EndObject();
  }
  w.EndArray().EndObject();
  return w.str();
}

Fakes::Fakes() {
  gateway_.SetHandler([this](const llm::RecordedRequest& request) {
    // The query is cut off before the lookup: "/v1/x?a=1" finds the default for "/v1/x". Without a
    // '?' the whole path is used.
    std::string path = request.path.substr(0, request.path.find('?'));
    // Control requests change defaults_ from the server's worker threads, so the lookup and the
    // copy of the reply both happen under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    auto found = defaults_.find(path);
    // The default stored under the empty path serves any path without one of its own.
    if (found == defaults_.end()) found = defaults_.find("");
    if (found != defaults_.end()) return found->second;
    // The message names the path, so a forgotten script shows up in the failing test's output.
    return llm::FakeReply::Json(
        "{\"error\":{\"message\":\"no reply is scripted for " + path + "\"}}", 500);
  });
}

// Replaces an earlier default for the same path; an empty path sets the catch-all.
void Fakes::SetDefaultReply(std::string path, llm::FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  defaults_[std::move(path)] = std::move(reply);
}

// The routes keep this and use fakes_ on each request, so the Fakes object must outlive the
// server.
ControlServer::ControlServer(Fakes* fakes)
    : fakes_(fakes), server_(std::make_unique<httplib::Server>()) {
  // Tests make many small control calls; unbatched writes keep each from
  // waiting on the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // One request per connection: a connection the client keeps idle would
  // hold a worker in its keep-alive wait, and stopping waits for that.
  server_->set_keep_alive_max_count(1);
  using Body = std::function<void(const platform::Json&, httplib::Response&)>;
  // A POST route whose body must be a JSON object.
  auto post = [this](const char* path, Body body) {
    server_->Post(path, [body](const httplib::Request& req, httplib::Response& res) {
      platform::Result<platform::Json> parsed =
          platform::ParseJson(req.body.empty() ? "{}" : req.body);
      if (!parsed.ok() || !parsed->is_object()) {
        Fail(res, "the body must be a JSON object");
        return;
      }
      body(*parsed, res);
    });
  };
  server_->Get("/health",
               [](const httplib::Request&, httplib::Response& res) { Reply(res, 200, kOk); });
  post("/gateway/enqueue", [this](const platform::Json& spec, httplib::Response& res) {
    // Checked here because TextMember would turn a mistyped match into "" and hide the mistake.
    if (spec.contains("match") && !spec["match"].is_string()) {
      return Fail(res, "match must be a text");
    }
    platform::Result<llm::FakeReply> reply = DecodeReply(spec);
    if (!reply.ok()) return Fail(res, reply.error().text());
    fakes_->gateway().Enqueue(std::move(*reply), TextMember(spec, "path"),
                              TextMember(spec, "match"));
    Reply(res, 200, kOk);
  });
  post("/gateway/default", [this](const platform::Json& spec, httplib::Response& res) {
    platform::Result<llm::FakeReply> reply = DecodeReply(spec);
    if (!reply.ok()) return Fail(res, reply.error().text());
    fakes_->SetDefaultReply(TextMember(spec, "path"), std::move(*reply));
    Reply(res, 200, kOk);
  });
  post("/gateway/release", [this](const platform::Json& spec, httplib::Response& res) {
    fakes_->gateway().Release(static_cast<int>(IntMember(spec, "count", 1)));
    Reply(res, 200, kOk);
  });
  server_->Get("/gateway/requests", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, EncodeRequests(fakes_->gateway().Requests()));
  });
  post("/auth/enqueue", [this](const platform::Json& spec, httplib::Response& res) {
    std::string path = TextMember(spec, "path");
    // Required here, whereas the gateway routes accept a reply without a path.
    if (path.empty()) return Fail(res, "a path is required");
    platform::Result<auth::FakeAnswer> answer = DecodeAnswer(spec);
    if (!answer.ok()) return Fail(res, answer.error().text());
    fakes_->account_service().Enqueue(path, std::move(*answer));
    Reply(res, 200, kOk);
  });
  post("/auth/profile", [this](const platform::Json& spec, httplib::Response& res) {
    if (!spec.contains("profile")) return Fail(res, "a profile is required");
    // The profile may be any JSON value; a text is passed on as it is, so it need not be valid
    // JSON.
    fakes_->account_service().SetProfile(TextOrJson(spec["profile"]));
    Reply(res, 200, kOk);
  });
  post("/auth/accept-tokens", [this](const platform::Json& spec, httplib::Response& res) {
    if (!spec.contains("tokens") || !spec["tokens"].is_array()) {
      return Fail(res, "tokens must be a list");
    }
    std::set<std::string> tokens;
    for (const platform::Json& t : spec["tokens"]) {
      // Tokens are collected first and handed over only when all are texts, so one bad member
      // leaves the accepted set unchanged.
      if (!t.is_string()) return Fail(res, "tokens must be texts");
      tokens.insert(t.get<std::string>());
    }
    fakes_->account_service().AcceptTokens(std::move(tokens));
    Reply(res, 200, kOk);
  });
  server_->Get("/auth/requests", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, EncodeRequests(fakes_->account_service().Requests()));
  });
}

// Defined where httplib.h is included, since destroying server_ needs the complete Server type.
ControlServer::~ControlServer() = default;

// Port 0 takes any free port and returns its number. A given port comes back unchanged, so 8080
// yields 8080, or an error if it cannot be bound. Only loopback is used.
platform::Result<int> ControlServer::Bind(int port) {
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                        : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return platform::Errorf("fakes: cannot listen on 127.0.0.1:{}", port);
  return bound;
}

// Blocks until Stop, and needs a successful Bind before it.
void ControlServer::Run() { server_->listen_after_bind(); }

void ControlServer::Stop() {
  // stop() before the listening loop runs would hang; wait for it.
  for (int i = 0; i < 200 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_->stop();
}

}  // namespace fakes
