// The output timeline on its own: a stream fed into a real buffer on a
// simulated monotonic clock, the real controller on the same clock, and a
// writer that notes what went out when. Each case is one decision of the
// timeline: when a packet is due, what plays while the delay builds, where a
// jump lands and how timestamps carry on.
#include "relay/timeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/media.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;

const MonoTime t0 = MonoTime(std::chrono::seconds(1'000'000));

struct Sent {
  Duration at;  // since t0
  RawMedia m;
};

class recorder final : public Writer {
 public:
  explicit recorder(std::function<Duration()> at) : at_(std::move(at)) {}
  Status write(const RawMedia& m) override {
    out.push_back({at_(), m});
    return {};
  }
  std::vector<Sent> out;

 private:
  std::function<Duration()> at_;
};

// A stream of 10 s (or more): AVC and AAC headers, 25 pictures a second with a key
// frame each second, an AAC frame every 40 ms. Each picture carries its
// number, so what went out can be traced back.
struct Input {
  MonoTime at;
  RawMedia m;
  Kind k;
};
// With B-frames, pictures are shown after they are decoded: key frames 40 ms
// later, odd pictures 79 ms (the last before a key frame is still shown
// before it), and audio follows each picture by 5 ms instead of 20.
// With aacFrames, the audio comes as AAC does, a frame of 1024 samples at
// 44.1 kHz every 23.2 ms, numbered by two bytes.
constexpr Duration kAacFrame = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1024.0 / 44100));
std::vector<Input> stream(bool bframes = false, int pictures = 250, bool aacFrames = false) {
  std::vector<Input> in;
  in.push_back({t0, testing::mediaMessage(9, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f}, 0s), Kind::Config});
  in.push_back({t0, testing::mediaMessage(8, {0xAF, 0, 0x12, 0x10}, 0s), Kind::Config});
  for (int i = 0; i < pictures; ++i) {
    const Duration ts = i * 40ms;
    const bool key = i % 25 == 0;
    const uint8_t shownLater = !bframes ? 0 : key ? 40 : i % 2 == 1 ? 79 : 0;
    const Duration audioAfter = bframes ? 5ms : 20ms;
    in.push_back(
        {t0 + ts,
         testing::mediaMessage(9, {uint8_t(key ? 0x17 : 0x27), 1, 0, 0, shownLater, uint8_t(i >> 8), uint8_t(i)}, ts),
         key ? Kind::Key : Kind::Frame});
    if (aacFrames) continue;
    in.push_back(
        {t0 + ts + audioAfter, testing::mediaMessage(8, {0xAF, 1, 0x21, uint8_t(i)}, ts + audioAfter), Kind::Frame});
  }
  if (aacFrames) {
    for (int k = 0; k * kAacFrame < pictures * 40ms; ++k) {
      const Duration ts = k * kAacFrame;
      in.push_back({t0 + ts, testing::mediaMessage(8, {0xAF, 1, 0x21, uint8_t(k >> 8), uint8_t(k)}, ts), Kind::Frame});
    }
    std::stable_sort(in.begin(), in.end(), [](const Input& a, const Input& b) { return a.at < b.at; });
  }
  return in;
}

// The picture number a sent video message carries; -1 for anything else.
int picture(const RawMedia& m) {
  if (m.type != 9 || m.body.size() != 7 || m.body[1] != 1) return -1;
  return m.body[5] << 8 | m.body[6];
}

// Stretches by counting: a frame out for every 1/speed frames in, two
// frames behind until it is finished.
class CountingStretcher final : public AudioStretcher {
 public:
  explicit CountingStretcher(double speed) : speed_(speed) {}
  Status push(std::span<const uint8_t>) override {
    ++in_;
    return {};
  }
  std::vector<std::vector<uint8_t>> take() override { return upTo(static_cast<int>(in_ / speed_) - 2); }
  Result<std::vector<std::vector<uint8_t>>> finish() override {
    return upTo(static_cast<int>(std::lround(in_ / speed_)));
  }
  int64_t samplesOwed() const override { return std::lround(in_ * 1024 / speed_); }

 private:
  std::vector<std::vector<uint8_t>> upTo(int n) {
    std::vector<std::vector<uint8_t>> frames;
    for (; out_ < n; ++out_) frames.push_back({0x5A, uint8_t(out_ >> 8), uint8_t(out_)});
    return frames;
  }
  double speed_;
  int in_ = 0;
  int out_ = 0;
};

