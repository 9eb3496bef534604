/*
 * Runs the command-line publisher as child processes and judges it from outside, by exit status,
 * its output and what an in-process RTMP sink records. Two starts that fail early come first and
 * need no server. The multitrack run and the endless run then share one sink, so they are its
 * publishes 0 and 1.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "support/flv_publisher.h"
#include "support/multitrack.h"
#include "support/rtmp_sink.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using namespace std::chrono_literals;

TEST(LagwellPublish, PublishesMultitrackLoopsAndStopsOnCtrlC) {
  const auto& samples = multitrackSamples();
  TempDir dir;
  {
    Child usage({LAGWELL_PUBLISH, "-loop"}, dir.path());
    EXPECT_EQ(usage.wait(10s), 2);
    EXPECT_NE(usage.err().find("usage: lagwell_publish"), std::string::npos);
  }
  {
    Child missing({LAGWELL_PUBLISH, "rtmp://127.0.0.1:1/live#k", (dir / "none.flv").string()}, dir.path());
    EXPECT_EQ(missing.wait(10s), 1);
    EXPECT_NE(missing.err().find("none.flv: no such file"), std::string::npos) << missing.err();
  }
  RtmpSink sink;
  Child cli({LAGWELL_PUBLISH, "-fast", "-loop", "2", "-multitrack", samples.b.string(), sink.url() + "#k",
             samples.a.string()},
            dir.path());
  ASSERT_EQ(cli.wait(60s), 0) << cli.err();
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  auto a = loadFlv(samples.a);
  auto b = loadFlv(samples.b);
  auto merged = mergeMultitrack(*a, *b);
  // Headers go out once, each track's end of sequence only at the end.
  const size_t once = static_cast<size_t>(std::count_if(merged->begin(), merged->end(), isHeaderTag)) +
                      static_cast<size_t>(std::count_if(merged->begin(), merged->end(), isSequenceEnd));
  // With 100 merged tags of which 5 are headers or ends of sequence, two loops give 2 * 100 - 5 =
  // 195 messages.
  EXPECT_EQ(sink.messages(0).size(), 2 * merged->size() - once);
  EXPECT_EQ(sink.publishes()[0].end, SinkEnd::unpublished);
  EXPECT_NE(cli.out().find(fmt::format("sent {} messages", 2 * merged->size() - once)), std::string::npos) << cli.out();

  // Endless and paced until Ctrl-C, which ends the stream cleanly.
  Child endless({LAGWELL_PUBLISH, "-loop", "0", sink.url() + "#k2", samples.a.string()}, dir.path());
  ASSERT_TRUE(sink.waitForPublishes(2, 10s));
  ASSERT_TRUE(sink.waitForMessages(sink.messages(0).size() + 10, 10s));
  // The program installs its signal handler before it starts publishing, so once messages have
  // arrived, SIGINT sets its flag instead of killing the process.
  endless.kill(SIGINT);
  EXPECT_EQ(endless.wait(10s), 0) << endless.err();
  ASSERT_TRUE(sink.waitForEnd(1, 10s));
  EXPECT_EQ(sink.publishes()[1].end, SinkEnd::unpublished);
  EXPECT_EQ(sink.publishes()[1].key, "k2");
}

}  // namespace
}  // namespace lagwell::testing
