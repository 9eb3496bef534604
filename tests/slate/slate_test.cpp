#include "slate/slate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "slate/slate_making.h"
#include "slate/slate_parts.h"
#include "support/child.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "support/support.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::vector<Duration> evenTimes(int n, double fps) {
  std::vector<Duration> t;
  for (int i = 0; i < n; ++i) t.push_back(Duration(static_cast<int64_t>(i * 1e9 / fps)));
  return t;
}

TEST(SlateFrameRate, NearestCommonRate) {
  struct Case {
    std::vector<Duration> times;
    std::string want;
  };
  const Case cases[] = {
      {{}, "30"},
      {{Duration::zero()}, "30"},
      {evenTimes(61, 29.96), "30000/1001"},
      {evenTimes(61, 30), "30"},
      {evenTimes(51, 25), "25"},
      {evenTimes(49, 23.976), "24000/1001"},
      {evenTimes(121, 59.94), "60000/1001"},
      {evenTimes(121, 60.2), "60"},
      {evenTimes(200, 110), "120"},
  };
  for (const auto& c : cases) EXPECT_EQ(frameRate(c.times), c.want) << c.times.size() << " times";
  EXPECT_EQ(fpsDuration("30000/1001"), Duration(33'366'666));
  EXPECT_EQ(fpsDuration("25"), 40ms);
  EXPECT_EQ(fpsDuration("24000/1001"), Duration(41'708'333));
}

