#include "app/options.h"

#include <gtest/gtest.h>

namespace lagwell::app {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

TEST(Options, Defaults) {
  const auto p = parseCommandLine({});
  ASSERT_EQ(p.outcome, Outcome::Parsed);
  EXPECT_EQ(p.options.rtmp, "127.0.0.1:1935");
  EXPECT_EQ(p.options.http, "127.0.0.1:8090");
  EXPECT_EQ(p.options.delay, 30s);
  EXPECT_FALSE(p.options.delayGiven);
  EXPECT_TRUE(p.options.targets.empty());
  EXPECT_FALSE(p.options.inspect || p.options.bandwidthTest || p.options.noOpen || p.options.test);
  EXPECT_EQ(p.options.first, "");
}

TEST(Options, ParsesEveryForm) {
  const auto p =
      parseCommandLine({"-rtmp", "0.0.0.0:1936", "-http=127.0.0.1:9000", "-delay", "2m30s", "-noopen", "-test=true",
                        "-inspect=false", "--bandwidthtest", "-target", "a=rtmp://h/app", "-target=b=rtmp://h2/app?x=1",
                        "-target", "a=rtmp://again/app", "lagwell:obs", "-x"});
  ASSERT_EQ(p.outcome, Outcome::Parsed) << p.usage;
  const Options& o = p.options;
  EXPECT_EQ(o.rtmp, "0.0.0.0:1936");
  EXPECT_EQ(o.http, "127.0.0.1:9000");
  EXPECT_EQ(o.delay, 150s);
  EXPECT_TRUE(o.delayGiven);
  EXPECT_TRUE(o.noOpen);
  EXPECT_TRUE(o.test);
  EXPECT_FALSE(o.inspect);
  EXPECT_TRUE(o.bandwidthTest);
  ASSERT_EQ(o.targets.size(), 2u);
  EXPECT_EQ(o.targets.at("a"), "rtmp://again/app");
  EXPECT_EQ(o.targets.at("b"), "rtmp://h2/app?x=1");
  EXPECT_EQ(o.first, "lagwell:obs");  // parsing stopped there; "-x" is not an option
}

TEST(Options, StopsAtTheFirstNonOption) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"lagwell:quit", "-noopen"}, {"--", "-noopen"}, {"-", "x"}}) {
    const auto p = parseCommandLine(args);
    ASSERT_EQ(p.outcome, Outcome::Parsed);
    EXPECT_FALSE(p.options.noOpen);
  }
}

TEST(Options, BadInputGivesUsage) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-delay"}, "flag needs an argument: -delay"},
      {{"-delay", "30"}, "invalid value \"30\" for flag -delay: missing unit in duration \"30\""},
      {{"-delay=soon"}, "invalid value \"soon\" for flag -delay"},
      {{"-noopen=maybe"}, "invalid boolean value \"maybe\" for -noopen"},
      {{"-target", "nourl"}, "invalid value \"nourl\" for flag -target: want name=rtmp://host/app, got \"nourl\""},
      {{"-target", "main=notaurl"},
       "invalid value \"main=notaurl\" for flag -target: \"notaurl\" is not an rtmp:// or rtmps:// address with a "
       "host"},
      {{"-target", "main=http://h/app"},
       "invalid value \"main=http://h/app\" for flag -target: \"http://h/app\" is not an rtmp:// or rtmps:// address "
       "with a host"},
      {{"-target", "main=rtmp:///app"},
       "invalid value \"main=rtmp:///app\" for flag -target: \"rtmp:///app\" is not an rtmp:// or rtmps:// address "
       "with a host"},
      {{"-target", "=rtmp://h/app"},
       "invalid value \"=rtmp://h/app\" for flag -target: want name=rtmp://host/app, got \"=rtmp://h/app\""},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"---x"}, "bad flag syntax: ---x"},
      // Addresses are checked before anything listens on them.
      {{"-http", "127.0.0.1:99999"},
       "invalid value \"127.0.0.1:99999\" for flag -http: port 99999 is out of range: use 1 to 65535"},
      {{"-rtmp=127.0.0.1:0"}, "invalid value \"127.0.0.1:0\" for flag -rtmp: port 0 is out of range: use 1 to 65535"},
      {{"-http", "127.0.0.1:80a"},
       "invalid value \"127.0.0.1:80a\" for flag -http: port 80a is not a number from 1 to 65535"},
      {{"-http", "127.0.0.1:"}, "invalid value \"127.0.0.1:\" for flag -http: 127.0.0.1: has no port"},
      {{"-http", "127.0.0.1"}, "invalid value \"127.0.0.1\" for flag -http: 127.0.0.1 is not host:port"},
      {{"-rtmp", "999.1.1.1:1935"}, "invalid value \"999.1.1.1:1935\" for flag -rtmp: 999.1.1.1 is not an IP address"},
      {{"-rtmp", "127.1:1935"}, "invalid value \"127.1:1935\" for flag -rtmp: 127.1 is not an IP address"},
      {{"-rtmp", "[fe80::zz]:1935"},
       "invalid value \"[fe80::zz]:1935\" for flag -rtmp: fe80::zz is not an IPv6 address"},
      {{"-rtmp", "my_pc:1935"}, "invalid value \"my_pc:1935\" for flag -rtmp: my_pc is not an IP address or host name"},
      {{"-delay", "4s"}, "invalid value \"4s\" for flag -delay: the delay must be 5s to 10m0s"},
      {{"-delay", "1000h"}, "invalid value \"1000h\" for flag -delay: the delay must be 5s to 10m0s"},
  };
  for (const auto& c : cases) {
    const auto p = parseCommandLine(c.args);
    EXPECT_EQ(p.outcome, Outcome::Bad) << c.args[0];
    EXPECT_EQ(p.usage.rfind(c.error, 0), 0u) << p.usage;
    EXPECT_NE(p.usage.find("Usage of lagwell:"), std::string::npos);
  }
}

TEST(Options, TakesEveryFormOfListenAddress) {
  for (const char* address : {"127.0.0.1:1", "0.0.0.0:65535", ":1935", "[::1]:8090", "[::]:8090", "localhost:8090",
                              "lagwell.localhost:8090"}) {
    const auto p = parseCommandLine({"-rtmp", address, "-http", address});
    EXPECT_EQ(p.outcome, Outcome::Parsed) << address << ": " << p.usage;
  }
}

TEST(Options, HelpListsEveryOption) {
  for (const char* h : {"-h", "-help", "--help"}) {
    const auto p = parseCommandLine({h});
    ASSERT_EQ(p.outcome, Outcome::Help) << h;
    for (const char* text :
         {"-rtmp string", "where OBS sends to", "(default \"127.0.0.1:1935\")", "-delay duration", "(default 30s)",
          "-target value", "-noopen", "-test", "-inspect", "-bandwidthtest", "-http string"}) {
      EXPECT_NE(p.usage.find(text), std::string::npos) << text;
    }
  }
}

TEST(Options, CommandLineDelayWinsOverTheStoredOne) {
  const struct {
    std::vector<std::string> args;
    Duration stored;
    Duration want;
  } cases[] = {
      {{"-delay", "45s"}, 60s, 45s},
      {{}, 60s, 60s},
      {{}, 0s, 30s},
      {{"-delay=30s"}, 90s, 30s},  // given, even when it equals the default
  };
  for (const auto& c : cases) {
    const auto p = parseCommandLine(c.args);
    EXPECT_EQ(startDelay(p.options, c.stored), c.want);
  }
}

}  // namespace
}  // namespace lagwell::app
