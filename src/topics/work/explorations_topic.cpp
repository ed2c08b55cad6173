/*
 * Turns the work store's explorations into the topic a build publishes, and answers a request for
 * one exploration from that topic and a new store read. A build calls explorationsReadLocked for
 * the rows or the note, then explorationsLocked, which shapes the topic and stores it with the
 * declaring list in the engine's question state. The detail request loads those two pointers
 * later, looks for its row by id and hands both to planview with the view it has just read. Both
 * paths shape a round's question through roundQuestion, so list and detail ask it in the same
 * form.
 */
#include "topics/work/explorations_topic.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/mirel_names.h"
#include "engine/family_needs.h"
#include "platform/words.h"
#include "topics/work/detail_reads.h"
#include "topics/work/board_questions.h"
#include "topics/work/internal/units.h"
#include "topics/work/observed_runs.h"
#include "topics/work/plan_read.h"
#include "work/explorations/explore.h"

namespace kesh::topics::work {

planview::explorationRead explorationReadOf(const engine::WorkRead* read, std::string_view noStore) {
  const std::string remote = fmt::format("explorations live on a {}'s own work store in this version.",
                                         platform::kWords.machine);
  auto [views, note] =
      workRecordsOf<kesh::work::ExplorationView>(read, noStore, remote, [](const kesh::work::WorkTopic& t) {
        // The read flag tells a store that keeps no explorations from one that was asked for them:
        // unset gives the remote sentence, set with an error gives that error, and set without one
        // gives the rows.
        return recordPick<kesh::work::ExplorationView>{&t.Explorations, &t.ExplorationsErr, t.ExplorationsRead};
      });
  return {.views = std::move(views), .note = std::move(note)};
}

std::string noExplorationsNoteLocked(engine::Engine& e) {
  return noWorkNote(e.Needs().WorkErrLocked(), "explorations");
}

// Recasts the stored request as a board question so that durableQuestion can shape it, then
// corrects what differs for a round.
wire::Question roundQuestion(std::string_view step, const kesh::work::HumanRequest& q) {
  kesh::work::OpenQuestion o;
  o.ID = q.ID;
  o.Question = q.Question;
  o.AskedAt = q.AskedAt;
  // The asker is mapped rather than copied: "the daemon's scan" comes out as "kesh".
  o.Session = planview::explorationAsker(q.AskedBySession);
  o.Addressee = q.Addressee;
  o.Kind = q.Kind;
  o.Options = q.Options;
  o.Recommended = q.Recommended;
  o.RuleKey = q.RuleKey;
  o.AskAgent = q.AskAgent;
  // Answered() has to hold before AnsweredAt is dereferenced.
  if (q.Answered()) {
    kesh::work::QuestionAnswer a;
    a.By = q.AnsweredBy;
    a.At = *q.AnsweredAt;
    a.Via = q.AnsweredVia;
    a.RelayedBy = q.RelayedBySession;
    a.Options = q.ChosenOptions;
    a.Words = q.Answer;
    a.Event = q.Event;
    o.Answer = std::move(a);
  }
  wire::Question out = durableQuestion(q.AskAgent, Time{}, nullptr, o);
  // A round's question hangs on a step, so the task and the age durableQuestion worked out are
  // dropped and the step is put in.
  out.task.clear();
  out.step = std::string(step);
  out.age_s = 0;
  return out;
}

namespace {

// Adapts roundQuestion to planview's argument order. It captures nothing, and it gives a question
// for every request it is called with.
planview::RoundQuestionFn explorationQuestions() {
  return [](const kesh::work::HumanRequest& q, std::string_view step) -> std::optional<wire::Question> {
    return roundQuestion(step, q);
  };
}

}  // namespace

std::optional<planview::explorationRead> explorationsReadLocked(engine::Engine& e, const engine::WorkRead* read) {
  // Without a store the note says so; with one, a build that read nothing
  // yet says that.
  if (e.Needs().HasWorkLocked() && read == nullptr) return std::nullopt;
  // Reached with a null read only when no store is open. A read that is not null is used even if
  // no store is open now.
  return explorationReadOf(read, noExplorationsNoteLocked(e));
}

std::shared_ptr<const wire::Explorations> explorationsLocked(engine::Engine& e, const planview::explorationRead* got,
                                                            const std::vector<wire::PlanRow>* plans,
                                                            std::shared_ptr<const std::vector<std::string>> declaring,
                                                            std::vector<wire::UntiedSession> untied) {
  // A null list becomes an empty one, so it can be dereferenced below and readers find a list
  // after the first build.
  if (!declaring) declaring = std::make_shared<const std::vector<std::string>>();
  planview::explorationsInputs in;
  in.read = got;
  in.plans = plans;
  in.live = [&e](const std::string& s) { return e.Needs().SessionLive(s); };
  // The owner's zone: the run observer's, else the machine's own.
  in.loc = ObserverZone(e);
  in.mirelIn = engine::mirelRunsAs(*declaring);
  in.question = explorationQuestions();
  wire::Explorations built = planview::explorationsTopic(in);
  built.untied_sessions = std::move(untied);
  auto topic = std::make_shared<const wire::Explorations>(std::move(built));
  QuestionsState& st = StateOf(e);
  // The topic is already const here, and the caller gets the same object that readers load. These
  // are two separate swaps, the topic first; declaring is moved last because mirelRunsAs reads it
  // above.
  st.explorations.store(topic);
  st.mirelDeclaring.store(std::move(declaring));
  return topic;
}

std::shared_ptr<const wire::Explorations> ExplorationsPublished(engine::Engine& e) {
  return StateOf(e).explorations.load();
}

std::shared_ptr<const std::vector<std::string>> MirelDeclaringPublished(engine::Engine& e) {
  return StateOf(e).mirelDeclaring.load();
}

ExplorationDetailResult explorationDetailAt(engine::Engine& e, const Context& ctx,
                                                    const ExplorationDetailReq& req, Time now,
                                                    const TimeZone& zone) {
  auto fail = [&req](std::string_view status, std::string message) {
    return ExplorationDetailFailure(req, status, std::move(message));
  };
  if (!Valid(req))
    return fail("invalid_request", "an exploration detail request needs a request id and an exploration id (E-n)");
  engine::FamilyNeeds needs = e.Needs();
  if (!needs.HasWork())
    return fail("unavailable", fmt::format("the work service is unavailable on {}", platform::kWords.this_machine));
  kesh::work::ExploreStore* store = needs.ExplorationReader();
  if (store == nullptr)
    return fail("unavailable", fmt::format("explorations live on a {}'s own work store in this version.",
                                           platform::kWords.machine));
  Result<kesh::work::ExplorationView> view = store->GetExploration(ctx, req.subject);
  if (!view) {
    // A refusal is the store's own sentence about the request and is passed on as it stands; other
    // errors mean the read itself failed.
    if (const Refusal* r = AsRefusal(view.error())) return fail("not_found", r->sentence);
    return fail("unavailable", "the exploration could not be read: " + view.error().text());
  }
  // Checked even after a successful read, so an answer that came too late is reported as a
  // timeout.
  if (ctx.IsDone()) return fail("unavailable", "the exploration read timed out; try again");
  // Points into the published topic, which must stay held until the detail is built. It stays null
  // when no build has listed this exploration, and the detail is made without it.
  const wire::ExplorationRow* row = nullptr;
  std::shared_ptr<const wire::Explorations> published = ExplorationsPublished(e);
  if (published && published->explorations) {
    for (const wire::ExplorationRow& r : *published->explorations) {
      if (r.id == view->Exploration.ID) {
        row = &r;
        break;
      }
    }
  }
  std::shared_ptr<const std::vector<std::string>> declaring = MirelDeclaringPublished(e);
  ExplorationDetailResult out;
  out.request_id = req.request_id;
  out.subject = req.subject;
  out.status = "ok";
  out.fetched_at = now;
  // Before the first build there is no declaring list, and an empty one is used.
  out.detail = planview::explorationDetailOf(*view, row, zone,
                                             engine::mirelRunsAs(declaring ? *declaring : std::vector<std::string>{}),
                                             explorationQuestions());
  return BoundedExplorationDetailResult(std::move(out));
}

ExplorationDetailResult ExplorationDetail(engine::Engine& e, const Context& ctx,
                                                  const ExplorationDetailReq& req) {
  return explorationDetailAt(e, ctx, req, e.clock().Now(), TimeZone::Local());
}

}  // namespace kesh::topics::work