TEST(SlateRings, SizeAndPlaceForLandscapeAndPortrait) {
  struct Case {
    int w, h, d, x, y;
  };
  const Case cases[] = {
      {1920, 1080, 496, 1211, 292},
      {1080, 1920, 604, 390, 178},
      {1280, 720, 330, 807, 195},
      {333, 197, 90, 208, 53},  // 90.62 rounds down to an even 90
  };
  for (const auto& c : cases) {
    const RingPlace p = ringPlacement(c.w, c.h);
    EXPECT_EQ(p.d, c.d) << c.w << "x" << c.h;
    EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
    const Props size = {{"width", std::to_string(c.w)}, {"height", std::to_string(c.h)}};
    const std::string g = clipGraph(size, 30, "30", "yuv420p");
    EXPECT_NE(g.find(fmt::format("overlay=x={}:y={}", c.x, c.y)), std::string::npos) << g;
  }
  // One turn of spinner frames played twice, at the stream's rate, in its
  // colours; ten-bit streams are laid over in ten bits.
  const Props tenBit = {
      {"width", "1920"}, {"height", "1080"}, {"color_space", "bt709"}, {"color_range", "tv"}, {"pix_fmt", "p010le"}};
  const std::string g = clipGraph(tenBit, 60, "60000/1001", "p010le");
  EXPECT_NE(g.find("[0:v]scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=yuv420p10le,loop=loop=-1:size=1,"
                   "setpts=N/(60000/1001)/TB[page]"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find("[1:v]scale=out_color_matrix=bt709:out_range=tv,format=yuva420p10le,loop=loop=1:size=60,"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find("format=yuv420p10,format=p010le"), std::string::npos) << g;
}

TEST(SlateEncoderArgs, LevelsProfilesAndColours) {
  struct Case {
    Props p;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"codec_name", "h264"}, {"profile", "High"}, {"level", "41"}}, {"-profile:v", "high", "-level", "4.1"}},
      {{{"codec_name", "hevc"}, {"profile", "Main 10"}, {"level", "123"}}, {"-profile:v", "main10", "-level", "4.1"}},
      {{{"codec_name", "av1"}, {"profile", "Main"}, {"level", "8"}}, {"-level", "4.0"}},
      {{{"codec_name", "h264"}, {"profile", "Constrained Baseline"}, {"level", "0"}}, {"-profile:v", "baseline"}},
      {{{"codec_name", "h264"}, {"profile", "High 4:4:4 Predictive"}, {"level", "-99"}}, {}},
      {{{"codec_name", "h264"},
        {"color_primaries", "bt709"},
        {"color_transfer", "bt709"},
        {"color_space", "bt709"},
        {"color_range", "tv"}},
       {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(matchArgs(c.p), c.want) << describe(c.p);
}

// What the log says of a stream leaves out what the probe didn't tell.
TEST(SlateDescription, ReadsAsWords) {
  const struct {
    Props p;
    std::string want;
  } cases[] = {
      {{{"codec_name", "h264"},
        {"profile", "High"},
        {"level", "41"},
        {"width", "1920"},
        {"height", "1080"},
        {"pix_fmt", "yuv420p"},
        {"color_primaries", "bt709"},
        {"color_transfer", "bt709"},
        {"color_space", "bt709"},
        {"color_range", "tv"}},
       "h264 High level 41 1920x1080 yuv420p, colour bt709/bt709/bt709/tv"},
      {{{"codec_name", "h264"}, {"width", "640"}, {"height", "360"}}, "h264 640x360"},
      {{{"codec_name", "hevc"}, {"color_range", "pc"}, {"color_space", "unknown"}},
       "hevc, colour unknown/unknown/unknown/pc"},
      {{}, "a stream the probe said nothing of"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeReadably(c.p), c.want);
}

TEST(SlateEncoderArgs, ColourTagsAsBitstreamFilter) {
  struct Case {
    Props p;
    std::vector<std::string> want;
  };
  const Props bt709 = {
      {"color_primaries", "bt709"}, {"color_transfer", "bt709"}, {"color_space", "bt709"}, {"color_range", "tv"}};
  auto with = [](Props p, std::string codec) {
    p["codec_name"] = std::move(codec);
    return p;
  };
  const Case cases[] = {
      {with(bt709, "h264"),
       {"-bsf:v",
        "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1:video_full_range_flag=0"}},
      {with({{"color_primaries", "bt2020"},
             {"color_transfer", "smpte2084"},
             {"color_space", "bt2020nc"},
             {"color_range", "pc"}},
            "hevc"),
       {"-bsf:v",
        "hevc_metadata=colour_primaries=9:transfer_characteristics=16:matrix_coefficients=9:video_full_range_flag=1"}},
      {with(bt709, "av1"),
       {"-bsf:v", "av1_metadata=color_primaries=1:transfer_characteristics=1:matrix_coefficients=1:color_range=tv"}},
      {with({{"color_primaries", "made-up"}, {"color_space", "smpte170m"}}, "h264"),
       {"-bsf:v", "h264_metadata=matrix_coefficients=6"}},
      {with({}, "h264"), {}},
      {with(bt709, "vp9"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(colourTags(c.p), c.want) << describe(c.p);
}

TEST(SlateEncoderArgs, PixelFormatTailAndQuality) {
  const Props tenBit = {{"width", "1920"},
                        {"height", "1080"},
                        {"pix_fmt", "yuv420p10le"},
                        {"color_space", "bt709"},
                        {"color_range", "tv"}};
  EXPECT_EQ(pixelFormat(tenBit, "hevc_nvenc"), "p010le");
  EXPECT_EQ(pixelFormat(tenBit, "libx265"), "yuv420p10le");
  EXPECT_EQ(pixelFormat({{"pix_fmt", "yuv420p"}}, "libx265"), "yuv420p");
  EXPECT_EQ(colourOptions(tenBit), ":out_color_matrix=bt709:out_range=tv");
  EXPECT_EQ(colourOptions({{"color_space", "bt470bg"}}), ":out_color_matrix=bt601");
  EXPECT_EQ(colourOptions({{"color_space", "unknown"}}), "");
  struct Case {
    std::string encoder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"h264_nvenc", {"-cq", "18"}},
      {"hevc_amf", {"-rc", "cqp", "-qp_i", "18", "-qp_p", "22"}},
      {"av1_qsv", {"-global_quality", "20"}},
      {"libx264", {"-preset", "veryfast", "-x264-params", "psy=0:aq-mode=0:subme=0", "-crf", "18"}},
      {"libx265", {"-preset", "veryfast", "-crf", "18"}},
      {"libsvtav1", {"-crf", "28"}},
      {"h264_mf", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(quality(c.encoder), c.want) << c.encoder;
  // A software encoder only after every hardware one; H.264 and HEVC, what
  // OBS sends most, end in one, so every computer gets their clips.
  for (const std::string codec : {"h264", "hevc", "av1"}) {
    const auto& list = encoders(codec);
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(startsWith(list.front(), codec + "_nvenc")) << codec;
    const auto software = std::find_if(list.begin(), list.end(), [](const auto& e) { return startsWith(e, "lib"); });
    EXPECT_TRUE(std::all_of(software, list.end(), [](const auto& e) { return startsWith(e, "lib"); })) << codec;
    if (codec != "av1") {
      EXPECT_TRUE(startsWith(list.back(), "lib")) << codec;
    }
  }
  EXPECT_TRUE(encoders("vp9").empty());
}

// A legacy AVC sequence header with one tiny SPS and PPS, and frames.
SharedBytes avcConfig() {
  return SharedBytes::from(
      {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 2, 0x68, 0xee});
}
SharedBytes avcFrame(bool key) {
  return SharedBytes::from(
      {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, key ? uint8_t{0x65} : uint8_t{0x41}, 0x88});
}

TEST(SlateClipFile, ReadsWhatWasWrittenAndRefusesWhatCantPlay) {
  const std::vector<SharedBytes> bodies = {avcConfig(), avcFrame(true), avcFrame(false), avcFrame(false)};
  const auto bytes = writeFLV(bodies, 1s, {1s, 1s + 33ms, 1s + 66ms});
  auto tags = [&] {
    std::vector<uint32_t> ts;
    for (size_t pos = 13; pos + 11 <= bytes.size();) {
      const size_t size = size_t{bytes[pos + 1]} << 16 | size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
      ts.push_back(uint32_t{bytes[pos + 7]} << 24 | uint32_t{bytes[pos + 4]} << 16 | uint32_t{bytes[pos + 5]} << 8 |
                   bytes[pos + 6]);
      pos += 11 + size + 4;
    }
    return ts;
  }();
  EXPECT_EQ(tags, (std::vector<uint32_t>{0, 0, 33, 66}));

  auto c = readClip(bytes, "30");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->config, avcConfig());
  ASSERT_EQ(c->frames.size(), 3u);
  EXPECT_EQ(c->frame, 33'333'333ns);
  // The key frame carries SPS and PPS in-band, the others are as they were.
  EXPECT_EQ(c->frames[0].size(), avcFrame(true).size() + 4 + 4 + 4 + 2);
  EXPECT_EQ(c->frames[1], avcFrame(false));

  // A clip cut short in its last tag keeps what was whole.
  auto cut = bytes;
  cut.resize(cut.size() - 6);
  auto shorter = readClip(cut, "30");
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->frames.size(), 2u);

  const std::vector<std::vector<SharedBytes>> unusable = {
      {avcFrame(true), avcFrame(false)},               // no configuration
      {avcConfig()},                                   // no frames
      {avcConfig(), avcFrame(false), avcFrame(true)},  // starts on an inter frame
  };
  for (const auto& u : unusable) {
    auto r = readClip(writeFLV(u, 0s, {0s, 0s, 0s}), "30");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "delay screen clip is unusable");
  }
}

TEST(SlateClipFile, FitsTheTrackItStandsIn) {
  Clip c;
  c.config = avcConfig();
  c.frames = {avcFrame(true), avcFrame(false)};
  c.frame = 40ms;
  // Track 2 of an Enhanced Broadcasting stream: one-track multitrack AVC.
  const SharedBytes like = SharedBytes::from({0x86, 0x00, 'a', 'v', 'c', '1', 2, 1, 0x64, 0, 0x1f});
  auto f = c.fit(like);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->frame, 40ms);
  EXPECT_EQ(f->like, like);
  ASSERT_EQ(f->frames.size(), 2u);
  for (const auto& b : {f->config, f->frames[0], f->frames[1]}) {
    ASSERT_GT(b.size(), 7u);
    EXPECT_EQ(b[0] & 0x8F, 0x86);
    EXPECT_EQ(b[6], 2) << "the track id of the track it replaces";
  }
  EXPECT_EQ(classifyVideo(f->frames[0].span()), Kind::Key);
  EXPECT_TRUE(isSequenceStart(f->config.span()));
  // An HEVC track can't take an AVC clip.
  const SharedBytes hevc = SharedBytes::from({0x86, 0x00, 'h', 'v', 'c', '1', 1, 1});
  auto bad = c.fit(hevc);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "clip codec doesn't match track 1 (hvc1)");
}

// --- with the built tools -------------------------------------------------

// Every video encoder the carried ffmpeg has for the clips' codecs is one the
// delay screen tries: one left off the list would never be used.
TEST(SlateEncoders, EveryEncoderTheToolsCarryIsTried) {
  if (embeddedTools().files.empty()) GTEST_SKIP() << "this build carries no tools (scripts/ffmpeg.sh makes them)";
  testing::TempDir cache;
  auto t = installTools(cache / "bin");
  ASSERT_TRUE(t.ok()) << t.error().message();
  setTools(*t);
  const RunResult r = run(30s, "ffmpeg", {"-hide_banner", "-encoders"});
  setTools({});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message() << r.output;
  // " V....D libx264   libx264 H.264 / AVC ... (codec h264)"
  std::istringstream lines(r.output);
  int carried = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, name;
    if (!(words >> flags >> name) || flags.size() != 6 || flags[0] != 'V') continue;
    const size_t at = line.find("(codec ");
    const std::string codec = at == std::string::npos ? name : line.substr(at + 7, line.find(')', at) - at - 7);
    if (codec != "h264" && codec != "hevc" && codec != "av1") continue;
    ++carried;
    const auto& list = encoders(codec);
    EXPECT_NE(std::find(list.begin(), list.end(), name), list.end()) << name << " is carried but never tried";
  }
  EXPECT_GT(carried, 0) << r.output;
}

class SlateMaking : public testing::SlateMakingFixture {
 protected:
  // Two seconds and a bit of a plain picture as OBS would send it (the
  // built ffmpeg has no test sources but its colour filter).
  std::shared_ptr<TrackSample> sampleOf(const std::vector<std::string>& encodeArgs, const std::string& size, int fps) {
    const fs::path flv = dir / "source.flv";
    std::vector<std::string> argv = {
        ffmpeg, "-v", "error", "-y", "-filter_complex", fmt::format("color=c=0x336699:s={}:r={}:d=2.5", size, fps)};
    argv.insert(argv.end(), encodeArgs.begin(), encodeArgs.end());
    argv.insert(argv.end(), {"-g", std::to_string(fps), "-bf", "0", "-f", "flv", flv.string()});
    std::string err;
    EXPECT_EQ(testing::runProgram(argv, dir.path(), 120s, &err), 0) << err;
    auto s = std::make_shared<TrackSample>();
    for (const auto& t : testing::readFlvTags(flv)) {
      if (t.type != 9) continue;
      const SharedBytes b = SharedBytes::copyOf(t.body);
      if (isSequenceStart(b.span())) {
        s->config = b;
      } else if (isCodedFrame(b.span()) && (!s->frames.empty() || classifyVideo(b.span()) == Kind::Key)) {
        s->frames.push_back(b);
        s->times.push_back(std::chrono::milliseconds(t.timestamp));
      }
    }
    return s;
  }
};

TEST_F(SlateMaking, ClipsInTheStreamsOwnFormatMadeOnceAndReused) {
  struct Case {
    std::vector<std::string> encode;
    std::string size;
    int fps;
    std::string codec, pixFmt;
    int frames;
  };
  const Case cases[] = {
      {{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc",
        "bt709", "-colorspace", "bt709", "-color_range", "tv"},
       "1920x1080",
       30,
       "h264",
       "yuv420p",
       60},
      {{"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"},
       "1080x1920",
       25,
       "hevc",
       "yuv420p10le",
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size + " " + c.codec);
    const auto sp = sampleOf(c.encode, c.size, c.fps);
    const TrackSample& s = *sp;
    ASSERT_GT(s.frames.size(), 50u);
    // The clip takes the stream's pixel format. The Windows tools' x265 is
    // 8-bit: there the 10-bit sample comes out 8-bit, and so does its clip.
    auto source = probeVideo(dir / "source.flv");
    ASSERT_TRUE(source.ok()) << source.error().message();
    const std::string wantPixFmt = (*source)["pix_fmt"];
    if (wantPixFmt != c.pixFmt) std::cout << c.size << " " << c.codec << ": the tools made it " << wantPixFmt << "\n";
    const int rendersBefore = maker.renders, encodesBefore = maker.encodes;
    testing::LogCapture log;
    auto clip = maker.clip(s);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(maker.renders, rendersBefore + 1);
    EXPECT_EQ(maker.encodes, encodesBefore + 1);
    EXPECT_EQ(static_cast<int>(clip->frames.size()), c.frames) << "two turns of the spinner";
    EXPECT_EQ(classifyVideo(clip->frames.front().span()), Kind::Key);
    ASSERT_TRUE(clip->src);
    EXPECT_EQ(clip->src->turn, c.fps);
    const auto made = log.lines();
    EXPECT_TRUE(std::any_of(made.begin(), made.end(),
                            [](const std::string& l) { return startsWith(l, "delay screen made with lib"); }));

    // What was made has the stream's codec, size and pixel format.
    std::string key;
    for (const auto& e : fs::directory_iterator(maker.dir)) {
      if (e.path().extension() == ".flv" && e.path().filename() != "probe.flv") key = e.path().stem().string();
    }
    ASSERT_EQ(key.size(), 16u);
    auto v = probeVideo(maker.dir / (key + ".flv"));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ((*v)["codec_name"], c.codec);
    EXPECT_EQ((*v)["width"] + "x" + (*v)["height"], c.size);
    EXPECT_EQ((*v)["pix_fmt"], wantPixFmt);
    EXPECT_TRUE(fs::exists(clip->src->png)) << "the page stays for the next format of this size";
    for (const auto& e : fs::directory_iterator(maker.dir)) {
      EXPECT_FALSE(startsWith(e.path().filename().string(), "spinner-")) << "the spinner's frames go once encoded";
    }

    // The same format again: from the cache, no page and no encode.
    auto again = maker.clip(s);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(maker.renders, rendersBefore + 1);
    EXPECT_EQ(maker.encodes, encodesBefore + 1);
    EXPECT_EQ(again->frames.size(), clip->frames.size());

    // A damaged clip in the cache is made again, on the page already drawn.
    testing::writeFile(maker.dir / (key + ".flv"), "FLV");
    auto remade = maker.clip(s);
    ASSERT_TRUE(remade.ok()) << remade.error().message();
    EXPECT_EQ(maker.renders, rendersBefore + 1);
    EXPECT_EQ(maker.encodes, encodesBefore + 2);
    for (const auto& e : fs::directory_iterator(maker.dir)) {
      fs::remove_all(e.path());
    }
  }
}

TEST_F(SlateMaking, PageChangeMakesANewKey) {
  const auto s = sampleOf({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, "320x240", 25);
  ASSERT_TRUE(maker.clip(*s).ok());
  maker.design = [] { return std::string("look-2"); };
  ASSERT_TRUE(maker.clip(*s).ok());
  EXPECT_EQ(maker.encodes, 2);
  int clips = 0;
  for (const auto& e : fs::directory_iterator(maker.dir)) {
    clips += e.path().extension() == ".flv" && e.path().filename() != "probe.flv";
  }
  EXPECT_EQ(clips, 2);
}

// The page and the spinner are drawn from the first frames, while the
// sample is still being collected; the clip then uses them, and the
// spinner's frames go once it is made, as do those of a wrong guess.
TEST_F(SlateMaking, PageAndSpinnerDrawnAheadFromTheFirstFrames) {
  const auto s = sampleOf({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, "320x240", 30);
  auto spinners = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(maker.dir)) n += startsWith(e.path().filename().string(), "spinner-");
    return n;
  };
  ASSERT_TRUE(maker.prepare(s->config, s->frames.front(), "30").ok());
  ASSERT_TRUE(maker.prepare(s->config, s->frames.front(), "25").ok());
  EXPECT_EQ(maker.renders, 1) << "one page for the size";
  EXPECT_EQ(spinners(), 2);
  auto clip = maker.clip(*s);
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(maker.renders, 1);
  EXPECT_EQ(maker.encodes, 1);
  EXPECT_EQ(spinners(), 0);
  // The next stream of this format: its clip is in the cache, nothing is
  // drawn, though its first frames looked like 29.97 per second.
  ASSERT_TRUE(maker.prepare(s->config, s->frames.front(), "30000/1001").ok());
  EXPECT_EQ(spinners(), 0);
  ASSERT_TRUE(maker.clip(*s).ok());
  EXPECT_EQ(maker.encodes, 1);
  // A key frame that shows no picture, of a configuration not probed yet
  // (its composition time differs): nothing drawn, and it says so.
  std::vector<uint8_t> other(s->config.data(), s->config.data() + s->config.size());
  other[4] = 1;
  auto bad = maker.prepare(SharedBytes::from(other), SharedBytes::from({0x17, 1, 0, 0, 0}), "25");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(maker.renders, 1);
}

// The clip of a plain page beside the one made before the spinner was drawn
// in process (its rings then drawn and turned by ffmpeg's filters), frame by
// frame: the look is the same.
TEST_F(SlateMaking, LooksAsItDidWhenFfmpegDrewTheSpinner) {
  if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "compared by Debian's ffmpeg";
  const auto s = sampleOf({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_primaries",
                           "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"},
                          "480x270", 30);
  auto clip = maker.clip(*s);
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  fs::path made;
  for (const auto& e : fs::directory_iterator(maker.dir)) {
    if (e.path().extension() == ".flv" && e.path().filename() != "probe.flv") made = e.path();
  }
  const fs::path before = fs::path(LAGWELL_SOURCE_DIR) / "tests/slate/fixtures/delay-screen/480x270-30fps-bt709.flv";
  std::string err;
  ASSERT_EQ(testing::runProgram({"ffmpeg", "-nostdin", "-i", before.string(), "-i", made.string(), "-lavfi",
                                 "[0:v][1:v]psnr", "-f", "null", "-"},
                                dir.path(), 60s, &err),
            0)
      << err;
  // "PSNR y:.. u:.. v:.. average:.. min:.. max:.." over the 60 frames.
  const auto at = err.find(" min:");
  ASSERT_NE(at, std::string::npos) << err;
  const double worst = std::stod(err.substr(at + 5));
  EXPECT_GE(worst, 35.0) << err.substr(err.rfind("PSNR"));
}

TEST_F(SlateMaking, FailuresSayWhy) {
  auto sp = sampleOf({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, "320x240", 25);
  TrackSample& s = *sp;
  // The page can't be drawn.
  maker.render = [](int, int, const fs::path&, const Context&) -> Status { return Error("no Edge or Chrome found"); };
  auto r = maker.clip(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "draw delay screen: no Edge or Chrome found");
  // A damaged configuration: no picture to make a clip for.
  s.config = SharedBytes::from({0x17, 0, 0, 0, 0, 1, 2, 3});
  r = maker.clip(s);
  ASSERT_FALSE(r.ok());
  // The probe says what it can of it: a stream without a size, or (the
  // Windows build's ffprobe) none at all.
  EXPECT_TRUE(r.error().message() == "can't make a delay screen for h264 0x0" ||
              r.error().message() == "can't make a delay screen: the probe found no picture in the stream")
      << r.error().message();
  // No ffprobe at all.
  setTools({{"ffmpeg", ffmpeg}, {"ffprobe", (dir / "no-ffprobe").string()}});
  r = maker.clip(s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().message(), "ffprobe: ") && contains(r.error().message(), "no-ffprobe"))
      << r.error().message();
}

}  // namespace
}  // namespace lagwell::relay
