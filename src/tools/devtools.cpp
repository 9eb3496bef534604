/*
 * Runs a browser as a child process and trades NUL-ended JSON messages with it. A call numbers its
 * command, sends it, then reads messages until one carries that number. Calls must not overlap,
 * since they share the read buffer and the id counter without a lock. When the pipe breaks or
 * ends, the error is built from the process's exit and output.
 */
#include "tools/devtools.h"

#include "base/path.h"
#include "base/text.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

// A picture of the largest size comes as a few megabytes of Base64; more
// than this is a browser gone wrong.
constexpr size_t kMaxMessage = 64 << 20;
constexpr auto kCloseWait = std::chrono::seconds(5);

}  // namespace

Result<std::unique_ptr<DevtoolsBrowser>> DevtoolsBrowser::start(const std::string& browser,
                                                                std::vector<std::string> args, const Context& ctx) {
  platform::Process::Options o;
  o.argv.push_back(browser);
  o.argv.emplace_back("--remote-debugging-pipe");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.output = platform::Process::Output::Combined;
  o.nice = kToolNice;
  o.devtoolsPipe = true;
  auto p = platform::Process::start(std::move(o), ctx);
  if (!p) return p.error();
  return std::unique_ptr<DevtoolsBrowser>(new DevtoolsBrowser(std::move(*p), ctx, fileNameOf(browser)));
}

DevtoolsBrowser::~DevtoolsBrowser() = default;

Error DevtoolsBrowser::ended(std::string_view waiting) {
  // A cancelled context also kills the browser, so it is reported first, as the cause behind the
  // exit.
  if (ctx_.done()) return ctx_.error();
  const auto st = p_->waitFor(std::chrono::seconds(2));
  const std::string how = !st ? "still running" : st->ok() ? "exit status 0" : st->error().message();
  const std::string said(trimSpace(p_->output()));
  return errorf("{} ended before it answered {}: {}{}{}", name_, waiting, how, said.empty() ? "" : " ", said);
}

Result<json::Json> DevtoolsBrowser::next(std::string_view waiting) {
  size_t from = 0;
  for (;;) {
    // Only new bytes are searched: if a first read brings 65536 bytes without a NUL, the next
    // search starts at 65536.
    if (const size_t end = buf_.find('\0', from); end != std::string::npos) {
      auto msg = json::parseWhole(std::string_view(buf_).substr(0, end));
      buf_.erase(0, end + 1);
      // Set even when the text does not parse: takeScreenshot tries the screenshot switch only if
      // nothing at all came back.
      answered_ = true;
      if (!msg) return Error::wrap("DevTools answer", msg.error());
      return msg;
    }
    from = buf_.size();
    if (buf_.size() > kMaxMessage) return Error("DevTools answer: longer than 64 MB");
    buf_.resize(from + (1 << 16));
    auto n = p_->receiveDevtools(std::span(reinterpret_cast<uint8_t*>(buf_.data()) + from, 1 << 16), ctx_);
    // Cut back to what arrived, because resize fills with zero bytes and each would pass for the
    // end of a message.
    buf_.resize(from + (n ? *n : 0));
    if (!n) return n.error();
    if (*n == 0) return ended(waiting);
  }
}

Status DevtoolsBrowser::send(const json::Json& msg) {
  std::string text = msg.dump();
  text.push_back('\0');
  return p_->sendDevtools(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<json::Json> DevtoolsBrowser::call(std::string_view method, const json::Json& params, std::string_view session) {
  const int64_t id = ++lastId_;
  json::Json cmd{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) cmd["sessionId"] = session;
  if (!send(cmd)) return ended(method);
  for (;;) {
    auto msg = next(method);
    if (!msg) return msg.error();
    // Events, and answers to commands given up on, are not waited for.
    const auto* got = json::field(*msg, "id");
    if (got == nullptr || !got->is_number_integer() || got->get<int64_t>() != id) continue;
    if (const auto* err = json::field(*msg, "error"); err != nullptr) {
      const auto* text = err->is_object() ? json::field(*err, "message") : nullptr;
      return errorf("{}: {}", method, text != nullptr && text->is_string() ? text->get<std::string>() : err->dump());
    }
    const auto* result = json::field(*msg, "result");
    // An answer without a result becomes an empty object, so callers can look up fields in it.
    return result != nullptr ? *result : json::Json::object();
  }
}

void DevtoolsBrowser::close() {
  // The answer is not read, only the exit awaited; a failed send skips that wait and goes straight
  // to the kill.
  if (send({{"id", ++lastId_}, {"method", "Browser.close"}}) && p_->waitFor(kCloseWait)) return;
  p_->kill();
  (void)p_->wait();
}

}  // namespace lagwell::relay
