/*
 * Lets several outputs that resume at the same point share one encoder. SharedSplices::get looks
 * for a running splice by track, base and from, calls the given start function if there is none,
 * and hands out a Reader. The Readers pass each frame on once and collect the results at their own
 * pace. They own the shared state together while the map holds it weakly, so a splice goes away
 * with its last Reader.
 */
#include "relay/video_splicer.h"

#include "slate/slate_parts.h"
#include "tools/video_splice.h"

namespace lagwell::relay {
namespace {

class CarriedSplicer final : public VideoSplicer {
 public:
  explicit CarriedSplicer(std::unique_ptr<VideoSplice> s) : s_(std::move(s)) {}
  Status push(const SharedBytes& body, Duration dts) override { return s_->push(body, dts); }
  void close() override { s_->close(); }
  SharedBytes config() const override { return s_->config(); }
  std::vector<SharedBytes> take() override { return s_->take(); }
  std::optional<Error> failure() const override { return s_->failure(); }

 private:
  std::unique_ptr<VideoSplice> s_;
};

}  // namespace

struct SharedSplices::Shared {
  Mutex mu;
  std::unique_ptr<VideoSplicer> splicer;
  size_t pushed GUARDED_BY(mu) = 0;  // pushes passed on
  bool closed GUARDED_BY(mu) = false;
  std::vector<SharedBytes> made GUARDED_BY(mu);  // every frame so far, for readers that come later
};

class SharedSplices::Reader final : public VideoSplicer {
 public:
  explicit Reader(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Compares this Reader's count with the shared one. If another has pushed 3 frames and this one
  // 1, its next two pushes are dropped as successes and its fourth goes in.
  Status push(const SharedBytes& body, Duration dts) override {
    MutexLock lock(s_->mu);
    // The same frames come from every reader: the first of each goes in.
    if (pushes_++ != s_->pushed) return {};
    // Counted before the outcome is known, so a frame that failed isn't sent again by another
    // Reader.
    ++s_->pushed;
    return s_->splicer->push(body, dts);
  }
  void close() override {
    MutexLock lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->splicer->close();
  }
  SharedBytes config() const override { return s_->splicer->config(); }
  // Moves new frames into the shared list, then returns what this Reader hasn't had: one that
  // joins after 40 frames gets those 40 first.
  std::vector<SharedBytes> take() override {
    MutexLock lock(s_->mu);
    for (auto& f : s_->splicer->take()) s_->made.push_back(std::move(f));
    std::vector<SharedBytes> out(s_->made.begin() + static_cast<std::ptrdiff_t>(read_), s_->made.end());
    read_ = s_->made.size();
    return out;
  }
  std::optional<Error> failure() const override { return s_->splicer->failure(); }

 private:
  std::shared_ptr<Shared> s_;
  size_t pushes_ = 0;
  size_t read_ = 0;
};

Result<std::unique_ptr<VideoSplicer>> SharedSplices::get(int track, Duration base, Duration from,
                                                         const StartFn& start) {
  MutexLock lock(mu_);
  // Without this, finished splices would leave their dead entries in the map.
  std::erase_if(running_, [](const auto& r) { return r.second.expired(); });
  const auto key = std::make_tuple(track, base.count(), from.count());
  std::shared_ptr<Shared> s = running_[key].lock();
  if (!s) {
    // Runs with mu_ held, so two outputs asking for the same splice at once can't both start one.
    auto made = start();
    if (!made) {
      // The lookup above created an empty entry for the key.
      running_.erase(key);
      return made.error();
    }
    s = std::make_shared<Shared>();
    s->splicer = std::move(*made);
    running_[key] = s;
  }
  return std::unique_ptr<VideoSplicer>(std::make_unique<Reader>(std::move(s)));
}

Result<std::unique_ptr<VideoSplicer>> startVideoSplicer(const Props& p, int bitRate, Duration from,
                                                        const Context& ctx) {
  VideoSplice::Options o;
  o.from = from;
  o.encode = resumeEncoding(p, bitRate);
  if (o.encode.empty()) return Error("video splice: no software encoder for the track's codec");
  auto s = VideoSplice::start(o, ctx);
  if (!s) return s.error();
  return std::unique_ptr<VideoSplicer>(std::make_unique<CarriedSplicer>(std::move(*s)));
}

}  // namespace lagwell::relay
