// The command line: single-dash options (-name value, -name=value, a switch
// alone turns it on), parsed up to the first argument that is not an option.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace lagwell::app {

// A set of named options in the manner of the usual single-dash parsers.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // check, when given, refuses a value with its reason.
  void addString(std::string name, std::string* target, std::string help,
                 std::function<Status(std::string_view)> check = nullptr);
  void addBool(std::string name, bool* target, std::string help);
  void addDuration(std::string name, Duration* target, std::string help,
                   std::function<Status(Duration)> check = nullptr);
  // set is called once per occurrence; the option shows no default.
  void addFunc(std::string name, std::function<Status(std::string_view)> set, std::string help);

  enum class Outcome { Parsed, Help, Bad };
  // Parses args (without the program path). On Bad, error() says why.
  Outcome parse(const std::vector<std::string>& args);

  const std::vector<std::string>& positional() const { return positional_; }
  const std::string& error() const { return error_; }
  bool given(const std::string& name) const { return given_.count(name) > 0; }
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool isBool = false;
    std::string typeName;
    std::string defaultText;
    std::function<Status(std::string_view)> set;
  };
  void add(Flag flag);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> positional_;
  std::string error_;
};

// Lagwell's own options.
struct Options {
  std::string rtmp = "127.0.0.1:1935";
  std::string http = "127.0.0.1:8090";
  Duration delay = std::chrono::seconds(30);
  bool delayGiven = false;
  // Route name to URL text, from the repeatable -target option.
  std::map<std::string, std::string> targets;
  bool inspect = false;
  bool bandwidthTest = false;
  bool noOpen = false;
  bool test = false;
  // The first argument after the options, if any.
  std::string first;
  // The arguments before it, as given: a new copy after an update starts with these.
  std::vector<std::string> optionArgs;
};

struct ParsedCommandLine {
  FlagSet::Outcome outcome = FlagSet::Outcome::Parsed;
  Options options;
  // Usage text (with the error first, when there is one) for standard error.
  std::string usage;
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The delay length to start with: the -delay option when given, else a stored
// length above zero, else the option's default.
Duration startDelay(const Options& o, Duration stored);

}  // namespace lagwell::app
