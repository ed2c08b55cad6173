/*
 * Carries out both requests in the same order, declarations file first and registry record second,
 * so a file that cannot be edited ends the request before the registry is changed. Folders are
 * chosen from a registry snapshot and, for tracking, from the definition's own paths; the update
 * that follows is a separate transaction. Tracking reads the written file back and registers what
 * it finds there. Untracking turns session folders into a set of files, edits them one by one,
 * then drops the record and unbinds its sessions. With no registry, lookups see an empty state and
 * the update step answers unavailable.
 */
#include "places/track.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <set>

#include "base/os/env.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "builtins/builtins.h"
#include "engine/engine.h"
#include "hooks/checkouts.h"
#include "hooks/declaration_writers.h"
#include "hooks/declarations.h"
#include "places/state.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "repos/keep_out.h"
#include "repos/scratch.h"

namespace kesh::places {

namespace {

// Counts the text before the ellipsis, which adds three bytes in UTF-8, so a shortened sentence
// can reach 123.
constexpr size_t kSentenceBytes = 120;

wire::TrackAgentResult Refused(std::string name, std::string detail, Time now) {
  wire::TrackAgentResult out;
  out.name = std::move(name);
  out.detail = std::move(detail);
  out.at = now;
  return out;
}

// Compares text, so folder has to come without a trailing slash. The check for '/' keeps siblings
// apart: with folder /w/b, /w/b/x passes and /w/bb does not. The size test before it keeps the
// index in range.
bool InOrBelow(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::shared_ptr<const registry::State> SnapshotOf(engine::Engine& e) {
  registry::Registry* reg = e.Reg();
  return reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();
}

std::optional<std::string> RepoOfPath(const std::string& p, std::string_view home) {
  const std::string agents = path::Dir(p);
  if (path::Base(agents) != "agents") return std::nullopt;
  const std::string claude = path::Dir(agents);
  if (path::Base(claude) != ".claude") return std::nullopt;
  std::string repo = path::Dir(claude);
  if (repo.empty() || repo == "/" || repo == "." || repo == home) return std::nullopt;
  return repo;
}

// The file governing dir, or the nearest one on disk when none governs: a
// file that does not parse must stop untracking with its error rather than
// be passed over while it may still declare the agent.
std::string FileOf(const std::string& dir) {
  // ConfigPathFor names a file even when none governs, which TrackAgent relies on to create one,
  // so the flag has to be read before the path is used here.
  if (auto [file, governs] = hooks::ConfigPathFor(dir); governs) return file;
  std::string nearest;
  hooks::WalkConfigs(dir, [&](const std::string& candidate) {
    std::error_code ec;
    // A candidate that cannot be examined counts as absent, since the error_code form returns
    // false instead of throwing. If the walk finds nothing, nearest stays empty and UntrackAgent
    // passes the folder over.
    if (!std::filesystem::is_regular_file(candidate, ec)) return true;
    nearest = candidate;
    return false;
  });
  return nearest;
}

}  // namespace

bool KnowsRepo(const registry::State& st, std::string_view folder) {
  for (const auto& [id, s] : st.Sessions) {
    if (s && !s->Cwd.empty() && InOrBelow(s->Cwd, folder)) return true;
  }
  return false;
}

std::vector<std::string> ReposOf(const std::vector<std::string>& paths, std::string_view home) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (auto repo = RepoOfPath(p, home)) out.push_back(std::move(*repo));
  }
  return out;
}

std::string RepoOf(const std::vector<std::string>& paths, std::string_view home) {
  for (const std::string& p : paths) {
    if (auto repo = RepoOfPath(p, home)) return *repo;
  }
  return "";
}

std::string PickRepo(const registry::State& st, const std::vector<std::string>& paths) {
  const std::vector<std::string> repos = ReposOf(paths, GetenvOr("HOME", ""));
  if (repos.empty()) return "";
  std::string best;
  Time best_at;
  bool any = false;
  for (const std::string& repo : repos) {
    for (const auto& [id, s] : st.Sessions) {
      // A session below two nested repositories counts for both. With /w/a and /w/a/sub listed in
      // that order and one session in /w/a/sub, the times are equal and /w/a wins.
      if (!s || s->Cwd.empty() || !InOrBelow(s->Cwd, repo)) continue;
      const Time at = s->LastActivity();
      // The any flag lets the first match win whatever its time; after that the strict comparison
      // makes a later repository need a later session.
      if (!any || at > best_at) {
        best = repo;
        best_at = at;
        any = true;
      }
    }
  }
  return any ? best : repos.front();
}

