#pragma once
// The translation from registry records to the rows of the agents and
// sessions topics: which field of a row comes from where, the sub-agent
// threads a session row carries, an agent's model history, and whether a row
// is shown, with the reason in words. BuildInputs is everything besides the
// State that a row depends on; the engine fills it, and every member left at
// its default gives nothing (no tokens, no activity, no blind periods, no
// repositories, every row and thread sent).
//
// Pure functions: they read a record, its end decision and the inputs and
// return a new row; nothing is changed. The inputs' WrittenAt, which the
// engine gives as a stat of the transcript file, is their one look outside. Safe for concurrent use on records
// and inputs nobody changes meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "wire/records.h"
#include "wire/topics_sessions.h"

namespace kesh::registry {

// The words a session row gives when it holds sub-agent threads back.
inline constexpr std::string_view kThreadsRule =
    "the sub-agents Kesh has not seen finish, then the most recently started of the rest; the "
    "ones not sent are counted, never dropped silently";
// Why a session the daemon started itself is hidden.
inline constexpr std::string_view kHiddenOurs =
    "Kesh started this one itself, to refresh the usage cache — it is not your work";
// Why a session in which nothing happened is hidden.
inline constexpr std::string_view kHiddenNothing =
    "nothing has been recorded in this session — no model has answered in it and no tool has "
    "run";
// Why a session with nothing counted is hidden when its transcript was
// last written before the window transcripts are read in: nothing of it
// was read, which is not the same as nothing having happened in it.
inline constexpr std::string_view kHiddenOutsideWindow =
    "its transcript was last written before the window Kesh reads transcripts in "
    "(KESH_RETENTION), so Kesh did not read or count it — not that nothing happened in it";

// The blind periods to show on a session whose last activity is the time and
// whose source is the word.
using BlindFunc = std::function<std::vector<wire::BlindRef>(Time, std::string_view)>;

// A map by session id shared between successive inputs: the engine hands the
// same map to every update until it changes, so passing inputs costs nothing
// in proportion to the number of sessions. Null reads as empty.
template <class V>
using BySession = std::shared_ptr<const std::map<std::string, V>>;

// The entry of a shared map, or nullptr.
template <class V>
const V* Lookup(const BySession<V>& m, const std::string& session_id) {
  if (m == nullptr) return nullptr;
  auto it = m->find(session_id);
  return it == m->end() ? nullptr : &it->second;
}

// Everything besides the State that agent and session rows depend on.
struct BuildInputs {
  registry::Inputs Inputs;  // the end and status decisions' inputs
  BySession<wire::Tokens> Tokens;  // missing is zero
  BySession<std::map<std::string, wire::Tokens>> ThreadTokens;  // then by thread id
  std::string MachineID;  // copied into each session row's key
  // The sessions the system started itself, by native id (a session id is
  // honoured too). Null: the book uses the State's Ours.
  std::shared_ptr<const std::map<std::string, bool>> Ours;
  BySession<wire::Activity> Activity;  // the latest tool activity
  // A count above zero keeps an ended session's row among the rows always
  // sent (the daemon passes unread messages).
  std::map<std::string, int64_t> Keep;
  int64_t SessionWindow = 0;  // rows of each half sent besides the always-rows; <= 0: all
  int64_t ThreadWindow = 0;   // threads per session row; <= 0: all
  BlindFunc Blind;            // may be empty
  uint64_t BlindKey = 0;      // changes whenever the blind periods change
  BySession<std::vector<wire::RowRepository>> Repositories;  // where each session worked
  // How far back transcripts are read (zero: no window), and when a
  // transcript file was last written (none when it cannot be told): a
  // session with nothing counted whose transcript lies before the window
  // is hidden for that reason, not as one in which nothing happened.
  Duration ReadWindow{0};
  std::function<std::optional<Time>(const std::string& path)> WrittenAt;

  // Blind(at, source), or none when Blind is empty.
  std::vector<wire::BlindRef> blind(Time at, std::string_view source) const;
  // Ours holds true for the native id, or else for the session id.
  bool ours(const Session& s) const;
};

// The session row.
wire::Session BuildSession(const Session& s, const End& e, const BuildInputs& in);
// The same, written into a row that holds nothing yet (a default one).
void BuildSessionInto(wire::Session& w, const Session& s, const End& e, const BuildInputs& in);
// The fields of a session row that follow from the record and from the
// inputs' Tokens, ThreadTokens, MachineID, Activity, ThreadWindow and
// Repositories alone, written into a row whose fields are still the
// default ones: every field but those RestateSession sets.
void FillSessionFacts(wire::Session& w, const Session& s, const BuildInputs& in);
// A copy of just the inputs FillSessionFacts reads.
BuildInputs FactInputs(const BuildInputs& in);
// Sets again the fields of a row BuildSession made from the same record and
// inputs that follow from the end decision and the clock: the process id,
// the end, the status, the visibility and the blind periods.
void RestateSession(wire::Session& w, const Session& s, const End& e, const BuildInputs& in);

// The threads a session row carries, with the counts of the whole set.
struct ThreadRows {
  std::vector<wire::Thread> rows;
  int64_t total = 0;
  int64_t hidden = 0;  // held back by the window
  int64_t running = 0;
};
ThreadRows BuildThreads(const Session& s, const BuildInputs& in);

wire::Visibility SessionVisibility(const Session& s, const wire::Status& status,
                                   const BuildInputs& in);
// The same from the status's state alone, which is all the visibility reads.
wire::Visibility SessionVisibility(const Session& s, std::string_view state,
                                   const BuildInputs& in);
// SessionVisibility(s, kStateEnded, in), one of a few that live as long as
// the program, so that a caller may keep it without a copy.
const wire::Visibility& EndedSessionVisibility(const Session& s, const BuildInputs& in);

// The end decision of a session by id; nullptr when not known (read as open).
using EndOf = std::function<const End*(const std::string& session_id)>;

// The agent row. sessions are the agent's sessions in chronological order;
// live is its most recently started open session (nullptr: none) and
// live_status that session row's status (read only with a live session).
wire::Agent BuildAgent(const Agent& a, const std::vector<const Session*>& sessions,
                       const Session* live, const wire::Status* live_status, const EndOf& end_of,
                       const BuildInputs& in);

// The model segments of sessions in chronological order; sessions without a
// model are passed over.
std::vector<wire::Segment> ModelHistory(const std::vector<const Session*>& sessions,
                                        const EndOf& end_of, bool has_live);

// Always shown: with the needs-you reason (and the wake time) when there is
// one, else the state's own reason, else the named-agent words.
wire::Visibility AgentVisibility(const Agent& a, const Session* live, const wire::Status& status,
                                 const wire::PendingWork* pending, const registry::Inputs& in);

// Largest count first; equal counts by reason in byte order.
std::vector<wire::ReasonCount> ReasonCounts(const std::map<std::string, int64_t>& counts);

}  // namespace kesh::registry
