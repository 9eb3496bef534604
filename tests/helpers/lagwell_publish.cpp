// Publishes an FLV file to an RTMP server by hand, the way the tests do:
//   lagwell_publish [-fast] [-loop N] [-multitrack B.flv] URL A.flv
// URL is rtmp://host:port/app#key (the stream key in the fragment). With
// -multitrack, the video of A goes out as track 0 and that of B as track 1,
// as OBS's Enhanced Broadcasting sends them. Ctrl-C ends the stream cleanly.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "support/flv_publisher.h"
#include "support/multitrack.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) { interrupted = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: lagwell_publish [-fast] [-loop N] [-multitrack B.flv] URL A.flv\n"
               "  URL          rtmp://host:port/app#key\n"
               "  -fast        ignore the timestamps, send as fast as the server reads\n"
               "  -loop N      send the file N times, timestamps going on (0: until Ctrl-C)\n"
               "  -multitrack  add the video of B.flv as track 1 (A's video is track 0)\n");
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "lagwell_publish: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lagwell::testing;
  PublishOptions opts;
  std::string second;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-fast") {
      opts.fast = true;
    } else if (a == "-loop" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 0 || n > 1000000) return usage();
      opts.loops = static_cast<int>(n);
    } else if (a == "-multitrack" && i + 1 < argc) {
      second = argv[++i];
    } else if (a.starts_with("-")) {
      return usage();
    } else {
      args.emplace_back(a);
    }
  }
  if (args.size() != 2) return usage();
  opts.url = args[0];

  auto tags = loadFlv(args[1]);
  if (!tags) return fail(tags.error().message());
  opts.tags = std::move(*tags);
  if (!second.empty()) {
    auto b = loadFlv(second);
    if (!b) return fail(b.error().message());
    auto merged = mergeMultitrack(opts.tags, *b);
    if (!merged) return fail(merged.error().message());
    opts.tags = std::move(*merged);
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  FlvPublisher pub(std::move(opts));
  pub.start();
  while (pub.running()) {
    if (interrupted != 0) {
      pub.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const lagwell::Status st = pub.wait(std::chrono::seconds(30));
  const PublishCounts c = pub.counts();
  std::printf("sent %zu messages (%zu video, %zu audio, %zu data), %llu body bytes, %d loops\n", c.tags, c.video,
              c.audio, c.data, static_cast<unsigned long long>(c.bytes), c.loops);
  if (!st) return fail(st.error().message());
  return 0;
}
