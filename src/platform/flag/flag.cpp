#include "platform/flag/flag.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/log/log.hpp"

namespace platform::flag {
namespace {

constexpr int kBadCommandLineStatus = 2;

// Decodes one UTF-8 sequence at the front of `text`. Returns the code point and its length, or
// -1 and length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t rune = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (text.size() < len) return {-1, 1};
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, len};
}

// Close to Go's strconv.IsPrint for the characters that matter in option texts: controls,
// non-ASCII spaces, format characters and private-use code points are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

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

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [rune, len] = DecodeRune(text);
    if (rune < 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrint(rune)) {
      out.append(text.substr(0, len));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(rune), 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(rune), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(rune), 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Register(std::string name, Flag flag) {
  if (flags_.contains(name)) {
    // Two packages claiming one option name is a programming error, caught at start-up.
    log::Fatal(name_ + " flag redefined: " + name);
  }
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string default_value,
                        std::string usage) {
  *target = default_value;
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
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (flag.kind == Kind::kString && !flag.default_text.empty()) {
      line += " (default " + Quote(flag.default_text) + ")";
    } else if (flag.kind == Kind::kBool && flag.default_text != "false") {
      line += " (default " + flag.default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [this](std::string message) {
    return Result{.outcome = Outcome::kError, .output = message + "\n" + Usage(), .rest = {}};
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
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
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h")
        return Result{.outcome = Outcome::kHelp, .output = Usage()};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      std::optional<bool> parsed = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!parsed) {
        return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      }
      *flag.bool_target = *parsed;
    } else {
      if (!value && i < args.size()) value = args[i++];  // the next argument, whatever it is
      if (!value) return fail("flag needs an argument: -" + name);
      *flag.string_target = *value;
    }
  }
  return Result{
      .outcome = Outcome::kOk,
      .output = {},
      .rest = std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(i), args.end())};
}

FlagSet& CommandLine() {
  static FlagSet command_line;
  return command_line;
}

std::vector<std::string> ParseCommandLine(int argc, const char* const* argv) {
  FlagSet& set = CommandLine();
  if (argc > 0) set.set_name(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::Result result = set.Parse(args);
  if (result.outcome != FlagSet::Outcome::kOk) {
    log::WriteStderr(result.output);
    ::_exit(kBadCommandLineStatus);
  }
  return std::move(result.rest);
}

}  // namespace platform::flag
