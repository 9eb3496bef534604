#include "app/test_hooks.h"

#include <string_view>

#include "platform/this_process.h"

namespace lagwell::app {

TestHooks readTestHooks() {
  const auto env = [](const char* name) { return platform::environmentVariable(name).value_or(""); };
  TestHooks h;
  h.failAfterTakeover = env("LAGWELL_FAIL_AFTER_TAKEOVER");
  h.failHandoff = env("LAGWELL_FAIL_HANDOFF") == "1";
  h.updateURL = env("LAGWELL_UPDATE_URL");
  const std::string keys = h.updateURL.empty() ? "" : env("LAGWELL_UPDATE_KEYS");
  std::string_view rest = keys;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    h.updateKeys.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return h;
}

}  // namespace lagwell::app
