#include "desktop/internal/api/server_testing.h"

#include <fmt/format.h>

#include <utility>

#include "platform/files.h"
#include "platform/json.h"

namespace api {

void RouteTest::SetUp() {
  platform::Result<std::string> dir = platform::MakeTempDir("api-routes-");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  dir_ = *dir;
  workspace_ = dir_ + "/work";
  ASSERT_TRUE(platform::MakeDirs(workspace_, 0755).ok());
  platform::Result<store::Store> opened = store::Store::Open(dir_ + "/store");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store_ = *opened;
  server_ = New(*store_, &runner_);
}

void RouteTest::TearDown() {
  // A turn's task may not have entered the runner yet; the server knows it.
  if (server_ != nullptr) {
    EXPECT_TRUE(server_->StopTurns(std::chrono::seconds(30))) << "a turn's task has not returned";
  }
  int started = static_cast<int>(runner_.requests().size());
  EXPECT_TRUE(runner_.WaitReturned(started, std::chrono::seconds(30)))
      << "a turn's task has not returned";
  if (!dir_.empty()) (void)platform::RemoveAll(dir_);
}

platform::HttpHandler RouteTest::handler() {
  if (!handler_) {
    platform::Result<platform::HttpHandler> built = server_->Handler();
    EXPECT_TRUE(built.ok()) << built.error().text();
    handler_ = built.ok() ? *built : platform::HttpHandler();
  }
  return *handler_;
}

std::string RouteTest::TurnBody(std::string_view session_id, std::string_view prompt) const {
  platform::JsonWriter json;
  json.BeginObject().Key("prompt").String(prompt).Key("workspace").String(workspace_);
  json.Key("sessionId").String(session_id).EndObject();
  return json.Take();
}

std::unique_ptr<platform::TestResponse> RouteTest::StartTurn(std::string body) {
  return platform::StartHttp(handler(),
                             platform::NewTestRequest("POST", "/api/turns", std::move(body)));
}

platform::TestHttpResult RouteTest::Post(std::string_view target, std::optional<std::string> body) {
  return platform::DoHttp(handler(), "POST", target, std::move(body));
}

platform::TestHttpResult RouteTest::Get(std::string_view target) {
  return platform::DoHttp(handler(), "GET", target);
}

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::Open() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->open = true;
  state_->cv.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->open;
}

bool Gate::Wait(const platform::Context& ctx) const {
  while (!WaitFor(std::chrono::milliseconds(5))) {
    if (ctx.Done()) return false;
  }
  return true;
}

bool Gate::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->open; });
}

class GatedStream::Writer : public platform::ResponseWriter {
 public:
  explicit Writer(GatedStream* owner) : owner_(owner) {}

  platform::HttpHeaders& headers() override { return headers_; }
  void WriteHeader(int status) override {}
  platform::Status Write(std::string_view bytes) override {
    pending_.append(bytes);
    return platform::OkStatus();
  }
  platform::Status Flush() override {
    std::unique_lock<std::mutex> lock(owner_->mu_);
    owner_->cv_.wait(lock, [&] { return !owner_->held_ || owner_->gone_; });
    if (owner_->gone_) return platform::Error::New("the client left");
    owner_->delivered_ += pending_;
    pending_.clear();
    owner_->cv_.notify_all();
    return platform::OkStatus();
  }

 private:
  GatedStream* owner_;
  platform::HttpHeaders headers_;
  std::string pending_;
};

GatedStream::GatedStream(platform::HttpHandler handler, platform::ServerRequest request) {
  auto [ctx, cancel] = platform::Context::WithCancel(request.context);
  request.context = ctx;
  cancel_ = cancel;
  thread_ =
      std::thread([this, handler = std::move(handler), request = std::move(request)]() mutable {
        Writer writer(this);
        handler(writer, request);
      });
}

GatedStream::~GatedStream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  cancel_();
  thread_.join();
}

void GatedStream::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void GatedStream::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = false;
  cv_.notify_all();
}

std::optional<platform::SseEvent> GatedStream::NextEvent(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t end = std::string::npos;
  if (!cv_.wait_for(lock, timeout,
                    [&] { return (end = delivered_.find("\n\n")) != std::string::npos; })) {
    return std::nullopt;
  }
  std::string frame = delivered_.substr(0, end);
  delivered_.erase(0, end + 2);
  platform::SseEvent event{"message", ""};
  size_t start = 0;
  while (start <= frame.size()) {
    size_t nl = frame.find('\n', start);
    std::string_view line =
        std::string_view(frame).substr(start, nl == std::string::npos ? nl : nl - start);
    if (line.starts_with("event: ")) event.name = std::string(line.substr(7));
    if (line.starts_with("data: ")) event.data += line.substr(6);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return event;
}

}  // namespace api