// Re-encodes by marking: each frame shown from `from` on comes out as a
// body of 8 bytes carrying the picture's number, in presentation order,
// once the frames decoded after it leave no doubt about that order.
class MarkingSplicer final : public VideoSplicer {
 public:
  explicit MarkingSplicer(Duration from) : from_(from) {}
  Status push(const SharedBytes& body, Duration dts) override {
    const Body b = body.span();
    if (b.size() != 7 || b[1] != 1) return {};
    const Duration pts = dts + std::chrono::milliseconds(b[4]);
    if (pts >= from_) waiting_.insert({pts, b[5] << 8 | b[6]});
    release(dts - 100ms);
    return {};
  }
  void close() override {
    closed_ = true;
    release(Duration::max());
  }
  SharedBytes config() const override { return SharedBytes::copyOf(std::vector<uint8_t>{0x17, 0, 0, 0, 0, 0xEE}); }
  std::vector<SharedBytes> take() override { return std::exchange(ready_, {}); }
  std::optional<Error> failure() const override { return std::nullopt; }

 private:
  void release(Duration upTo) {
    while (!waiting_.empty() && waiting_.begin()->first <= upTo) {
      const int n = waiting_.begin()->second;
      ready_.push_back(SharedBytes::copyOf(
          std::vector<uint8_t>{uint8_t(made_++ == 0 ? 0x17 : 0x27), 1, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0xEE}));
      waiting_.erase(waiting_.begin());
    }
  }
  Duration from_;
  std::set<std::pair<Duration, int>> waiting_;
  std::vector<SharedBytes> ready_;
  int made_ = 0;
  bool closed_ = false;
};

// The picture number a splice's frame carries; -1 for anything else.
int madePicture(const RawMedia& m) {
  if (m.type != 9 || m.body.size() != 8 || m.body[7] != 0xEE) return -1;
  return m.body[5] << 8 | m.body[6];
}

// A stretched frame, as the counting stretcher makes them.
bool stretched(const RawMedia& m) { return m.type == 8 && m.body.size() == 5 && m.body[2] == 0x5A; }

// Runs the timeline to the end of the stream. Time only moves when the
// timeline sleeps: to the next arrival, the next scripted press or the end
// of the sleep, whichever comes first.
class Sim final : public TimelineHost {
 public:
  explicit Sim(Duration length) : ctrl(length, [this] { return now_; }), rec([this] { return now_ - t0; }) {}

  std::vector<Sent> run(std::vector<std::pair<Duration, std::function<void(Sim&)>>> presses) {
    presses_ = std::move(presses);
    feed_ = stream(bframes, pictures, aacFrames);
    cur_ = buf_.newCursor("cam/live", kTrackAll);
    arrive();
    EXPECT_TRUE(Timeline(*this).run().ok());
    return rec.out;
  }
  // Moves the clock at once, as a process stopped and resumed sees it.
  void jumpClock(Duration d) { now_ += d; }

  Plan plan() override { return ctrl.plan(); }
  Buffer& buf() override { return buf_; }
  Cursor& cur() override { return *cur_; }
  bool restarted() override { return false; }
  bool split() override { return false; }
  Status going() override {
    if (now_ > t0 + 10min) return Error("the stream never ended");
    return {};
  }
  bool yields() override { return false; }
  void setFreezing(bool on) override { freezing_ = on; }
  bool freezing() override { return freezing_; }
  std::shared_ptr<const Clip> clip(int) override { return nullptr; }
  // Marks the frames it makes: 0x5B and the last stretched frame's number.
  Result<std::vector<std::vector<uint8_t>>> spliceAudio(Body, int, const std::vector<std::vector<uint8_t>>& stretched,
                                                        const std::vector<std::vector<uint8_t>>& own, int) override {
    ++splices;
    EXPECT_EQ(stretched.size(), 3u);
    EXPECT_EQ(own.size(), 4u);
    return std::vector<std::vector<uint8_t>>{{0x5B, stretched[2][1], stretched[2][2]}, {0x5B, 0, 0}};
  }
  Result<std::unique_ptr<AudioStretcher>> stretchAudio(Body, int rate, double speed) override {
    bitRates.push_back(rate);
    return std::unique_ptr<AudioStretcher>(std::make_unique<CountingStretcher>(speed));
  }
  Result<std::unique_ptr<VideoSplicer>> spliceVideo(int, Duration, int, Duration from) override {
    if (!resumeSpliced) return Error("no splicer");
    return std::unique_ptr<VideoSplicer>(std::make_unique<MarkingSplicer>(from));
  }
  void describeTrack(int, const SharedBytes&, const SharedBytes&) override {}
  void sent(MonoTime) override {}
  Result<Writer*> connect() override { return &rec; }
  MonoTime now() override { return now_; }
  void sleep(Duration d) override {
    MonoTime until = now_ + d;
    if (next_ < feed_.size()) until = std::min(until, feed_[next_].at);
    if (!presses_.empty()) until = std::min(until, t0 + presses_.front().first);
    now_ = std::max(now_, until);
    while (!presses_.empty() && t0 + presses_.front().first <= now_) {
      auto press = std::move(presses_.front().second);
      presses_.erase(presses_.begin());
      press(*this);
    }
    arrive();
  }

