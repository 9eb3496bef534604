// The relay's fixed timings, process-wide. Tests of long scenarios may shorten
// them through timings(); the program never changes them.
#pragma once

#include <chrono>

#include "base/duration.h"

namespace lagwell::relay {

struct Timings {
  Duration connectTimeout = std::chrono::seconds(10);
  Duration writeTimeout = std::chrono::seconds(10);
  Duration retryMin = std::chrono::seconds(1);
  Duration retryMax = std::chrono::seconds(30);
  Duration watchTick = std::chrono::seconds(1);
  // A connected output whose due packets haven't left for this long is
  // shown as stalled: a platform that stopped reading.
  Duration stallAfter = std::chrono::seconds(3);
  Duration lagMin = std::chrono::seconds(10);
  Duration lagSlack = std::chrono::seconds(20);
  Duration earlyDrop = std::chrono::seconds(15);
  int earlyDrops = 3;
  Duration failReset = std::chrono::seconds(30);
  Duration statsEvery = std::chrono::seconds(30);
  Duration inspectFor = std::chrono::seconds(10);
  // Socket send buffer of a platform connection, so a short stall of the
  // network does not hold the sender up.
  int sendBuffer = 4 * 1024 * 1024;
  // The old publish of a replaced route gets this long to end.
  Duration swapWait() const { return writeTimeout + std::chrono::seconds(5); }
};

Timings& timings();

}  // namespace lagwell::relay
