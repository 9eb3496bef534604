// The delay built and left by speed, four destinations, a stream as OBS
// sends it (1080p30 at 6 Mbit/s, a key frame every 2 s, 48 kHz stereo AAC
// at 160 kb/s).
//
// BM_RampLateness: how late packets leave while a ramp runs, beside the same
// 30 s with the delay held. A ramp moves every due time, so lateness is
// measured against the course the controller gave: a picture's due time is
// dueOn(course, its arrival at the relay), the arrival being the publish's
// start + its timestamp, moved by the one offset that leaves the earliest
// picture on time. Stretched audio has no input packet of its own: its frames
// are due where their timestamps fall on the output's clock, which the
// pictures give (due time - timestamp sent, the same for every picture while
// the re-timing follows the course; its spread is reported). The audio that
// comes after a destination's last picture is counted apart: the end of the
// stream, not the ramp, decides when it leaves.
//
// BM_AudioAfterCommand: after stretch() and after speedUp(), how long until
// the first stretched audio frame reaches a destination, and the largest gap
// between audio arrivals around each command, beside the largest gap while
// nothing moves. The worst destination of the four.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "e2e/relay_harness.h"
#include "samples.h"
#include "support/flv_publisher.h"
#include "support/probe.h"
#include "support/rtmp_sink.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using relay::MonoClock;
using relay::MonoTime;
using testing::FlvTag;

constexpr double kRate = 0.07;
constexpr int kLoops = 3;  // of the 10 s sample: 30 s of sending
constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
// Long enough that every packet of the 30 s falls due within the ramp,
// built from no delay or left from the whole of it.
constexpr Duration kRampFor = 32500ms;
constexpr auto kLength = std::chrono::duration_cast<Duration>(kRampFor * kRate);

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The sinks stamp arrivals on the relay's own clock, so that they compare
// with due times without a step between two clocks.
testing::WallClock::time_point monoStamp() {
  return testing::WallClock::time_point(
      std::chrono::duration_cast<testing::WallClock::duration>(MonoClock::now().time_since_epoch()));
}
MonoTime mono(testing::WallClock::time_point t) {
  return MonoTime(std::chrono::duration_cast<MonoClock::duration>(t.time_since_epoch()));
}

const std::vector<FlvTag>& obsStream() {
  static testing::TempDir dir;
  static const std::vector<FlvTag> tags = testing::readFlvTags(bench::make1080pSample(
      dir, {.mbps = 6,
            .seconds = 10,
            .audio = "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000,aformat=channel_layouts=stereo",
            .audioKbps = 160}));
  return tags;
}

bool ready(benchmark::State& state) {
  const std::string ffmpeg = testing::builtTool("ffmpeg");
  if (ffmpeg.empty()) {
    state.SkipWithError("needs the built tools (scripts/ffmpeg.sh)");
    return false;
  }
  relay::setTools({{"ffmpeg", ffmpeg}});
  if (std::none_of(obsStream().begin(), obsStream().end(), [](const FlvTag& t) { return t.type == kAudio; })) {
    state.SkipWithError("ffmpeg made no sample with audio");
    return false;
  }
  return true;
}

struct Run {
  std::vector<std::unique_ptr<testing::RtmpSink>> sinks;
  std::unique_ptr<testing::RelayHarness> relay;
  Run(int destinations, Duration length) {
    for (int i = 0; i < destinations; ++i)
      sinks.push_back(std::make_unique<testing::RtmpSink>(testing::RtmpSink::Options{.clock = monoStamp}));
    relay = std::make_unique<testing::RelayHarness>(testing::routesToEach(sinks), length);
  }
};

testing::PublishOptions publishing(const Run& run) {
  testing::PublishOptions o;
  o.url = run.relay->url("main") + "#obs";
  o.tags = obsStream();
  o.loops = kLoops;
  return o;
}

// The pictures as the publisher sends them, with the timestamps it gives
// them: headers once, the end of the sequence only after the last loop, each
// loop one frame after the last of each kind.
struct Picture {
  const std::vector<uint8_t>* body;
  Duration ts;
};
std::vector<Picture> picturesSent(const std::vector<FlvTag>& tags, int loops) {
  std::map<uint8_t, uint32_t> lastTs, lastGap;
  uint32_t firstTs = tags.empty() ? 0 : tags.front().timestamp;
  for (const auto& t : tags) {
    firstTs = std::min(firstTs, t.timestamp);
    if (auto it = lastTs.find(t.type); it != lastTs.end() && t.timestamp > it->second)
      lastGap[t.type] = t.timestamp - it->second;
    lastTs[t.type] = std::max(lastTs[t.type], t.timestamp);
  }
  uint32_t span = 1;
  for (const auto& [type, ts] : lastTs) span = std::max(span, ts + lastGap[type] - firstTs);
  std::vector<Picture> out;
  for (int loop = 0; loop < loops; ++loop) {
    for (const auto& t : tags) {
      if (t.type != kVideo || (loop > 0 && testing::isHeaderTag(t)) || (testing::isSequenceEnd(t) && loop + 1 != loops))
        continue;
      out.push_back({&t.body, std::chrono::milliseconds(t.timestamp + loop * span - firstTs)});
    }
  }
  return out;
}