std::string FirstSentence(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return "";
  // A leading stop does not cut, or the result would be empty; such text goes on whole to the
  // length limit. A stop inside a word does cut: "Uses v1.2 rules" becomes "Uses v1".
  if (size_t cut = s.find_first_of(".\n"); cut != std::string_view::npos && cut > 0)
    s = s.substr(0, cut);
  if (s.size() <= kSentenceBytes) return std::string(s);
  return std::string(TrimSpace(CutAtBytes(s, kSentenceBytes))) + "…";
}

bool FileDeclaredName(const registry::State* st, std::string_view name) {
  if (st == nullptr) return false;
  for (const auto& [id, a] : st->Agents) {
    if (!a || !a->Declared || a->DeclaredIn.empty()) continue;
    if (!EqualFold(registry::AgentName(a->Name), name)) continue;
    if (!builtins::IsCharter(a->DeclaredIn)) return true;
  }
  return false;
}

wire::TrackAgentResult TrackAgent(engine::Engine& e, std::string_view raw_name,
                                  std::string_view raw_folder, Time now) {
  const std::string name(TrimSpace(raw_name));
  if (name.empty()) return Refused(name, "no agent name was given", now);

  std::optional<wire::Definitions> defs;
  if (auto& list = StateOf(e).definitions) defs = list(now);
  if (!defs) return Refused(name, std::string(kTrackNotBuilt), now);
  const wire::Definition* def = nullptr;
  for (const wire::Definition& d : defs->definitions) {
    // def points into defs, which must stay alive and unchanged while def is in use. Of names that
    // differ only in case, the first listed wins.
    if (EqualFold(d.name, name)) {
      def = &d;
      break;
    }
  }
  if (def == nullptr) {
    return Refused(name,
                   fmt::format("no definition named {} was found. Kesh tracks agents it can show "
                               "you the source of; `kesh agent init --name {}` writes one directly.",
                               Quote(name), name),
                   now);
  }
  if (def->tracked) return Refused(name, fmt::format("{} is already tracked", Quote(name)), now);

  std::string target;
  const std::string folder(TrimSpace(raw_folder));
  if (!folder.empty()) {
    bool holds = false;
    for (const std::string& p : def->found_in) holds = holds || InOrBelow(p, folder);
    // Only a clean absolute path can be compared with the folders Kesh saw.
    const bool clean = path::IsAbs(folder) && path::Clean(folder) == folder;
    if (!clean || (!KnowsRepo(*SnapshotOf(e), folder) && !holds)) {
      return Refused(name,
                     fmt::format("{} is not a directory Kesh has seen a session in, and {} was not "
                                 "found there. Kesh will not write into a path it has no other "
                                 "reason to know.",
                                 folder, Quote(name)),
                     now);
    }
    target = folder;
  } else {
    target = PickRepo(*SnapshotOf(e), def->found_in);
    if (target.empty()) {
      return Refused(name,
                     fmt::format("{} was found only outside a repo, so there is nowhere obvious to "
                                 "write .kesh/agent.toml. Run `kesh agent init --name {}` in the "
                                 "repo you want it in.",
                                 Quote(name), name),
                     now);
    }
  }
  if (outputs::IsScratch(target)) {
    return Refused(name,
                   fmt::format("{} is a temporary or scratch directory. An agent declared there is "
                               "a test, not an intention, and Kesh would ignore it on the next scan.",
                               target),
                   now);
  }

  // Asked before the write, because existed decides created below and the write would bring the
  // file into being.
  const auto [file, existed] = hooks::ConfigPathFor(target);
  std::string charter = def->found_in.empty() ? "" : def->found_in.front();
  for (const std::string& p : def->found_in) {
    Result<std::string> rel = path::Rel(target, p);
    // A path inside the target is stored relative to it, otherwise the first path is kept as
    // found: for target /w/a, /w/a/.claude/agents/r.md becomes .claude/agents/r.md, while one in
    // /w/b starts with ../b and is passed over.
    if (rel && !rel->starts_with("..")) {
      charter = *rel;
      break;
    }
  }
  hooks::NewDeclaration nd;
  nd.Name = def->name;
  nd.Purpose = FirstSentence(def->description);
  nd.Charter = charter;
  if (Status wrote = hooks::WriteDeclaration(file, nd, now); !wrote)
    return Refused(name, wrote.error().text(), now);

  const std::string scope = e.ScopeOf(target);
  std::vector<hooks::Declaration> read = hooks::ReadDeclarations(target);
  // The same scope goes into agent_id below, so the id in the answer is the one the agent is
  // registered under.
  for (hooks::Declaration& d : read) d.Scope = scope;
  hooks::StandingResult standing = hooks::StandingDeclarations(read, def->name);
  registry::Registry* reg = e.Reg();
  Status registered = reg ? reg->Model().Update([&](registry::State& st) {
    registry::Declare(st, standing.keep, now);
  })
                          : Status(Fail(Code::kUnavailable, "no registry"));
  if (!registered) {
    wire::TrackAgentResult out =
        Refused(name, "wrote " + file + " but could not register the agent: " +
                          registered.error().text(),
                now);
    out.wrote = file;
    return out;
  }

  wire::TrackAgentResult out;
  out.ok = true;
  out.name = def->name;
  out.wrote = file;
  out.created = !existed;
  out.agent_id = registry::AgentID(scope, def->name);
  out.at = now;
  if (!standing.main_root.empty()) {
    out.detail = fmt::format(
        "declared in a worktree: Kesh shows {} once this change reaches the main checkout at {}.",
        def->name, standing.main_root);
  } else {
    out.detail = fmt::format(
        "{} is now tracked. Kesh wrote {} — it is a file in your repo, so commit it, ignore it or "
        "delete it as you like. The agent reads `declared` until its first session.",
        Quote(def->name), file);
  }
  return out;
}

