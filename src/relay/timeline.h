// The output timeline of one connection: which buffered packet goes out when
// (arrival + the delay in force), with which timestamp, following the
// controller's commands, and what viewers see while the delay builds.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "media/flv.h"
#include "relay/audio_stretcher.h"
#include "relay/buffer.h"
#include "relay/controller.h"
#include "relay/video_splicer.h"
#include "relay/writer.h"
#include "slate/slate.h"

namespace lagwell::relay {

// Per audio track: the silence to play and the last output time.
struct AudioOut {
  SilentAAC format;
  bool silent = false;
  Duration last{};
  SharedBytes config;  // the sequence start, for a stretcher
  // What went out, for the bit rate a stretcher encodes at.
  uint64_t bytes = 0;
  uint64_t frames = 0;
  // While the stream plays at another speed: the track's stretcher and the
  // output time of its next frame, each frame following the last.
  std::unique_ptr<AudioStretcher> stretch;
  Duration next{};
  // Where the stretch meets the stream's own audio again, the two are
  // spliced: the newest stretched frame waits for it, the two before it and
  // the stream's own last two that the stretcher took are kept for it, and
  // once the stretch ended the stream's own frames gather in `splicing`
  // until the splice has the four it takes.
  std::deque<std::vector<uint8_t>> held;  // the newest two
  std::deque<std::vector<uint8_t>> sentStretched;
  std::deque<std::vector<uint8_t>> taken;
  int64_t stretchedFrames = 0;  // out of the stretcher so far
  int fade = 0;                 // samples the splice crossfades over
  std::optional<std::vector<std::vector<uint8_t>>> splicing;
  // After a stretch, the output time of the track's next own frame: its
  // frames follow each other from there.
  std::optional<Duration> follow;

  // Bits a second of what went out; 0 before anything did.
  int bitRate() const;
  // Where a frame due at `at` goes: right after the track's last one while
  // they follow each other, else at `at` (the stream jumped).
  Duration followOn(Duration at);
};

// One video track's delay-screen clip while it plays.
struct SlateLoop {
  std::shared_ptr<const Clip> clip;
  size_t i = 0;          // next frame; the frames repeat in a loop
  bool cfgSent = false;  // the clip's sequence start went out
  Duration next{};       // output time of the next frame
};

// One video track resuming after the delay screen at the first frame
// viewers have not seen: the rest of its key-frame interval, encoded again,
// stands in for the stream's own frames up to its next key frame.
struct Resume {
  std::unique_ptr<VideoSplicer> splicer;
  Duration base{};      // the interval's key frame's timestamp: the splicer's time 0
  Duration from{};      // the splicer makes the frames shown from here on
  int64_t fed = -1;     // the last packet looked ahead at
  bool closed = false;  // the next key frame came: the whole interval is in
  // Sorted: when the frames the splicer makes are shown, in its time.
  std::vector<Duration> shown;
  size_t next = 0;  // the stream frame the next one stands in for
  std::deque<SharedBytes> made;
  SharedBytes config;  // the splice's sequence start in the track's form, once it went out
};

// Output state of one connection. Output times are the timestamps viewers
// get, in the connection's own time line (starting at 0 and never going back).
struct OutputState {
  Writer* w = nullptr;  // null until the first packet is due
  // A buffered packet's output time: `out` for the timestamp `in`, and on
  // from there at `speed` (a ramp plays the stream slower or faster). Moved
  // on at each resync so that output times go on after the last one sent.
  Duration in{};
  Duration out{};
  double speed = 1;
  Duration last{};       // latest output (decoding) time sent
  Duration lastVideo{};  // output time the picture last came or was repeated
  Duration lastShown{};  // latest presentation time of a video frame sent
  bool sentAny = false;  // anything went out on this connection
  // Monotonic time of the latest output: a freeze carries `last` on by the
  // time passed since.
  MonoTime wall{};
  // The connection's clock: the first real packet's output time and when it
  // went out. Players pace themselves by timestamps, so every splice lands
  // where this clock stands, neither ahead (they drain and stall) nor behind.
  std::optional<std::pair<MonoTime, Duration>> clock;
  std::map<int, SharedBytes> keys;  // per video track, the latest key frame: the frozen picture
  std::map<int, AudioOut> audio;
  std::function<std::shared_ptr<const Clip>(int track)> clip;
  std::optional<std::map<int, SlateLoop>> slate;  // set while the delay screen plays
  std::map<int, SharedBytes> configs;             // per video track, the latest sequence start
  // Per video track, the frames of its key-frame interval that went out,
  // with their timestamps: what a resume after the delay screen decodes.
  std::map<int, std::vector<std::pair<SharedBytes, Duration>>> interval;
  // Per video track: its next key frame carries the configuration in-band
  // (the delay screen's clip had one of its own).
  std::map<int, bool> inband;
  bool split = false;          // one video and one audio track go out, as plain single-track messages
  std::map<int, bool> logged;  // per video track: the log described it

