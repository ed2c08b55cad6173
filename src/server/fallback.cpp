// The answers of the command requests when the engine gave the server no
// handler for them: each request is decoded (a line that does not fit is a
// bad request) and answered with its result record, not done, and a
// sentence saying what this daemon does not do.
// The ask, team and workspace requests have their own path (command.cpp).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_record.h"
#include "server/client.h"
#include "server/server.h"
#include "wire/lines.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::server {

namespace {

using wire::RequestID;

// Requests: the members the fallback echoes, and enough of the rest that a
// member of the wrong kind still fails the decoding.
struct RulesReq {
  std::string verb, offer, rule;
  RequestID id;
};
// Binds each member to its JSON key. Keys missing from this list are ignored when a line is
// decoded, so a member that is to be checked for its kind has to be listed even if no reply uses
// it.
KESH_JSON_RECORD(RulesReq, KESH_F(verb, "verb"), KESH_F(offer, "offer"), KESH_F(rule, "rule"),
                 KESH_F(id, "id"));
// The time is not used by the answer. It is decoded only so that a line such as "at":5 is refused
// as a bad request.
struct LookedReq {
  Time at;
  RequestID id;
};
KESH_JSON_RECORD(LookedReq, KESH_F(at, "at", wire::kTime), KESH_F(id, "id"));
// Only agent, mission and id reach the reply; agent_id and through are here for the kind check.
struct MarkReadReq {
  std::string agent, mission, agent_id;
  std::optional<Time> through;
  RequestID id;
};
KESH_JSON_RECORD(MarkReadReq, KESH_F(agent, "agent"), KESH_F(mission, "mission"),
                 KESH_F(agent_id, "agent_id"), KESH_F(through, "through", wire::kTime),
                 KESH_F(id, "id"));
// Shared by work_fold and work_fold_dismiss. Both replies echo just suggestion and id, but a wrong
// kind in into or tasks fails either request.
struct FoldReq {
  int64_t suggestion = 0;
  std::string into;
  std::vector<std::string> tasks;
  RequestID id;
};
KESH_JSON_RECORD(FoldReq, KESH_F(suggestion, "suggestion"), KESH_F(into, "into"),
                 KESH_F(tasks, "tasks"), KESH_F(id, "id"));
// Shared by track_agent and untrack_agent, with repo decoded but not echoed.
struct TrackReq {
  std::string name, repo;
  RequestID id;
};
KESH_JSON_RECORD(TrackReq, KESH_F(name, "name"), KESH_F(repo, "repo"), KESH_F(id, "id"));
// The ids are checked to be a list of strings but not counted, so the reply reports a count of 0
// however many were sent.
struct ReviewReq {
  std::vector<std::string> ids;
  RequestID id;
};
KESH_JSON_RECORD(ReviewReq, KESH_F(ids, "ids"), KESH_F(id, "id"));
// Of these members the reply takes up verb, item and id. The others only have to be of the right
// kind.
struct ScratchReq {
  std::string verb, repository, item, words, ends, agent, agent_id, session;
  RequestID id;
};
KESH_JSON_RECORD(ScratchReq, KESH_F(verb, "verb"), KESH_F(repository, "repository"),
                 KESH_F(item, "item"), KESH_F(words, "words"), KESH_F(ends, "ends"),
                 KESH_F(agent, "agent"), KESH_F(agent_id, "agent_id"),
                 KESH_F(session, "session"), KESH_F(id, "id"));
// Has no id member, and neither has its reply, so an id sent with assign_mission is ignored.
// Answering tests for the member at compile time because of this record.
struct AssignReq {
  std::string session, title;
};
KESH_JSON_RECORD(AssignReq, KESH_F(session, "session"), KESH_F(title, "title"));

// Replies, keys in the contract's order.
struct RulesResult {
  std::string type = "rules_result";
  bool ok = false;
  // The record is filled by position in Fallbacks. These are strings in a row, so changing their
  // order here without changing it there would still compile and put values under the wrong keys.
  std::string verb, offer, rule, detail;
  RequestID id;
};
// Members marked kOmitEmpty vanish from the line when empty, while verb is written even as "". A
// request with offer O3 and no rule therefore gets a reply with no "rule" key.
KESH_JSON_RECORD(RulesResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(verb, "verb"),
                 KESH_F(offer, "offer", json::kOmitEmpty),
                 KESH_F(rule, "rule", json::kOmitEmpty),
                 KESH_F(detail, "detail", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));
struct LookedResult {
  std::string type = "looked_result";
  bool ok = false;
  // Never set by the fallback. A default Time is written as null, and the key stays in the line
  // because it is not marked kOmitEmpty.
  Time mark;
  std::string detail;
  RequestID id;
};
KESH_JSON_RECORD(LookedResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(mark, "mark", wire::kTime), KESH_F(detail, "detail", json::kOmitEmpty),
                 KESH_F(id, "id", json::kOmitEmpty));
// The refusal sentence goes into error here, not into a detail member as in most of the other
// replies. The unread count stays 0 and is still written.
struct MarkReadResult {
  std::string type = "mark_read_result";
  Time at;
  bool ok = false;
  std::string agent, mission;
  int64_t unread = 0;
  std::string error;
  RequestID id;
};
KESH_JSON_RECORD(MarkReadResult, KESH_F(type, "type"), KESH_F(at, "at", wire::kTime),
                 KESH_F(ok, "ok"), KESH_F(agent, "agent"),
                 KESH_F(mission, "mission", json::kOmitEmpty), KESH_F(unread, "unread"),
                 KESH_F(error, "error", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));
// Only suggestion, sentence and id are filled for a refusal. The members that would describe a
// fold stay empty and are left out of the line.
struct WorkFoldResult {
  std::string type = "work_fold_result";
  bool ok = false;
  int64_t suggestion = 0;
  std::string into;
  std::vector<std::string> folded, already_folded;
  std::string sentence, task;
  RequestID id;
};
KESH_JSON_RECORD(WorkFoldResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(suggestion, "suggestion"), KESH_F(into, "into", json::kOmitEmpty),
                 KESH_F(folded, "folded", json::kOmitEmpty),
                 KESH_F(already_folded, "already_folded", json::kOmitEmpty),
                 KESH_F(sentence, "sentence"), KESH_F(task, "task", json::kOmitEmpty),
                 KESH_F(id, "id", json::kOmitEmpty));
// Filled by position like RulesResult, so the order of its members matters to the code in
// Fallbacks.
struct WorkFoldDismissResult {
  std::string type = "work_fold_dismiss_result";
  bool ok = false;
  int64_t suggestion = 0;
  std::string sentence;
  RequestID id;
};
KESH_JSON_RECORD(WorkFoldDismissResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(suggestion, "suggestion"), KESH_F(sentence, "sentence"),
                 KESH_F(id, "id", json::kOmitEmpty));
struct TrackAgentResult {
  std::string type = "track_agent_result";
  bool ok = false;
  std::string name, wrote;
  bool created = false;
  // Left without a value, which is written as null. The key is not dropped, because it lacks
  // kOmitEmpty, unlike wrote above.
  std::optional<std::string> agent_id;
  std::string detail;
  Time at;
  RequestID id;
};
KESH_JSON_RECORD(TrackAgentResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(name, "name"),
                 KESH_F(wrote, "wrote", json::kOmitEmpty), KESH_F(created, "created"),
                 KESH_F(agent_id, "agent_id"), KESH_F(detail, "detail"),
                 KESH_F(at, "at", wire::kTime), KESH_F(id, "id", json::kOmitEmpty));
struct ReviewOutputResult {
  std::string type = "review_output_result";
  bool ok = false;
  int64_t count = 0;
  std::string detail;
  Time at;
  RequestID id;
};
KESH_JSON_RECORD(ReviewOutputResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(count, "count"), KESH_F(detail, "detail", json::kOmitEmpty),
                 KESH_F(at, "at", wire::kTime), KESH_F(id, "id", json::kOmitEmpty));
struct ScratchpadResult {
  std::string type = "scratchpad_result";
  bool ok = false;
  // The repository stays empty even when the request names one, so the key does not appear in the
  // refusal.
  std::string verb, repository, item, detail;
  RequestID id;
};
KESH_JSON_RECORD(ScratchpadResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(verb, "verb"),
                 KESH_F(repository, "repository", json::kOmitEmpty),
                 KESH_F(item, "item", json::kOmitEmpty),
                 KESH_F(detail, "detail", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));
struct AssignMissionResult {
  std::string type = "assign_mission_result";
  bool ok = false;
  std::string session, cart, title, detail;
  Time at;
};
KESH_JSON_RECORD(AssignMissionResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(session, "session"), KESH_F(cart, "cart", json::kOmitEmpty),
                 KESH_F(title, "title"), KESH_F(detail, "detail"),
                 KESH_F(at, "at", wire::kTime));

// A line decoded as Req and answered with make(request, now, sentence).
// Without a stopping sentence a line that does not decode is a bad request
// and the reply carries the fallback's own sentence; with one, the members
// of a line that does not decode stay empty (its id is still echoed when it
// reads) and the reply carries the stopping sentence.
using Answer = std::function<Result<std::string>(std::string_view line,
                                                 std::optional<std::string_view> stopping)>;

// Builds the answer for one request type. Req decides which lines fit, and make turns the decoded
// request, the current time and a sentence into the reply record. The text behind own is not
// copied: the returned function keeps only the view, so the caller has to pass text that lives as
// long as the table, such as a literal.
template <class Req, class Make>
Answer Answering(std::string_view own, Make make) {
  return [own, make](std::string_view line,
                     std::optional<std::string_view> stopping) -> Result<std::string> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!stopping) {
      // The error goes back unsent. HandleFallback puts "bad request: " in front of it and sends
      // the error line.
      if (!req) return Fail(std::move(req).error());
      return wire::MarshalLine(make(*req, Now(), own));
    }
    // A failed decoding starts again from an empty Req, so the reply never carries some members of
    // a broken line and not others.
    Req r = req ? std::move(*req) : Req{};
    // Checked at compile time for each Req, so a record without an id, such as AssignReq, skips
    // this block instead of failing to compile.
    if constexpr (requires { r.id; }) {
      // Decodes the line a second time, for its id alone. With {"type":"looked","at":5,"id":"d1"}
      // the time spoils the first decoding, but d1 is still read and echoed. If this fails as
      // well, the id stays empty and is left out of the reply.
      if (!req) r.id = wire::DecodeLine<wire::Correlated>(line).value_or(wire::Correlated{}).id;
    }
    return wire::MarshalLine(make(r, Now(), *stopping));
  };
}

