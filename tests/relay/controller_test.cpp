#include "relay/controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  MonoTime t = MonoTime(std::chrono::seconds(1'700'000'000));
  Controller::Clock fn() {
    return [this] { return t; };
  }
};

TEST(Controller, BuildsThenHoldsTheDelay) {
  FakeClock clock;
  Controller c(30s, clock.fn());
  EXPECT_EQ(c.snapshot().state, State::Off);
  ASSERT_TRUE(c.turnOn());
  EXPECT_FALSE(c.turnOn()) << "a second press while starting";
  auto s = c.snapshot();
  EXPECT_EQ(s.state, State::Starting);
  EXPECT_EQ(s.delay, 30s);
  EXPECT_EQ(s.left, 30s);

  clock.t += 30s;  // the state moves on when read
  s = c.snapshot();
  EXPECT_EQ(s.state, State::On);
  EXPECT_EQ(s.left, 0s);
  EXPECT_FALSE(c.turnOn()) << "already at full length";

  c.setLength(45s);
  ASSERT_TRUE(c.turnOn()) << "a longer length builds the difference";
  s = c.snapshot();
  EXPECT_EQ(s.state, State::Starting);
  EXPECT_EQ(s.left, 15s);
  EXPECT_EQ(s.delay, 45s);
}

