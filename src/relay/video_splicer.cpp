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