// An entry given only its answer keeps refusal_record true; the two entries that differ pass false
// as a second value.
struct Fallback {
  Answer answer;
  // Answered with its reply record while stopping; otherwise the stopping
  // refusal of the verb is an error line.
  bool refusal_record = true;
};

// Maps a request type to its fallback. The table is built on the first call, which the language
// runs once even when threads race for it, and nothing changes it afterwards. It is never deleted,
// so it stays usable while other static objects are destroyed at exit. The keys are views of
// string literals.
const std::unordered_map<std::string_view, Fallback>& Fallbacks() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Fallback>();
    (*t)["rules"] = {Answering<RulesReq>("this daemon keeps no standing rules",
                                         [](const RulesReq& r, Time, std::string_view why) {
                                           // The values follow the member order of RulesResult.
                                           // The time is unnamed because this reply has no "at".
                                           return RulesResult{"rules_result", false, r.verb,
                                                              r.offer, r.rule, std::string(why),
                                                              r.id};
                                         })};
    (*t)["looked"] = {Answering<LookedReq>("this daemon keeps no mark",
                                           [](const LookedReq& r, Time, std::string_view why) {
                                             LookedResult out;
                                             out.detail = std::string(why);
                                             out.id = r.id;
                                             return out;
                                           })};
    (*t)["mark_read"] = {Answering<MarkReadReq>(
        "this daemon does not record reads",
        [](const MarkReadReq& r, Time now, std::string_view why) {
          MarkReadResult out;
          out.at = now;
          out.agent = r.agent;
          out.mission = r.mission;
          // The sentence is either the fallback's own or the stopping one. Answering chooses, so
          // this code is the same for both.
          out.error = std::string(why);
          out.id = r.id;
          return out;
        })};
    // One sentence for both fold requests, so that their refusals read alike.
    constexpr std::string_view kNoWorkStore =
        "this daemon keeps no work store — nothing was changed";
    (*t)["work_fold"] = {
        Answering<FoldReq>(kNoWorkStore, [](const FoldReq& r, Time, std::string_view why) {
          WorkFoldResult out;
          out.suggestion = r.suggestion;
          out.sentence = std::string(why);
          out.id = r.id;
          return out;
        })};
    (*t)["work_fold_dismiss"] = {
        Answering<FoldReq>(kNoWorkStore, [](const FoldReq& r, Time, std::string_view why) {
          return WorkFoldDismissResult{"work_fold_dismiss_result", false, r.suggestion,
                                       std::string(why), r.id};
        })};
    // Makes the entry for both tracking requests, which differ only in their sentence. The reply
    // type is track_agent_result for untrack_agent too.
    auto track = [](std::string_view own) {
      return Fallback{
          Answering<TrackReq>(own, [](const TrackReq& r, Time now, std::string_view why) {
            TrackAgentResult out;
            out.name = r.name;
            out.detail = std::string(why);
            out.at = now;
            out.id = r.id;
            return out;
          })};
    };
    (*t)["track_agent"] = track("this daemon does not write agent declarations");
    (*t)["untrack_agent"] = track("this daemon does not edit agent declarations");
    (*t)["review_output"] = {
        Answering<ReviewReq>("this daemon does not record reviews",
                             [](const ReviewReq& r, Time now, std::string_view why) {
                               // The count keeps its default of 0. The false that closes this
                               // entry makes RefuseFallback decline it, so while stopping this
                               // record is not sent.
                               ReviewOutputResult out;
                               out.detail = std::string(why);
                               out.at = now;
                               out.id = r.id;
                               return out;
                             }),
        false};
    (*t)["scratchpad"] = {
        Answering<ScratchReq>("this daemon keeps no scratchpad",
                              [](const ScratchReq& r, Time, std::string_view why) {
                                ScratchpadResult out;
                                out.verb = r.verb;
                                out.item = r.item;
                                out.detail = std::string(why);
                                out.id = r.id;
                                return out;
                              })};
    (*t)["assign_mission"] = {
        Answering<AssignReq>("this daemon does not assign missions",
                             [](const AssignReq& r, Time now, std::string_view why) {
                               // As with review_output, the entry ends in false, so this record is
                               // sent only by HandleFallback.
                               AssignMissionResult out;
                               out.session = r.session;
                               out.title = r.title;
                               out.detail = std::string(why);
                               out.at = now;
                               return out;
                             }),
        false};
    return t;
  }();
  return *table;
}

}  // namespace

