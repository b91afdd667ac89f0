#pragma once
// Command-line options with the conventions of Go's `flag` package.
//
// Options take one or two dashes: `-name=value`, `-name value` (text options only) or `-name`
// (boolean options, which never take a separate value; `-name=false` sets them false). Parsing
// stops at the first argument that is not an option ("-" alone is not one) and after "--"; the
// arguments left over are returned unparsed. `-h` / `-help` (one or two dashes, unless such an
// option is registered) ask for the usage listing.
//
// Thread safety: a FlagSet is registered into and parsed by one thread (main, during start-up);
// afterwards the variables it filled are plain values that any thread may read.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::flag {

class FlagSet {
 public:
  // `name` is the program name shown in the usage heading.
  explicit FlagSet(std::string name = {});
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a text option whose value lands in `*target`, which is set to `default_value`
  // now. REQUIRES: `name` not registered before; `*target` outlives this set.
  void StringVar(std::string* target, std::string name, std::string default_value,
                 std::string usage);
  // Registers a boolean option; as StringVar.
  void BoolVar(bool* target, std::string name, bool default_value, std::string usage);

  enum class Outcome {
    kOk,     // every option parsed; `rest` holds the arguments after them
    kHelp,   // -h or -help: `output` holds the usage listing
    kError,  // bad command line: `output` holds the problem's line and the usage listing
  };
  // What a parse ended with.
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string output;             // text meant for standard error; empty on kOk
    std::vector<std::string> rest;  // unparsed arguments (kOk only)
  };

  // Parses `args` (the arguments after the program name) into the registered variables. Options
  // parsed before a bad one keep their new values, as in Go.
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <name>:\n" and one entry per option in order of name, as Go's PrintDefaults.
  std::string Usage() const;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  enum class Kind { kString, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string default_text;  // "false"/"true" for booleans
    std::string* string_target = nullptr;
    bool* bool_target = nullptr;
  };

  void Register(std::string name, Flag flag);

  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name: the usage listing's order
};

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False; nullopt otherwise.
std::optional<bool> ParseBool(std::string_view text);

// The process-wide option set that every package registers into before main parses it.
FlagSet& CommandLine();

// Parses the process's command line with CommandLine(), naming the set after argv[0]. On a bad
// command line or a help request writes the set's output to standard error and ends the process
// with exit status 2 (running no clean-ups). Returns the unparsed arguments.
std::vector<std::string> ParseCommandLine(int argc, const char* const* argv);

}  // namespace platform::flag
