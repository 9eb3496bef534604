#include "tools/audio_stretch.h"

#include "tools/audio_splice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "support/aac_tone.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "support/support.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::AacTrack;
using testing::channel;
using testing::largestStep;
using testing::peak;
using testing::TempDir;
using testing::toneEnd;
using testing::toneFrequency;

constexpr int kBitRate = 160000;
constexpr double kSlower = 0.93;

// The carried ffmpeg, which is what the stretch must work with, fed the
// fixture's second of tone (scripts/make-audio-fixtures.sh) on every system.
class AudioStretchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ffmpeg = testing::builtTool("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
    setTools({{"ffmpeg", ffmpeg}});
    tone_ = testing::aacFromAdts(
        testing::readFile(std::filesystem::path(LAGWELL_SOURCE_DIR) / "tests/tools/fixtures/tone-48k-stereo.aac"));
    ASSERT_GT(tone_.frames.size(), 40U);
  }
  void TearDown() override { setTools({}); }

  // Every frame in at once, then finish: what came out.
  static std::vector<AudioStretch::Frame> stretchAll(const AacTrack& t, double tempo, int64_t* owed = nullptr) {
    auto s = AudioStretch::start({t.config, kBitRate, tempo}, Context());
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s) return {};
    std::vector<AudioStretch::Frame> out;
    for (const auto& f : t.frames) EXPECT_TRUE((*s)->push(f).ok());
    for (auto& f : (*s)->take()) out.push_back(std::move(f));
    auto rest = (*s)->finish();
    EXPECT_TRUE(rest.ok()) << rest.error().message();
    if (rest) out.insert(out.end(), rest->begin(), rest->end());
    if (owed != nullptr) *owed = (*s)->outputSamplesOwed();
    return out;
  }

  TempDir dir_;
  AacTrack tone_;
};

struct ToneCase {
  const char* name;
  int rate;
  int channels;
  double tempo;
};

class AudioStretchToneTest : public AudioStretchTest, public ::testing::WithParamInterface<ToneCase> {};

