/*
 * Works out which folder an agent belongs to and where its flow chart is written. Lookups climb
 * from a start folder toward the root through walkUp, reading each `.kesh/agent.toml` on the way,
 * and the lambdas leave their findings in captured locals that are weighed once the climb ends.
 * findChartHome ranks a declaration with a charter first, then a declaration without one
 * (refused), then the built-in agents. Failures travel as sentences in a refusal or error string,
 * so callers must look at that string before using the paths beside it. The rest covers path
 * containment, prompt input and the notice about missing icons and charts.
 */
#include "cli/agentparts/chart_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "assets/assets.h"
#include "base/files.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "daemon/rulebook_dir.h"
#include "flowchart/charter.h"
#include "gitenv/gitenv.h"
#include "hooks/declarations.h"
#include "cli/agentparts/run_target.h"
#include "cli/common/termout.h"
#include "platform/terminal.h"

namespace kesh::cli {

// Tests start itself first, then each parent, and returns the first folder that hit accepts, or ""
// when none does. Callers in this file ignore the result and use hit for its side effects, so
// returning true there means "stop climbing", whether with an answer or a refusal.
std::string walkUp(const std::string& start, const std::function<bool(const std::string&)>& hit) {
  std::string dir = start;
  for (int i = 0; i < kWalkUpFolders; ++i) {
    if (hit(dir)) return dir;
    std::string parent = path::Dir(dir);
    // The root is its own parent, so an unchanged path means the top was reached; the folder count
    // bounds the loop besides.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return "";
}

namespace {

// p resolved as far as it exists lies inside root resolved the same way;
// false when either cannot be resolved.
bool Beneath(const std::string& p, const Result<std::string>& root) {
  const Result<std::string> at = path::ResolveExisting(p);
  return at && root && path::IsWithin(*at, *root);
}

}  // namespace

// Exactly one of path and refusal is filled. Containment is judged on the resolved paths, so links
// and ".." count by where they lead, but the path handed back is the joined, unresolved one. With
// repo /r, "docs/a.md" gives /r/docs/a.md, an absolute "/r/docs/a.md" is accepted as well, and
// "../a.md" is refused.
CharterPath declaredCharter(const std::string& repo, std::string_view declared, std::string_view agent) {
  const std::string given(TrimSpace(declared));
  const std::string joined = given.starts_with("/") ? path::Clean(given) : path::Join(repo, given);
  // A missing charter is judged by the folders it would be in; reading it
  // fails later with its own words.
  const Result<std::string> at = path::ResolveExisting(joined);
  const Result<std::string> root = path::ResolveExisting(repo);
  // The inequality turns away a declaration such as ".", which resolves to the repository folder
  // itself and so cannot be a file inside it. A path that fails to resolve is refused too.
  if (at && root && *at != *root && path::IsWithin(*at, *root)) return {joined, ""};
  return {"", fmt::format("the charter {} declared for {} leads outside {} (through \"..\", a link or an absolute "
                          "path) — a charter must be a file inside the repository that declares it",
                          Quote(given), VisibleControls(agent), repo)};
}

// Returns "" when each folder between repo and file stays inside repo. file is expected to start
// with repo, since the relative part is cut off by length: for /r and /r/.kesh/agents/x/c, three
// characters go, and /r/.kesh, /r/.kesh/agents and /r/.kesh/agents/x are tested in turn.
std::string writeOutsideRefusal(const std::string& repo, const std::string& file) {
  const Result<std::string> root = path::ResolveExisting(repo);
  // Name the first folder on the way that leads out.
  std::string dir = path::Clean(repo);
  // The min keeps substr from throwing when file is no longer than repo; rel is then empty.
  const std::string rel = path::Clean(file).substr(std::min(dir.size() + 1, path::Clean(file).size()));
  for (const std::string& part : Split(path::Dir(rel), "/")) {
    if (part.empty() || part == ".") continue;
    dir = path::Join(dir, part);
    // A root that could not be resolved makes Beneath false as well, so the first folder is
    // refused rather than let through.
    if (!Beneath(dir, root))
      return fmt::format("{} leads outside {} (through a link) — nothing was written; make it a plain folder of "
                         "the repository",
                         dir, repo);
  }
  return "";
}

std::string charterlessRefusal(const std::string& file, std::string_view name) {
  // The doubled braces are fmt's escape for literal ones: for the name scout the hint reads
  // `charter = { path = ".claude/agents/scout.md" }`.
  return fmt::format(
      "{} declares {} but names no charter — write its instructions in a file of this repository and add "
      "`charter = {{ path = \".claude/agents/{}.md\" }}` (that file's path) to its declaration in that file",
      file, Quote(name), VisibleControls(name));
}

// The nearest declaration that names a charter wins, even over a nearer one without. If /a/b
// declares the agent bare and /a declares it with a charter, the answer is /a. A clash or a
// charter leading outside ends the climb with a refusal instead of trying folders further up.
DeclaredRepo declaredRepoFrom(const std::string& start, std::string_view agent) {
  DeclaredRepo out;
  std::string bare_dir, bare_file, bare_name;
  walkUp(start, [&](const std::string& dir) {
    const std::string file = path::Join(dir, ".kesh", "agent.toml");
    Result<std::vector<hooks::NamedCharter>> decls = hooks::NamedCharters(file);
    // Declarations that come back as an error are passed over here and the climb goes on;
    // findChartHome, by contrast, stops at a file it cannot read or parse.
    if (!decls) return false;
    const hooks::DeclaredAgentHit hit = hooks::DeclaredAgent(file, *decls, agent);
    if (!hit.clash.empty()) {
      out.refusal = hit.clash;
      return true;
    }
    if (!hit.ok) return false;
    if (TrimSpace(hit.hit.Charter).empty()) {
      // Only the nearest bare declaration is kept, for the refusal after the walk.
      if (bare_file.empty()) {
        bare_dir = dir;
        bare_file = file;
        bare_name = std::string(TrimSpace(hit.hit.Name));
      }
      return false;
    }
    const std::string name(TrimSpace(hit.hit.Name));
    CharterPath charter = declaredCharter(dir, hit.hit.Charter, name);
    if (!charter.refusal.empty()) {
      out.refusal = std::move(charter.refusal);
      return true;
    }
    out.repo = dir;
    out.charter = std::move(charter.path);
    out.name = name;
    return true;
  });
  // Here repo and name are set together with a refusal, so a filled repo alone does not mean
  // success.
  if (out.repo.empty() && out.refusal.empty() && !bare_file.empty()) {
    out.repo = bare_dir;
    out.name = bare_name;
    out.refusal = charterlessRefusal(bare_file, bare_name);
  }
  return out;
}

DeclaredRepo declaredRepoOf(std::string_view agent) {
  Result<std::string> cwd = path::Getwd();
  if (!cwd) {
    DeclaredRepo out;
    out.refusal = cwd.error().text();
    return out;
  }
  return declaredRepoFrom(*cwd, agent);
}

// Hands out one line at a time without its newline, keeping whatever was read beyond it for the
// next call. Input "a\nb" followed by end of input gives "a", then "b", then nullopt.
std::optional<std::string> LineReader::ReadLine() {
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (ended_) break;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A signal that interrupts the read is not the end of input, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like end of input; ended_ then keeps later calls from reading again.
    if (n <= 0) {
      ended_ = true;
      break;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  if (buf_.empty()) return std::nullopt;
  // Returns the unterminated last line and empties the buffer, so the next call reports the end.
  return std::exchange(buf_, "");
}

// An empty answer and the end of input both return "", so a caller that must tell them apart
// passes ended. A negative terminal_fd skips the discarding of earlier input, which keeps piped
// answers intact.
std::string askLine(int terminal_fd, LineReader& in, std::FILE* out, std::string_view question,
                    bool* ended) {
  Put(out, question);
  if (terminal_fd >= 0) {
    // Both places where early keystrokes can wait are cleared, the terminal's queue and the
    // reader's buffer; otherwise an Enter pressed before the question appeared could answer it.
    platform::FlushTypeAhead(terminal_fd);
    in.Drop();
  }
  std::optional<std::string> line = in.ReadLine();
  if (ended != nullptr) *ended = !line.has_value();
  return line ? std::string(TrimSpace(*line)) : std::string();
}

namespace {

// stat follows links, so a link whose target is gone counts as absent.
bool PathThere(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool IsRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The declarations of one agent.toml for the chart-home walk: none when the
// file does not exist, the stopping sentence when it cannot be read or
// parsed.
struct FolderDecls {
  std::vector<hooks::NamedCharter> decls;
  std::string stop;
};

FolderDecls ReadFolderDecls(const std::string& file, std::string_view agent) {
  FolderDecls out;
  struct stat st{};
  // Only these two errors mean that there is no file. Others, such as a denied permission, fall
  // through to the read and become a stop, so an unreadable declaration is not mistaken for a
  // missing one.
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return out;
  Result<std::string> text = ReadFileBounded(file, hooks::kMaxDeclarationsBytes);
  if (!text) {
    out.stop = fmt::format("{} cannot be read: {} — Kesh cannot tell whether it declares {}", file,
                           text.error().text(), Quote(agent));
    return out;
  }
  Result<hooks::AgentFile> parsed = hooks::ParseText(*text, file);
  if (!parsed) {
    out.stop = fmt::format("{} does not parse: {} — Kesh cannot tell whether it declares {}", file,
                           parsed.error().text(), Quote(agent));
    return out;
  }
  for (const hooks::AgentEntry& e : hooks::Declared(*parsed)) {
    // Nameless entries are dropped, but an empty charter path is kept, because findChartHome has
    // to see bare declarations.
    if (!TrimSpace(e.name).empty()) out.decls.push_back(hooks::NamedCharter{e.name, e.charter.path});
  }
  return out;
}

}  // namespace

// Compares the paths with links resolved. An empty or unresolvable path is never the same as
// anything, not even as itself.
bool sameFolder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  char ra[PATH_MAX], rb[PATH_MAX];
  if (::realpath(a.c_str(), ra) == nullptr || ::realpath(b.c_str(), rb) == nullptr) return false;
  return std::string_view(ra) == std::string_view(rb);
}

std::function<std::vector<std::string>(std::string_view)> authorReading(const std::string& repo) {
  // repo is captured by value because the returned function outlives this call's argument.
  return [repo](std::string_view text) { return flowchart::SkillPaths(text, repo); };
}

std::vector<std::string> pluginReading(const std::string& plugin_dir, const builtins::Agent& b) {
  return assets::CharterSkills(b.CharterIn(plugin_dir), [&plugin_dir](std::string_view text) {
    return flowchart::PluginSkillPaths(text, plugin_dir);
  });
}

// Returns "" when name can serve as a single folder name. "a/b" and ".." are refused, while "a..b"
// passes; done is the verb that ends the sentence.
std::string agentFolderRefusal(std::string_view name, std::string_view done) {
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    return "";
  }
  return fmt::format("{} cannot name a folder under .kesh/agents — nothing was {}.", name, done);
}

// Home for a built-in agent's chart in a repository that adds its own skill for it. An empty
// plugin_dir makes it ask for the run's rulebook folder, and a failure there becomes the error.
FoundHome hereChartHome(const std::string& repo, const builtins::Agent& b, const std::string& plugin_dir) {
  std::string plugin = plugin_dir;
  if (plugin.empty()) {
    Result<daemon::RulebookFolder> rb = runRulebookFolder()();
    if (!rb) return {{}, rb.error().text()};
    plugin = rb->PluginDir();
  }
  const std::string name(b.Name);
  const std::string here = b.HereSkillRel();
  chartHome h;
  h.root = repo;
  h.dest = assets::ChartPath(repo, name);
  // Left blank when the rulebook is this repository's own source folder; otherwise it records the
  // folder the skills were read from.
  h.rulebook = sameFolder(plugin, daemon::SourcePluginDir(repo)) ? "" : plugin;
  h.made = "built-in + " + here;
  h.agent = name;
  h.wrote = "the app shows it as " + name + "'s chart in this repository, drawn from Kesh's " + name + " and " +
            here + ".";
  h.skills = pluginReading(plugin, b);
  // The repository's own skill goes after those from the built-in's charter.
  h.skills.push_back(b.HereSkillIn(repo));
  return {std::move(h), ""};
}

// The order of the checks after the walk is the precedence. A stop outranks even a nearer bare
// declaration, and a bare declaration blocks the built-in of the same name instead of falling back
// to it.
FoundHome findChartHome(const std::string& start_in, std::string_view agent) {
  std::string start = start_in;
  // If the path cannot be made absolute, the walk starts from it as given.
  if (Result<std::string> abs = path::Abs(start_in)) start = *abs;
  const builtins::Agent* built_in = builtins::Of(agent);
  const builtins::Agent* plain = builtins::Named(agent);

  std::string stop, hit_dir, hit_name, hit_charter, bare_file, bare_name, plugin;
  walkUp(start, [&](const std::string& dir) {
    const std::string file = path::Join(dir, ".kesh", "agent.toml");
    FolderDecls read = ReadFolderDecls(file, agent);
    if (!read.stop.empty()) {
      stop = std::move(read.stop);
      return true;
    }
    const hooks::DeclaredAgentHit h = hooks::DeclaredAgent(file, read.decls, agent);
    if (!h.clash.empty()) {
      stop = h.clash;
      return true;
    }
    if (h.ok) {
      if (!TrimSpace(h.hit.Charter).empty()) {
        hit_dir = dir;
        hit_name = std::string(TrimSpace(h.hit.Name));
        hit_charter = std::string(TrimSpace(h.hit.Charter));
        return true;
      }
      if (bare_file.empty()) {
        bare_file = file;
        bare_name = std::string(TrimSpace(h.hit.Name));
      }
    }
    // Notes the nearest source folder that really holds this built-in's charter, without ending
    // the climb, since a declaration further up still takes precedence.
    if (built_in != nullptr && plugin.empty()) {
      const std::string p = daemon::SourcePluginDir(dir);
      if (!p.empty() && IsRegular(built_in->CharterIn(p))) plugin = p;
    }
    return false;
  });

  if (!stop.empty()) return {{}, stop};
  if (!hit_dir.empty()) {
    // The declared name becomes a folder under .kesh/agents.
    if (std::string refusal = agentFolderRefusal(hit_name); !refusal.empty()) return {{}, refusal};
    chartHome h;
    h.root = hit_dir;
    h.dest = assets::ChartPath(hit_dir, hit_name);
    h.made = "declared";
    h.agent = hit_name;
    h.wrote = "the app shows it as declared by " + hit_name + ".";
    CharterPath charter = declaredCharter(hit_dir, hit_charter, hit_name);
    if (!charter.refusal.empty()) return {{}, charter.refusal};
    h.skills = assets::CharterSkills(charter.path, authorReading(hit_dir));
    return {std::move(h), ""};
  }
  if (!bare_file.empty()) {
    return {{}, charterlessRefusal(bare_file, bare_name)};
  }
  if (plain != nullptr) {
    std::string root = gitenv::Toplevel(start);
    // Without a repository top level, the start folder stands in as the root.
    if (root.empty()) root = start;
    // plugin may still be empty here; hereChartHome then looks the folder up itself.
    if (plain->HasHereSkill(root)) return hereChartHome(root, *plain, plugin);
  }
  if (built_in != nullptr && !plugin.empty()) {
    const std::string name(built_in->Name);
    chartHome h;
    h.root = plugin;
    // The chart goes into the plugin source folder, not under `.kesh/agents` as for a declared
    // agent.
    h.dest = built_in->ChartIn(plugin);
    h.made = "declared";
    h.agent = name;
    h.wrote = "it ships with Kesh as " + name + "'s chart.";
    h.skills = pluginReading(plugin, *built_in);
    return {std::move(h), ""};
  }
  if (built_in != nullptr) {
    return {{},
            fmt::format("{} is declared by no .kesh/agent.toml from {} up, and no rulebook source folder ({}) was "
                        "found — a built-in's chart ships with Kesh and is written in the kesh repository",
                        agent, start, path::Join(daemon::kSourcePluginRel, built_in->Charter))};
  }
  return {{},
          fmt::format("no .kesh/agent.toml between here and / declares {} — run this from the agent's repository",
                      Quote(agent))};
}

FoundHome chartHomeOf(std::string_view agent) {
  Result<std::string> cwd = path::Getwd();
  if (!cwd) return {{}, cwd.error().text()};
  return findChartHome(*cwd, agent);
}

chartFinder repoBoundFinder(const std::string& repo) {
  return [repo](std::string_view agent) { return findChartHome(repo, agent); };
}

// Returns "" when both files exist. With only the chart missing it gives the chart sentence, with
// only the icon missing the icon sentence, and with both missing one line that carries both hints.
std::string noIconLine(const std::string& repo, std::string_view agent) {
  const bool icon = PathThere(assets::IconPath(repo, agent));
  const bool chart = PathThere(assets::ChartPath(repo, agent));
  if (icon && chart) return "";
  if (icon) {
    return fmt::format(
        "  no flow chart yet — the app shows no process for it. `kesh flowchart author {}` "
        "writes one, or the next install will offer to.",
        agent);
  }
  std::string line = fmt::format(
      "  no icon yet — a placeholder stands in. `kesh agent icon {}` draws one, or the next "
      "install will offer to.",
      agent);
  if (!chart) line += fmt::format(" No flow chart either — `kesh flowchart author {}` writes one.", agent);
  return line;
}

}  // namespace kesh::cli
