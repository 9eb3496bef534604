// The Windows program under Wine running the media tools it carries
// (ffmpeg.exe, ffprobe.exe): recordings checked with Linux's ffprobe, a
// recording cut off by a crash, and the delay screen made from a stand-in
// browser's picture, or the frozen frame when there is no browser. The
// fixture: e2e/windows_program.h.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "e2e/windows_program.h"
#include "support/multitrack.h"
#include "support/probe.h"
#include "support/rtmp_sink.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::isKeyPicture;
using testing::isPicture;
using testing::readFile;
using testing::TempDir;
using testing::uniqueClip;
using testing::WindowsProgram;
using Clock = std::chrono::system_clock;

// The colour the stand-in browser (tests/helpers/fake_browser.cpp) paints.
constexpr int kPageColour[3] = {0x20, 0xc0, 0x60};

std::vector<uint8_t> bytesOf(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

size_t picturesIn(const fs::path& flv) {
  size_t n = 0;
  for (const auto& t : testing::readFlvTags(flv)) n += t.type == 9 && isPicture(t.body);
  return n;
}

// The one file of that extension in dir, or none.
fs::path fileIn(const fs::path& dir, const std::string& ext) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ext) return it->path();
  }
  return {};
}

// Every process whose command line mentions the text.
void killEveryProcessMentioning(const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile(e.path() / "cmdline");
    if (cmd.find(text) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
  }
}

class WindowsMedia : public WindowsProgram {
 protected:
  // A saved recording destination per entry (id, format), each into a
  // folder of its id under dir.
  void recordTo(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& recorders) {
    nlohmann::json dests = nlohmann::json::array();
    for (const auto& [id, format] : recorders) {
      dests.push_back({{"id", id},
                       {"platform", "record"},
                       {"source", {{"encoder", "cam"}}},
                       {"record", {{"folder", "Z:" + (dir / id).string()}, {"format", format}}}});
    }
    testing::writeFile(programDir() / "settings-test.json",
                       nlohmann::json{{"v", 2}, {"encoders", {{{"name", "cam"}}}}, {"destinations", dests}}.dump());
  }
  // Where the search for a browser looks last among the usual folders:
  // Chrome installed for this user alone.
  fs::path userChrome() const {
    return userDir_ / "AppData" / "Local" / "Google" / "Chrome" / "Application" / "chrome.exe";
  }
  void SetUp() override {
    WindowsProgram::SetUp();
    if (!userDir_.empty()) fs::remove_all(userDir_ / "AppData" / "Local" / "Google");
  }
  void TearDown() override {
    WindowsProgram::TearDown();
    if (!userDir_.empty()) fs::remove_all(userDir_ / "AppData" / "Local" / "Google");
  }
};

// Both containers from one stream: every picture OBS sent is in the file,
// with the sound, and the ffmpeg.exe that wrote them is the one the program
// carries, unpacked into the user's local cache folder.
TEST_F(WindowsMedia, RecordsToMp4AndMkvThroughTheCarriedFfmpeg) {
  TempDir out;
  const fs::path clip = uniqueClip(out, 10);
  const size_t sent = picturesIn(clip);
  recordTo(out.path(), {{"rec-mp4", "mp4"}, {"rec-mkv", "mkv"}});
  lagwell = start({});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();

  // bin\<12 hex digits>\ffmpeg.exe and ffprobe.exe, and the program says
  // which ffmpeg it runs.
  const fs::path bin = userDir_ / "AppData" / "Local" / "Lagwell" / "bin";
  ASSERT_TRUE(eventually([&] { return log().find("ffmpeg: C:\\") != std::string::npos; }, 30s)) << log();
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator(bin)) versions.push_back(e.path().filename().string());
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(std::regex_match(versions[0], std::regex("[0-9a-f]{12}"))) << versions[0];
  for (const char* tool : {"ffmpeg.exe", "ffprobe.exe"}) EXPECT_TRUE(fs::is_regular_file(bin / versions[0] / tool));
  EXPECT_NE(log().find("\\AppData\\Local\\Lagwell\\bin\\" + versions[0] + "\\ffmpeg.exe (ffmpeg version 7.1"),
            std::string::npos)
      << log();

  obs = publish("cam/key", clip);
  ASSERT_TRUE(playedOut());
  for (const auto& [id, ext] : {std::pair{"rec-mp4", ".mp4"}, std::pair{"rec-mkv", ".mkv"}}) {
    SCOPED_TRACE(id);
    const fs::path file = fileIn(out / id, ext);
    ASSERT_FALSE(file.empty()) << log();
    const testing::Probe p = testing::probe(file);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.videoCodec, "h264");
    EXPECT_EQ(p.audioCodec, "aac");
    EXPECT_EQ(static_cast<size_t>(p.videoFrames), sent) << "every picture OBS sent";
    EXPECT_NEAR(p.duration, 10.0, 0.5);
  }
}

