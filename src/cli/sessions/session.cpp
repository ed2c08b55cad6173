/*
 * Binds the session a command runs in, or one named with --session, to a declared agent, or clears
 * that binding. Control narrows step by step: the arguments are checked, the session is resolved
 * against a registry snapshot, and then --clear ends the run before the sub-agent and declaration
 * checks that a bind must pass. Changes go through Model().Update, while the snapshot supplies the
 * checks and the previous name that is printed. Bad usage returns 2, a refusal or failed update 1,
 * and a sub-agent's bind returns 0 though it changes nothing.
 */
#include "cli/sessions/session.h"

#include <unistd.h>

#include <cstdio>

#include <optional>
#include <set>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "hooks/declarations.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "hooks/claims.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/bind_args.h"
#include "selfreport/binding.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"

namespace kesh::cli {

namespace {

// Why name is no agent a session may be bound to: none when a declaration
// governing cwd names it, the registry holds a declared agent of that name,
// or Kesh ships it.
std::optional<std::string> UndeclaredAgent(const registry::State& st, const std::string& name,
                                           const std::string& cwd) {
  const std::string want(TrimSpace(name));
  if (builtins::Of(want) != nullptr) return std::nullopt;
  // A set, so a name found both in a declaration and in the registry is listed once, and the list
  // comes out sorted.
  std::set<std::string> declared;
  for (const hooks::Declaration& d : hooks::ReadDeclarations(cwd)) {
    if (EqualFold(d.Name, want)) return std::nullopt;
    declared.insert(d.Name);
  }
  for (const auto& [id, agent] : st.Agents) {
    // An agent record alone is not enough: one without Declared neither permits the name nor
    // appears in the list.
    if (!agent || !agent->Declared) continue;
    if (EqualFold(agent->Name, want)) return std::nullopt;
    // Shipped names are left out here because builtins::Names() puts them at the head of the list
    // below.
    if (builtins::Of(agent->Name) == nullptr) declared.insert(agent->Name);
  }
  std::vector<std::string> names = builtins::Names();
  names.insert(names.end(), declared.begin(), declared.end());
  return "no agent named " + Quote(want) + " is declared, so the session was not bound. The agents declared are " +
         Join(names, ", ") + "; a .kesh/agent.toml declares another (`kesh agent init` writes one).";
}

}  // namespace

int RunSessionBind(const std::vector<std::string>& args) {
  const selfreport::SessionBindArgs a = selfreport::ParseSessionBindArgs(args);
  // Looks at the raw words, since a trailing --session has no value to parse: `bind fenlow
  // --session` is refused with 2 instead of going on to resolve some other session.
  if (!args.empty() && (args.back() == "--session" || args.back() == "-session")) {
    Put(stderr, UsageRefusal("kesh session bind", "flag needs an argument: " + args.back()));
    return 2;
  }
  if (a.name.empty() && !a.clear) {
    Put(stderr, UsageRefusal("kesh session bind", "missing the agent's name (or --clear)"));
    return 2;
  }
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  auto reg = registry::Registry::New(cfg.StateDir);
  reg->SetScopeOf(selfreport::FolderScope);
  ScopeExit close([&] { (void)reg->Close(); });
  const std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  const std::string cwd = path::Getwd().value_or("");

  const selfreport::Resolution r = selfreport::ResolveSession(*st, a.session, cwd, {});
  if (r.id.empty()) {
    if (HasSuffix(r.how, "_ambiguous")) {
      Put(stderr,
          "kesh session bind: multiple live sessions share this process or directory; name the "
          "intended one with --session\n");
    } else {
      Put(stderr,
          "kesh session bind: no session to bind — Kesh could not work out which\n"
          "session this command is running inside. Name one with --session.\n");
    }
    return 1;
  }

  // May be null although r.id is set: an id given explicitly resolves without being recorded, so
  // later uses test for it.
  const registry::Session* known = st->FindSession(r.id);
  std::string was = "ad-hoc";
  if (known != nullptr && !known->AgentID.empty()) {
    const registry::Agent* agent = st->FindAgent(known->AgentID);
    // With no record for the agent, its id is printed in place of a name.
    was = agent != nullptr ? agent->Name : known->AgentID;
  }

  // Comes before the name is looked at, so `--clear fenlow` clears whatever agent the session has.
  if (a.clear) {
    Status up = reg->Model().Update([&](registry::State& s) { selfreport::ClearUpdate(s, r.id); });
    if (!up) {
      Put(stderr, "kesh session bind: " + up.error().text() + "\n");
      return 1;
    }
    Put(stdout, r.id + " is now ad-hoc (was " + was + ") — resolved by " + r.how + "\n");
    return 0;
  }

  // Consulted only while the session has no agent; one already bound goes straight on to the
  // declaration check.
  if (known == nullptr || known->AgentID.empty()) {
    const std::string native = !r.native.empty() ? r.native : known ? known->NativeID : "";
    if (auto claim = hooks::FreshSubagentClaim(cfg.StateDir, native, Now())) {
      Put(stdout,
          r.id + " was left unnamed (" + r.how + "), and that is the right outcome.\n" +
              "This command was run by a SUB-AGENT (" + claim->Who() +
              "). A sub-agent shares its parent's\n" +
              "session id, so binding here would have named the SESSION — the coordinator\n" +
              "it is running inside — as " + a.name +
              ", and credited that coordinator's own work to it.\n" +
              "A sub-agent does not need to bind: its launch already named it, and its work\n" +
              "appears under this session as a run of it.\n" +
              "If the session itself really should be " + a.name +
              ", run this from the session, not\n" + "from a sub-agent of it.\n");
      return 0;
    }
  }

  // A name nobody declared would make a session an agent that exists
  // nowhere else: refused, with the names that are declared.
  if (std::optional<std::string> why = UndeclaredAgent(*st, a.name, cwd)) {
    Put(stderr, "kesh session bind: " + *why + "\n");
    return 1;
  }

  selfreport::BindInputs in;
  in.session_id = r.id;
  in.native = r.native;
  in.runtime = r.runtime;
  in.cwd = cwd;
  in.agent_id = registry::AgentID(selfreport::ScopeFor(cwd), a.name);
  in.name = a.name;
  // Two results are kept apart: `up` is the update's own, `bound` is what BindUpdate answered
  // inside it. `up` is tested first, because `bound` starts as Ok and says nothing if the lambda
  // did not run.
  Status bound = Ok();
  const Time now = Now();
  Status up =
      reg->Model().Update([&](registry::State& s) { bound = selfreport::BindUpdate(s, in, now); });
  if (!up) {
    Put(stderr, "kesh session bind: " + up.error().text() + "\n");
    return 1;
  }
  if (!bound) {
    Put(stderr, "kesh session bind: " + bound.error().text() + "\n");
    return 1;
  }
  Put(stdout, r.id + " is now " + a.name + " (was " + was + ")\n" + "  resolved by " + r.how +
                  " · bound_by explicit — you said so, rather than Kesh working it out\n");
  return 0;
}

}  // namespace kesh::cli
