// The delay screen's cost to a live stream: a 1080p H.264 stream at 30 and
// at 60 frames per second relayed live to one destination, once without clip
// making and once while the clip is made (page drawn by Chromium, spinner in
// process, clip by the built ffmpeg, all at below-normal priority). Reports
// how late packets leave (arrival at the destination minus the encoder's send
// time), the time from the first key frame to "delay screen ready", and the
// processor time of the relay, of the tools, and of one clip: the tools' and
// what the relay spent beyond the same stream's run without clip making.
// The browser runs under a reaper: half its processor time is in processes
// it leaves behind, which nothing would count otherwise.
//
// Arguments: {making a clip, frames per second, page drawn before, page drawn
// through the browser's DevTools pipe (else with its screenshot switch)}.
// With the page drawn before (as for a second format of a size), the clip
// costs the spinner and the encoding only.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>

#include "e2e/page_server.h"
#include "e2e/relay_harness.h"
#include "platform/browsers.h"
#include "samples.h"
#include "slate/slate.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/probe.h"
#include "support/rtmp_sink.h"
#include "tools/screenshot.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The relay's processor time per frame rate without clip making, for the
// clip's share of it in the run that makes one.
std::map<int, double> plainRelayCpu;

void BM_SendLatenessWhileClipMaking(benchmark::State& state) {
  const bool making = state.range(0) != 0;
  const int fps = static_cast<int>(state.range(1));
  const bool pageDrawn = state.range(2) != 0;
  const auto draw = state.range(3) != 0 ? relay::screenshotThroughPipeForTest : relay::screenshotThroughFlagForTest;
  testing::TempDir dir;
  // About 6 Mbit/s, as OBS's common setting gives.
  const auto file = bench::make1080pSample(
      dir, {.mbps = 6, .fps = fps, .seconds = 10, .steady = false, .audio = "sine=frequency=440:sample_rate=48000"});
  relay::setTools({{"ffmpeg", testing::builtTool("ffmpeg")}, {"ffprobe", testing::builtTool("ffprobe")}});
  testing::PageServer page;
  const auto browser = platform::firstBrowser();
  if (!browser) {
    state.SkipWithError("no Chromium or Chrome");
    return;
  }
  const std::filesystem::path reaped = dir / "browser";
  testing::writeFile(reaped, fmt::format("#!/bin/sh\nexec '{}' '{}' \"$@\"\n", LAGWELL_BENCH_REAPER, *browser));
  std::filesystem::permissions(reaped, std::filesystem::perms::owner_all);
  for (auto _ : state) {
    testing::TempDir cache;
    relay::SlateMaker maker;
    maker.dir = cache / "slates";
    maker.design = [] { return std::string("bench"); };
    maker.render = [&](int w, int h, const std::filesystem::path& png, const Context& ctx) {
      return draw(page.url(), w, h, png, maker.dir / "browser", ctx, {reaped.string()});
    };
    testing::LogCapture log;
    testing::RtmpSink sink;
    testing::RelayHarness relay(
        [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
          return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url("live") + "#k")};
        },
        30s, making ? &maker : nullptr);
    testing::PublishOptions o;
    o.url = relay.url("main") + "#obs";
    o.tags = testing::readFlvTags(file);
    o.loops = 3;  // 30 s
    if (pageDrawn) {
      // The page of this size, with a spinner for another rate, which the
      // clip can't use.
      SharedBytes config, key;
      for (const auto& t : o.tags) {
        if (t.type != 9) continue;
        const SharedBytes b = SharedBytes::from(t.body);
        if (config.empty() && relay::isSequenceStart(b.span())) config = b;
        if (key.empty() && relay::classifyVideo(b.span()) == relay::Kind::Key && relay::isCodedFrame(b.span())) key = b;
      }
      if (auto st = maker.prepare(config, key, "24"); !st) {
        state.SkipWithError(st.error().message().c_str());
        break;
      }
    }
    testing::FlvPublisher pub(o);
    const double selfBefore = cpuSeconds(RUSAGE_SELF), toolsBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const auto started = std::chrono::steady_clock::now();
    pub.start();
    double readyS = 0;
    if (making &&
        testing::eventually(
            [&] { return log.contains(fmt::format("main: track 0: delay screen ready ({} frames)", 2 * fps)); },
            120s)) {
      readyS = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    (void)pub.wait(90s);
    (void)sink.waitForEnd(0, 60s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<double> late;
    for (const auto& m : sink.messages(0)) {
      if (m.type == 18) continue;
      late.push_back(std::chrono::duration<double, std::milli>(m.arrival - (start + m.timestamp)).count());
    }
    std::sort(late.begin(), late.end());
    const double offset = late.empty() ? 0 : late.front();
    for (double& l : late) l -= offset;
    state.counters["p50_ms"] = late.empty() ? 0 : late[late.size() / 2];
    state.counters["p99_ms"] = late.empty() ? 0 : late[late.size() * 99 / 100];
    state.counters["max_ms"] = late.empty() ? 0 : late.back();
    state.counters["packets"] = static_cast<double>(late.size());
    state.counters["ready_s"] = readyS;
    // Relay processor time includes the test's own publisher and sink.
    const double self = cpuSeconds(RUSAGE_SELF) - selfBefore, tools = cpuSeconds(RUSAGE_CHILDREN) - toolsBefore;
    state.counters["relay_cpu_pct"] = 100 * self / wall;
    state.counters["tools_cpu_s"] = tools;
    if (!making) plainRelayCpu[fps] = self;
    if (making && plainRelayCpu.contains(fps)) state.counters["clip_cpu_s"] = tools + self - plainRelayCpu[fps];
  }
  relay::setTools({});
}
BENCHMARK(BM_SendLatenessWhileClipMaking)
    ->ArgNames({"making", "fps", "page", "pipe"})
    ->Args({0, 30, 0, 1})
    ->Args({1, 30, 0, 0})
    ->Args({1, 30, 0, 1})
    ->Args({0, 60, 0, 1})
    ->Args({1, 60, 0, 0})
    ->Args({1, 60, 0, 1})
    ->Args({1, 60, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace lagwell