  Controller ctrl;
  recorder rec;
  bool bframes = false;
  bool resumeSpliced = false;  // the delay screen resumes through a splice
  int pictures = 250;
  bool aacFrames = false;
  std::vector<int> bitRates;  // one for each stretcher asked for
  int splices = 0;

 private:
  void arrive() {
    while (next_ < feed_.size() && feed_[next_].at <= now_) {
      buf_.push(feed_[next_].m, feed_[next_].at, feed_[next_].k);
      ++next_;
    }
    if (next_ == feed_.size()) buf_.close();
  }

  MonoTime now_ = t0;
  Buffer buf_{Buffer::Options{}};
  std::unique_ptr<Cursor> cur_;
  std::vector<Input> feed_;
  size_t next_ = 0;
  std::vector<std::pair<Duration, std::function<void(Sim&)>>> presses_;
  bool freezing_ = false;
};

// What every case holds: timestamps never go back per kind, no picture goes
// out twice (frozen repeats aside) or before it arrived.
void invariants(const std::vector<Sent>& out, const std::string& name) {
  Duration video{}, audio{};
  for (const Sent& s : out) {
    Duration& last = s.m.type == 9 ? video : audio;
    EXPECT_GE(s.m.timestamp, last) << name << " at " << s.at.count();
    last = s.m.timestamp;
    const int n = picture(s.m);
    if (n >= 0) {
      EXPECT_GE(s.at, n * 40ms) << name << ": picture " << n << " went out before it arrived";
    }
  }
}

// When each picture first went out, by number.
std::map<int, Sent> firstOut(const std::vector<Sent>& out) {
  std::map<int, Sent> first;
  for (const Sent& s : out) {
    const int n = picture(s.m);
    if (n >= 0 && first.count(n) == 0) first.emplace(n, s);
  }
  return first;
}

