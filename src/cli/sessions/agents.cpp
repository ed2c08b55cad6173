/*
 * Prints the agents report and removes agent records, two jobs that share only small text helpers.
 * The report prepares a one-time engine, rescans, takes one snapshot, and either emits its agents
 * topic as JSON or gathers all sections into one string that is made printable and fitted just
 * before it is written. Forgetting needs no engine: it opens the registry, sorts each word into
 * removed, missing, ambiguous or built in during one model update, and reports only once that
 * update has succeeded.
 */
#include "cli/sessions/agents.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/text/outside_text.h"
#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "integrate/hook_entries.h"
#include "cli/common/place_names.h"
#include "cli/common/roster_lines.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/keep_out.h"
#include "builtins/builtins.h"
#include "registry/bind.h"
#include "registry/forget.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "topics/outputs/scan.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {

namespace {

std::string OrDash(std::string_view s) { return s.empty() ? "—" : std::string(s); }

// Writes by length, so the view needs no terminating null, and flushes at once rather than leaving
// the text in the buffer.
void WriteOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string Plural(int64_t n) { return n == 1 ? "" : "s"; }

// The rows of the AGENTS table: a built-in agent once, whatever the number
// of repositories it serves (its places counted), any other agent once per
// record, its place named by the repository.
struct AgentRow {
  // Points into the topic's agents, so the topic must outlive the rows. AgentRows sets it on every
  // row, which is why its readers don't test for null.
  const wire::Agent* shown = nullptr;  // the record whose state the row shows
  int64_t sessions = 0;
  std::vector<std::string> places;
};

// Rows keep the order of the records, a built-in standing where its first record stood. Two
// records of one built-in with 2 and 3 sessions, in places app and other, give one row with 5
// sessions and both places. A live session outranks a later last-seen time; that time decides only
// between records that both have a live session or both lack one.
std::vector<AgentRow> AgentRows(const wire::Agents& topic, const PlaceNames& places) {
  std::vector<AgentRow> rows;
  // Holds indices, not pointers, because a later push_back can move the rows.
  std::map<std::string, size_t> built_in;  // by name: its row
  for (const wire::Agent& a : topic.agents) {
    const std::string place = places.Of(registry::SplitAgentID(a.id).second);
    if (!a.built_in.empty()) {
      // The size read here is the index the push_back on the next line fills, so the two must stay
      // together.
      auto [it, fresh] = built_in.try_emplace(a.name, rows.size());
      if (fresh) rows.push_back({&a, 0, {}});
      AgentRow& r = rows[it->second];
      r.sessions += a.session_count;
      if (!place.empty() && std::find(r.places.begin(), r.places.end(), place) == r.places.end())
        r.places.push_back(place);
      // The record that ran last, or has a live session, speaks for it.
      if (a.current_session.has_value() > r.shown->current_session.has_value() ||
          (a.current_session.has_value() == r.shown->current_session.has_value() &&
           a.last_seen_at > r.shown->last_seen_at))
        r.shown = &a;
      continue;
    }
    rows.push_back({&a, a.session_count, place.empty() ? std::vector<std::string>{} : std::vector<std::string>{place}});
  }
  return rows;
}

// Up to three places are named; a fourth turns the cell into "built in · 4 repositories". Places
// were added without duplicates, so the count is of distinct names.
std::string WhereCell(const AgentRow& r) {
  if (!r.shown->built_in.empty()) {
    if (r.places.empty()) return "built in";
    if (r.places.size() <= 3) return "built in · " + Join(r.places, ", ");
    return fmt::format("built in · {} repositories", r.places.size());
  }
  return r.places.empty() ? "—" : r.places.front();
}

std::string AgentsText(const wire::Agents& topic, const PlaceNames& places) {
  std::string text = "AGENTS\n";
  TextTable t(nullptr, {"NAME", "WHERE", "STATE", "SINCE", "SESSIONS", "BOUND BY", "KIND", "CURRENT SESSION"});
  // Built once and walked twice, so the evidence lines below follow the table's order and show the
  // same record's state.
  const std::vector<AgentRow> rows = AgentRows(topic, places);
  for (const AgentRow& r : rows) {
    const wire::Agent& a = *r.shown;
    t.Row({a.name, WhereCell(r), a.status.state, Stamp(a.status.since), std::to_string(r.sessions),
           OrDash(a.bound_by), OrDash(a.kind), OrDash(a.current_session.value_or(""))});
  }
  text += t.Take();
  text += "  every state carries the evidence that set it — never a state without its reason:\n";
  for (const AgentRow& r : rows) {
    const wire::Agent& a = *r.shown;
    // The same name may be declared in several repositories, so an ordinary agent's line carries
    // its place; a built-in has one row and needs only its name.
    const std::string who = r.shown->built_in.empty() && !r.places.empty() ? a.name + " in " + r.places.front()
                                                                           : a.name;
    text += fmt::format("    {:<16} {} → {}\n", who, a.status.state, EvidenceLine(a.status.evidence));
  }
  text += "\n";

  text += "MODEL HISTORY · one segment per contiguous runtime+model run\n";
  TextTable h(nullptr, {"AGENT", "RUNTIME", "MODEL", "FROM", "TO", "SESSIONS", "ENDED BY"});
  bool any = false;
  // Walks the records rather than the merged rows, so a built-in's segments are listed for each of
  // its records.
  for (const wire::Agent& a : topic.agents) {
    for (const wire::Segment& s : a.model_history) {
      any = true;
      // A missing and an empty ended_by are treated alike: the segment is still open.
      const std::string ended = s.ended_by.value_or("");
      h.Row({a.name, s.runtime, s.model, Stamp(s.from), Stamp(s.to),
             std::to_string(s.session_ids.size()), ended.empty() ? "— (open)" : ended});
    }
  }
  text += h.Take();
  if (!any) {
    text +=
        "  none yet — a segment needs a known model, which arrives with the first\n"
        "  transcript write (Claude Code's SessionStart hook carries no model).\n";
  }
  text += "\n";
  return text;
}

// Gives an empty string when no agent has a wrapper, so the caller can append the result without a
// test or a stray heading.
std::string WrappersText(const wire::Agents& topic) {
  bool any = false;
  for (const wire::Agent& a : topic.agents) any |= a.wrapper.has_value();
  if (!any) return {};
  std::string text =
      "WRAPPERS · phase 2a can only ever report these, never own them: Kesh starts nothing yet\n";
  TextTable t(nullptr, {"AGENT", "PROVENANCE", "SCHEDULE", "NEXT WAKE", "RESTARTS", "LAST RUN ENDED"});
  for (const wire::Agent& a : topic.agents) {
    if (!a.wrapper) continue;
    const wire::Wrapper& w = *a.wrapper;
    t.Row({a.name, w.provenance, OrDash(w.schedule), Stamp(w.next_wake_at),
           std::to_string(w.restart_count),
           w.last_run_ended ? fmt::format("{} ({})", Stamp(w.last_run_ended->at),
                                          w.last_run_ended->reason)
                            : "—"});
  }
  return text + t.Take() + "\n";
}

}  // namespace

