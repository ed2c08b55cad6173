/*
 * Works out which reporting entry points of kesh a tool call goes through. A tool other than Bash
 * is matched by name against a fixed table. A Bash command is split into simple commands, the
 * argument lists of kesh calls are taken from them, and the leading words of each list are matched
 * against the same table. The table is a function-local static, so the row pointers handed out
 * stay valid after the call returns.
 */
#include "hooks/doors.h"

#include <array>

#include "base/json_record.h"
#include "base/strings.h"

namespace kesh::hooks {
namespace {

struct ShellInput {
  std::string command;
};
KESH_JSON_RECORD(ShellInput, KESH_F(command, "command"));

// An empty shell list marks a row that no command line can match, so "kesh work" finds nothing
// although the tool does. An empty tool name marks the reverse.
const std::array<DoorRow, 10>& Doors() {
  static const std::array<DoorRow, 10> kDoors = {{
      {"identify", {}, kDoorIdentify, true, true},
      {"announce", {"announce"}, kDoorAnnounce, true, false},
      {"step", {"step"}, kDoorStep, true, false},
      {"pin", {}, kDoorPin, false, false},
      {"", {"session", "bind"}, kDoorSessionBind, false, false},
      {"work", {}, "work", true, false},
      {"plan", {}, "plan", true, false},
      {"explore", {}, kDoorExplore, true, false},
      {"verdict", {"outputs", "verdict"}, "verdict", true, false},
      {"reply", {"reply"}, "reply", true, false},
  }};
  return kDoors;
}

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "FOO=1" passes; "=x", "1A=2" and "a-b=c" do not. An empty word has no '=', so the test returns
// before w[0] is read.
bool IsAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos || (w[0] >= '0' && w[0] <= '9')) return false;
  for (char c : w.substr(0, eq))
    if (!IsAsciiAlnum(c) && c != '_') return false;
  return true;
}

bool IsPrefixWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {"!",    "{",     "do",    "if",    "elif",
                                                "else", "then",  "nohup", "until", "while"};
  for (std::string_view k : kWords)
    if (w == k) return true;
  return false;
}

// One pass over a command line; see ShellCommands.
class Splitter {
 public:
  // Keeps a view, so the text must outlive the splitter; finished words are copies.
  explicit Splitter(std::string_view s) : s_(s) {}

  // Moves the result out, so one Splitter serves one call.
  std::vector<std::vector<std::string>> Run() {
    const size_t n = s_.size();
    size_t i = 0;
    while (i < n) {
      const char c = s_[i];
      switch (c) {
        case '\\':
          // A backslash before a newline adds nothing, which joins the lines: "k\", newline, "esh"
          // becomes "kesh". As the last byte it is dropped, and the step of two still ends the
          // loop.
          if (i + 1 < n && s_[i + 1] != '\n') {
            word_ += s_[i + 1];
            started_ = true;
          }
          i += 2;
          break;
        case '\'': {
          size_t end = s_.find('\'', i + 1);
          // An unclosed quote takes the rest of the text as its word.
          if (end == std::string_view::npos) end = n;
          word_.append(s_.substr(i + 1, end - i - 1));
          started_ = true;
          i = end + 1;
          break;
        }
        case '"':
          i = DoubleQuoted(i + 1);
          break;
        case '#':
          // A '#' inside a word is plain text, as in "x#y". A comment stops at its newline, not
          // after it, so that the newline case still ends the command and skips here-documents.
          if (started_) {
            word_ += c;
            ++i;
          } else {
            size_t nl = s_.find('\n', i);
            i = nl == std::string_view::npos ? n : nl;
          }
          break;
        case '\n':
          EndCommand();
          i = SkipHereDocs(i + 1);
          break;
        case ';':
        case '&':
        case '|':
        case '(':
        case ')':
          // Doubled separators such as "&&" come here twice; the second finds no words and adds no
          // command. "x=$(y)" becomes "x=$" and "y", which is how calls inside $( ) are found.
          EndCommand();
          ++i;
          break;
        case ' ':
        case '\t':
        case '\r':
          EndWord();
          ++i;
          break;
        case '<':
          i = Less(i);
          break;
        default:
          word_ += c;
          started_ = true;
          ++i;
      }
    }
    EndCommand();
    return std::move(out_);
  }

 private:
  // Tests started_ rather than the text, so a quoted empty word '' is kept as an argument.
  void EndWord() {
    if (!started_) return;
    cmd_.push_back(std::move(word_));
    word_.clear();
    started_ = false;
  }

  void EndCommand() {
    EndWord();
    if (!cmd_.empty()) out_.push_back(std::move(cmd_));
    cmd_.clear();
  }

  // From just after the opening quote; returns the index after the closing one.
  size_t DoubleQuoted(size_t i) {
    const size_t n = s_.size();
    started_ = true;
    while (i < n && s_[i] != '"') {
      if (s_[i] == '\\' && i + 1 < n) {
        const char next = s_[i + 1];
        // Other escapes keep their backslash, as in a shell: \$ gives $, while \x stays \x.
        if (next == '"' || next == '\\' || next == '$' || next == '`') {
          word_ += next;
          i += 2;
          continue;
        }
        if (next == '\n') {
          i += 2;
          continue;
        }
      }
      word_ += s_[i++];
    }
    return i + 1;
  }