TEST(Timeline, Decisions) {
  using Presses = std::vector<std::pair<Duration, std::function<void(Sim&)>>>;
  const struct {
    const char* name;
    Presses presses;
    bool armed;
    std::function<void(const std::vector<Sent>&)> check;
  } cases[] = {
      {"live: each packet as it arrives, with its own timestamp",
       {},
       false,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         ASSERT_EQ(first.size(), 250u);
         for (const auto& [n, s] : first) {
           EXPECT_EQ(s.at, n * 40ms) << n;
           EXPECT_EQ(s.m.timestamp, n * 40ms) << n;
         }
       }},
      {"armed: each packet exactly the delay after it arrived",
       {},
       true,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         ASSERT_EQ(first.size(), 250u);
         for (const auto& [n, s] : first) EXPECT_EQ(s.at, n * 40ms + 3s) << n;
       }},
      {"built while live: the last key frame every 500 ms with silence, then a key frame on the clock",
       {{2s + 10ms, [](Sim& s) { ASSERT_TRUE(s.ctrl.turnOn()); }}},
       false,
       [](const std::vector<Sent>& out) {
         int frozen = 0, silent = 0;
         for (const Sent& s : out) {
           if (s.at <= 2s + 10ms || s.at >= 5s + 10ms) continue;
           if (s.m.type == 9) {
             EXPECT_EQ(picture(s.m), 50) << "the key frame at 2 s, again";
             ++frozen;
           }
           if (s.m.type == 8 && s.m.body.size() > 4) ++silent;
         }
         EXPECT_GE(frozen, 5);
         EXPECT_LE(frozen, 7);
         EXPECT_GE(silent, 120) << "AAC silence at 44.1 kHz: 43 frames a second";
         const auto first = firstOut(out);
         const Sent& back = first.at(75);  // the key frame 3 s after the press, arrived at 3 s
         EXPECT_EQ(back.at, 6s) << "held by the full delay";
         Duration before{};
         for (const Sent& s : out) {
           if (picture(s.m) == 75) break;
           before = std::max(before, s.m.timestamp);
         }
         EXPECT_GE(back.m.timestamp, before + 20ms);
         EXPECT_EQ(back.m.timestamp, 6s) << "picture 0 went out at 0 with 0: the clock reads 6 s";
         for (int n = 51; n < 75; ++n) EXPECT_EQ(first.count(n), 0u) << "picture " << n << " before the key frame";
       }},
      {"skipped while delayed: the newest key frame at once, timestamps carry on",
       {{5s, [](Sim& s) { s.ctrl.skip(); }}},
       true,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         EXPECT_TRUE(first.count(49)) << "arrived at 1.96 s, due at 4.96 s";
         EXPECT_EQ(first.count(50), 0u) << "due at 5.04 s: skipped";
         ASSERT_TRUE(first.count(125));
         EXPECT_EQ(first.at(125).at, 5s) << "the newest key frame, at once";
         for (int n = 126; n < 250; ++n) EXPECT_EQ(first.at(n).at, n * 40ms) << n;
       }},
      {"skipped between key frames: the newest one at once, and what follows at its own pace, not all at once",
       {{5s + 500ms, [](Sim& s) { s.ctrl.skip(); }}},
       true,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         EXPECT_EQ(first.count(63), 0u) << "due at 5.52 s: skipped";
         ASSERT_TRUE(first.count(125));
         EXPECT_EQ(first.at(125).at, 5s + 500ms) << "the newest key frame, arrived 0.5 s before";
         for (int n = 126; n < 250; ++n) EXPECT_EQ(first.at(n).at, n * 40ms + 500ms) << n;
       }},
      {"skipped while live with nothing held: nothing dropped",
       {{5s + 5ms, [](Sim& s) { s.ctrl.skip(); }}},
       false,
       [](const std::vector<Sent>& out) { EXPECT_EQ(firstOut(out).size(), 250u); }},
      {"caught up: what arrived before the press at the old delay, then live from a key frame",
       {{5s + 10ms, [](Sim& s) { ASSERT_TRUE(s.ctrl.catchUp()); }}},
       true,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         for (int n = 0; n <= 125; ++n) {
           ASSERT_TRUE(first.count(n)) << n;
           EXPECT_EQ(first.at(n).at, n * 40ms + 3s) << n;
         }
         EXPECT_EQ(first.count(126), 0u);
         ASSERT_TRUE(first.count(200));
         // The first packet from after the press (audio at 5.02 s) is reached
         // when picture 125 went out at 8 s: live from the newest key frame
         // then, 20 ms after picture 125, as the clock reads.
         EXPECT_EQ(first.at(200).at, 8s + 20ms) << "the newest key frame once the old delay played out";
         for (int n = 201; n < 250; ++n) EXPECT_EQ(first.at(n).at, n * 40ms + 20ms) << n;
       }},
      {"dumped: the stretch never goes out, the screen fills it, the delay stays",
       {{5s + 10ms, [](Sim& s) { ASSERT_EQ(s.ctrl.dump(2s), DumpResult::Dumped); }}},
       true,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         for (int n = 76; n <= 125; ++n) EXPECT_EQ(first.count(n), 0u) << "picture " << n << " was dumped";
         EXPECT_TRUE(first.count(75)) << "arrived at 3 s, before the stretch";
         ASSERT_TRUE(first.count(150));
         EXPECT_EQ(first.at(150).at, 9s) << "the key frame after the stretch, at its own due time";
         for (int n = 151; n < 250; ++n) EXPECT_EQ(first.at(n).at, n * 40ms + 3s) << n;
         int frozen = 0;
         for (const Sent& s : out) {
           if (s.m.type == 9 && s.at > 6s + 100ms && s.at < 9s) ++frozen;
         }
         EXPECT_GE(frozen, 4) << "the frozen picture fills the gap";
       }},
      {"the clock stood still for 2 s: what fell due goes out at once, in order, with its own timestamps",
       {{4s, [](Sim& s) { s.jumpClock(2s); }}},
       true,
       [](const std::vector<Sent>& out) {
         const auto first = firstOut(out);
         ASSERT_EQ(first.size(), 250u);
         for (const auto& [n, s] : first) {
           const Duration due = n * 40ms + 3s;
           EXPECT_EQ(s.at, due < 4s ? due : std::max<Duration>(due, 6s)) << n;
           EXPECT_EQ(s.m.timestamp, n * 40ms) << n;
         }
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture quiet;
    Sim sim(3s);
    if (tc.armed) sim.ctrl.arm();
    const auto out = sim.run(tc.presses);
    invariants(out, tc.name);
    tc.check(out);
  }
}

