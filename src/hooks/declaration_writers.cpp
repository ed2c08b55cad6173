/*
 * Adds, ignores and removes agents in a TOML declarations file by editing its text, so that
 * comments and layout outside the edited lines largely survive. Each public writer locks the
 * file's folder, reads the text, parses it to decide what to do, edits lines and stores the whole
 * text again, holding the lock until it returns. The parser says what the file means and the line
 * helpers find where it says so; where the two disagree, the edit is refused and nothing is
 * written.
 */
#include "hooks/declaration_writers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "hooks/declarations.h"

namespace kesh::hooks {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// Holds only comments and a blank line, so later edits that insert above the first content line
// put their text below it.
constexpr std::string_view kHeader =
    "# Kesh agent declarations. See `kesh agent init --help`.\n"
    "# Every agent named here appears in Kesh even before it has ever run.\n"
    "\n";

// An exclusive flock on the file's folder: nothing is left behind in the
// owner's repository, unlike a lock file beside it.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  // Errors: the open's (kNotFound when the folder does not exist) or the
  // flock's PathError.
  Status Take(const std::string& dir) {
    // The lock sits on the folder, not the declarations file, so it still holds when
    // RemoveDeclaration unlinks the file. O_CLOEXEC keeps a program started meanwhile from
    // inheriting the descriptor and with it the lock.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return Fail(PathError("open", dir, errno));
    int rc;
    // flock waits for other holders, and a signal can cut the wait short, so EINTR tries again.
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(PathError("flock", dir, errno));
    return Ok();
  }

 private:
  int fd_ = -1;
};

// With create false a missing folder is not made and comes back as kNotFound, which
// RemoveDeclaration reads as nothing to remove. The caller owns the lock object and must keep it
// until its last write or unlink.
Status Locked(const std::string& file, FolderLock* lock, bool create) {
  const std::string dir = path::Dir(file);
  if (create) {
    Status made = MkdirAll(dir, kFolderMode);
    if (!made) return Fail(Wrap(std::move(made).error(), "hooks"));
  }
  Status taken = lock->Take(dir);
  if (!taken) return Fail(Wrap(std::move(taken).error(), "hooks"));
  return Ok();
}

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> ReadExisting(const std::string& file) {
  Result<std::string> text = ReadFileBounded(file, kMaxDeclarationsBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  // A missing file is not an empty one: an empty file gives an empty string and goes on to the
  // parser.
  if (text.error().code() == Code::kNotFound) return std::optional<std::string>();
  return Fail(Wrap(std::move(text).error(), "hooks"));
}

Status Store(const std::string& file, std::string_view text) {
  Status w = atomicfile::Write(file, text, kFileMode);
  if (!w) return Fail(Wrap(std::move(w).error(), "hooks"));
  return Ok();
}

std::unexpected<Error> DoesNotParse(const std::string& file, const Error& err, bool rewrite) {
  return Fail(MakeRefusal(file + " does not parse, so Kesh will not " +
                          (rewrite ? "rewrite it: " : "write to it: ") + err.text()));
}

// Keeps what follows the last newline, so "a\n" gives "a" and "", and an empty text gives one
// empty line. JoinLines therefore restores the text exactly, final newline included.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string WithoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool IsContentLine(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  return !t.empty() && t[0] != '#';
}

// The first line that reads as an `ignore = …` key; npos when none. Only
// lines before limit are looked at.
size_t FindIgnoreLine(const std::vector<std::string>& lines, size_t limit = std::string::npos) {
  for (size_t i = 0; i < lines.size() && i < limit; ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (!t.starts_with("ignore")) continue;
    // The equals sign must follow the six letters and optional blanks, so "ignored = 1" is passed
    // over.
    if (TrimSpace(t.substr(6)).starts_with("=")) return i;
  }
  return std::string::npos;
}

// False for a list that runs on, as in: ignore = ["a", with the rest below. The callers then
// refuse, since replacing or moving that line alone would leave the rest behind.
bool EndsList(std::string_view line) { return TrimSpace(line).ends_with("]"); }

std::string IgnoreLine(const std::vector<std::string>& names) {
  std::string out = "ignore = [";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += TomlBasicString(names[i]);
  }
  return out + "]";
}

std::unexpected<Error> SpreadIgnore(const std::string& file, std::string_view name) {
  return Fail(MakeRefusal(file + " spreads its ignore list over several lines; add " +
                          Quote(name) + " by hand rather than let Kesh reformat it"));
}

// For a list the parser read but FindIgnoreLine missed, such as one whose key is written in
// quotes, which TOML allows.
std::unexpected<Error> IgnoreLineNotFound(const std::string& file, std::string_view name) {
  return Fail(MakeRefusal(file + " declares an ignore list this version cannot find the line for; add " +
                          Quote(name) + " by hand"));
}

void KeyLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += TomlBasicString(TrimSpace(value));
  out += '\n';
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Plain keys come before the sub-tables because TOML gives a key to the last header above it; a
// purpose written after the owner header would become the owner's. With array true the tables are
// named [agent.owner] and so on, which TOML attaches to the latest [[agent]].
std::string Render(bool array, const NewDeclaration& d, Time now) {
  std::string out;
  if (array) out += "[[agent]]\n";
  KeyLine(out, "name", d.Name);
  if (!Blank(d.Purpose)) KeyLine(out, "purpose", d.Purpose);
  if (std::string kind = NormaliseKind(TrimSpace(d.Kind)); !kind.empty()) KeyLine(out, "kind", kind);
  if (!Blank(d.SplitFrom)) KeyLine(out, "split_from", d.SplitFrom);
  if (!Blank(d.Formerly)) KeyLine(out, "formerly", d.Formerly);
  if (!Blank(d.SplitFrom) || !Blank(d.Formerly)) KeyLine(out, "lineage_recorded", FormatDate(now));
  const std::string prefix = array ? "[agent." : "[";
  if (!Blank(d.OwnerID) || !Blank(d.OwnerName)) {
    out += "\n" + prefix + "owner]\n";
    KeyLine(out, "type", "person");
    if (!Blank(d.OwnerID)) KeyLine(out, "id", d.OwnerID);
    if (!Blank(d.OwnerName)) KeyLine(out, "display", d.OwnerName);
  }
  if (!Blank(d.Charter)) {
    out += "\n" + prefix + "charter]\n";
    KeyLine(out, "path", d.Charter);
  }
  if (!Blank(d.Schedule) || !Blank(d.NextWakeAt)) {
    out += "\n" + prefix + "wrapper]\n";
    if (!Blank(d.Schedule)) KeyLine(out, "schedule", d.Schedule);
    if (!Blank(d.NextWakeAt)) KeyLine(out, "next_wake_at", d.NextWakeAt);
  }
  return out;
}

// Turns a single-table file into one [[agent]] entry. A top-level ignore
// line below the insertion point would fall into that entry, so it moves,
// unchanged, to just above the new [[agent]] line; one the line editor
// cannot move whole is refused rather than lost.
Result<std::string> PromoteToArray(const std::string& file, std::string_view text,
                                   const AgentFile& parsed, std::string_view name) {
  std::vector<std::string> lines = SplitLines(text);
  // Below the first table header an ignore key belongs to that table, so the search for the
  // top-level one stops there.
  size_t first_table = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]).starts_with("[")) {
      first_table = i;
      break;
    }
  }
  const size_t ignore = FindIgnoreLine(lines, first_table);
  if (ignore == std::string::npos && !parsed.ignore.empty()) return IgnoreLineNotFound(file, name);
  if (ignore != std::string::npos && !EndsList(lines[ignore])) return SpreadIgnore(file, name);

  size_t insert = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != ignore && IsContentLine(lines[i])) {
      insert = i;
      break;
    }
  }
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == insert) {
      // With name, ignore and [owner] at indexes 0, 1 and 2, insert is 0 and ignore is 1, so the
      // output is ignore, [[agent]], name, [agent.owner]. The check below skips index 1, or the
      // key would appear twice.
      if (ignore != std::string::npos && ignore > insert) out.push_back(lines[ignore]);
      out.emplace_back("[[agent]]");
    }
    if (i == ignore && ignore > insert) continue;
    std::string line = lines[i];
    const std::string_view t = TrimSpace(line);
    for (std::string_view table : {"owner", "charter", "wrapper"}) {
      const std::string header = "[" + std::string(table) + "]";
      if (t == header) {
        // Replacing only the header text keeps the line's indentation and any carriage return. t
        // points into line and may dangle after this, hence the break.
        line.replace(line.find(header), header.size(), "[agent." + std::string(table) + "]");
        break;
      }
    }
    out.push_back(std::move(line));
  }
  if (insert == lines.size()) out.emplace_back("[[agent]]");
  return JoinLines(out);
}

// The text without the last [[agent]] block whose name line names name.
std::optional<std::string> DropAgentBlock(std::string_view text, std::string_view name) {
  const std::vector<std::string> lines = SplitLines(WithoutCR(text));
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]) == "[[agent]]") starts.push_back(i);
  }
  std::optional<std::pair<size_t, size_t>> drop;
  for (size_t b = 0; b < starts.size(); ++b) {
    const size_t end = b + 1 < starts.size() ? starts[b + 1] : lines.size();
    for (size_t i = starts[b]; i < end; ++i) {
      const std::string_view t = TrimSpace(lines[i]);
      if (!t.starts_with("name")) continue;
      // For name = "Scout" the text after the key is = "Scout", and trimming equals signs, blanks
      // and quotes from both ends leaves Scout. The break below stops at the block's first such
      // line, match or not.
      if (EqualFold(Trim(TrimSpace(t.substr(4)), "= \"'"), name)) drop = {starts[b], end};
      break;
    }
  }
  if (!drop) return std::nullopt;
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < drop->first || i >= drop->second) kept.push_back(lines[i]);
  }
  std::string out = JoinLines(kept);
  // Closes the gap the block leaves: three newlines in a row become two until no such run remains,
  // so at most one blank line stands between lines anywhere in the text.
  for (size_t at; (at = out.find("\n\n\n")) != std::string::npos;) out.erase(at, 1);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace

std::string TomlBasicString(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

Status WriteDeclaration(const std::string& file, const NewDeclaration& d, Time now) {
  const std::string name(TrimSpace(d.Name));
  if (name.empty()) return Fail(MakeRefusal("an agent needs a name"));
  // Held until return, so no other writer that takes this lock can change the file between the
  // duplicate check and the store.
  FolderLock lock;
  KESH_TRY(Locked(file, &lock, /*create=*/true));
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadExisting(file));
  if (!text) return Store(file, std::string(kHeader) + Render(false, d, now));

  Result<AgentFile> parsed = ParseText(*text, file);
  if (!parsed) return DoesNotParse(file, parsed.error(), false);
  for (const AgentEntry& e : Declared(*parsed)) {
    if (EqualFold(TrimSpace(e.name), name)) {
      return Fail(MakeRefusal(Quote(name) + " is already declared in " + file));
    }
  }
  std::string out = std::move(*text);
  // Only the single-table form needs turning; a file with [[agent]] entries, or with just an
  // ignore list, takes the new block at its end. A refusal returns before anything is stored.
  if (parsed->agents.empty() && !Blank(parsed->top.name)) {
    KESH_ASSIGN_OR_RETURN(out, PromoteToArray(file, out, *parsed, name));
  }
  if (!out.ends_with('\n')) out += '\n';
  out += '\n';
  out += Render(true, d, now);
  return Store(file, out);
}

Result<bool> AddIgnore(const std::string& file, const std::string& raw_name) {
  const std::string name(TrimSpace(raw_name));
  if (name.empty()) return Fail(MakeRefusal("no agent name given"));
  FolderLock lock;
  KESH_TRY(Locked(file, &lock, /*create=*/true));
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadExisting(file));
  if (!text) {
    KESH_TRY(Store(file, std::string(kHeader) + IgnoreLine({name}) + "\n"));
    return true;
  }
  Result<AgentFile> parsed = ParseText(*text, file);
  if (!parsed) return DoesNotParse(file, parsed.error(), false);
  for (const std::string& entry : parsed->ignore) {
    if (EqualFold(TrimSpace(entry), name)) return false;
  }
  std::vector<std::string> lines = SplitLines(WithoutCR(*text));
  const size_t at = FindIgnoreLine(lines);
  // The line is rebuilt from the parsed entries, so ignore = ["a"] plus b becomes ignore = ["a",
  // "b"].
  if (at != std::string::npos) {
    if (!EndsList(lines[at])) return SpreadIgnore(file, name);
    std::vector<std::string> names = parsed->ignore;
    names.push_back(name);
    lines[at] = IgnoreLine(names);
    KESH_TRY(Store(file, JoinLines(lines)));
    return true;
  }
  if (!parsed->ignore.empty()) return IgnoreLineNotFound(file, name);
  // The key must stand above every table header to be top-level, so it goes before the first
  // content line; a file of comments only gets it at the end.
  size_t insert = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsContentLine(lines[i])) {
      insert = i;
      break;
    }
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), {IgnoreLine({name}), ""});
  std::string out = JoinLines(lines);
  if (!out.ends_with('\n')) out += '\n';
  KESH_TRY(Store(file, out));
  return true;
}

Result<Removal> RemoveDeclaration(const std::string& file, const std::string& raw_name) {
  const std::string name(TrimSpace(raw_name));
  if (name.empty()) return Fail(MakeRefusal("no agent name given"));
  FolderLock lock;
  if (Status taken = Locked(file, &lock, /*create=*/false); !taken) {
    if (taken.error().code() == Code::kNotFound) return Removal{};
    return Fail(std::move(taken).error());
  }
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadExisting(file));
  if (!text) return Removal{};
  Result<AgentFile> parsed = ParseText(*text, file);
  if (!parsed) return DoesNotParse(file, parsed.error(), true);
  size_t matching = 0, others = 0;
  for (const AgentEntry& e : Declared(*parsed)) {
    (EqualFold(TrimSpace(e.name), name) ? matching : others)++;
  }
  if (matching == 0) return Removal{};
  // With no other agent left the file itself goes. This also settles the single-table form, which
  // has no [[agent]] line for DropAgentBlock to find.
  if (others == 0) {
    if (::unlink(file.c_str()) != 0) return Fail(Wrap(PathError("remove", file, errno), "hooks"));
    return Removal{.changed = true, .deleted = true};
  }
  // The parser found the name, but the line scan may not, for example when it is written with
  // escapes; then nothing is stored.
  std::optional<std::string> out = DropAgentBlock(*text, name);
  if (!out) {
    return Fail(MakeRefusal(file + " declares " + Quote(name) +
                            " in a shape this version cannot edit safely; remove it by hand "
                            "rather than let Kesh guess"));
  }
  KESH_TRY(Store(file, *out));
  return Removal{.changed = true};
}

}  // namespace kesh::hooks