// Played slower and faster: as long as the tempo says, the same pitch, and
// no step a 1 kHz tone doesn't make, the ends included.
TEST_P(AudioStretchToneTest, KeepsLengthPitchAndSmoothness) {
  if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs Debian's ffmpeg to make and judge the tones";
  const ToneCase& c = GetParam();
  const AacTrack in = testing::aacTone(dir_.path(), c.rate, c.channels, 3, kBitRate);
  ASSERT_FALSE(in.frames.empty());
  int64_t owed = 0;
  const auto out = stretchAll(in, c.tempo, &owed);
  const auto inSamples = static_cast<int64_t>(in.frames.size()) * kAacFrameSamples;
  EXPECT_EQ(owed, std::llround(static_cast<double>(inSamples) / c.tempo));
  // What is owed, within a frame.
  const auto outSamples = static_cast<int64_t>(out.size()) * kAacFrameSamples;
  EXPECT_LT(std::abs(outSamples - owed), kAacFrameSamples) << outSamples << " samples for " << owed;

  const auto pcm = testing::decodeAac(dir_.path(), in.format, out);
  ASSERT_EQ(pcm.size(), static_cast<size_t>(outSamples * c.channels));
  const auto source = testing::decodeAac(dir_.path(), in.format, in.frames);
  for (int ch = 0; ch < c.channels; ch++) {
    SCOPED_TRACE(fmt::format("channel {}", ch));
    const auto x = channel(pcm, c.channels, ch);
    // Away from the fades: from 0.1 s to 0.1 s before the end.
    const auto margin = static_cast<size_t>(c.rate / 10);
    EXPECT_NEAR(toneFrequency(x, margin, x.size() - margin, c.rate), 1000, 5);
    // The tone's own largest step, as it was decoded before the stretch.
    const float amplitude = peak(channel(source, c.channels, ch));
    const auto toneStep = static_cast<float>(amplitude * 2 * std::numbers::pi * 1000 / c.rate);
    EXPECT_NEAR(peak(x), amplitude, amplitude * 0.05);
    // On the input's timeline: the tone's end comes at its time / tempo,
    // within atempo's placing of its pieces (5 ms).
    const auto end = static_cast<double>(toneEnd(channel(source, c.channels, ch), amplitude));
    EXPECT_NEAR(static_cast<double>(toneEnd(x, amplitude)), end / c.tempo, c.rate * 0.005);
    // Coding noise adds a little; a click is a step of the amplitude's size.
    EXPECT_LT(largestStep(x), toneStep * 1.05F + 0.001F);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioStretchToneTest,
                         ::testing::Values(ToneCase{"StereoSlower", 48000, 2, kSlower},
                                           ToneCase{"StereoFaster", 48000, 2, 1 / kSlower},
                                           ToneCase{"MonoSlower", 48000, 1, kSlower},
                                           ToneCase{"Rate44100Faster", 44100, 2, 1 / kSlower}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a stretch ends the stream's own audio follows: the splice's two
// frames join them, so that a tone goes on without a click.
class AudioSpliceTest : public AudioStretchTest, public ::testing::WithParamInterface<double> {};

TEST_P(AudioSpliceTest, JoinsTheStretchToTheStreamWithoutAClick) {
  if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs Debian's ffmpeg to make and judge the tones";
  const double tempo = GetParam();
  const AacTrack in = testing::aacTone(dir_.path(), 48000, 2, 4, kBitRate);
  ASSERT_GT(in.frames.size(), 150u);
  // The first 100 frames stretched, the rest the stream's own.
  const size_t j = 100;
  AacTrack part = in;
  part.frames.resize(j);
  int64_t owed = 0;
  auto stretched = stretchAll(part, tempo, &owed);
  ASSERT_GT(stretched.size(), 4u);
  const SpliceFade fade = spliceFade(owed, static_cast<int64_t>(stretched.size()));
  if (fade.dropLast) stretched.pop_back();
  const std::vector<AudioStretch::Frame> tail(stretched.end() - kSpliceStretched, stretched.end());
  const std::vector<AudioStretch::Frame> own{in.frames[j - 2], in.frames[j - 1], in.frames[j], in.frames[j + 1]};
  auto joined = spliceAudio(in.config, kBitRate, tail, own, fade.fade, Context());
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  ASSERT_EQ(joined->size(), 2u);
  std::vector<AudioStretch::Frame> heard(stretched.begin(), stretched.end() - 1);
  heard.insert(heard.end(), joined->begin(), joined->end());
  heard.insert(heard.end(), in.frames.begin() + static_cast<ptrdiff_t>(j + 1), in.frames.end() - 5);
  const auto pcm = testing::decodeAac(dir_.path(), in.format, heard);
  const auto source = testing::decodeAac(dir_.path(), in.format, in.frames);
  const auto x = channel(pcm, 2, 0);
  const float amplitude = peak(channel(source, 2, 0));
  const auto toneStep = static_cast<float>(amplitude * 2 * std::numbers::pi * 1000 / 48000);
  // Away from the tone's fades. Two encodings crossfaded add a little coding
  // noise; a click is a step near the amplitude's size, several times the
  // tone's own.
  const std::vector<float> middle(x.begin() + 4800, x.end() - 4800);
  EXPECT_LT(largestStep(middle), toneStep * 1.5F);
  RecordProperty("step_over_tone", std::to_string(largestStep(middle) / toneStep));
  // Beside what the stream's own audio straight after the stretch gives.
  std::vector<AudioStretch::Frame> plain = stretched;
  plain.insert(plain.end(), in.frames.begin() + static_cast<ptrdiff_t>(j), in.frames.end() - 5);
  const auto unspliced = channel(testing::decodeAac(dir_.path(), in.format, plain), 2, 0);
  const std::vector<float> plainMiddle(unspliced.begin() + 4800, unspliced.end() - 4800);
  RecordProperty("unspliced_step_over_tone", std::to_string(largestStep(plainMiddle) / toneStep));
}

INSTANTIATE_TEST_SUITE_P(Tempos, AudioSpliceTest, ::testing::Values(0.75, 0.93, 1 / 0.93, 1.25),
                         [](const auto& info) { return "Tempo" + std::to_string(static_cast<int>(info.param * 100)); });

// Fed at the pace of a live stream, the first frame is back within 200 ms,
// and the frames in the end come to what the input is owed.
TEST_F(AudioStretchTest, OutputFollowsLiveInputQuickly) {
  auto s = AudioStretch::start({tone_.config, kBitRate, kSlower}, Context());
  ASSERT_TRUE(s.ok()) << s.error().message();
  const auto frame = std::chrono::microseconds(1'000'000 * kAacFrameSamples / 48000);
  const auto first = AudioStretch::Clock::now();
  std::optional<AudioStretch::Clock::duration> latency;
  size_t out = 0;
  for (size_t i = 0; i < tone_.frames.size(); i++) {
    ASSERT_TRUE((*s)->push(tone_.frames[i]).ok());
    // The wait for output is what paces the input.
    while ((*s)->waitReady(first + frame * (i + 1))) {
      if (!latency) latency = AudioStretch::Clock::now() - first;
      out += (*s)->take().size();
    }
  }
  ASSERT_TRUE(latency.has_value()) << "no output in a second of input";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count();
  RecordProperty("latency_ms", static_cast<int>(ms));
  EXPECT_LT(*latency, 200ms) << ms << " ms";
  auto rest = (*s)->finish();
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  const auto samples = static_cast<int64_t>(out + rest->size()) * kAacFrameSamples;
  EXPECT_LT(std::abs(samples - (*s)->outputSamplesOwed()), kAacFrameSamples);
}

// ffmpeg's failures end the stretch with an error that says so, never a hang.
TEST_F(AudioStretchTest, FfmpegFailingIsAnError) {
  const AacTrack& in = tone_;
  struct Case {
    const char* name;
    std::function<void(AudioStretch&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"damaged frames",
       [&](AudioStretch& s) {
         for (int i = 0; i < 20; i++) (void)s.push(std::vector<uint8_t>(300, static_cast<uint8_t>(0xA5 + i)));
       },
       "audio stretch: ffmpeg ended: exit status"},
      {"killed", [](AudioStretch& s) { s.killForTest(); }, "audio stretch: ffmpeg ended: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = AudioStretch::start({in.config, kBitRate, kSlower}, Context());
    ASSERT_TRUE(s.ok()) << s.error().message();
    for (size_t i = 0; i < 10; i++) ASSERT_TRUE((*s)->push(in.frames[i]).ok());
    c.spoil(**s);
    auto r = (*s)->finish(10s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    EXPECT_FALSE((*s)->push(in.frames[0]).ok());
  }
}

TEST(AudioStretch, RefusesWhatItCannotStretch) {
  const std::vector<uint8_t> stereo48k = {0x11, 0x90};
  struct Case {
    const char* name;
    std::vector<uint8_t> config;
    int bitRate;
    double tempo;
    const char* says;
  };
  const Case cases[] = {
      {"too slow", stereo48k, kBitRate, 0.5, "a tempo of 0.5"},
      {"too fast", stereo48k, kBitRate, 1.5, "a tempo of 1.5"},
      {"no bit rate", stereo48k, 0, 1, "a bit rate of 0"},
      {"truncated config", {0x11}, kBitRate, 1, "truncated at 1 bytes"},
      {"no channel configuration", {0x11, 0x80}, kBitRate, 1, "channel configuration 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = AudioStretch::start({c.config, c.bitRate, c.tempo}, Context());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.says), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace lagwell::relay
