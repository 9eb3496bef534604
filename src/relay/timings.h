// The relay's timings. The server is given them (the program keeps these
// defaults; tests of long scenarios shorten them) and hands them on to its
// senders and to the controller it is given; the fixed ones below nobody shortens.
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
  // The old publish of a replaced output gets this long to end.
  Duration swapWait() const { return writeTimeout + std::chrono::seconds(5); }
};

// Fixed timings.

// A sleeping sender looks again at least this often, kicked or not.
inline constexpr Duration kLongestSleep = std::chrono::seconds(1);
// A sender waiting for its input's layout looks again this often.
inline constexpr Duration kIdlePoll = std::chrono::milliseconds(100);
// An outage shorter than this isn't worth a log line about dropped seconds.
inline constexpr Duration kOutageWorthSaying = std::chrono::seconds(1);
// A timeline that may yield its place looks this often whether it should.
inline constexpr Duration kYieldPoll = std::chrono::milliseconds(250);
// While the picture is frozen, silence goes out in steps this long, so the
// audio keeps the stream's clock going for the players.
inline constexpr Duration kFreezeEvery = std::chrono::milliseconds(100);
// OBS's key-frame interval past which the log names it: every start and
// every delay build waits that long for a key frame, and the platforms ask
// for 2 s anyway.
inline constexpr Duration kKeyFrameAdvice = std::chrono::seconds(4);
// How much coded video decides an input's layout when no multitrack
// description arrives: the tracks OBS sends show within this much.
inline constexpr Duration kLayoutAfter = std::chrono::milliseconds(500);
// The span the input bit rate is measured over.
inline constexpr Duration kRateWindow = std::chrono::seconds(1);
// A delay-screen clip that failed is tried again this much stream time later.
inline constexpr Duration kClipRetry = std::chrono::seconds(30);
// Dumped spans are kept this much longer than any cursor can lag, for the
// cursor moved on at the very limit.
inline constexpr Duration kDumpKeepMargin = std::chrono::seconds(10);

}  // namespace lagwell::relay
