/*
 * Parses the command line in two layers. FlagSet is a general parser: the add functions register
 * an option with a setter that checks a value and stores it through a pointer, and parse finds the
 * option and runs its setter. parseCommandLine registers the program's own options on the fields
 * of an Options, runs the parser once and turns the outcome into options or usage text. startDelay
 * then settles which delay length applies.
 */
#include "app/options.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "platform/net_address.h"
#include "settings/general.h"

namespace lagwell::app {
namespace {

// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which addBool's setter reports
// as a parse error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::add(Flag flag) {
  std::string name = flag.name;
  flags_[name] = std::move(flag);
}

// The target's value at registration becomes the default that usage shows, so it must be set
// before this call. The setter keeps the pointer, so the target must outlive parsing. A refused
// value leaves the target unchanged.
void FlagSet::addString(std::string name, std::string* target, std::string help,
                        std::function<Status(std::string_view)> check) {
  add({name, std::move(help), false, "string", *target, [target, check = std::move(check)](std::string_view v) {
         if (check) {
           if (auto st = check(v); !st) return st;
         }
         *target = std::string(v);
         return Status();
       }});
}

// A switch that starts as false gets an empty default text, so usage prints a default only for one
// that starts as true.
void FlagSet::addBool(std::string name, bool* target, std::string help) {
  add({name, std::move(help), true, "", *target ? "true" : "", [target](std::string_view v) -> Status {
         const auto b = parseBool(v);
         if (!b) return Error("parse error");
         *target = *b;
         return {};
       }});
}

void FlagSet::addDuration(std::string name, Duration* target, std::string help, std::function<Status(Duration)> check) {
  add({name, std::move(help), false, "duration", formatDuration(*target),
       [target, check = std::move(check)](std::string_view v) -> Status {
         auto d = parseDuration(v);
         if (!d) return d.error();
         if (check) {
           if (auto st = check(*d); !st) return st;
         }
         *target = *d;
         return {};
       }});
}

void FlagSet::addFunc(std::string name, std::function<Status(std::string_view)> set, std::string help) {
  add({name, std::move(help), false, "value", "", std::move(set)});
}

// Setters run as the arguments are read, so options before a bad one have already been stored when
// this returns Bad. For a repeated plain option the last value wins.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" ends the options too and stays the first positional argument, whereas "--" is
    // skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", arg);
      return Outcome::Bad;
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Looked at only after the lookup failed, so a registered option named "h" or "help" would
      // take precedence.
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::Bad;
    }
    const Flag& flag = it->second;
    // A switch never takes the next argument: "-test false" turns test on and leaves "false" as
    // the first positional argument. Turning it off takes "-test=false".
    if (flag.isBool && !value) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::Bad;
      }
      // The next argument is the value even when it starts with "-", so "-rtmp -http" hands
      // "-http" to the rtmp setter.
      value = args[++i];
    }
    if (auto st = flag.set(*value); !st) {
      error_ = flag.isBool
                   ? fmt::format("invalid boolean value {} for -{}: {}", quote(*value), name, st.error().message())
                   : fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, st.error().message());
      return Outcome::Bad;
    }
    // Recorded once the setter has accepted the value, even if it equals the default; startDelay
    // depends on that difference.
    given_.insert(flag.name);
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Parsed;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.typeName.empty()) out += " " + flag.typeName;
    out += "\n    \t" + flag.help;
    if (!flag.defaultText.empty()) {
      out += flag.typeName == "string" ? fmt::format(" (default {})", quote(flag.defaultText))
                                       : fmt::format(" (default {})", flag.defaultText);
    }
    out += "\n";
  }
  return out;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  Options& o = out.options;
  FlagSet flags("lagwell");
  flags.addString("rtmp", &o.rtmp, "where OBS sends to", platform::checkListenAddress);
  flags.addString("http", &o.http, "control page and API", platform::checkListenAddress);
  // Both limits are allowed values. The check sees only what is typed, not the default.
  flags.addDuration("delay", &o.delay, "delay length used when the delay is turned on", [](Duration d) -> Status {
    if (d < std::chrono::seconds(settings::kMinDelayS) || d > std::chrono::seconds(settings::kMaxDelayS)) {
      return errorf("the delay must be {} to {}", formatDuration(std::chrono::seconds(settings::kMinDelayS)),
                    formatDuration(std::chrono::seconds(settings::kMaxDelayS)));
    }
    return {};
  });
  flags.addFunc(
      "target",
      [&o](std::string_view v) -> Status {
        const auto eq = v.find('=');
        if (eq == std::string_view::npos) return errorf("want name=rtmp://host/app, got {}", quote(v));
        const std::string_view name = v.substr(0, eq), address = v.substr(eq + 1);
        if (name.empty()) return errorf("want name=rtmp://host/app, got {}", quote(v));
        // Checked now, like every option: not at the first publish.
        auto u = parseUrl(address);
        if (!u || (u->scheme != "rtmp" && u->scheme != "rtmps") || u->hostname().empty()) {
          return errorf("{} is not an rtmp:// or rtmps:// address with a host", quote(address));
        }
        // Keeps the address as typed; the parsed URL served only for the check. A repeated name
        // replaces its earlier address.
        o.targets[std::string(name)] = std::string(address);
        return {};
      },
      "for this run only, send name to rtmp://host/app with the OBS key (repeatable, for tests)");
  flags.addBool("inspect", &o.inspect, "log what OBS sends for 10 s, forward nothing");
  flags.addBool("bandwidthtest", &o.bandwidthTest, "Twitch: send in bandwidth-test mode (not shown on your channel)");
  flags.addBool("noopen", &o.noOpen, "start in the tray, without opening the window");
  flags.addBool(
      "test", &o.test,
      "test run: leave the dock page, OBS script and window alone, use settings-test.json instead of the real "
      "settings");

  out.outcome = flags.parse(args);
  switch (out.outcome) {
    case FlagSet::Outcome::Bad:
      out.usage = flags.error() + "\n" + flags.usage();
      break;
    case FlagSet::Outcome::Help:
      out.usage = flags.usage();
      break;
    case FlagSet::Outcome::Parsed:
      o.delayGiven = flags.given("delay");
      if (!flags.positional().empty()) o.first = flags.positional().front();
      // Dropping the positional arguments from the end keeps a "--" in place: "-test -- x y" gives
      // optionArgs "-test --" and first "x".
      o.optionArgs.assign(args.begin(), args.end() - static_cast<std::ptrdiff_t>(flags.positional().size()));
      break;
  }
  return out;
}

Duration startDelay(const Options& o, Duration stored) {
  // With 45 s stored, no -delay gives 45 s and "-delay 20s" gives 20 s; with zero stored and no
  // option, the default in Options applies.
  return stored > Duration::zero() && !o.delayGiven ? stored : o.delay;
}

}  // namespace lagwell::app