  // The output time of a buffered packet's timestamp.
  Duration outputTime(Duration ts) const;
  // From ts on, the stream plays at this speed, its output times unbroken.
  void playAt(Duration ts, double speed);
  // The output time the connection's clock gives for now.
  Duration clockAt(MonoTime now) const;
  Status send(const RawMedia& m, Duration ts);
  void note(const RawMedia& m, Kind k);
  Status freeze(MonoTime now);
  bool startSlate(Duration ts);
  // The stream's own sequence starts again after the screen's, but for the
  // tracks that resume through a splice: theirs comes first.
  Status endSlate(Duration ts, const std::map<int, Resume>& resuming);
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
  // A stretcher for one audio track (its AAC configuration, the sequence
  // start after its prefix), encoding at that bit rate and playing at that speed.
  virtual Result<std::unique_ptr<AudioStretcher>> stretchAudio(Body config, int bitRate, double speed) = 0;
  // The two frames that join a stretch's end to the stream's own audio
  // (tools/audio_splice.h says which frames it takes).
  virtual Result<std::vector<std::vector<uint8_t>>> spliceAudio(Body config, int bitRate,
                                                                const std::vector<std::vector<uint8_t>>& stretched,
                                                                const std::vector<std::vector<uint8_t>>& own,
                                                                int fade) = 0;
  // A splicer for one video track's key-frame interval from its key frame
  // at `base`, showing the frames from `from` on (the interval's own time)
  // at about that bit rate.
  virtual Result<std::unique_ptr<VideoSplicer>> spliceVideo(int track, Duration base, int bitRate, Duration from) = 0;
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
  // Where a phase of due() leaves the pass.
  enum class Pass {
    On,      // to the next phase
    Again,   // the cursor moved or a packet went out: a new pass from the top
    Closed,  // the stream ended: flush and end
  };

  // nullopt: the stream ended and everything went out.
  Result<std::optional<Duration>> due();
  // The phases of one pass, in order. A phase that finds nothing to do for
  // `h` leaves it to the next; one that waits for a key frame clears h.found.
  void obey(const Plan& p);  // the controller's new command, once
  // The delay screen from here on, the stream resuming after it.
  void build(const Plan& p);
  // A picture shown before the latest one sent is still to go out: it is
  // decoded later for being a B-frame.
  bool picturesPending() const;
  // A new ramp, or a course a dump changed.
  void takeRamp(const Plan& p);
  void takeCourse(const Plan& p);
  Cursor::Peek look();  // the next packet; notes a cursor the buffer moved
  void goLiveAtCut(const Cursor::Peek& h);
  Pass landOnKey(Cursor::Peek& h);
  Pass passDumped(const DumpSpans& dumps, Cursor::Peek& h);
  Result<Pass> sendDue(const Cursor::Peek& h, MonoTime now);
  // When `h` goes out, and at what speed.
  MonoTime dueAt(const Cursor::Peek& h) const;
  double speedAt(const Cursor::Peek& h, MonoTime due) const;
  // How long until `h` is due: meanwhile the delay screen plays.
  Result<std::optional<Duration>> untilDue(const Cursor::Peek& h, MonoTime now);

  // After the delay screen, each video track resumes at the first frame
  // viewers have not seen: false when one can't, and the stream then
  // resumes at the next key frame.
  bool startResume();
  // Feeds the splicers what arrived of their intervals.
  void feedResume();
  // False while the frame that stands in for `h` is still being made.
  bool resumeReady(const Cursor::Peek& h, Duration late);
  // The splice's frame in place of the stream's own; false when `m` isn't
  // one the splice stands in for.
  Result<bool> sendResumed(const RawMedia& m, Kind k);
  // The resume ends before its interval does: the stream goes on from its
  // next key frame, after its own sequence start.
  void abandonResume();

  // Connects when the first packet is due.
  Status open();
  Status forward(const Cursor::Peek& h, SharedBytes body, MonoTime now);
  // While the stream plays at another speed, its audio goes through a
  // stretcher per track; false when it goes out as it came.
  Result<bool> stretchAudio(const RawMedia& m);
  // Sends what the stretchers made; finishing, the rest, and ends them,
  // splicing each back into the stream's own audio when it follows.
  Status sendStretched(bool finishing, bool splice = false);
  // The stream's own frame m while a splice gathers; false when none does.
  Result<bool> gatherSplice(const RawMedia& m);
  // Sends what waited for a splice as it is: the stream jumps instead.
  Status dropSplices();
  Status sendAudio(AudioOut& a, std::span<const uint8_t> raw);
  bool stretching() const;
  Status flush();
  Result<std::optional<Duration>> finish();

  TimelineHost& h_;
  OutputState o_;
  uint64_t seq_ = 0;  // the controller's last command followed
  Duration delay_{};  // the delay in force: a packet is due at its arrival plus this
  Course course_;     // meanwhile the delay moves by speed
  // How much later than the controller's course this connection runs: what
  // a landing on the newest key frame left of the delay, and what it waited
  // for its clock. Ramps and dumps keep it.
  Duration extra_{};
  uint64_t courseRev_ = 0;  // the controller's course last taken
  Jump want_ = Jump::None;
  MonoTime cut_ = kNoCut;  // when catch up was pressed: packets from there on go out live
  // What goes out next doesn't follow what went out (a jump, a dump, a
  // reconnect): the offset moves on before it.
  bool resync_ = false;
  // The resync's packet waits for the clock once: it went out right after
  // what went out before, which ran ahead.
  bool held_ = false;
  std::map<int, Resume> resume_;
  std::optional<Plan> deferred_;  // a build waiting for the B-frames already due
  MonoTime deferredAt_{};
  bool resumeWait_ = false;  // the due frame is still being made
  // Video tracks whose next key frame follows a splice's frames: the
  // stream's own sequence start goes out before it.
  std::set<int> reconfig_;
  uint64_t gen_ = 0;  // the cursor's generation last seen: it changes when the buffer moves it
  std::optional<Status> end_;
};

}  // namespace lagwell::relay
