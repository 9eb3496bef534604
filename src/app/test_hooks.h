// What tests change in a run of the program, through its environment: read
// once at start, in one place, so a reader sees all the ways a test can bend
// a run. A normal run sets none of these.
#pragma once

#include <string>
#include <vector>

namespace lagwell::app {

struct TestHooks {
  // "LAGWELL_FAIL_AFTER_TAKEOVER": the version that stops right after it
  // took over from the copy that installed it (a broken update).
  std::string failAfterTakeover;
  // "LAGWELL_FAIL_HANDOFF" = "1": a new copy that stops before it hands over.
  bool failHandoff = false;
  // "LAGWELL_UPDATE_URL" (test runs only): the release manifest to check
  // instead of the built-in one; "LAGWELL_UPDATE_KEYS": the comma-separated
  // public keys a test release server signs with.
  std::string updateURL;
  std::vector<std::string> updateKeys;
};

TestHooks readTestHooks();

}  // namespace lagwell::app
