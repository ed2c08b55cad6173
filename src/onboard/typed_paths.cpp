/*
 * Turns typed text into folder paths, asks git about them, and formats paths, dates and counts for
 * display. ResolveCheckout expands the text and checks the folder on disk before it starts git;
 * CompleteDir shares the tilde rule but reads the folder itself and runs no git. Both git queries
 * go through one helper, so they get the same environment, limit and trimming.
 */
#include "onboard/typed_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "onboard/canonical.h"

namespace kesh::onboard {

namespace {

// Only a bare "~" or a leading "~/" means home; "~bob/x" stays as typed and later counts as a
// relative name.
std::string ExpandTilde(std::string_view s, std::string_view home) {
  if (home.empty()) return std::string(s);
  if (s == "~") return std::string(home);
  if (s.starts_with("~/")) return path::Join(home, s.substr(2));
  return std::string(s);
}

// With follow off a symlink is judged as itself, so a link to a folder gives false, as does a
// failed stat.
bool IsFolder(const std::string& p, bool follow = true) {
  struct stat st {};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// git in folder with the scrubbed environment and the typed-path limit.
Result<std::string> Git(const gitenv::Runner& run, const std::string& folder,
                        std::vector<std::string> args) {
  gitenv::Command cmd;
  cmd.argv = gitenv::CheckoutArgv(folder, args);
  cmd.env = gitenv::CheckoutEnv();
  cmd.deadline = kTypedGitLimit;
  KESH_ASSIGN_OR_RETURN(gitenv::Output out, run(cmd));
  // git ends its answer with a newline: left in, it would become part of the checkout path and
  // fail LastCommitAt's whole-text check.
  return std::string(TrimSpace(out.out));
}

// The result written back with "~" when the owner typed one.
std::string ReTilde(std::string_view typed, const std::string& result, std::string_view home) {
  if (!TrimSpace(typed).starts_with("~") || home.empty()) return result;
  const std::string h = path::Clean(home);
  if (result == h) return "~";
  if (result.starts_with(h + "/")) return "~" + result.substr(h.size());
  return result;
}

}  // namespace

std::string ExpandPath(std::string_view typed, std::string_view home) {
  std::string_view t = TrimSpace(typed);
  if (t.empty()) return "";
  std::string p = ExpandTilde(t, home);
  if (Result<std::string> abs = path::Abs(p)) p = *abs;
  return path::Clean(p);
}

Result<std::string> ResolveCheckout(std::string_view typed, std::string_view home,
                                    const gitenv::Runner& run) {
  const std::string p = ExpandPath(typed, home);
  if (p.empty()) return Fail(Code::kInvalidArgument, "type the path of a git checkout");
  if (!IsFolder(p)) return Fail(Code::kNotFound, fmt::format("no such directory: {}", p));
  Result<std::string> top = Git(run, p, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) {
    return Fail(Code::kFailedPrecondition, fmt::format("not a git checkout: {}", p));
  }
  // The root is git's answer, not the typed folder: repo/src/deep gives repo.
  return Canonical(*top);
}

std::string CompleteDir(std::string_view typed, std::string_view home) {
  if (TrimSpace(typed).empty()) return std::string(typed);
  std::string p = ExpandTilde(typed, home);
  // A final "/" asks for what is inside the folder. Cleaning would drop it and complete the
  // folder's own name instead, so such a path skips this step.
  if (!p.ends_with("/")) {
    if (Result<std::string> abs = path::Abs(p)) p = path::Clean(*abs);
  }
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return std::string(typed);
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!name.starts_with(leaf)) continue;
    if (IsFolder(folder + name, false)) matches.push_back(name);
  }
  ::closedir(d);
  if (matches.empty()) return std::string(typed);
  std::string prefix = matches[0];
  // Cuts the first match down to what all matches share: "projects" and "proto" leave "pro". Every
  // match starts with leaf, so the prefix never gets shorter than leaf, and readdir's order does
  // not matter.
  for (const std::string& m : matches) {
    size_t n = 0;
    while (n < prefix.size() && n < m.size() && prefix[n] == m[n]) ++n;
    prefix.resize(n);
  }
  std::string out = path::Clean(folder + prefix);
  // Added after Clean, which would remove it; several matches get none, since the name may still
  // be unfinished.
  if (matches.size() == 1) out += "/";
  return ReTilde(typed, out, home);
}

std::optional<Time> LastCommitAt(const std::string& folder, const gitenv::Runner& run) {
  Result<std::string> out = Git(run, folder, {"log", "-1", "--format=%ct"});
  if (!out) return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(out->data(), out->data() + out->size(), secs);
  // The whole text must be one positive number; empty output, trailing characters, overflow and
  // zero all count as no commit.
  if (ec != std::errc() || end != out->data() + out->size() || secs <= 0) return std::nullopt;
  return FromUnix(secs);
}

std::vector<std::string> HomeSpellings(std::string_view home) {
  if (home.empty()) return {};
  std::vector<std::string> out = {path::Clean(home)};
  const std::string resolved = ResolveSymlinks(home);
  if (!resolved.empty() && resolved != out[0]) out.push_back(resolved);
  return out;
}

std::string DisplayPath(std::string_view p, std::string_view home) {
  for (const std::string& h : HomeSpellings(home)) {
    if (p == h) return "~";
    // The "/" keeps /home/me2/src from matching a home of /home/me.
    if (p.starts_with(h + "/")) return "~" + std::string(p.substr(h.size()));
  }
  return std::string(p);
}

std::string LastWords(Time t, Time now) {
  if (IsZero(t)) return "";
  const Civil c = ToCivil(t, LocalOffset(t));
  const Civil n = ToCivil(now, LocalOffset(now));
  // Both dates become midnights with no zone offset, so neighbouring days are 24 hours apart even
  // when the local clock changes between them.
  auto day = [](const Civil& x) { return FromCivil(x.year, x.month, x.day); };
  if (day(c) == day(n)) return "today";
  if (day(c) + 24 * kHour == day(n)) return "yesterday";
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out = fmt::format("{} {}", kMonths[c.month - 1], c.day);
  if (c.year != n.year) out += fmt::format(" {}", c.year);
  return out;
}

std::string Comma(int64_t n) {
  std::string digits = std::to_string(n);
  // The sign comes off before grouping, or -100 would turn into "-,100".
  const bool neg = digits.starts_with('-');
  if (neg) digits.erase(0, 1);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: in 1234567 at i = 1 (six left) and
    // i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

}  // namespace kesh::onboard
