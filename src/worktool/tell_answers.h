#pragma once
// Telling an owner's answer to the session that must act on it: nobody
// (the asker relayed it and reads it in the reply), the session that
// asked, the newest other running session of the agent's lane in that
// repository, or a notice held for the agent's next session. The words go
// over the session's own channel; what became of the tell is recorded on
// the question, and one sentence is given for the reply. A failed tell
// never fails or undoes the recorded answer.
//
// One TellRegistry serves one call on one thread (the registry read once,
// each session judged once); the notices file is changed under its lock.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "selfreport/tell_registry.h"
#include "work/verbs.h"

namespace kesh::worktool {

// What an answer concerns for telling.
struct tellSubject {
  std::string Agent;       // the lane whose work it is
  std::string Repository;  // the repository the answer concerns
  std::string AskerText;   // the words for the session that asked
  std::string Continue;    // what to do next
  std::string BuiltIn;     // the built-in whose sessions form the lane
  bool LaunchAsk = false;  // a launch step's question
};

// What became of one tell.
struct answerTold {
  std::string Session;  // the session told; the agent id of a held notice
  std::string How;      // "socket", "queue", "notice" or "none"
  std::string Why;
  bool Self = false;   // the relaying session reads it in its own reply
  bool Other = false;  // a session that did not ask was told
  std::string Agent;
};

// How one call makes its registry (default: over the configured state
// folder, read on first use). Tests replace it.
using TellRegistryFunc = std::function<selfreport::TellRegistry(const config::Config& cfg)>;
TellRegistryFunc& newTellRegistry();

struct answerRecordedResult {
  work::Answered answered;
  answerTold told;
};
// Records the answer with the store's Answer, then tells it. The store's
// error comes back unchanged and nobody is told.
[[nodiscard]] Result<answerRecordedResult> answerRecorded(const Context& ctx, const config::Config& cfg,
                                                          work::Store& store, work::AnswerReq req,
                                                          std::string_view relaying);

// The work tool's reply to an answer on a plan step (or a round).
std::string stepAnsweredText(std::string_view step, std::string_view relaying, const work::Answered& a);

// Tells each answer (and the answers it closed) with one registry; the
// non-empty sentences of the given answers joined by a space.
std::string tellAnswers(const Context& ctx, const config::Config& cfg, work::Store& store,
                        const std::vector<work::Answered>& answers, std::string_view relaying);
// Decides, records, then tells the closed answers depth first (their
// results are recorded, not returned).
answerTold tellAnswerIn(const Context& ctx, work::Store& store, selfreport::TellRegistry& tr,
                        const work::Answered& a, std::string_view relaying);
// Decides whom to tell and makes the sends it decides on.
answerTold decideTell(selfreport::TellRegistry& tr, const work::Answered& a, std::string_view relaying);
// The reply sentence; empty for Self and for nothing decided.
std::string toldSentence(const answerTold& t);
// Records the tell on the question; question 0 or no How records nothing.
// A failure goes to standard error only.
void recordTold(const Context& ctx, work::Store& store, int64_t question, const answerTold& t);

tellSubject subjectOf(const work::Answered& a);
answerTold tellDraft(selfreport::TellRegistry& tr, const tellSubject& sub, std::string_view asker);

struct newestLive {
  std::string session;
  bool found = false;
  bool left_out = false;
};
// The lane's newest live session (the smaller id first at the same start).
newestLive newestLiveOfLane(selfreport::TellRegistry& tr, std::string_view agent, std::string_view built_in,
                            std::string_view repository, std::string_view left_out);
// Holds the answer for the addressee's next session in the notices file.
answerTold holdAnswerNotice(selfreport::TellRegistry& tr, const work::Answered& a, const tellSubject& sub,
                            std::string_view reason);
// The asking session, trimmed; "" for none or an unbound one.
std::string askedBy(const work::HumanRequest& q);
// The name the notice waits under: a built-in's local name in the
// answer's repository, else the subject's agent.
std::string answerAddressee(selfreport::TellRegistry& tr, const work::Answered& a, const tellSubject& sub);
// The agent id of the addressee in the repository's scope; "" when
// either is blank.
std::string answerAgentID(std::string_view repository, std::string_view addressee);
// The agent-id scope of a repository id; "" for a blank id.
std::string answerScope(std::string_view repository);

}  // namespace kesh::worktool
