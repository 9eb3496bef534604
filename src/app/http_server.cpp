#include "app/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/http.h"
#include "platform/net_address.h"
#include "platform/tcp_listener.h"

namespace lagwell::app {
namespace {

// Connections a listener keeps at once; past it new ones wait in line.
constexpr size_t kMaxThreads = 512;
// Connections the system queues before the server accepts them.
constexpr int kBacklog = 512;
// An idle pool thread waits this long for work before it ends.
constexpr auto kIdleThread = std::chrono::seconds(30);

// A thread per connection, reused while there is work, up to kMaxThreads.
class GrowingPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    // Every queued job needs a worker of its own: an idle one already woken
    // for an earlier job can't take this one too.
    if (jobs_.size() <= idle_ || threads_ >= kMaxThreads) {
      cv_.notify_one();
      return;
    }
    threads_++;
    std::thread([this] { work(); }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    done_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        idle_++;
        const bool got = cv_.wait_for(lock, kIdleThread, [&] { return shutdown_ || !jobs_.empty(); });
        idle_--;
        if (!got || jobs_.empty()) break;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    threads_--;
    if (threads_ == 0) done_.notify_all();
  }

  std::mutex mu_;  // guards jobs_, threads_, idle_, shutdown_
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace

HttpServer::HttpServer(std::string address, App& app)
    : address_(std::move(address)), api_(std::make_unique<ControlApi>(app)),
      server_(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address, App& app) {
  auto hp = platform::splitHostPort(address);
  if (!hp) return hp.error();
  int port = 0;
  try {
    port = std::stoi(hp->port);
  } catch (...) {
    return errorf("listen tcp {}: unknown port", address);
  }
  // The library would cut a larger number down to 16 bits and listen elsewhere.
  if (port < 0 || port > 65535) return errorf("listen tcp {}: port {} is out of range", address, port);
  std::unique_ptr<HttpServer> s(new HttpServer(address, app));
  httplib::Server& srv = *s->server_;
  srv.new_task_queue = [] { return new GrowingPool; };
  srv.set_read_timeout(5);
  srv.set_write_timeout(5);
  srv.set_keep_alive_timeout(5);
  srv.set_payload_max_length(kMaxBody + 1);

  ControlApi& api = *s->api_;
  auto plain = [&api](const httplib::Request& req, httplib::Response& res) { api.serve(req, res); };
  auto withBody = [&api](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    api.serve(req, res, &reader);
  };
  const char* any = "/.*";
  srv.Get(any, plain);
  srv.Options(any, plain);
  srv.Post(any, withBody);
  srv.Put(any, withBody);
  srv.Patch(any, withBody);
  srv.Delete(any, withBody);

  int fd = -1;
  srv.set_socket_options([&fd](int sock) {
    fd = sock;
    httplib::default_socket_options(sock);
  });
  const std::string host = hp->host.empty() ? "::" : hp->host;
  if (port == 0) port = srv.bind_to_any_port(host);
  if (port <= 0 || (hp->port != "0" && !srv.bind_to_port(host, port))) {
    // The library does not say why; asking the system once more does.
    auto probe = platform::TcpListener::listen(address);
    return probe ? errorf("listen tcp {}: can't bind", address) : probe.error();
  }
  // The library's own queue of waiting connections is tiny; a page that
  // opens many connections at once must not see refusals.
  if (fd >= 0) ::listen(fd, kBacklog);
  s->port_ = port;
  return s;
}

Status HttpServer::Serve() {
  if (!server_->listen_after_bind() && !stopped_) return errorf("http server on {} stopped", address_);
  return {};
}

void HttpServer::Stop() {
  if (stopped_.exchange(true)) return;
  api_->close();
  server_->stop();
}

}  // namespace lagwell::app