std::string AgentRowsText(const std::vector<wire::FlowchartRow>& rows) {
  if (rows.empty()) {
    return "DECLARED AGENTS\n"
           "  none declared — an agent appears here once a .kesh/agent.toml declares it\n";
  }
  // Any state other than "discovered" counts as declared. Both lists point into rows and keep its
  // order, with the discovered ones printed last.
  std::vector<const wire::FlowchartRow*> declared, discovered;
  for (const wire::FlowchartRow& r : rows) {
    (r.state == "discovered" ? discovered : declared).push_back(&r);
  }
  std::string text = "DECLARED AGENTS · name, purpose, state, spend\n";
  TextTable t(nullptr, {"NAME", "PURPOSE", "STATE", "SPEND", "OUTPUTS", "UNREAD"});
  for (const wire::FlowchartRow* r : declared) {
    // The limit includes the ellipsis: a longer purpose is shown as 43 characters and "…".
    const std::string purpose = Truncate(r->purpose, 44);
    if (r->page) {
      const wire::AgentPage& p = *r->page;
      t.Row({r->agent, OrDash(purpose), p.state, Comma(p.spend.tokens) + " tokens",
             fmt::format("{} ({} need review)", p.outputs.total, p.outputs.needs_review),
             std::to_string(p.unread)});
    } else {
      // Without a page nothing is known, so the cells are dashes; a page that counts nothing
      // prints "0 tokens" instead.
      t.Row({r->agent, OrDash(purpose), "—", "—", "—", "—"});
    }
  }
  text += t.Take();
  text += "  every state carries the reason the daemon derived — never a state without its reason:\n";
  for (const wire::FlowchartRow* r : declared) {
    if (!r->page) continue;
    text += fmt::format("    {:<16} {} — {}\n", r->agent, r->page->state, r->page->state_because);
    // The empty name in the next line pads the column to 16, which lines the question up under the
    // state.
    if (r->page->waiting && !r->page->waiting->question.empty()) {
      text += fmt::format("    {:<16} asked: {}\n", "", Truncate(r->page->waiting->question, 70));
    }
  }
  for (const wire::FlowchartRow* r : discovered) {
    text += fmt::format(
        "  {} — new, not set up (charter {}); the app's adopt flow declares or ignores it\n",
        r->agent, OrDash(r->charter_path));
  }
  return text;
}