struct Arrival {
  MonoTime at;
  Duration sent{};  // the picture's timestamp from the publisher
  Duration out{};   // the timestamp it reached the destination with
  // Audio after the destination's last picture: what the stretcher still
  // held when the stream ended, let out only when the relay saw the input
  // close.
  bool tail = false;
};

void percentiles(benchmark::State& state, const std::string& name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[name + "_p50_ms"] = v[v.size() / 2];
  state.counters[name + "_p99_ms"] = v[v.size() * 99 / 100];
  state.counters[name + "_max_ms"] = v.back();
}

enum class Case { Held, Built, Left };

void BM_RampLateness(benchmark::State& state) {
  if (!ready(state)) return;
  const auto c = static_cast<Case>(state.range(0));
  std::set<std::vector<uint8_t>> ownAudio;
  for (const auto& t : obsStream())
    if (t.type == kAudio) ownAudio.insert(t.body);
  const auto sent = picturesSent(obsStream(), kLoops);
  for (auto _ : state) {
    Run run(4, kLength);
    relay::Controller& ctrl = run.relay->ctrl;
    // Held and left start with the whole delay on; built starts from none.
    if (c != Case::Built) ctrl.arm();
    testing::FlvPublisher pub(publishing(run));
    if ((c == Case::Built && !ctrl.stretch(kRate)) || (c == Case::Left && !ctrl.speedUp(kRate))) {
      state.SkipWithError("the controller refused the ramp");
      break;
    }
    const relay::Plan plan = ctrl.plan();
    const MonoTime start = MonoClock::now();
    pub.start();
    (void)pub.wait(60s);

    std::vector<Arrival> pictures, audio;
    size_t missing = 0, stretched = 0;
    for (auto& s : run.sinks) {
      (void)s->waitForEnd(0, 60s);
      const size_t firstAudio = audio.size(), firstPicture = pictures.size();
      size_t next = 0;
      for (const auto& m : s->messages(0)) {
        if (m.type == kAudio) {
          audio.push_back({mono(m.arrival), {}, m.timestamp});
          stretched += ownAudio.count(std::vector<uint8_t>(m.body.span().begin(), m.body.span().end())) == 0;
          continue;
        }
        if (m.type != kVideo) continue;
        const size_t from = next;
        while (next < sent.size() && !std::ranges::equal(*sent[next].body, m.body.span())) ++next;
        if (next == sent.size()) {
          next = from;  // not a picture that was sent: left out
          continue;
        }
        missing += next - from;
        pictures.push_back({mono(m.arrival), sent[next].ts, m.timestamp});
        ++next;
      }
      missing += sent.size() - next;
      if (pictures.size() == firstPicture) continue;
      for (size_t i = firstAudio; i < audio.size(); ++i) audio[i].tail = audio[i].at > pictures.back().at;
    }
    if (pictures.empty()) {
      state.SkipWithError("no picture arrived");
      break;
    }
    const auto due = [&](const Arrival& a, Duration offset) {
      return relay::dueOn(plan.course, plan.delay, start + offset + a.sent);
    };
    // The encoder paces from its publish, a few ms after start: the offset
    // that leaves the earliest picture exactly on time. Lateness only falls
    // as the offset grows, so halving finds it.
    const auto earliest = [&](Duration offset) {
      Duration e = Duration::max();
      for (const auto& p : pictures) e = std::min(e, std::chrono::duration_cast<Duration>(p.at - due(p, offset)));
      return e;
    };
    Duration lo = -2s, hi = 2s;
    while (hi - lo > 1us) {
      const Duration mid = lo + (hi - lo) / 2;
      (earliest(mid) > Duration::zero() ? lo : hi) = mid;
    }
    const Duration offset = lo;
    std::vector<double> video, clock;
    for (const auto& p : pictures) {
      video.push_back(ms(p.at - due(p, offset)));
      clock.push_back(ms(due(p, offset) - start - p.out));
    }
    std::sort(clock.begin(), clock.end());
    const auto outputClock =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(clock[clock.size() / 2]));
    std::vector<double> sound;
    double tail = 0;
    for (const auto& a : audio) {
      const double late = ms(a.at - (start + outputClock + a.out));
      if (a.tail)
        tail = std::max(tail, late);
      else
        sound.push_back(late);
    }
    std::vector<double> all = video;
    all.insert(all.end(), sound.begin(), sound.end());
    percentiles(state, "late", all);
    percentiles(state, "video", video);
    percentiles(state, "audio", sound);
    state.counters["encoder_offset_ms"] = ms(offset);
    state.counters["clock_spread_ms"] = clock.back() - clock.front();
    state.counters["audio_tail_max_ms"] = tail;
    state.counters["packets"] = static_cast<double>(all.size());
    state.counters["pictures_missing"] = static_cast<double>(missing);
    state.counters["stretched_frames"] = static_cast<double>(stretched);
    if (c != Case::Held && stretched == 0) state.SkipWithError("the audio stretcher never ran");
  }
  relay::setTools({});
}
BENCHMARK(BM_RampLateness)
    ->ArgName("held0_built1_left2")
    ->Arg(static_cast<int>(Case::Held))
    ->Arg(static_cast<int>(Case::Built))
    ->Arg(static_cast<int>(Case::Left))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What one destination's audio did around a command at `at`.