// Each case presses from a state and reads the snapshot 10 s on.
TEST(Controller, RampsBuildAndLeaveBySpeed) {
  const struct {
    const char* name;
    std::function<void(Controller&, FakeClock&)> before;  // brings the controller to the state pressed from
    std::function<bool(Controller&)> press;
    bool accepted;
    State state;        // right after the press
    double left;        // seconds, right after the press
    double delayLater;  // seconds, 10 s on
  } cases[] = {
      {"stretch from off at 7 %",
       {},
       [](Controller& c) { return c.stretch(0.07); },
       true,
       State::Starting,
       30 / 0.07,
       0.7},
      {"stretch below the rates", {}, [](Controller& c) { return c.stretch(0.01); }, false, State::Off, 0, 0},
      {"stretch above the rates", {}, [](Controller& c) { return c.stretch(0.26); }, false, State::Off, 0, 0},
      {"stretch with the delay on", [](Controller& c, FakeClock&) { c.arm(); },
       [](Controller& c) { return c.stretch(0.07); }, false, State::On, 0, 30},
      {"the delay screen turned into a stretch after 6 s",
       [](Controller& c, FakeClock& k) {
         c.turnOn();
         k.t += 6s;
       },
       [](Controller& c) { return c.stretch(0.10); }, true, State::Starting, 240, 7},
      {"a stretch turned into the delay screen after 10 s at 10 %",
       [](Controller& c, FakeClock& k) {
         c.stretch(0.10);
         k.t += 10s;
       },
       [](Controller& c) { return c.turnOn(); }, true, State::Starting, 29, 30},
      {"speed up from on", [](Controller& c, FakeClock&) { c.arm(); }, [](Controller& c) { return c.speedUp(0.10); },
       true, State::Catching, 300, 29},
      {"speed up while stretching, 1 s built",
       [](Controller& c, FakeClock& k) {
         c.stretch(0.10);
         k.t += 10s;
       },
       [](Controller& c) { return c.speedUp(0.10); }, true, State::Catching, 10, 0},
      {"speed up while off", {}, [](Controller& c) { return c.speedUp(0.10); }, false, State::Off, 0, 0},
      {"speed up behind the delay screen", [](Controller& c, FakeClock&) { c.turnOn(); },
       [](Controller& c) { return c.speedUp(0.10); }, false, State::Starting, 30, 30},
      {"skip while speeding up",
       [](Controller& c, FakeClock&) {
         c.arm();
         c.speedUp(0.10);
       },
       [](Controller& c) {
         c.skip();
         return true;
       },
       true, State::Off, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture quiet;
    FakeClock clock;
    Controller c(30s, clock.fn());
    if (tc.before) tc.before(c, clock);
    EXPECT_EQ(tc.press(c), tc.accepted);
    const Snapshot s = c.snapshot();
    EXPECT_EQ(s.state, tc.state);
    EXPECT_NEAR(inSeconds(s.left), tc.left, 1e-6);
    clock.t += 10s;
    EXPECT_NEAR(inSeconds(c.snapshot().delay), tc.delayLater, 1e-6);
  }
}

TEST(Controller, RampEndsInTheStateItLeadsTo) {
  testing::LogCapture quiet;
  FakeClock clock;
  Controller c(30s, clock.fn());
  ASSERT_TRUE(c.stretch(0.25));
  EXPECT_EQ(c.snapshot().speed, 0.75);
  EXPECT_EQ(c.plan().cmd, Command::Stretch);
  clock.t += 120s;
  Snapshot s = c.snapshot();
  EXPECT_EQ(s.state, State::On);
  EXPECT_EQ(s.delay, 30s);
  EXPECT_EQ(s.speed, 1);
  EXPECT_TRUE(c.plan().course.empty()) << "senders hold the delay once it is built";
  EXPECT_EQ(c.plan().delay, 30s);
  ASSERT_TRUE(c.speedUp(0.25));
  EXPECT_EQ(c.plan().cmd, Command::SpeedUp);
  clock.t += 120s;
  s = c.snapshot();
  EXPECT_EQ(s.state, State::Off);
  EXPECT_EQ(s.delay, 0s);
}

// Gone straight past, a dump shortens the delay when viewers reach it, and
// the delay builds again or stays shorter; another press meanwhile cuts
// within what is held then.
TEST(Controller, DumpsGoneStraightPastRebuildTheDelay) {
  testing::LogCapture quiet;
  FakeClock clock;
  Controller c(30s, clock.fn());
  c.arm();
  ASSERT_EQ(c.dump(10s, nullptr, Rebuild::Stretch, 0.10), DumpResult::Dumped);
  // Viewers reach the cut in 20 s, 10 s shorter behind from there.
  Snapshot s = c.snapshot();
  EXPECT_EQ(s.state, State::Starting);
  EXPECT_EQ(s.delay, 30s);
  EXPECT_NEAR(inSeconds(s.left), 20 + 100, 1e-6) << "10 s built again at 10 %";
  EXPECT_EQ(c.plan().courseRev, 1u);
  clock.t += 20s;
  EXPECT_NEAR(inSeconds(c.snapshot().delay), 20, 1e-6);
  clock.t += 50s;
  EXPECT_NEAR(inSeconds(c.snapshot().delay), 25, 1e-6);
  EXPECT_EQ(c.dump(26s, nullptr, Rebuild::Stretch, 0.10), DumpResult::OutOfRange) << "25 s are held";
  ASSERT_EQ(c.dump(5s, nullptr, Rebuild::None), DumpResult::Dumped);
  s = c.snapshot();
  EXPECT_EQ(s.state, State::On) << "left shorter: nothing builds";
  // Viewers reach the new cut 22.2 s on (65 s in at 0.9 from 20 s), having
  // been built 2.2 s further meanwhile, and stay 25 + 2.2 - 5 s behind.
  clock.t += 25s;
  EXPECT_NEAR(inSeconds(c.snapshot().delay), 200.0 / 9, 1e-3);
  clock.t += 100s;
  EXPECT_NEAR(inSeconds(c.snapshot().delay), 200.0 / 9, 1e-3);
  EXPECT_TRUE(c.plan().course.empty());
  EXPECT_EQ(c.plan().delay, c.snapshot().delay);
  ASSERT_TRUE(c.turnOn()) << "the rest builds on the next press";
}

TEST(Controller, CatchUpPlaysOutThenGoesLive) {
  FakeClock clock;
  Controller c(30s, clock.fn());
  EXPECT_FALSE(c.catchUp()) << "off";
  ASSERT_TRUE(c.turnOn());
  EXPECT_FALSE(c.catchUp()) << "starting";
  clock.t += 31s;
  const MonoTime pressed = clock.t;
  ASSERT_TRUE(c.catchUp());
  const Plan p = c.plan();
  EXPECT_EQ(p.cmd, Command::CatchUp);
  EXPECT_EQ(p.cut, pressed);
  EXPECT_EQ(c.snapshot().state, State::Catching);
  EXPECT_EQ(c.snapshot().left, 30s);
  clock.t += 30s;
  const auto s = c.snapshot();
  EXPECT_EQ(s.state, State::Off);
  EXPECT_EQ(s.delay, 0s);
  EXPECT_FALSE(c.plan().cut.has_value());
  EXPECT_EQ(c.plan().seq, p.seq) << "advancing issues no command";
}

TEST(Controller, SkipAndArmWorkFromAnyState) {
  FakeClock clock;
  Controller c(30s, clock.fn());
  c.arm();
  EXPECT_EQ(c.snapshot().state, State::On);
  EXPECT_EQ(c.snapshot().delay, 30s);
  ASSERT_TRUE(c.catchUp());
  c.skip();
  const auto s = c.snapshot();
  EXPECT_EQ(s.state, State::Off);
  EXPECT_EQ(s.delay, 0s);
  EXPECT_EQ(c.plan().cmd, Command::SkipToLive);
}

TEST(Controller, ToggleFollowsTheOffMode) {
  const struct {
    const char* name;
    std::function<void(Controller&, FakeClock&)> setup;
    const char* mode;
    bool offOnly;
    State want;
    const char* build = "screen";
    double speed = 1;  // of the ramp toggled into, if any
  } cases[] = {
      {"off turns on", [](Controller&, FakeClock&) {}, "cut", false, State::Starting},
      {"off stays off with offOnly", [](Controller&, FakeClock&) {}, "cut", true, State::Off},
      {"on cuts", [](Controller& c, FakeClock&) { c.arm(); }, "cut", false, State::Off},
      {"on catches up", [](Controller& c, FakeClock&) { c.arm(); }, "catchup", false, State::Catching},
      {"starting skips when it can't catch up", [](Controller& c, FakeClock&) { c.turnOn(); }, "catchup", false,
       State::Off},
      {"catching stays catching",
       [](Controller& c, FakeClock&) {
         c.arm();
         c.catchUp();
       },
       "catchup", true, State::Catching},
      {"catching cuts",
       [](Controller& c, FakeClock&) {
         c.arm();
         c.catchUp();
       },
       "", true, State::Off},
      {"off stretches", [](Controller&, FakeClock&) {}, "cut", false, State::Starting, "stretch", 0.93},
      {"on speeds up", [](Controller& c, FakeClock&) { c.arm(); }, "speedup", false, State::Catching, "screen", 1.07},
      {"stretching speeds up",
       [](Controller& c, FakeClock& k) {
         c.stretch(0.07);
         k.t += 10s;
       },
       "speedup", false, State::Catching, "screen", 1.07},
      {"behind the delay screen, speed up skips", [](Controller& c, FakeClock&) { c.turnOn(); }, "speedup", false,
       State::Off},
      {"speeding up stays so",
       [](Controller& c, FakeClock&) {
         c.arm();
         c.speedUp(0.07);
       },
       "speedup", false, State::Catching, "screen", 1.07},
  };
  for (const auto& tc : cases) {
    testing::LogCapture quiet;
    FakeClock clock;
    Controller c(30s, clock.fn());
    tc.setup(c, clock);
    c.toggle(tc.mode, tc.offOnly, tc.build, 0.07);
    EXPECT_EQ(c.snapshot().state, tc.want) << tc.name;
    EXPECT_NEAR(c.snapshot().speed, tc.speed, 1e-9) << tc.name;
  }
}

TEST(Controller, EveryCommandRaisesSeqByOneAndIsLogged) {
  FakeClock clock;
  Controller c(90s, clock.fn());
  testing::LogCapture log;
  uint64_t seq = c.plan().seq;
  c.turnOn();
  EXPECT_EQ(c.plan().seq, ++seq);
  c.skip();
  EXPECT_EQ(c.plan().seq, ++seq);
  c.arm();
  EXPECT_EQ(c.plan().seq, ++seq);
  c.catchUp();
  EXPECT_EQ(c.plan().seq, ++seq);
  c.setLength(10s);
  EXPECT_EQ(c.plan().seq, seq) << "a length change is no command";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "delay: build (state starting, delay 1m30s, length 1m30s)",
                             "delay: skip to live (state off, delay 0s, length 1m30s)",
                             "delay: build (state on, delay 1m30s, length 1m30s)",
                             "delay: catch up (state catching, delay 1m30s, length 1m30s)",
                         }));
}

