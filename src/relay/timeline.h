// The output timeline of one connection: which buffered packet goes out when
// (arrival + the delay in force), with which timestamp, following the
// controller's commands, and what viewers see while the delay builds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "media/flv.h"
#include "relay/buffer.h"
#include "relay/controller.h"
#include "relay/writer.h"
#include "slate/slate.h"

namespace lagwell::relay {

// Per audio track: the silence to play and the last output time.
struct AudioOut {
  SilentAAC format;
  bool silent = false;
  Duration last{};
};

// One video track's delay-screen clip while it plays.
struct SlateLoop {
  std::shared_ptr<const Clip> clip;
  size_t i = 0;          // next frame; the frames repeat in a loop
  bool cfgSent = false;  // the clip's sequence start went out
  Duration next{};       // output time of the next frame
};

// Output state of one connection.
struct OutputState {
  Writer* w = nullptr;
  Duration offset{};
  Duration last{};
  Duration lastVideo{};
  Duration lastShown{};  // latest presentation time of a video frame sent
  bool sentAny = false;
  MonoTime wall{};
  std::map<int, SharedBytes> keys;
  std::map<int, AudioOut> audio;
  std::function<std::shared_ptr<const Clip>(int track)> clip;
  std::optional<std::map<int, SlateLoop>> slate;
  std::map<int, SharedBytes> configs;
  std::map<int, bool> inband;
  bool split = false;
  std::map<int, bool> logged;

  Status send(const RawMedia& m, Duration ts);
  void note(const RawMedia& m, Kind k);
  Status freeze(MonoTime now);
  bool startSlate(Duration ts);
  Status endSlate(Duration ts);
};

// What the timeline needs of its sender, and nothing more, so that it runs
// (and is tested) on its own.
class TimelineHost {
 public:
  virtual ~TimelineHost() = default;
  virtual Plan plan() = 0;
  virtual Buffer& buf() = 0;
  virtual Cursor& cur() = 0;
  // An earlier connection of this sender ran: start on a key frame and
  // repeat the codec headers.
  virtual bool restarted() = 0;
  virtual bool split() = 0;
  // Fails with the reason the connection must end now, if it must.
  virtual Status going() = 0;
  // The sender may be asked to step aside: look again often.
  virtual bool yields() = 0;
  virtual void setFreezing(bool on) = 0;
  virtual bool freezing() = 0;
  virtual std::shared_ptr<const Clip> clip(int track) = 0;
  virtual void describeTrack(int track, const SharedBytes& config, const SharedBytes& key) = 0;
  // A buffered packet went out.
  virtual void sent(MonoTime arrived) = 0;
  // Opens the writer when the first packet is due.
  virtual Result<Writer*> connect() = 0;
  // The monotonic clock every due time is read from.
  virtual MonoTime now() = 0;
  // Up to d, waking early on new packets, a kick or cancellation.
  virtual void sleep(Duration d) = 0;
};

// No catch up pressed: no packet arrives this late.
inline constexpr MonoTime kNoCut = MonoTime::max();

// Where the cursor must land before anything more goes out.
enum class Jump { None, FirstKey, NewestKey };

class Timeline {
 public:
  explicit Timeline(TimelineHost& h);
  // Runs one connection to its end.
  Status run();
  // Sends what is due now and says how long nothing more is: run() sleeps
  // that long between steps. Any thread may take a step while the one in
  // run() sleeps, if the two never step at once. Once the connection ended,
  // ended() holds why.
  Duration step();
  const std::optional<Status>& ended() const { return end_; }
  Writer* connection() const { return o_.w; }

 private:
  // nullopt: the stream ended and everything went out.
  Result<std::optional<Duration>> due();

  TimelineHost& h_;
  OutputState o_;
  uint64_t seq_ = 0;
  Duration delay_{};
  Jump want_ = Jump::None;
  MonoTime cut_ = kNoCut;  // when catch up was pressed: packets from there on go out live
  bool resync_ = false;
  uint64_t gen_ = 0;
  std::optional<Status> end_;
};

}  // namespace lagwell::relay
