// A headless Chromium-family browser driven over its DevTools pipe: each
// command and each answer or event is one JSON text ended by a NUL byte.
// Commands are given one at a time; events are not asked for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "platform/process.h"

namespace lagwell::relay {

class DevtoolsBrowser {
 public:
  // Starts browser with args and --remote-debugging-pipe, at the tools' low
  // priority; it is killed when ctx ends.
  static Result<std::unique_ptr<DevtoolsBrowser>> start(const std::string& browser, std::vector<std::string> args,
                                                        const Context& ctx);
  ~DevtoolsBrowser();
  DevtoolsBrowser(const DevtoolsBrowser&) = delete;
  DevtoolsBrowser& operator=(const DevtoolsBrowser&) = delete;

  // Sends a command (to a page when session is given) and waits for its
  // answer: its "result", or its "error" as "METHOD: MESSAGE".
  Result<json::Json> call(std::string_view method, const json::Json& params = json::Json::object(),
                          std::string_view session = {});

  // Asks the browser to close and gives it a moment; killed after that.
  void close();
  // Whether anything came back over the pipe yet.
  bool answered() const { return answered_; }
  // What the browser wrote to its standard output and error.
  std::string output() { return p_->output(); }

 private:
  DevtoolsBrowser(std::unique_ptr<platform::Process> p, Context ctx, std::string name)
      : p_(std::move(p)), ctx_(std::move(ctx)), name_(std::move(name)) {}
  // One message to the browser, ended by its NUL.
  Status send(const json::Json& msg);
  // The next message from the browser, while waiting for what.
  Result<json::Json> next(std::string_view waiting);
  // Why the pipe ended, with what the browser said.
  Error ended(std::string_view waiting);

  std::unique_ptr<platform::Process> p_;
  Context ctx_;
  std::string name_;  // the program's file name, for errors
  int64_t lastId_ = 0;
  std::string buf_;
  bool answered_ = false;
};

}  // namespace lagwell::relay