TEST(Controller, ChangeWakesEveryWaiter) {
  FakeClock clock;
  Controller c(30s, clock.fn());
  auto signal = c.changed();
  EXPECT_EQ(signal, c.changed()) << "one signal until the next change";
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (signal->waitFor(10s)) ++woken;
    });
  }
  c.setLength(40s);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_NE(c.changed(), signal);
  EXPECT_FALSE(c.changed()->closed());
}

TEST(Controller, DumpOnlyWithTheDelayOnAndWithinIt) {
  const struct {
    const char* state;
    Duration last;
    DumpResult want;
  } cases[] = {
      {"off", 5s, DumpResult::NotOn},        {"starting", 5s, DumpResult::NotOn}, {"catching", 5s, DumpResult::NotOn},
      {"on", 5s, DumpResult::Dumped},        {"on", 30s, DumpResult::Dumped},     {"on", 31s, DumpResult::OutOfRange},
      {"on", 500ms, DumpResult::OutOfRange},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    Controller c(30s, clock.fn());
    const std::string state = tc.state;
    if (state == "starting") c.turnOn();
    if (state == "on" || state == "catching") c.arm();
    if (state == "catching") c.catchUp();
    const uint64_t seq = c.plan().seq;
    EXPECT_EQ(c.dump(tc.last), tc.want) << tc.state << " " << tc.last.count();
    EXPECT_EQ(c.plan().dumps != nullptr, tc.want == DumpResult::Dumped) << tc.state;
    EXPECT_EQ(c.plan().seq, seq) << "a dump is no command: senders keep what they were told";
  }
}

