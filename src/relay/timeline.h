// The output timeline of one connection: which buffered packet goes out when
// (arrival + the delay in force), with which timestamp, following the
// controller's commands, and what viewers see while the delay builds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "relay/flv.h"
#include "relay/sender.h"
#include "relay/slate.h"

namespace lagwell::relay {

// Per audio track: the silence to play and the last output time.
struct audioOut {
  aac format;
  bool silent = false;
  Duration last{};
};

// One video track's delay-screen clip while it plays.
struct slateLoop {
  std::shared_ptr<const Clip> clip;
  size_t i = 0;          // next frame; the frames repeat in a loop
  bool cfgSent = false;  // the clip's sequence start went out
  Duration next{};       // output time of the next frame
};

// Output state of one connection.
struct out {
  writer* w = nullptr;
  Duration offset{};
  Duration last{};
  Duration lastVideo{};
  bool sentAny = false;
  MonoTime wall{};
  std::map<int, SharedBytes> keys;
  std::map<int, audioOut> audio;
  std::function<std::shared_ptr<const Clip>(int track)> clip;
  std::optional<std::map<int, slateLoop>> slate;
  std::map<int, SharedBytes> configs;
  std::map<int, bool> inband;
  bool split = false;
  std::map<int, bool> logged;

  Status send(const RawMedia& m, Duration ts);
  void note(const RawMedia& m, kind k);
  Status freeze(MonoTime now);
  bool startSlate(Duration ts);
  Status endSlate(Duration ts);
};

class timeline {
 public:
  // connect opens the writer when the first packet is due.
  using Connect = std::function<Result<writer*>()>;
  timeline(sender& s, Connect connect, std::function<MonoTime()> clock) : s_(s), connect_(std::move(connect)), clock_(std::move(clock)) {}
  // Runs one connection to its end.
  Status run();

 private:
  sender& s_;
  Connect connect_;
  std::function<MonoTime()> clock_;
};

}  // namespace lagwell::relay
