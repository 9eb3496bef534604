// One OBS connection that publishes: its buffer, what it learns of the track
// layout, and its incoming rate.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "relay/buffer.h"
#include "relay/video_splicer.h"
#include "rtmp/message.h"
#include "slate/slate.h"

namespace lagwell::relay {

struct TrackInfo {
  int track = 0;
  std::string codec;
  int width = 0;
  int height = 0;
};
json::Json toJson(const TrackInfo& t);

struct InputStatus {
  std::string name;
  double inMbps = 0;
  bool enhanced = false;
  bool test = false;
  double liveS = 0;
  int64_t sinceMs = 0;
  std::vector<TrackInfo> tracks;
  double keyFrameS = 0;  // seconds between OBS's key frames; 0 until two arrived
  std::string advice;    // what the streamer should change in OBS, if anything
};
json::Json toJson(const InputStatus& s);

class Session {
 public:
  using LayoutFn = std::function<void(std::vector<TrackInfo>)>;
  Session(std::string name, std::shared_ptr<Buffer> buf, bool test, LayoutFn onLayout, SlateMaker* slates = nullptr);
  ~Session();

  // Reads media until reading fails; returns that error. onMedia hears the
  // arrival of every media message.
  Error ingest(rtmp::MessageReadWriter& rw, const std::function<void(MonoTime)>& onMedia = {});
  // One media message from OBS: learnt from, then buffered as it came.
  void take(RawMedia m, MonoTime arrived);
  void noteVideo(const RawMedia& m, Kind k);
  void noteKey(int track, Duration ts);
  void decide();
  bool decided();
  uint8_t horizontalTrack();
  std::optional<int> verticalTrack();
  std::vector<TrackInfo> tracks();
  std::string layoutText();
  // The longest span between two key frames of a track, as last measured.
  Duration keyFrameInterval();
  // What to change in OBS when its key frames cost the streamer picture.
  std::string advice();
  std::string trackDesc(const SharedBytes& config, const SharedBytes& key);
  // Logs "<who>: track N goes out as <description>" from a task of its own:
  // describing may run ffprobe, which a sender must not wait for.
  void describeTrack(std::string who, int track, SharedBytes config, SharedBytes key);

  // Takes a sample of every video message for the delay-screen clips and
  // starts making a clip once a track's sample is complete.
  void sample(const SharedBytes& body, Duration timestamp);
  // The ready delay-screen clip of a track, or none.
  std::shared_ptr<const Clip> clip(int track);

  const std::string name;
  const std::shared_ptr<Buffer> buf;
  const WallTime started;    // shown
  const MonoTime startedAt;  // for spans
  const bool test;
  // The splices outputs resume through after the delay screen.
  SharedSplices splices;
  std::atomic<int64_t> inPackets{0};
  std::atomic<double> inKbps{0};

 private:
  struct PictureSize {
    int w = 0, h = 0;
  };
  LayoutFn onLayout_;
  SlateMaker* const slates_;
  void makeClip(int track, std::shared_ptr<TrackSample> s, const Context& ctx);
  // Whether a configuration may be kept for reconnects, the delay screen and
  // the track's description; says once per track why one may not.
  bool keepable(const RawMedia& m, uint8_t track);

  std::map<int, std::shared_ptr<TrackSample>> samples_;  // the ingest thread's own
  std::set<std::pair<uint8_t, uint8_t>> badConfigSaid_;  // (type, track); the ingest thread's own

  Mutex clipsMu_;  // clip making and track descriptions
  std::map<int, std::shared_ptr<const Clip>> clips_ GUARDED_BY(clipsMu_);
  // Clip making and track descriptions; stopping it ends the tools of clips
  // still in the making.
  TaskGroup clipTasks_;

  Mutex layoutMu_;
  std::map<int, PictureSize> sizes_ GUARDED_BY(layoutMu_);
  bool sawCoded_ GUARDED_BY(layoutMu_) = false;
  Duration firstCoded_ GUARDED_BY(layoutMu_){};
  bool decided_ GUARDED_BY(layoutMu_) = false;
  int vertical_ GUARDED_BY(layoutMu_) = -1;
  uint8_t horizontal_ GUARDED_BY(layoutMu_) = 0;
  TaskGroup layoutTasks_;                                   // each tells the layout; waited for at the end
  std::map<int, Duration> lastKey_ GUARDED_BY(layoutMu_);   // per track
  std::map<int, Duration> keyEvery_ GUARDED_BY(layoutMu_);  // per track
  bool keyAdvised_ GUARDED_BY(layoutMu_) = false;
};

}  // namespace lagwell::relay
