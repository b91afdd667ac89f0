/*
 * Keeps a table of named options, each tied to a caller's variable, and fills those variables from
 * the command line. Registration writes the default into the variable at once, so it holds a
 * usable value even if the option never appears. Parse then walks the arguments left to right,
 * looks each name up in the table and overwrites the variable, and the same table yields the usage
 * listing that goes with errors and help. ParseCommandLine applies this to one process-wide set,
 * so packages must have registered their options before it runs.
 */
#include "platform/flag/flag.hpp"

#include <unistd.h>

#include <cstddef>
#include <utility>

#include "platform/base/quote.hpp"
#include "platform/log/log.hpp"

namespace platform::flag {
namespace {

constexpr int kBadCommandLineStatus = 2;

// Go's UnquoteUsage: a back-quoted word in the usage text names the value ("-port `number`"
// lists as "-port number"); otherwise text options show "string" and booleans nothing.
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage, bool is_bool) {
  size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text(usage.substr(0, open));
      text.append(name).append(usage.substr(close + 1));
      return {name, text};
    }
  }
  return {is_bool ? "" : "string", std::string(usage)};
}

}  // namespace

// The match is exact: "yes", "tRUE" and an empty text all give nullopt, which Parse reports as an
// invalid boolean value.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Register(std::string name, Flag flag) {
  if (flags_.contains(name)) {
    // Two packages claiming one option name is a programming error, caught at start-up.
    log::Fatal(name_ + " flag redefined: " + name);
  }
  // emplace leaves an existing entry untouched, so without the check above a second registration
  // of a name would be dropped silently.
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string default_value,
                        std::string usage) {
  *target = default_value;
  // The variable was assigned first because default_value is moved away here.
  Register(std::move(name), Flag{.kind = Kind::kString,
                                 .usage = std::move(usage),
                                 .default_text = std::move(default_value),
                                 .string_target = target});
}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  Register(std::move(name), Flag{.kind = Kind::kBool,
                                 .usage = std::move(usage),
                                 .default_text = default_value ? "true" : "false",
                                 .bool_target = target});
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag.usage, flag.kind == Kind::kBool);
    if (!value_name.empty()) line += " " + value_name;
    // One-letter booleans keep their usage on the same line, as Go does.
    if (line.size() <= 4) {
      // "  -v" is exactly 4 characters, so only a one-letter option without a value name gets
      // here.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        // Further lines of a usage text are indented like its first one, so the listing stays
        // aligned.
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // Defaults that equal the zero value (empty text, false) are left out. Text is quoted so that
    // blanks in it can be seen.
    if (flag.kind == Kind::kString && !flag.default_text.empty()) {
      line += " (default " + base::Quote(flag.default_text) + ")";
    } else if (flag.kind == Kind::kBool && flag.default_text != "false") {
      line += " (default " + flag.default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [this](std::string message) {
    return Parsed{.outcome = Outcome::kError, .output = message + "\n" + Usage(), .rest = {}};
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The size test also keeps arg[1] below within bounds; a lone "-" or an empty argument ends
    // the options and stays in `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x" and "-=x", whose names would begin with a dash or an equals sign.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits: "-a=b=c" sets a to "b=c". "-a=" gives a value that is present but
    // empty, so the next argument is not taken for it.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup failed, which lets a registered "h" or "help" win.
      if (name == "help" || name == "h")
        return Parsed{.outcome = Outcome::kHelp, .output = Usage()};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      // A boolean never looks at the next argument: in "-v false", v becomes true and "false" ends
      // the options as the first leftover argument.
      std::optional<bool> parsed = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!parsed) {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" + name +
                    ": parse error");
      }
      *flag.bool_target = *parsed;
    } else {
      // Even an argument that looks like an option is taken: "-name -v" sets name to "-v".
      if (!value && i < args.size()) value = args[i++];  // the next argument, whatever it is
      if (!value) return fail("flag needs an argument: -" + name);
      *flag.string_target = *value;
    }
  }
  return Parsed{
      .outcome = Outcome::kOk,
      .output = {},
      .rest = std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(i), args.end())};
}

FlagSet& CommandLine() {
  // Built on the first call, so packages may register from static initializers whatever order
  // those run in.
  static FlagSet command_line;
  return command_line;
}

std::vector<std::string> ParseCommandLine(int argc, const char* const* argv) {
  FlagSet& set = CommandLine();
  if (argc > 0) set.set_name(argv[0]);
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::Parsed parsed = set.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    log::WriteStderr(parsed.output);
    ::_exit(kBadCommandLineStatus);
  }
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(parsed.rest);
}

}  // namespace platform::flag
