#pragma once
// The questions the owner meets on the work board: durable ones asked
// through the work store, and live ones a running Claude Code session is
// showing through AskUserQuestion, read from the registry's in-flight calls
// and the session's transcript. Both become the one wire record with stable
// ids and ages; the live ones learn which tasks they hold up; questions and
// task details take what GitHub last said about their pull requests.
//
// Pure over their inputs except liveQuestionsLocked, which reads the
// engine's registry and settings: the caller holds the engine's main lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "hooks/event.h"
#include "wire/questions.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "work/core/detail.h"
#include "work/core/questionfacts.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::outputs {
struct State;
struct PRState;
}  // namespace kesh::outputs
namespace kesh::registry {
struct State;
}
namespace kesh::txread {
class Roots;
}

namespace kesh::topics::work {

// Whole seconds from t to now, the fraction dropped; zero for the zero time
// or a time after now.
int64_t ageS(Time t, Time now);

// A stored question as the board shows it, with the queue's agent name.
// Its agent id, repositories and rule offer are the build's to set. forge
// may be null: no linked pull request is known then.
wire::Question durableQuestion(std::string_view agent, Time now, const ::kesh::outputs::State* forge,
                               const kesh::work::OpenQuestion& q);

// The candidates GitHub has answered for, with its state; in order.
std::vector<kesh::work::QuestionPR> knownQuestionPRs(const std::vector<kesh::work::QuestionPR>& candidates,
                                               const ::kesh::outputs::State* forge);
// The answer's change time; none when zero.
std::optional<Time> changedAt(const ::kesh::outputs::PRState& answer);
std::vector<wire::QuestionPR> wireQuestionPRs(const std::vector<kesh::work::QuestionPR>& candidates,
                                              const ::kesh::outputs::State* forge);
// Fills the pull-request states of a detail's question, artifacts and
// latest outputs in place, clearing what an earlier attachment left.
void attachDetailForge(kesh::work::Detail* d, const ::kesh::outputs::State* forge);

// One prompt of a live call as the board shows it.
wire::Question liveQuestion(const wire::Session& row, std::string_view agent, std::string_view tool_use_id,
                            int64_t index, std::string_view text, bool multiple,
                            const std::vector<hooks::AskOption>& options, Time asked, bool lost, Time now);

// Opens transcripts for the live questions; made on first use.
using RootsFor = std::function<const ::kesh::txread::Roots&()>;
// The live questions of the sessions topic's rows from the registry's
// record of in-flight calls, oldest first, equal times by id.
std::vector<wire::Question> liveQuestionsOf(const wire::Sessions& ses, const ::kesh::registry::State& reg,
                                            const RootsFor& roots, Time now);
// The ids of the state's sessions with an open prompt of their own.
using OpenPrompts = std::set<std::string, std::less<>>;
OpenPrompts openPromptsOf(const ::kesh::registry::State* reg);
// As above, open being openPromptsOf(&reg).
std::vector<wire::Question> liveQuestionsOf(const wire::Sessions& ses, const ::kesh::registry::State& reg,
                                            const OpenPrompts& open, const RootsFor& roots, Time now);
// The same over the engine's registry and transcript folders; none without
// a sessions topic or a registry. The engine's main lock held.
std::vector<wire::Question> liveQuestionsLocked(engine::Engine& e, const wire::Sessions* ses, Time now);

// Per asking session the open questions of the queues, per lease holder
// the "active" tasks it holds, in task id order.
struct boardIndex {
  std::map<std::string, int64_t, std::less<>> asks;
  std::map<std::string, std::vector<wire::QuestionTaskRef>, std::less<>> holds;
};
boardIndex indexBoard(const wire::Work* w);

// What answering a live question lets go on; none when it holds nothing up.
std::optional<wire::QuestionUnblocks> liveUnblocks(const wire::Question& q,
                                                   const std::vector<wire::QuestionTaskRef>& held);
// Sets the live questions' unblocks in place.
void deriveQuestionFacts(wire::Work& w, const boardIndex& idx);
void deriveQuestionFacts(std::vector<wire::Question>& live, const boardIndex& idx);

}  // namespace kesh::topics::work
