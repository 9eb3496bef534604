// Every inspection and conversion of media tag bodies on arbitrary bytes:
// neutral answers or errors, never a crash or an over-read.
#include <cstddef>
#include <cstdint>

#include "media/codec_config.h"
#include "media/flv.h"
#include "media/layout.h"

using namespace lagwell;
using namespace lagwell::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Body all(data, size);
  const SharedBytes body = SharedBytes::copyOf(all);
  for (uint8_t type : {8, 9, 18}) {
    rtmp::RawMedia m;
    m.type = type;
    m.body = body;
    (void)classify(m);
    (void)checkConfig(type, all);
  }
  (void)videoCodec(all);
  (void)audioCodec(all);
  (void)isSequenceStart(all);
  (void)isCodedFrame(all);
  (void)isVideoMetadata(all);
  (void)single(body);
  (void)singleAudio(body);
  (void)legacyAVC(all);
  (void)enhanced(body);
  (void)configSize(all);
  (void)parseAAC(all);
  (void)paramSets(all);
  // The first byte splits the input into a body and the packet it is fitted to.
  if (size > 1) {
    const size_t cut = 1 + data[0] % (size - 1);
    const SharedBytes first = SharedBytes::copyOf(all.subspan(1, cut - 1));
    const Body second = all.subspan(cut);
    (void)reframe(first, second);
    (void)inband(first, second);
  }
  return 0;
}
