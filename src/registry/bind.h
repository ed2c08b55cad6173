#pragma once
// Session binding and agent declarations: which agent a session is bound to
// and by which rule (a hook's binding block, the predecessor across /clear,
// the transcript, an announcement, an explicit verb), the declarations that
// create and fill agent records, the crediting of a runtime's sub-agent type
// to an agent, and the tests of which records are (or descend from) the
// built-in agents.
//
// Operations on a State run inside one registry mutation on the working
// model, never fail (missing inputs make them do nothing) and mark what they
// change. The predicates are pure. Not safe for concurrent use on one State.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hooks/declarations.h"
#include "hooks/event.h"
#include "registry/model.h"

namespace kesh::registry {

// ---- Binding ----

// Applies the event's binding block (it may have none) to the session, read
// with the event's time and working folder: a named SessionStart binding
// replaces any binding, a "transcript" one binds only an unbound session, and
// a session left without an agent reads "adhoc".
void BindFromEvent(State& st, const std::string& session_id, const hooks::Event& ev);

// The bind note of a binding whose name is the rulebook plugin's form of a
// built-in (built_in) credited to the record named record_name.
std::string PluginBindNote(const hooks::Bind& b, std::string_view built_in,
                           std::string_view record_name);

// A session announced its agent by name (the announce tool): creates the
// session when it is new and binds it unless it is bound to another agent or
// the call came from one of its sub-agents. Needs runtime, native and name.
void BindAnnounce(State& st, const std::string& runtime, const std::string& native,
                  const std::string& name, const std::string& cwd, Time at);

// An explicit binding by a verb: replaces the session's agent, keeping the
// old agent's name in BoundWas. Creates no agent record and changes no count.
void RecordBinding(State& st, const std::string& session_id, const std::string& agent_id,
                   std::string_view rule, Time now);

// ---- Declarations ----

// Records each declaration in order: creates or fills the agent of its scope
// and name, takes over the plugin charter's fields for built-ins, and retires
// an unscoped twin of a scoped agent. Never clears Declared.
void Declare(State& st, std::span<const hooks::Declaration> decls, Time now);

// The records of name's slug that carry a scope, in id order.
std::vector<const Agent*> ScopedRecords(const State& st, std::string_view name);
// An unscoped id with a scoped record of its slug and no session bound to it.
bool SupersededTwin(const State& st, const std::string& id);
// The declared record of scope and name; nullptr when scope or name is blank.
const Agent* DeclaredAgentFor(const State* st, std::string_view scope, std::string_view name);

// ---- Crediting sub-agent types ----

// "task", "agent", "claude", "subagent", "general-purpose" (trimmed, any case).
bool IsGenericAgentType(std::string_view type);
// The name part of "kesh-protocol:<name>" (prefix in any case), and true.
std::pair<std::string, bool> PluginAgentName(std::string_view type);
// The agent a sub-agent type stands for in a scope: the repository's own
// declared agent of that name, or, for the plugin form, the record that is
// the built-in of that name under its own or its "kesh-" name.
const Agent* CreditFor(const State* st, std::string_view scope, std::string_view type);
// Whether the type names the agent: equal ignoring case, or the plugin form's
// name part equals it, or its built-in's "kesh-" name does.
bool TypeNamesAgent(std::string_view type, std::string_view name);
// CreditFor's record's Name, else the plugin form's name part, else the type.
std::string NameOfType(const State* st, std::string_view scope, std::string_view type);

// ---- Built-ins ----

// The name of the built-in the record descends from, or "".
std::string BuiltInOf(const Agent* a);
// Whether the record is the built-in built_in: by lineage when it has one;
// else false for a record with a declaring file or a charter; else its
// trimmed name equals built_in ignoring case.
bool IsBuiltIn(const Agent* a, std::string_view built_in);
// The record descends from a built-in or is one by name.
bool DeclaredByKesh(const Agent* a);
// The agent id is bound to the built-in: its record says so, or (without a
// record) its slug is exactly the built-in's name.
bool BoundToBuiltIn(const State& st, std::string_view agent_id, std::string_view built_in);

using IDPredicate = std::function<bool(const std::string& agent_id)>;
using NamePredicate = std::function<bool(std::string_view name)>;
// True for the unscoped id of each non-blank name.
IDPredicate NamesHeld(std::vector<std::string> names);
// True for an id whose record a repository declares in its own file.
IDPredicate FileHolds(const State* st);
// True for a name whose id in the scope holds.
NamePredicate BuiltInsHere(std::string scope, IDPredicate holds);
// The name under which the scope sees the built-in: its own name, or
// "kesh-" + it when the repository declares an agent of that name; false
// when both are declared there or the name is no built-in's.
std::pair<std::string, bool> LocalBuiltIn(const State* st, const std::string& scope,
                                          std::string_view built_in);

}  // namespace kesh::registry