// The fields are pointers whose values count only after Parse, so callers must parse before they
// read them.
AgentsFlags DefineAgentsFlags(FlagSet& flags) {
  AgentsFlags f;
  f.as_json = flags.Bool("json", false, "emit the agents topic as JSON");
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  f.no_refresh = flags.Bool("no-refresh", false, "do not refresh the Claude usage cache first");
  return f;
}

int RunAgents(const std::vector<std::string>& args) {
  // Recognised only as the first argument and before flag parsing, so the flags of the report
  // don't apply to it.
  if (!args.empty() && args[0] == "forget") {
    return RunAgentsForget(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  FlagSet flags("agents", stderr);
  const AgentsFlags f = DefineAgentsFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  // Comes before the engine is prepared, so a run that ends here scans nothing.
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  outputs::SetStayOut(true);

  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(!*f.no_refresh);
  // The repositories and their agent maps before the table is built.
  one->RescanRepos(Now());
  (void)topics::outputs::ScanOutputs(one->engine(), Now());
  // Taken after the scans and used for both the snapshot and the JSON envelope, so the two carry
  // the same time.
  const Time now = Now();
  const wire::Snapshot snap = one->engine().Snapshot(now);
  // JSON carries the agents topic alone; the declared-agents section, the hook hint and the line
  // fitting belong to the text form below.
  if (*f.as_json) {
    Result<std::string> data = TopicJSON(snap.agents);
    if (!data) return EmitEncoded(Fail(data.error()));
    return Emit(TopicEnvelope(wire::Agents::kTopic, json::Raw::Trusted(std::move(*data)), now));
  }
  // Stands in for a topic the snapshot lacks, so the code below can follow the pointer freely. It
  // must live as long as topic does.
  const wire::Agents empty;
  const wire::Agents* topic = snap.Get<wire::Agents>();
  if (topic == nullptr) topic = &empty;

  std::string text = ZoneLegend() + "\n\n";
  // Independent of the agent records: declared agents can be listed here above a "NO AGENTS"
  // section.
  if (const wire::Flowcharts* charts = snap.Get<wire::Flowcharts>()) {
    text += AgentRowsText(charts->flowcharts) + "\n";
  }
  const std::string hint = HookHint(one->engine().BlindPeriods().HooksStatus());
  if (topic->agents.empty()) {
    text +=
        "NO AGENTS\n"
        "  No session has bound itself to an agent yet. A session binds by\n"
        "  KESH_AGENT in its environment, or by a .kesh/agent.toml in its cwd or\n"
        "  an ancestor. Sessions that bind to neither are ad-hoc, which is normal —\n"
        "  see `kesh sessions`.\n"
        "\n" +
        hint;
  } else {
    const PlaceNames places(snap.Get<wire::Sessions>());
    text += AgentsText(*topic, places) + WrappersText(*topic) + hint;
  }
  // Agent names, purposes and evidence come from repositories' declarations
  // and the runtimes' transcripts, with or without agent records.
  WriteOut(FitLines(VisibleControls(text, true), OutputColumns()));
  return 0;
}

namespace {

// Whether every agent record the word names is one of Kesh's built-ins
// (and at least one is, or the word is a built-in's name).
bool BuiltInOnly(const registry::State& state, const std::string& word) {
  // The word may be a record's name, its full id or the name part of its id. One matching record
  // that is not a built-in makes the answer false, so an owner's agent sharing a built-in's name
  // can still be forgotten. With no matching record, the built-in list alone decides.
  const std::string key = ToLower(TrimSpace(word));
  bool any = false;
  for (const auto& [id, a] : state.Agents) {
    if (a == nullptr) continue;
    if (ToLower(a->Name) != key && ToLower(id) != key && registry::SplitAgentID(id).first != key) continue;
    if (registry::BuiltInOf(a.get()).empty()) return false;
    any = true;
  }
  return any || builtins::Of(key) != nullptr;
}

}  // namespace

int RunAgentsForget(const std::vector<std::string>& args) {
  FlagSet flags("agents forget", stderr);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  const std::vector<std::string>& names = flags.Args();
  if (names.empty()) {
    std::fputs(
        "usage: kesh agents forget <name|id>...\n"
        "  removes an agent RECORD. Its sessions are kept and become ad-hoc.\n",
        stderr);
    return 2;
  }
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(cfg.StateDir);
  // Shares ownership of the record, so its name and times can still be printed after it has left
  // the state.
  struct Removed {
    std::shared_ptr<const registry::Agent> agent;
    int unbound = 0;
  };
  std::vector<Removed> removed;
  std::vector<std::string> missing, built_in;
  std::vector<std::pair<std::string, std::string>> ambiguous;  // the word, the ids it names
  Status st = reg->Model().Update([&](registry::State& state) {
    // The lists live outside the callback; clearing them first keeps results from piling up should
    // the update run it more than once.
    removed.clear();
    missing.clear();
    built_in.clear();
    ambiguous.clear();
    // Words are handled in turn, each on the state the earlier ones have already changed.
    for (const std::string& name : names) {
      // A built-in's records are made again for every repository it serves:
      // there is nothing forgetting one could remove.
      if (BuiltInOnly(state, name)) {
        built_in.push_back(name);
        continue;
      }
      std::string scope;
      // A name borne by one record supplies that record's scope, so "builder" finds
      // agt_builder@octo-app through scope octo-app. A word that is no record's name, such as a
      // full id, goes on to ForgetAgent with an empty scope.
      if (auto [a, count] = state.AgentByName(name); a != nullptr && count == 1) {
        scope = registry::SplitAgentID(a->ID).second;
      } else if (count > 1) {
        // Several records bear the name: forgetting one is the owner's pick.
        std::vector<std::string> ids;
        const std::string key = ToLower(TrimSpace(name));
        for (const auto& [id, rec] : state.Agents)
          if (rec != nullptr && (ToLower(rec->Name) == key || registry::SplitAgentID(id).first == key))
            ids.push_back(id);
        ambiguous.push_back({name, Join(ids, ", ")});
        continue;
      }
      auto [agent, unbound] = registry::ForgetAgent(state, scope, name);
      if (agent) {
        removed.push_back({std::move(agent), unbound});
      } else {
        missing.push_back(name);
      }
    }
  });
  (void)reg->Close();
  // After a failed update the lists describe removals that were not stored, so none of them may be
  // reported.
  if (!st) {
    Put(stderr, "kesh: could not write the registry: " + st.error().text() + "\n");
    return 1;
  }
  std::string text;
  for (const Removed& r : removed) {
    const registry::Agent& a = *r.agent;
    text += fmt::format("forgot {} ({}) — first seen {}, last seen {}, {} session{} recorded\n",
                        a.Name, a.ID, Stamp(a.FirstSeenAt), Stamp(a.LastSeenAt), a.SessionCount,
                        Plural(a.SessionCount));
    // This counts the sessions unbound just now, while the line above prints the record's own
    // counter; the two numbers need not agree.
    text += fmt::format("  {} session{} in the registry {} now ad-hoc — they ran, so they are kept\n",
                        r.unbound, Plural(r.unbound), r.unbound == 1 ? "is" : "are");
  }
  for (const std::string& name : built_in) {
    // A built-in without a local entry gets the general sentence instead of its own.
    const std::optional<builtins::Local> local = builtins::LocalOf(name);
    text += (local ? local->NotRetirable()
                   : Quote(name) + " is built into Kesh for every repository; it cannot be retired or untracked.") +
            " Nothing was forgotten.\n";
  }
  for (const auto& [name, ids] : ambiguous) {
    text += Quote(name) + " names more than one agent (" + ids + ") — name the one to forget by its id; nothing "
            "was forgotten\n";
  }
  for (const std::string& name : missing) {
    text += "no agent named " + Quote(name) + " — nothing to forget\n";
  }
  WriteOut(text);
  // One removal is enough for success, even when other words were missing or ambiguous; 1 means
  // nothing was removed.
  return removed.empty() ? 1 : 0;
}

}  // namespace kesh::cli