// Players pace themselves by timestamps: a stream whose timestamps run ahead
// of the clock drains their buffers, one behind it fills them. However the
// commands come, what arrives minus its timestamp stays as it started.
TEST(Timeline, SplicesKeepToTheClock) {
  using Press = std::function<void(Sim&)>;
  const std::vector<Press> jumps = {
      [](Sim& s) { s.ctrl.turnOn(); },
      [](Sim& s) { s.ctrl.skip(); },
      [](Sim& s) { s.ctrl.catchUp(); },
      [](Sim& s) { s.ctrl.dump(1s); },
      [](Sim& s) { s.ctrl.toggle("catchup", false); },
      [](Sim& s) { s.ctrl.arm(); },
  };
  // Ramps among the jumps, each turned into the other, and dumps with
  // every way of building again.
  const std::vector<Press> ramps = {
      [](Sim& s) { s.ctrl.turnOn(); },
      [](Sim& s) { s.ctrl.stretch(0.25); },
      [](Sim& s) { s.ctrl.dump(1s, nullptr, Rebuild::Stretch, 0.25); },
      [](Sim& s) { s.ctrl.turnOn(); },
      [](Sim& s) { s.ctrl.dump(1s, nullptr, Rebuild::Screen); },
      [](Sim& s) { s.ctrl.dump(1s, nullptr, Rebuild::None); },
      [](Sim& s) { s.ctrl.speedUp(0.25); },
      [](Sim& s) { s.ctrl.skip(); },
      [](Sim& s) { s.ctrl.stretch(0.25); },
      [](Sim& s) { s.ctrl.speedUp(0.25); },
      [](Sim& s) { s.ctrl.catchUp(); },
  };
  const struct {
    const char* name;
    const std::vector<Press>* kinds;
    bool bframes;
  } cases[] = {
      {"jumps", &jumps, false},
      {"jumps, B-frames", &jumps, true},
      {"ramps and dumps", &ramps, false},
      {"ramps and dumps, B-frames", &ramps, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture quiet;
    Sim sim(3s);
    sim.bframes = tc.bframes;
    sim.pictures = 25 * 130;
    // Stretched audio is timed by its frames' length: the stream's must be AAC's.
    sim.aacFrames = tc.kinds == &ramps;
    std::vector<std::pair<Duration, Press>> presses;
    const auto& kinds = *tc.kinds;
    for (int i = 0; i < 50; ++i) {
      // Uneven spacing, so presses fall anywhere between key frames.
      const size_t k = tc.kinds == &jumps ? (i * 7 + i / 6) % kinds.size() : i % kinds.size();
      presses.emplace_back(1s + i * 2300ms + (i * 37 % 400) * 1ms, kinds[k]);
    }
    const auto out = sim.run(presses);
    invariants(out, "50 commands");
    // The stream's own packets: the screen's go out at the clock, up to a
    // step of the screen late. Stretched audio leaves as late as the
    // stretcher is deep, but its timestamps keep to the clock as well.
    std::optional<Duration> start;
    Duration most{}, least{}, leastStretched{};
    Duration mostAt{}, leastAt{};
    for (const Sent& s : out) {
      const bool streamAudio = s.m.type == 8 && (s.m.body.size() == 4 || s.m.body.size() == 5) && s.m.body[2] == 0x21;
      if (picture(s.m) < 0 && !streamAudio && !stretched(s.m)) continue;
      const Duration lead = s.m.timestamp - s.at;
      if (!start) start = lead;
      if (stretched(s.m)) {
        leastStretched = std::min(leastStretched, lead - *start);
        most = std::max(most, lead - *start);
        continue;
      }
      if (lead - *start > most) {
        most = lead - *start;
        mostAt = s.at;
      }
      if (lead - *start < least) {
        least = lead - *start;
        leastAt = s.at;
      }
    }
    EXPECT_LE(most, 100ms) << "timestamps ran ahead of the clock, most at " << inSeconds(mostAt) << " s";
    EXPECT_GE(least, -100ms) << "timestamps fell behind the clock, most at " << inSeconds(leastAt) << " s";
    EXPECT_GE(leastStretched, -250ms) << "stretched audio fell behind the clock";
    EXPECT_GT(firstOut(out).size(), 1000u);
  }
}

// Built by playing slower, left by playing faster: nothing is cut, every
// picture goes out once, spaced by the ramp's speed, and the delay arrives
// when the controller said it would.
TEST(Timeline, RampsBuildAndLeaveTheDelayBySpeed) {
  for (const bool bframes : {false, true}) {
    SCOPED_TRACE(bframes ? "with B-frames" : "without B-frames");
    testing::LogCapture quiet;
    Sim sim(3s);
    sim.bframes = bframes;
    sim.pictures = 25 * 60;
    std::optional<Snapshot> building, halfway, built, leaving;
    const auto out = sim.run({
        {2s,
         [&](Sim& s) {
           ASSERT_TRUE(s.ctrl.stretch(0.10));
           building = s.ctrl.snapshot();
         }},
        {17s, [&](Sim& s) { halfway = s.ctrl.snapshot(); }},
        {33s, [&](Sim& s) { built = s.ctrl.snapshot(); }},
        {40s,
         [&](Sim& s) {
           ASSERT_TRUE(s.ctrl.speedUp(0.10));
           leaving = s.ctrl.snapshot();
         }},
    });
    invariants(out, "ramps");
    ASSERT_TRUE(building && halfway && built && leaving);
    EXPECT_EQ(building->state, State::Starting);
    EXPECT_EQ(building->left, 30s) << "3 s at 10 % of the time passed";
    EXPECT_NEAR(inSeconds(halfway->delay), 1.5, 1e-6);
    EXPECT_EQ(built->state, State::On);
    EXPECT_EQ(leaving->state, State::Catching);
    EXPECT_NEAR(inSeconds(leaving->left), 30, 1e-6);

    std::vector<Sent> pictures;
    for (const Sent& s : out) {
      if (picture(s.m) >= 0) pictures.push_back(s);
    }
    ASSERT_EQ(pictures.size(), 1500u) << "every picture once";
    const struct {
      const char* name;
      Duration from, to;  // send times
      Duration spacing;
    } spans[] = {
        {"live", 0s, 2s, 40ms},
        {"building at 0.9", 2100ms, 31900ms, std::chrono::duration_cast<Duration>(40ms / 0.9)},
        {"on", 32100ms, 40s, 40ms},
        {"leaving at 1.1", 40100ms, 60s, std::chrono::duration_cast<Duration>(40ms / 1.1)},
    };
    for (size_t i = 1; i < pictures.size(); ++i) {
      const Sent &a = pictures[i - 1], &b = pictures[i];
      EXPECT_EQ(picture(b.m), picture(a.m) + 1) << "in order";
      for (const auto& span : spans) {
        if (a.at < span.from || b.at > span.to) continue;
        EXPECT_NEAR(double((b.m.timestamp - a.m.timestamp).count()), double(span.spacing.count()), 1e6)
            << span.name << ": timestamps of picture " << picture(b.m);
        EXPECT_NEAR(double((b.at - a.at).count()), double(span.spacing.count()), 1e6)
            << span.name << ": send times of picture " << picture(b.m);
      }
      EXPECT_NEAR(double((b.m.timestamp - b.at).count()), double((pictures[0].m.timestamp - pictures[0].at).count()),
                  2e6)
          << "timestamps with the clock at picture " << picture(b.m);
    }
    // At another speed a frame is shown as much later after its decoding as
    // the decoding times are spread, so the pictures keep an even pace.
    for (const auto& span : spans) {
      const double speed = double(std::chrono::nanoseconds(40ms).count()) / double(span.spacing.count());
      for (const Sent& p : pictures) {
        // A press's own moment belongs to both sides.
        if (p.at <= span.from || p.at >= span.to) continue;
        const int n = picture(p.m);
        const int later = !bframes ? 0 : n % 25 == 0 ? 40 : n % 2 == 1 ? 79 : 0;
        EXPECT_NEAR(inSeconds(compositionTime(p.m.body.span())), later / 1000.0 / speed, 0.001)
            << span.name << ": picture " << n;
      }
    }
    const auto first = firstOut(out);
    EXPECT_NEAR(inSeconds(first.at(800).at - 32s), 3, 1e-3) << "3 s behind once built";
  }
}

// While the stream plays slower or faster its audio goes through a
// stretcher: each stretched frame follows the last, none of the stream's own
// frames goes out meanwhile, and once the ramp ends the stream's audio
// follows the stretched, in step with the pictures.
TEST(Timeline, RampsStretchTheAudio) {
  testing::LogCapture quiet;
  Sim sim(3s);
  sim.pictures = 25 * 60;
  sim.aacFrames = true;
  const auto out = sim.run({
      {2s, [](Sim& s) { ASSERT_TRUE(s.ctrl.stretch(0.10)); }},
      {40s, [](Sim& s) { ASSERT_TRUE(s.ctrl.speedUp(0.10)); }},
  });
  invariants(out, "stretched audio");
  EXPECT_EQ(sim.bitRates.size(), 2u) << "a stretcher for the build and one for leaving";
  for (const int rate : sim.bitRates) EXPECT_NEAR(rate, 3 * 8 * 44100 / 1024, 1) << "what the stream's frames carry";

  struct Span {
    Duration from, to;  // send times
  };
  const Span ramps[] = {{2100ms, 31900ms}, {40100ms, 59900ms}};
  std::optional<Duration> lastStretched;
  int own = 0, made = 0, spliced = 0;
  bool checkedSync = false;
  // Output time of each picture by its number, for the pictures' source times.
  std::map<int, Duration> pictureAt;
  for (const Sent& s : out) {
    if (picture(s.m) >= 0) pictureAt.emplace(picture(s.m), s.m.timestamp);
  }
  for (const Sent& s : out) {
    if (s.m.type != 8) continue;
    const bool inRamp =
        std::any_of(std::begin(ramps), std::end(ramps), [&](const Span& r) { return s.at >= r.from && s.at <= r.to; });
    // The splice's two frames join the stretched to the stream's own.
    const bool splice = s.m.body.size() == 5 && s.m.body[2] == 0x5B;
    if (stretched(s.m) || splice) {
      made += splice ? 0 : 1;
      spliced += splice ? 1 : 0;
      if (lastStretched && s.m.timestamp - *lastStretched < 100ms) {
        EXPECT_EQ(s.m.timestamp - *lastStretched, kAacFrame) << "each stretched frame follows the last";
      }
      lastStretched = s.m.timestamp;
      continue;
    }
    if (s.m.body.size() != 5) continue;  // the sequence start
    if (inRamp) ++own;
    // The first frame of the stream's own after the build: where the
    // stretched ones ended, and as far from the pictures as at the source.
    if (!checkedSync && s.at > 32s && lastStretched) {
      checkedSync = true;
      EXPECT_EQ(s.m.timestamp, *lastStretched + kAacFrame) << "follows the splice";
      const int k = s.m.body[3] << 8 | s.m.body[4];
      const Duration source = k * kAacFrame;
      const int n = static_cast<int>(source / 40ms);
      ASSERT_TRUE(pictureAt.count(n));
      const Duration apart = (s.m.timestamp - pictureAt.at(n)) - (source - n * 40ms);
      EXPECT_LT(std::chrono::abs(apart), 30ms) << "audio and pictures out of step by " << inSeconds(apart) << " s";
    }
  }
  EXPECT_EQ(own, 0) << "frames of the stream's own went out while it played at another speed";
  // 29.7 s of audio at 0.9 is 33 s of frames, 19.8 s at 1.1 is 18 s: the
  // counting stretcher gives them all.
  EXPECT_NEAR(made, (33.0 + 18.0) / inSeconds(kAacFrame), 60);
  EXPECT_TRUE(checkedSync);
  // The build ends into the stream's own audio; leaving lasts past its end.
  EXPECT_EQ(sim.splices, 1);
  EXPECT_EQ(spliced, 2);
}

// A dump that viewers go straight on past: the cut never goes out, the key
// frame after it follows at once, and the delay, shorter by the cut, builds
// again by slowing down or stays so.
TEST(Timeline, DumpsGoneStraightPast) {
  const struct {
    const char* name;
    Rebuild rebuild;
    int picture;  // one after the cut
    Duration at;  // when it goes out
  } cases[] = {
      {"built again at 10 %", Rebuild::Stretch, 700, 31s},  // arrived at 28 s, when the 3 s stand again
      {"built again at 10 %, once built", Rebuild::Stretch, 800, 35s},
      {"left shorter", Rebuild::None, 500, 21s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture quiet;
    Sim sim(3s);
    sim.pictures = 25 * 40;
    sim.ctrl.arm();
    const auto out =
        sim.run({{10s, [&](Sim& s) { ASSERT_EQ(s.ctrl.dump(2s, nullptr, tc.rebuild, 0.10), DumpResult::Dumped); }}});
    invariants(out, tc.name);
    const auto first = firstOut(out);
    for (int n = 200; n < 250; ++n) EXPECT_EQ(first.count(n), 0u) << "picture " << n << " was dumped";
    ASSERT_TRUE(first.count(199));
    EXPECT_EQ(first.at(199).at, 10960ms) << "the last before the cut, at the full delay";
    ASSERT_TRUE(first.count(250));
    EXPECT_EQ(first.at(250).at, 11s) << "the key frame after the cut, right after it";
    ASSERT_TRUE(first.count(tc.picture));
    EXPECT_NEAR(inSeconds(first.at(tc.picture).at), inSeconds(tc.at), 1e-3);
    std::set<int> seen;
    int again = 0;
    for (const Sent& s : out) {
      if (picture(s.m) >= 0 && !seen.insert(picture(s.m)).second) ++again;
    }
    EXPECT_EQ(again, 0) << "no picture frozen on the screen";
  }
}

// A decoder drops a key frame shown before what it already showed, so a
// splice keeps presentation times going forward as well as decoding times.
TEST(Timeline, SplicesKeepPresentationTimesGoingForward) {
  const struct {
    const char* name;
    Duration at;
    std::function<void(Sim&)> press;
    bool armed;
  } cases[] = {
      {"built while live", 2s + 10ms, [](Sim& s) { ASSERT_TRUE(s.ctrl.turnOn()); }, false},
      {"skipped while delayed, after an odd picture", 5s, [](Sim& s) { s.ctrl.skip(); }, true},
      {"caught up after an odd picture", 5s + 90ms, [](Sim& s) { ASSERT_TRUE(s.ctrl.catchUp()); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture quiet;
    Sim sim(3s);
    sim.bframes = true;
    if (tc.armed) sim.ctrl.arm();
    const auto out = sim.run({{tc.at, tc.press}});
    invariants(out, tc.name);
    Duration shown = -1s;
    int keys = 0;
    for (const Sent& s : out) {
      if (s.m.type != 9 || s.m.body.size() != 7 || s.m.body[1] != 1) continue;
      const Duration pts = s.m.timestamp + compositionTime(s.m.body.span());
      if (s.m.body[0] >> 4 == 1) {
        ++keys;
        EXPECT_GT(pts, shown) << "key frame " << picture(s.m) << " shown before what went out earlier";
      }
      shown = std::max(shown, pts);
    }
    EXPECT_GT(keys, 5);
  }
}

// After the delay screen viewers go on at the first picture they have not
// seen: the splice's pictures stand in for the stream's own up to its next
// key frame, shown in order, each once, on the delay's time. Pressed while a
// B-frame is still to come, the screen waits for it.
TEST(Timeline, ScreenResumesAtThePictureAfterTheLastShown) {
  const struct {
    const char* name;
    bool bframes;
    Duration press;
  } cases[] = {
      {"no B-frames", false, 2s + 510ms},
      {"B-frames, after an even picture", true, 2s + 510ms},
      {"B-frames, after an odd picture", true, 2s + 470ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sim sim(3s);
    sim.bframes = tc.bframes;
    sim.resumeSpliced = true;
    const auto out = sim.run({{tc.press, [](Sim& s) { ASSERT_TRUE(s.ctrl.turnOn()); }}});
    invariants(out, tc.name);
    std::map<int, int> times;
    std::map<int, Duration> shownAt;
    std::vector<Duration> madeAt;
    bool spliceConfig = false, ownConfigAgain = false;
    for (const Sent& s : out) {
      if (s.m.type != 9) continue;
      if (s.m.body.size() == 6 && s.m.body[5] == 0xEE) spliceConfig = true;
      if (spliceConfig && s.m.body.size() == 9 && s.m.body[1] == 0) ownConfigAgain = true;
      const int own = picture(s.m), made = madePicture(s.m);
      const int n = own >= 0 ? own : made;
      // The screen repeats the last key frame: not a picture shown again.
      if (n < 0 || (own == 50 && s.at > tc.press)) continue;
      if (made >= 0) {
        EXPECT_TRUE(spliceConfig) << "picture " << n << " before the splice's configuration";
        EXPECT_GE(n, 62);
        EXPECT_LT(n, 75) << "the splice ends at the next key frame";
        madeAt.push_back(s.at);
      }
      if (own == 75) {
        EXPECT_TRUE(ownConfigAgain) << "the key frame after the splice needs the stream's own configuration";
      }
      shownAt[n] = s.m.timestamp + compositionTime(s.m.body.span());
      ++times[n];
    }
    // Each in the decoding slot of a picture it stands in for, on the delay
    // (the first up to a step of the screen later).
    ASSERT_FALSE(madeAt.empty());
    EXPECT_GE(madeAt[0], tc.press + 3s);
    EXPECT_LE(madeAt[0], tc.press + 3s + 40ms + 100ms);
    for (size_t i = 1; i < madeAt.size(); ++i) EXPECT_EQ(madeAt[i], madeAt[0] + int(i) * 40ms) << i;
    // Viewers see them in the order the stream shows them.
    std::vector<std::pair<Duration, int>> byOutput, bySource;
    for (int n = 0; n < 250; ++n) {
      EXPECT_EQ(times[n], 1) << "picture " << n;
      if (shownAt.count(n) == 0) continue;
      byOutput.emplace_back(shownAt[n], n);
      const bool odd = n % 25 != 0 && n % 2 == 1;
      bySource.emplace_back(n * 40ms + (!tc.bframes ? 0ms : n % 25 == 0 ? 40ms : odd ? 79ms : 0ms), n);
    }
    std::sort(byOutput.begin(), byOutput.end());
    std::sort(bySource.begin(), bySource.end());
    for (size_t i = 0; i < byOutput.size(); ++i) {
      ASSERT_EQ(byOutput[i].second, bySource[i].second) << "the " << i << "th picture shown";
    }
  }
}

}  // namespace
}  // namespace lagwell::relay