wire::TrackAgentResult UntrackAgent(engine::Engine& e, std::string_view raw_name, Time now) {
  wire::TrackAgentResult out;
  out.name = std::string(raw_name);
  out.at = now;
  const std::string name(TrimSpace(raw_name));
  if (name.empty()) {
    out.detail = "no agent name was given";
    return out;
  }

  std::shared_ptr<const registry::State> snap = SnapshotOf(e);
  // A built-in is refused unless a repository's file declares the name too; then that declaration
  // can be removed.
  if (auto local = builtins::LocalOf(name); local && !FileDeclaredName(snap.get(), name)) {
    out.detail = local->NotRetirable();
    return out;
  }
  // Sorted, so the files are edited and named in one order every time.
  std::set<std::string> folders;
  for (const auto& [id, s] : snap->Sessions) {
    // Folders that SkipFolder rejects add no file to edit, yet their sessions are still unbound
    // below, where the loop covers the whole registry.
    if (s && !s->Cwd.empty() && !outputs::SkipFolder(s->Cwd)) folders.insert(s->Cwd);
  }

  hooks::StandingPass pass;
  std::set<std::string> seen;
  std::vector<std::string> removed, deleted;
  for (const std::string& folder : folders) {
    const std::string file = FileOf(pass.ReadFrom(folder));
    // Several folders can share one governing file, such as /w/a and /w/a/src, so files are
    // deduplicated too.
    if (file.empty() || !seen.insert(file).second) continue;
    Result<hooks::Removal> r = hooks::RemoveDeclaration(file, name);
    // Files edited earlier in the loop stay edited, and the record is kept because the registry
    // step is never reached.
    if (!r) {
      out.detail = r.error().text();
      return out;
    }
    if (!r->changed) continue;
    removed.push_back(file);
    if (r->deleted) deleted.push_back(file);
  }

  // The record's own id is used when exactly one agent has the name. With none or several the
  // unscoped id is used.
  std::string id = registry::AgentIDUnscoped(name);
  if (auto [agent, n] = snap->AgentByName(name); n == 1 && agent) id = agent->ID;
  bool forgotten = false;
  registry::Registry* reg = e.Reg();
  Status updated =
      reg ? reg->Model().Update([&](registry::State& st) {
        // Reset inside the body so that, were it run more than once, the flag tells of the last
        // run.
        forgotten = false;
        if (st.FindAgent(id) != nullptr) {
          st.RemoveAgent(id);
          st.Touch(id);
          forgotten = true;
        }
        for (const auto& [sid, s] : st.Sessions) {
          if (!s || s->AgentID != id) continue;
          registry::Session* edit = st.EditSession(sid);
          edit->AgentID.clear();
          edit->BoundBy = std::string(registry::kBoundAdhoc);
          st.Touch(sid);
        }
      })
          : Status(Fail(Code::kUnavailable, "no registry"));
  if (!updated) {
    out.detail = "removed the declaration but could not forget the record: " + updated.error().text();
    return out;
  }

  out.ok = true;
  if (removed.empty() && !forgotten) {
    out.detail = fmt::format("{} was not tracked, so nothing changed", Quote(name));
    return out;
  }
  if (!removed.empty()) {
    // wrote holds one path, the first in folder order, and detail lists them all. It can name a
    // file that was deleted.
    out.wrote = removed.front();
    out.detail = fmt::format("stopped tracking {} — removed from {}", Quote(name), Join(removed, ", "));
    if (!deleted.empty())
      out.detail += fmt::format(" ({} declared nothing else and was deleted)", Join(deleted, ", "));
  } else {
    out.detail = fmt::format(
        "stopped tracking {}. It was not declared in any file Kesh knows, so only the record was "
        "forgotten",
        Quote(name));
  }
  out.detail +=
      ". Sessions it was bound to are kept and are ad-hoc again — they ran, and deleting the "
      "evidence would be the worse bargain.";
  return out;
}

}  // namespace kesh::places
