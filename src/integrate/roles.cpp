#include "integrate/roles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "integrate/backup.h"
#include "integrate/internal/toml_text.h"
#include "platform/words.h"

namespace kesh::integrate {

std::vector<std::string> ConfigLines(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    size_t to = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(from, to - from));
    from = to;
  }
  return out;
}

namespace {

constexpr std::string_view kOursMark = " — a Kesh agent";
constexpr std::string_view kRoleComment = "# kesh: a role for the Kesh agent ";
constexpr std::string_view kMiddle =
    "Then do the task the session that started you gave you, under your charter's rules; a "
    "question for the owner goes back to that session. ";

// One role table found in the configuration text.
struct RoleTable {
  std::string name;
  int start = -1;  // [start, end) in lines; both -1 when no header was found
  int end = -1;
  bool ours = false;
};

using Lines = std::vector<std::string>;
// Cleaned layer path → the hand-written roles that point at it.
using Pointers = std::map<std::string, std::vector<std::string>>;

// The configuration as read: its bytes and their parse.
struct ReadConfigResult {
  std::string bytes;
  toml::table root;
};

const toml::table* AgentsOf(const toml::table& root) { return root["agents"].as_table(); }

std::string_view LineText(std::string_view line) { return TrimRight(line, "\r\n"); }

bool IsBlankLine(std::string_view line) { return TrimSpace(line).empty(); }

bool IsBlankOrComment(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return t.empty() || t.front() == '#';
}

bool StartsTable(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return !t.empty() && t.front() == '[';
}

bool IsReserved(std::string_view name) {
  return std::find(std::begin(kReservedRoleNames), std::end(kReservedRoleNames), name) !=
         std::end(kReservedRoleNames);
}

const RE2& HeaderPattern() {
  static const RE2 re(
      R"re(^\s*\[\s*agents\s*\.\s*(?:"([A-Za-z0-9_-]+)"|([A-Za-z0-9_-]+))\s*\]\s*(?:#.*)?$)re");
  return re;
}

const RE2& RoleNamePattern() {
  static const RE2 re("^[A-Za-z0-9_-]+$");
  return re;
}

// The raw value after "=" read as a TOML string, or none.
std::optional<std::string> TomlString(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  Result<toml::table> doc = internal::ParseToml("v = " + std::string(raw) + "\n");
  if (!doc) return std::nullopt;
  std::optional<std::string> v = (*doc)["v"].value<std::string>();
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool IsOurRole(const std::string& name, const Lines& lines, int from, int to) {
  std::map<std::string, std::string, std::less<>> values;
  for (int i = from; i < to; ++i) {
    std::string_view t = TrimSpace(LineText(lines[i]));
    if (t.empty() || t.front() == '#') continue;
    CutResult kv = Cut(t, "=");
    if (!kv.found) return false;
    values.emplace(std::string(TrimSpace(kv.before)), std::string(kv.after));
  }
  if (values.size() != 2) return false;
  auto desc = values.find("description");
  auto file = values.find("config_file");
  if (desc == values.end() || file == values.end()) return false;
  std::optional<std::string> d = TomlString(desc->second);
  if (!d || !HasPrefix(*d, name + std::string(kOursMark))) return false;
  std::optional<std::string> f = TomlString(file->second);
  return f && HasSuffix(path::Clean(*f), "/codex-roles/" + name + ".toml");
}

std::vector<RoleTable> FindRoleTables(const Lines& lines) {
  std::vector<RoleTable> out;
  const int n = static_cast<int>(lines.size());
  for (int i = 0; i < n; ++i) {
    std::string quoted, bare;
    if (!RE2::FullMatch(LineText(lines[i]), HeaderPattern(), &quoted, &bare)) continue;
    RoleTable t;
    t.name = quoted.empty() ? bare : quoted;
    int end = i + 1;
    while (end < n && !StartsTable(lines[end])) ++end;
    // Blank and comment lines at the bottom belong to what follows.
    while (end > i + 1 && IsBlankOrComment(lines[end - 1])) --end;
    t.start = (i > 0 && HasPrefix(lines[i - 1], kRoleComment)) ? i - 1 : i;
    t.end = end;
    t.ours = IsOurRole(t.name, lines, i + 1, end);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<RoleTable> RoleTables(const Lines& lines, const toml::table* agents) {
  std::vector<RoleTable> out;
  std::map<std::string, size_t, std::less<>> at;
  if (agents == nullptr) return out;
  for (RoleTable& t : FindRoleTables(lines)) {
    const toml::node* node = agents->get(t.name);
    if (node == nullptr || !node->is_table()) continue;
    auto it = at.find(t.name);
    if (it == at.end()) {
      at.emplace(t.name, out.size());
      out.push_back(std::move(t));
    } else if (t.ours && !out[it->second].ours) {
      out[it->second] = std::move(t);
    }
  }
  for (const auto& [key, node] : *agents) {
    const std::string name(key.str());
    if (!node.is_table() || IsReserved(name) || at.contains(name)) continue;
    at.emplace(name, out.size());
    out.push_back(RoleTable{name});
  }
  return out;
}

Pointers HandPointed(const std::vector<RoleTable>& roles, const toml::table* agents) {
  Pointers out;
  if (agents == nullptr) return out;
  for (const RoleTable& t : roles) {
    if (t.ours) continue;
    std::optional<std::string> file = (*agents)[t.name]["config_file"].value<std::string>();
    if (file && !file->empty()) out[path::Clean(*file)].push_back(t.name);
  }
  return out;
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

struct Wanted {
  std::vector<std::string> names;
  std::vector<std::string> refused;
};

Wanted WantedRoles(const std::vector<std::string>& names) {
  Wanted w;
  for (const std::string& n : names) {
    if (TrimSpace(n).empty()) continue;
    RoleName r = RoleNameOK(n);
    if (r.ok) {
      w.names.push_back(std::move(r.name));
    } else {
      w.refused.push_back(std::move(r.refusal));
    }
  }
  SortUnique(w.names);
  SortUnique(w.refused);
  return w;
}

Lines RemoveRole(const Lines& lines, const RoleTable& t) {
  const int n = static_cast<int>(lines.size());
  int start = t.start, end = t.end;
  if (end < n && IsBlankLine(lines[end])) {
    ++end;
  } else if (end == n && start > 0 && IsBlankLine(lines[start - 1])) {
    --start;
  }
  Lines out(lines.begin(), lines.begin() + start);
  out.insert(out.end(), lines.begin() + end, lines.end());
  return out;
}

std::string JoinLines(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

Status RemoveOurs(Lines& lines, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    bool done = false;
    for (const RoleTable& t : FindRoleTables(lines)) {
      if (!t.ours || t.name != name) continue;
      Lines left = RemoveRole(lines, t);
      Result<toml::table> parsed = internal::ParseToml(JoinLines(left));
      if (!parsed) continue;
      const toml::table* agents = AgentsOf(*parsed);
      if (agents != nullptr && agents->contains(name)) continue;
      lines = std::move(left);
      done = true;
      break;
    }
    if (!done)
      return Fail(Code::kFailedPrecondition,
                  fmt::format("cannot find Kesh's table of agents.{} to take out — nothing was "
                              "written",
                              name));
  }
  return Ok();
}

bool RoleIsCurrent(const std::string& name, std::string_view state_dir,
                   const toml::table* agents) {
  if (agents == nullptr) return false;
  const toml::table* role = (*agents)[name].as_table();
  if (role == nullptr) return false;
  return (*role)["description"].value<std::string>() == RoleDescription(name) &&
         (*role)["config_file"].value<std::string>() == RoleLayerPath(state_dir, name);
}

Status CheckRoles(std::string_view text, const std::vector<std::string>& written,
                  std::string_view state_dir) {
  Result<toml::table> parsed = internal::ParseToml(text);
  if (!parsed)
    return Fail(WrapAll(
        Code::kInternal,
        fmt::format("the result would not parse ({}) — nothing was written", parsed.error().text()),
        {parsed.error()}));
  const toml::table* agents = AgentsOf(*parsed);
  for (const std::string& name : written) {
    const toml::table* role = agents ? (*agents)[name].as_table() : nullptr;
    if (role == nullptr || role->size() != 2 || !RoleIsCurrent(name, state_dir, agents))
      return Fail(Code::kInternal,
                  fmt::format("the result would not parse as a role: agents.{} is not a table "
                              "with description and config_file — nothing was written",
                              name));
  }
  return Ok();
}

Result<ReadConfigResult> ReadConfig(const std::string& file) {
  ReadConfigResult out;
  KESH_ASSIGN_OR_RETURN(out.bytes, ReadConfigBytes(file));
  Result<toml::table> parsed = internal::ParseToml(out.bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "cannot parse " + file));
  out.root = std::move(*parsed);
  return out;
}

bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Holds(const std::string& p, std::string_view want) {
  Result<std::string> have = ReadFileBounded(p, kMaxSettingsBytes);
  return have && *have == want;
}

// What a deciding step hands back to the edit.
struct Decision {
  std::vector<std::string> take_out;
  std::vector<std::string> write;
};
using Decide = std::function<Decision(RolesResult&, const std::vector<RoleTable>&,
                                      const toml::table* agents, const Pointers& pointers)>;

Error Wrapped(const Error& cause, std::string text) {
  return WrapAll(cause.code(), std::move(text), {cause});
}

// The steps every change of roles runs through; pointers receives the
// layer files that hand-written roles point at.
RolesResult EditRoles(const std::string& file, std::string_view state_dir, bool dry_run,
                      std::string_view skip, const Decide& decide, const Clock& clock,
                      Pointers* pointers_out = nullptr) {
  RolesResult r;
  r.file = file;
  r.folder = RolesFolder(state_dir);
  const std::string home = path::Dir(file);
  if (!IsFolder(home)) {
    std::string text = home + " does not exist — " + std::string(skip);
    if (dry_run) {
      r.would = "would skip: " + text;
    } else {
      r.skipped = std::move(text);
    }
    return r;
  }
  Result<ReadConfigResult> config = ReadConfig(file);
  if (!config) {
    r.err = config.error();
    return r;
  }
  const toml::table* agents = AgentsOf(config->root);
  Lines lines = ConfigLines(config->bytes);
  const std::vector<RoleTable> roles = RoleTables(lines, agents);
  const Pointers pointers = HandPointed(roles, agents);
  if (pointers_out != nullptr) *pointers_out = pointers;
  const Decision d = decide(r, roles, agents, pointers);
  r.changed = !d.take_out.empty() || !d.write.empty();

  std::string text;
  if (r.changed) {
    if (Status st = RemoveOurs(lines, d.take_out); !st) {
      r.err = st.error();
      return r;
    }
    text = JoinLines(lines);
    if (!d.write.empty() && !text.empty() && text.back() != '\n') text += '\n';
    for (const std::string& name : d.write) {
      if (!text.empty()) text += '\n';
      text += RoleText(name, state_dir);
    }
    if (Status st = CheckRoles(text, d.write, state_dir); !st) {
      r.err = st.error();
      return r;
    }
  }
  if (dry_run) return r;

  for (const auto* list : {&r.added, &r.replaced, &r.current}) {
    for (const std::string& name : *list) {
      const std::string layer = RoleLayerPath(state_dir, name);
      const std::string want = RoleLayerText(name);
      if (Holds(layer, want)) continue;
      Status st = MkdirAll(r.folder, 0700);
      if (st) st = WriteFile(layer, want);
      if (!st) {
        r.err = Wrapped(st.error(), fmt::format("cannot write {}: {} — {} was not changed", layer,
                                                st.error().text(), file));
        return r;
      }
    }
  }
  if (r.changed) {
    Result<std::string> backup = Backup(file, config->bytes, clock);
    if (!backup) {
      r.err = Wrap(backup.error(), "cannot back up " + file);
      return r;
    }
    r.backup = *backup;
    if (Status st = WriteFile(file, text); !st) {
      r.err = Wrap(st.error(), "cannot write " + file);
      return r;
    }
  }
  for (const auto* list : {&r.removed, &r.hand_written}) {
    for (const std::string& name : *list) {
      // A hand-written key such as "../x" names no layer file of ours, and
      // must not name a file outside the folder.
      if (!RoleNameOK(name).ok) continue;
      const std::string layer = RoleLayerPath(state_dir, name);
      if (pointers.contains(path::Clean(layer))) continue;
      if (::unlink(layer.c_str()) != 0 && errno != ENOENT) {
        r.err = Wrap(PathError("remove", layer, errno), "cannot remove " + layer);
        return r;
      }
    }
  }
  return r;
}

// Empties the layer folder of every file no hand-written role points at,
// and removes it when nothing was kept.
void CleanRolesFolder(RolesResult& r, const Pointers& pointers) {
  DIR* d = ::opendir(r.folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      r.folder_removed = true;
    } else {
      r.err = Wrap(PathError("open", r.folder, errno), "cannot read the instructions folder");
    }
    return;
  }
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  bool kept = false;
  for (const std::string& e : entries) {
    const std::string p = path::Join(r.folder, e);
    if (auto it = pointers.find(path::Clean(p)); it != pointers.end()) {
      r.kept_layers.insert(r.kept_layers.end(), it->second.begin(), it->second.end());
      kept = true;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) {
      r.err = Wrap(PathError("remove", p, ec.value()), "cannot remove " + p);
      return;
    }
  }
  SortUnique(r.kept_layers);
  if (kept) return;
  if (::rmdir(r.folder.c_str()) != 0) {
    r.err = Wrap(PathError("remove", r.folder, errno), "cannot remove " + r.folder);
    return;
  }
  r.folder_removed = true;
}

}  // namespace

std::string RolesFolder(std::string_view state_dir) {
  return path::Join(state_dir, "codex-roles");
}

std::string RoleLayerPath(std::string_view state_dir, std::string_view name) {
  return path::Join(RolesFolder(state_dir), std::string(name) + ".toml");
}

RoleName RoleNameOK(std::string_view name) {
  const std::string n(TrimSpace(name));
  if (IsReserved(n)) return {false, "", n + ": Codex reserves that name for its own settings"};
  if (!RE2::FullMatch(n, RoleNamePattern()))
    return {false, "",
            n + ": not a name Codex can use as a role (letters, digits, - and _ only) — rename "
                "the agent, or write the role by hand"};
  return {true, n, ""};
}

std::string RoleDescription(std::string_view name) {
  const std::string n(name);
  std::optional<builtins::Local> local = builtins::LocalOf(name);
  if (local && local->IsRenamed()) {
    const std::string b(local->agent->Name);
    return n + std::string(kOursMark) + ": Kesh's built-in " + b +
           ", under the name it carries in a repository that declares its own " + b +
           " (written by kesh integrate install)";
  }
  return n + std::string(kOursMark) + " declared in a repository on " +
         std::string(platform::kWords.this_machine) +
         "; its charter is there (written by kesh integrate install)";
}

std::string RoleInstructionsPrompt(std::string_view name) {
  std::string text;
  std::optional<builtins::Local> local = builtins::LocalOf(name);
  if (!local) {
    text =
        "You are the Kesh agent {name}, started as a helper by a Codex session. Your charter is "
        "the one the repository you are working in declares for {name} in `.kesh/agent.toml` "
        "(run `kesh agent list` there to see it): read it in full, then load the Kesh rulebook "
        "as it says; if `kesh-protocol` is not in your skills, `kesh integrate list` prints "
        "where the rulebook is on " +
        std::string(platform::kWords.this_machine) +
        ". If that repository declares no agent named {name}, say so and stop. ";
    text += kMiddle;
    text +=
        "The session that started you keeps its own name; in a repository that declares {name}, "
        "Kesh credits your work to {name}.";
  } else if (!local->IsRenamed()) {
    text =
        "You are the Kesh agent {name}, started as a helper by a Codex session. First run `kesh "
        "agent list` in the repository you work in. If it lists {name} among that repository's "
        "own agents, above \"built into Kesh\", the repository declares its own {name} and you "
        "are that agent: read the charter it declares for {name} in `.kesh/agent.toml`, load "
        "the rulebook as it says, and Kesh credits your work to it (there, Kesh's own {name} is "
        "the role kesh-{name}). Otherwise your charter is inside the `kesh-protocol` plugin, "
        "which `kesh integrate list` locates on " +
        std::string(platform::kWords.this_machine) +
        ": read it in full, then load the rulebook as it says. ";
    text += kMiddle;
    text +=
        "The session that started you keeps its own name; in a repository Kesh knows, Kesh "
        "credits your work to {name}.";
  } else {
    text =
        "You are Kesh's built-in agent {b}, started as {name} by a Codex session; {name} is the "
        "name Kesh's {b} carries in a repository that declares its own {b}. First run `kesh "
        "agent list`. If it lists \"{name} (Kesh's {b})\" under \"built into Kesh\", your "
        "charter is {b}'s, inside the `kesh-protocol` plugin (located by `kesh integrate "
        "list`): read it in full, then load the rulebook. If it lists {name} among the "
        "repository's own agents instead, you are that agent: read the charter it declares for "
        "{name} in `.kesh/agent.toml`, then load the rulebook. If it lists neither, say so and "
        "stop. ";
    text += kMiddle;
    text += "The session that started you keeps its own name; Kesh credits your work to {name}.";
    text = ReplaceAll(text, "{b}", local->agent->Name);
  }
  return ReplaceAll(text, "{name}", name);
}

std::string TomlQuote(std::string_view value) {
  std::string out;
  json::AppendString(out, value, /*escape_html=*/true);
  return out;
}

std::string RoleText(std::string_view name, std::string_view state_dir) {
  return fmt::format(
      "{}\"{}\" — written by `kesh integrate install`, removed by `kesh integrate uninstall`\n"
      "[agents.{}]\n"
      "description = {}\n"
      "config_file = {}\n",
      kRoleComment, name, name, TomlQuote(RoleDescription(name)),
      TomlQuote(RoleLayerPath(state_dir, name)));
}

std::string RoleLayerText(std::string_view name) {
  return fmt::format(
      "# kesh: the instructions for a Codex helper typed \"{}\" — written by `kesh integrate "
      "install`; do not edit, the next install rewrites it\n"
      "developer_instructions = {}\n",
      name, TomlQuote(RoleInstructionsPrompt(name)));
}

RolesResult InstallRoles(const std::string& file, const std::vector<std::string>& names,
                         std::string_view state_dir, bool keep_existing, bool dry_run,
                         const Clock& clock) {
  Wanted wanted = WantedRoles(names);
  auto decide = [&](RolesResult& r, const std::vector<RoleTable>& roles,
                    const toml::table* agents, const Pointers&) {
    r.refused = wanted.refused;
    for (const std::string& name : wanted.names) {
      auto it = std::find_if(roles.begin(), roles.end(),
                             [&](const RoleTable& t) { return t.name == name; });
      if (it == roles.end()) {
        r.added.push_back(name);
      } else if (!it->ours) {
        r.hand_written.push_back(name);
      } else if (RoleIsCurrent(name, state_dir, agents)) {
        r.current.push_back(name);
      } else {
        r.replaced.push_back(name);
      }
    }
    if (!keep_existing) {
      for (const RoleTable& t : roles)
        if (t.ours && !std::binary_search(wanted.names.begin(), wanted.names.end(), t.name))
          r.removed.push_back(t.name);
      std::sort(r.removed.begin(), r.removed.end());
    }
    Decision d;
    d.take_out = r.replaced;
    d.take_out.insert(d.take_out.end(), r.removed.begin(), r.removed.end());
    d.write = r.added;
    d.write.insert(d.write.end(), r.replaced.begin(), r.replaced.end());
    std::sort(d.write.begin(), d.write.end());
    return d;
  };
  return EditRoles(file, state_dir, dry_run,
                   "Codex is not set up for this account, so no roles were written", decide, clock);
}

RolesResult UninstallRoles(const std::string& file, std::string_view state_dir,
                           const Clock& clock) {
  auto decide = [](RolesResult& r, const std::vector<RoleTable>& roles, const toml::table*,
                   const Pointers&) {
    for (const RoleTable& t : roles) (t.ours ? r.removed : r.hand_written).push_back(t.name);
    std::sort(r.removed.begin(), r.removed.end());
    std::sort(r.hand_written.begin(), r.hand_written.end());
    return Decision{r.removed, {}};
  };
  Pointers pointers;
  RolesResult r = EditRoles(file, state_dir, /*dry_run=*/false, "no roles to remove", decide,
                            clock, &pointers);
  if (!r.err) CleanRolesFolder(r, pointers);
  return r;
}

Result<RoleList> ListRoles(const std::string& file) {
  KESH_ASSIGN_OR_RETURN(ReadConfigResult config, ReadConfig(file));
  RoleList out;
  for (const RoleTable& t : RoleTables(ConfigLines(config.bytes), AgentsOf(config.root)))
    (t.ours ? out.ours : out.hand_written).push_back(t.name);
  std::sort(out.ours.begin(), out.ours.end());
  std::sort(out.hand_written.begin(), out.hand_written.end());
  return out;
}

Result<std::string> ReadConfigBytes(const std::string& file) {
  Result<std::string> bytes = ReadFileBounded(file, kMaxSettingsBytes);
  if (bytes) return bytes;
  if (bytes.error().code() == Code::kNotFound) return std::string();
  return Fail(Wrap(bytes.error(), "cannot read Codex's settings"));
}

Result<codex::Config> UnmarshalConfig(const std::string& file, std::string_view bytes) {
  Result<codex::Config> config = codex::ParseConfig(bytes);
  if (!config) return Fail(Wrap(config.error(), "cannot parse " + file));
  return config;
}

}  // namespace kesh::integrate