struct AudioAround {
  double firstStretchedMs = -1;  // -1: none within the window
  double gapMs = 0;
};
constexpr Duration kBefore = 1s, kAfter = 3s;

AudioAround around(const std::vector<testing::SinkMessage>& audio, const std::set<std::vector<uint8_t>>& own,
                   MonoTime at) {
  AudioAround r;
  for (size_t i = 0; i < audio.size(); ++i) {
    const MonoTime t = mono(audio[i].arrival);
    if (t < at - kBefore) continue;
    if (t > at + kAfter) break;
    if (i > 0) r.gapMs = std::max(r.gapMs, ms(t - mono(audio[i - 1].arrival)));
    if (r.firstStretchedMs < 0 && t >= at &&
        own.count(std::vector<uint8_t>(audio[i].body.span().begin(), audio[i].body.span().end())) == 0)
      r.firstStretchedMs = ms(t - at);
  }
  return r;
}

double largestGap(const std::vector<testing::SinkMessage>& audio, MonoTime from, MonoTime to) {
  double gap = 0;
  for (size_t i = 1; i < audio.size(); ++i) {
    const MonoTime t = mono(audio[i].arrival);
    if (t > from && t <= to) gap = std::max(gap, ms(t - mono(audio[i - 1].arrival)));
  }
  return gap;
}

void BM_AudioAfterCommand(benchmark::State& state) {
  if (!ready(state)) return;
  std::set<std::vector<uint8_t>> ownAudio;
  for (const auto& t : obsStream())
    if (t.type == kAudio) ownAudio.insert(t.body);
  for (auto _ : state) {
    // 1 s on, built to 1.7 s at 7 % (10 s), then left at 7 % again.
    Run run(4, 1s);
    relay::Controller& ctrl = run.relay->ctrl;
    ctrl.arm();
    testing::FlvPublisher pub(publishing(run));
    pub.start();
    if (!run.sinks[0]->waitForMessages(50, 10s)) {
      state.SkipWithError("nothing reached the destination");
      break;
    }
    std::this_thread::sleep_for(7s);
    ctrl.setLength(1700ms);
    const MonoTime slower = MonoClock::now();
    const bool built = ctrl.stretch(kRate);
    std::this_thread::sleep_for(12s);
    const MonoTime faster = MonoClock::now();
    const bool left = ctrl.speedUp(kRate);
    (void)pub.wait(60s);
    if (!built || !left) {
      state.SkipWithError("the controller refused a ramp");
      break;
    }
    AudioAround stretch, speedUp;
    double steady = 0;
    for (auto& s : run.sinks) {
      (void)s->waitForEnd(0, 60s);
      std::vector<testing::SinkMessage> audio;
      for (auto& m : s->messages(0))
        if (m.type == kAudio) audio.push_back(std::move(m));
      // The worst destination: the latest first frame (none counts as worst).
      const auto worse = [](AudioAround& w, const AudioAround& a) {
        if (a.firstStretchedMs < 0 || w.firstStretchedMs < 0)
          w.firstStretchedMs = -1;
        else
          w.firstStretchedMs = std::max(w.firstStretchedMs, a.firstStretchedMs);
        w.gapMs = std::max(w.gapMs, a.gapMs);
      };
      const AudioAround a = around(audio, ownAudio, slower), b = around(audio, ownAudio, faster);
      if (&s == &run.sinks.front()) {
        stretch = a;
        speedUp = b;
      } else {
        worse(stretch, a);
        worse(speedUp, b);
      }
      steady = std::max(steady, largestGap(audio, slower - 5s, slower - kBefore));
    }
    state.counters["stretch_first_ms"] = stretch.firstStretchedMs;
    state.counters["stretch_gap_ms"] = stretch.gapMs;
    state.counters["speedup_first_ms"] = speedUp.firstStretchedMs;
    state.counters["speedup_gap_ms"] = speedUp.gapMs;
    state.counters["steady_gap_ms"] = steady;
  }
  relay::setTools({});
}
BENCHMARK(BM_AudioAfterCommand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lagwell