// Returns whether the type has a fallback, not whether the request succeeded. On true exactly one
// line was handed to the client, a reply or an error; on false nothing was sent and the caller
// still has to deal with the request.
bool Server::HandleFallback(Client& c, std::string_view type, std::string_view line) {
  const auto& table = Fallbacks();
  auto it = table.find(type);
  if (it == table.end()) return false;
  // Passing no stopping sentence selects the strict mode, in which a line that does not decode
  // gives an error.
  Result<std::string> reply = it->second.answer(line, std::nullopt);
  if (!reply) {
    // The topic is left empty here, whereas RefuseFallback passes the type.
    SendErr(c, "", "bad request: " + reply.error().text());
    return true;
  }
  SendLine(c, std::move(*reply));
  return true;
}

// Answers a request with the given stopping sentence in its usual reply record. For rules this
// sends a rules_result with the sentence as its detail.
bool Server::RefuseFallback(Client& c, std::string_view type, std::string_view line,
                            std::string_view sentence) {
  const auto& table = Fallbacks();
  auto it = table.find(type);
  // False covers two cases: a type without a fallback, and one whose refusal is to be an error
  // line, such as review_output. Nothing has been sent in either, so the caller must still answer.
  if (it == table.end() || !it->second.refusal_record) return false;
  Result<std::string> reply = it->second.answer(line, sentence);
  // A line that does not decode is no failure here, since Answering replies with empty members.
  // What remains is a reply that can't be encoded, hence the different wording from
  // HandleFallback.
  if (!reply) {
    SendErr(c, type, "could not encode the reply: " + reply.error().text());
    return true;
  }
  SendLine(c, std::move(*reply));
  return true;
}

}  // namespace kesh::server