  // At a '<': a here-document opener "<<" (or "<<-") records its delimiter;
  // a run of three or more is a here-string or the like and stays in the word.
  size_t Less(size_t i) {
    const size_t n = s_.size();
    size_t run = 0;
    while (i + run < n && s_[i + run] == '<') ++run;
    if (run != 2) {
      word_.append(run, '<');
      started_ = true;
      return i + run;
    }
    // Ends the word first, so "cat<<EOF" yields "cat" and the delimiter does not become an
    // argument. Scanning resumes right after the delimiter, so a "| tr" later on the line is still
    // a command.
    EndWord();
    i += 2;
    if (i < n && s_[i] == '-') ++i;
    while (i < n && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    size_t end = s_.find_first_of(" \t\n;&|()<>", i);
    if (end == std::string_view::npos) end = n;
    // Quotes around the delimiter are dropped because the closing line is written without them:
    // 'EOF' is stored as EOF.
    std::string_view delim = Trim(s_.substr(i, end - i), "'\"\\");
    if (!delim.empty()) pending_.emplace_back(delim);
    return end;
  }

  // At the start of the line after a newline: skips the bodies of the
  // here-documents opened on the line that ended.
  size_t SkipHereDocs(size_t i) {
    const size_t n = s_.size();
    // Bodies follow one another in the order their openers appeared, so each delimiter resumes
    // where the last one stopped. A delimiter that is not found uses up the rest of the text.
    for (const std::string& delim : pending_) {
      while (i < n) {
        size_t nl = s_.find('\n', i);
        size_t end = nl == std::string_view::npos ? n : nl;
        std::string_view line = s_.substr(i, end - i);
        i = nl == std::string_view::npos ? n : nl + 1;
        if (TrimSpace(line) == delim) break;
      }
    }
    pending_.clear();
    return i;
  }

  std::string_view s_;
  std::vector<std::vector<std::string>> out_;
  std::vector<std::string> cmd_;
  std::string word_;
  bool started_ = false;
  std::vector<std::string> pending_;
};

}  // namespace

std::span<const DoorRow> SubagentDoorsTable() { return Doors(); }

bool IsKeshTool(std::string_view tool, std::string_view name) {
  return tool == name || (HasSuffix(tool, name) && Contains(tool, "kesh"));
}

std::vector<std::vector<std::string>> ShellCommands(std::string_view cmd) {
  return Splitter(cmd).Run();
}

// Each command is handled alone: skip the prefixes, reduce the program to its base name, then take
// the words after it. A bare "kesh" gives an empty list, which matches no row.
std::vector<std::vector<std::string>> KeshCalls(std::string_view command, int depth) {
  std::vector<std::vector<std::string>> calls;
  for (const std::vector<std::string>& words : ShellCommands(command)) {
    size_t i = 0;
    while (i < words.size()) {
      const std::string& w = words[i];
      if (w == "env" || w == "time") {
        ++i;
        while (i < words.size() && HasPrefix(words[i], "-")) ++i;
      } else if (IsAssignment(w) || IsPrefixWord(w)) {
        ++i;
      } else {
        break;
      }
    }
    // Nothing but prefixes, as in "FOO=1", runs no program.
    if (i >= words.size()) continue;
    std::string_view base = words[i];
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
      base = base.substr(slash + 1);

    if (base == "kesh") {
      calls.emplace_back(words.begin() + static_cast<ptrdiff_t>(i) + 1, words.end());
    } else if (base == "go") {
      if (words.size() - i < 3 || words[i + 1] != "run") continue;
      for (size_t j = i + 2; j < words.size(); ++j) {
        // The first word without a dash is taken as the package, and the loop ends there whether
        // or not it is kesh.
        if (HasPrefix(words[j], "-")) continue;
        std::string_view pkg = words[j];
        if (HasSuffix(pkg, "/")) pkg.remove_suffix(1);
        if (HasSuffix(pkg, "/cmd/kesh"))
          calls.emplace_back(words.begin() + static_cast<ptrdiff_t>(j) + 1, words.end());
        break;
      }
    } else if ((base == "sh" || base == "bash" || base == "zsh") && depth == 0) {
      for (size_t j = i + 1; j < words.size(); ++j) {
        const std::string& opt = words[j];
        if (!HasPrefix(opt, "-") || HasPrefix(opt, "--")) break;
        // The c may be bundled with other letters, as in "-lc". The script is the next word,
        // already unquoted by the outer split.
        if (Contains(std::string_view(opt).substr(1), "c")) {
          if (j + 1 < words.size()) {
            for (auto& call : KeshCalls(words[j + 1], depth + 1)) calls.push_back(std::move(call));
          }
          break;
        }
      }
    }
  }
  return calls;
}

std::vector<const DoorRow*> SubagentDoors(std::string_view tool, std::string_view input) {
  std::vector<const DoorRow*> doors;
  if (tool == "Bash") {
    // Most shell calls never name kesh: answer those before decoding. An
    // escape could spell the name, so only inputs with neither are passed.
    if (!Contains(input, "kesh") && !Contains(input, "\\u")) return doors;
    ShellInput in;
    if (input.empty() || !json::DecodeInto(input, in) || in.command.empty() ||
        !Contains(in.command, "kesh"))
      return doors;
    for (const std::vector<std::string>& call : KeshCalls(in.command)) {
      for (const DoorRow& row : Doors()) {
        // The size test also keeps call[k] below within bounds. Extra words are allowed: "session
        // bind x" matches the row "session bind".
        if (row.shell.empty() || row.shell.size() > call.size()) continue;
        bool match = true;
        for (size_t k = 0; k < row.shell.size() && match; ++k) match = call[k] == row.shell[k];
        if (match) {
          doors.push_back(&row);
          break;
        }
      }
    }
    return doors;
  }
  for (const DoorRow& row : Doors()) {
    // The empty-name test is needed because each string ends with "": without it the command-only
    // row would match tools such as "mcp__kesh__bind".
    if (!row.tool.empty() && IsKeshTool(tool, row.tool)) {
      doors.push_back(&row);
      break;
    }
  }
  return doors;
}

}  // namespace kesh::hooks