// The program and its ffmpeg.exe killed outright mid-recording: the MP4
// plays up to about the moment of the kill.
TEST_F(WindowsMedia, KilledMidRecordingLeavesAPlayableMp4) {
  TempDir peers, rec;
  const fs::path clip = uniqueClip(peers, 30);
  recordTo(rec.path(), {{"rec", "mp4"}});
  lagwell = start({});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  const auto began = std::chrono::steady_clock::now();
  obs = publish("cam/key", clip);
  ASSERT_TRUE(eventually([&] { return !fileIn(rec / "rec", ".mp4").empty(); }, 20s)) << log();
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(6s);
  // ffmpeg.exe first, by the folder only its command line names, so that
  // nothing finishes the file in order.
  killEveryProcessMentioning(rec.path().filename().string());
  lagwell->kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  const double ran = std::chrono::duration<double>(killed - began).count();
  const double open = std::chrono::duration<double>(killed - opened).count();
  lagwell->wait(10s);
  obs->kill(SIGKILL);

  const testing::Probe p = testing::probe(fileIn(rec / "rec", ".mp4"));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.videoCodec, "h264");
  // No more than OBS sent, and all that ffmpeg.exe had while its file was
  // open, less the fragment still being written (a key frame every 2 s).
  EXPECT_LE(p.duration, ran + 0.5);
  EXPECT_GE(p.duration, open - 2.5) << "plays up to about the moment of the kill";
  EXPECT_NEAR(static_cast<double>(p.videoFrames), p.duration * 30, 30) << "the frames written so far";
}

// While the delay builds, viewers get the delay screen: the carried tools
// make the clip from the stand-in browser's picture with libx264 (Wine has
// no hardware or Media Foundation encoder), and the stream comes back on a
// key frame once the delay stands.
TEST_F(WindowsMedia, DelayScreenFromTheBrowsersPictureWhileTheDelayBuilds) {
  const char* browser = std::getenv("LAGWELL_WINDOWS_TEST_BROWSER");
  if (browser == nullptr || !fs::exists(browser)) GTEST_SKIP() << "needs the stand-in browser (scripts/windows.sh)";
  fs::create_directories(userChrome().parent_path());
  fs::copy_file(browser, userChrome(), fs::copy_options::overwrite_existing);

  TempDir peers;
  testing::RtmpSink viewers;
  const fs::path clip = uniqueClip(peers, 30);
  std::set<std::vector<uint8_t>> sentPictures;
  for (const auto& t : testing::readFlvTags(clip)) {
    if (t.type == 9 && isPicture(t.body)) sentPictures.insert(t.body);
  }
  lagwell = start({"-target", "cam=" + viewers.url("live")});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  ASSERT_EQ(command("/length/5"), 204);
  obs = publish("cam/show", clip);
  ASSERT_TRUE(
      eventually([&] { return log().find("cam: track 0: delay screen ready (60 frames)") != std::string::npos; }, 120s))
      << log();
  EXPECT_NE(log().find("delay screen made with libx264, 30 fps"), std::string::npos) << log();

  const auto built = Clock::now();
  ASSERT_EQ(command("/on"), 204);
  ASSERT_TRUE(eventually([&] { return delayState() == "on"; }, 20s)) << log();
  ASSERT_TRUE(playedOut());
  ASSERT_TRUE(viewers.waitForEnd(0, 10s));
  const auto msgs = viewers.messages(0);

  // The stream's sequence header, the clip's own, its pictures; then the
  // stream resumes at the picture after the last one viewers saw, encoded
  // again under a header of its own, and its own header comes back before
  // its next key frame.
  const auto isHeader = [](const testing::SinkMessage& m) {
    return m.type == 9 && m.body.span().size() > 1 && m.body.span()[1] == 0;
  };
  const auto first = std::find_if(msgs.begin(), msgs.end(), isHeader);
  ASSERT_NE(first, msgs.end());
  const auto clipHeader =
      std::find_if(first + 1, msgs.end(), [&](const auto& m) { return isHeader(m) && !(m.body == first->body); });
  ASSERT_NE(clipHeader, msgs.end()) << "no delay screen went out\n" << log();
  const auto clipEnd = std::find_if(clipHeader + 1, msgs.end(),
                                    [&](const auto& m) { return isHeader(m) && !(m.body == clipHeader->body); });
  ASSERT_NE(clipEnd, msgs.end());
  EXPECT_FALSE(clipEnd->body == first->body) << "the stream resumed at a key frame, not where viewers left\n" << log();
  const auto own =
      std::find_if(clipEnd + 1, msgs.end(), [&](const auto& m) { return isHeader(m) && m.body == first->body; });
  ASSERT_NE(own, msgs.end()) << "the stream's header never came back";
  const auto ownKey = std::find_if(own + 1, msgs.end(), [](const auto& m) { return m.type == 9; });
  ASSERT_NE(ownKey, msgs.end());
  EXPECT_TRUE(isKeyPicture(ownKey->body.span())) << "the stream's own pictures again from a key frame";
  EXPECT_GE(clipHeader->arrival, built);
  EXPECT_LT(clipHeader->arrival, built + 1500ms) << "the delay screen from the start of the build";
  EXPECT_GT(clipEnd->arrival, built + 4500ms) << "the delay screen until the delay stands";

  std::vector<SharedBytes> frames;
  for (auto m = clipHeader + 1; m != clipEnd; ++m) {
    if (m->type != 9) continue;
    EXPECT_EQ(sentPictures.count(bytesOf(m->body.span())), 0u) << "only the clip's pictures while the delay builds";
    frames.push_back(m->body);
  }
  EXPECT_GT(frames.size(), 120u);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i] == frames[i - 1]) << "frame " << i << ": the spinner stands still";
    if (i >= 60) {
      EXPECT_TRUE(frames[i] == frames[i - 60]) << "the clip loops every 60 frames";
    }
  }
  const auto back = std::find_if(clipEnd + 1, msgs.end(), [](const auto& m) { return m.type == 9; });
  ASSERT_NE(back, msgs.end());
  EXPECT_TRUE(isKeyPicture(back->body.span())) << "the splice starts on a key frame";
  EXPECT_EQ(std::find(frames.begin(), frames.end(), back->body), frames.end()) << "not a picture of the clip's";

  // The clip's picture is the browser's page (left of the spinner).
  const fs::path clipFile = peers / "clip.flv";
  std::vector<testing::FlvTag> tags = {{9, 0, bytesOf(clipHeader->body.span())}};
  tags.push_back({9, 0, bytesOf(frames.front().span())});
  ASSERT_TRUE(testing::writeFlv(clipFile, tags).ok());
  const fs::path pixel = peers / "pixel.rgb";
  std::string err;
  ASSERT_EQ(testing::runProgram({"ffmpeg", "-v", "error", "-i", clipFile.string(), "-frames:v", "1", "-vf",
                                 "format=rgb24,crop=1:1:32:120", "-f", "rawvideo", "-pix_fmt", "rgb24", pixel.string()},
                                peers.path(), 30s, &err),
            0)
      << err;
  const std::string rgb = readFile(pixel);
  ASSERT_EQ(rgb.size(), 3u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(static_cast<uint8_t>(rgb[c]), kPageColour[c], 16) << "channel " << c;
}