TEST(Controller, DumpsExtendAndShowUntilViewersPassThem) {
  FakeClock clock;
  Controller c(30s, clock.fn());
  c.arm();
  const MonoTime first = clock.t;
  ASSERT_EQ(c.dump(5s), DumpResult::Dumped);
  clock.t += 3s;
  DumpCut cut;
  ASSERT_EQ(c.dump(4s, &cut), DumpResult::Dumped);  // reaches 1 s into the first: 4 s more
  EXPECT_EQ(cut.absorbed.size(), 1u);
  clock.t += 20s;
  ASSERT_EQ(c.dump(2s), DumpResult::Dumped);  // a stretch of its own
  auto p = c.plan();
  ASSERT_TRUE(p.dumps);
  ASSERT_EQ(p.dumps->size(), 2u);
  EXPECT_EQ((*p.dumps)[0].from, first - 6s);
  EXPECT_EQ((*p.dumps)[0].to, first + 3s);
  EXPECT_EQ(dumpedAt(p.dumps, first - 6s), &(*p.dumps)[0]);
  EXPECT_EQ(dumpedAt(p.dumps, first - 6s - 1ns), nullptr);
  EXPECT_EQ(dumpedAt(p.dumps, first + 3s), nullptr) << "the end is kept";
  EXPECT_EQ(dumpedAt(p.dumps, clock.t - 1s), &(*p.dumps)[1]);
  EXPECT_EQ(c.snapshot().dump, 11s);
  EXPECT_EQ(toJson(c.snapshot())["dump_s"], 11.0);

  clock.t = first + 3s + 30s;  // viewers are past the first stretch
  EXPECT_EQ(c.snapshot().dump, 2s);
  clock.t += 30s;
  EXPECT_EQ(c.snapshot().dump, 0s);
  EXPECT_FALSE(toJson(c.snapshot()).contains("dump_s"));

  // Presses in a row never cut more than the delay holds.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.dump(10s), DumpResult::Dumped);
  p = c.plan();
  EXPECT_EQ(p.dumps->back().to - p.dumps->back().from, 30s);
  c.skip();
  EXPECT_FALSE(c.plan().dumps) << "skipping drops everything held anyway";
}

TEST(Controller, SnapshotJson) {
  FakeClock clock;
  Controller c(30s, clock.fn());
  c.turnOn();
  clock.t += 12500ms;
  EXPECT_EQ(toJson(c.snapshot()).dump(), R"({"state":"starting","length_s":30.0,"delay_s":30.0,"left_s":17.5})");
}

}  // namespace
}  // namespace lagwell::relay