// No browser anywhere: the log says why there is no delay screen, and
// viewers get the last picture again and again while the delay builds.
TEST_F(WindowsMedia, DelayFreezesOnTheLastFrameWithoutABrowser) {
  ASSERT_FALSE(fs::exists(userChrome()));
  TempDir peers;
  testing::RtmpSink viewers;
  const fs::path clip = uniqueClip(peers, 20);
  lagwell = start({"-target", "cam=" + viewers.url("live")});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  ASSERT_EQ(command("/length/5"), 204);
  obs = publish("cam/frozen", clip);
  ASSERT_TRUE(eventually(
      [&] {
        return log().find(
                   "cam: track 0: no delay screen (try 1 of 3), a delay will freeze on the last frame: "
                   "draw delay screen: no Edge or Chrome found") != std::string::npos;
      },
      60s))
      << log();

  const auto built = Clock::now();
  ASSERT_EQ(command("/on"), 204);
  ASSERT_TRUE(eventually([&] { return delayState() == "on"; }, 20s)) << log();
  ASSERT_TRUE(playedOut());
  ASSERT_TRUE(viewers.waitForEnd(0, 10s));

  std::vector<uint8_t> frozen;
  int repeats = 0;
  for (const auto& m : viewers.messages(0)) {
    if (m.type != 9 || !isPicture(m.body.span()) || m.arrival < built + 500ms || m.arrival > built + 4500ms) continue;
    if (frozen.empty()) frozen = bytesOf(m.body.span());
    EXPECT_TRUE(bytesOf(m.body.span()) == frozen) << "only the frozen picture while the delay builds";
    EXPECT_TRUE(isKeyPicture(m.body.span()));
    ++repeats;
  }
  EXPECT_GE(repeats, 4) << "the last picture again and again";
  EXPECT_NE(log().find("delay screen frozen for viewers"), std::string::npos) << log();
}

}  // namespace
}  // namespace lagwell
