/*
 * Turns a recorded answer into at most one message per question and a sentence for the reply.
 * subjectOf first works out whose lane the answer concerns and in what words; decideTell then
 * picks among silence, the asker, a lane session and a held notice, making the send itself.
 * tellAnswerIn stores that outcome on the question before it goes on to the closed answers, and
 * toldSentence words it. One TellRegistry is passed by reference through a whole call. Failed
 * sends and failed notice writes come back as text in answerTold, not as errors.
 */
#include "worktool/tell_answers.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "builtins/builtins.h"
#include "forge/notices.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "repos/checkout_resolver.h"
#include "work/core/questions.h"
#include "work/core/records.h"
#include "work/core/repository.h"

namespace kesh::worktool {

namespace {

// Keeps the sentences readable when the agent is blank: "  " gives "its agent", " fenlow " gives
// "fenlow".
std::string tellAgentWords(std::string_view agent) {
  std::string a(TrimSpace(agent));
  return a.empty() ? "its agent" : a;
}

// A send the registry made, as an answerTold of the session it reached.
answerTold tellSentTo(std::string_view session, const messaging::AutomatedResult& r, const tellSubject& sub) {
  // How is copied from the channel the send reports, and toldSentence has words for "socket" and
  // "queue" only. Why, Other and Self keep their defaults here; decideTell fills in Why and Other
  // when the session is not the asker.
  answerTold t;
  t.Session = std::string(session);
  t.How = r.Channel;
  t.Agent = sub.Agent;
  return t;
}

}  // namespace

// Returns a reference to one process-wide function, so assigning through it changes the registry
// that tellAnswers and answerRecorded build from then on. Whoever replaces it must put the old one
// back.
TellRegistryFunc& newTellRegistry() {
  static TellRegistryFunc f = [](const config::Config& cfg) { return selfreport::TellRegistry(cfg); };
  return f;
}

// The store's wording for a missing session becomes "", so callers test one condition, empty, for
// "nobody to go back to".
std::string askedBy(const work::HumanRequest& q) {
  std::string s(TrimSpace(q.AskedBySession));
  if (s == "an unbound session") return "";
  return s;
}

// Starts from the task's assignment and the plain wording, then overrides them by case. Continue
// has to be set before AskerText, which is built from it. The draft case returns before the
// subject's kind is looked at.
tellSubject subjectOf(const work::Answered& a) {
  tellSubject sub;
  const std::string subject = a.Question.Subject();
  sub.Agent = a.Task.Assignment;
  sub.Repository = a.Repository;
  sub.Continue = work::AnswerContinue(a);
  sub.AskerText = work::AnsweredWith(subject, a.Question, sub.Continue);
  if (a.WasDraft) {
    sub.AskerText = work::AnsweredDraftAsk(a.Question, a.Task);
    return sub;
  }
  const std::string kind = work::SubjectKind(subject);
  // A launch step keeps the agent that asked even when it is blank, whereas other steps fall back
  // to mirel. LaunchAsk later keeps decideTell from trying the lane or holding a notice. A step
  // answer that carries no Step view takes the branch below.
  if (kind == "step" && a.Step && a.Step->Step.Kind == "launch") {
    sub.Agent = std::string(TrimSpace(a.Question.AskAgent));
    sub.LaunchAsk = true;
    if (const builtins::Agent* b = builtins::Of(sub.Agent)) sub.BuiltIn = std::string(b->Name);
  } else if (kind == "step") {
    // The agent whose plan asked: the project manager unless another agent
    // made the plan, whose lane then hears the answer.
    const std::string asking(TrimSpace(a.Question.AskAgent));
    // For a built-in, Agent and BuiltIn both take its listed name, so the lane search can go by
    // the built-in. Any other maker leaves BuiltIn empty and is found by agent name alone.
    if (const builtins::Agent* b = builtins::Of(asking.empty() ? std::string_view("mirel") : asking))
      sub.Agent = sub.BuiltIn = std::string(b->Name);
    else
      sub.Agent = asking;
  } else if (kind == "round") {
    sub.Agent = sub.BuiltIn = "wrenfold";
  } else {
    // The wording for a held task is used only when the hold belongs to the session that asked.
    // decideTell makes the same comparison, so the text and the choice to send regardless of
    // liveness go together.
    const std::string asker = askedBy(a.Question);
    if (!asker.empty() && TrimSpace(a.Task.ReservedFor) == asker) sub.AskerText = work::AnsweredAsk(a.Question, a.Task);
  }
  return sub;
}

newestLive newestLiveOfLane(selfreport::TellRegistry& tr, std::string_view agent, std::string_view built_in,
                            std::string_view repository, std::string_view left_out) {
  selfreport::LaneLive lane = selfreport::LiveOfLane(tr, agent, built_in, repository, left_out);
  newestLive out;
  // Copied before the empty return, because a lane whose one session was left out has no sessions
  // to offer, and decideTell must tell that apart from a lane with nobody running.
  out.left_out = lane.left_out;
  if (lane.sessions.empty()) return out;
  const registry::State& st = tr.State();
  // A session id that the state does not hold gets a default Time instead of a null dereference.
  auto started = [&st](const std::string& id) {
    const registry::Session* s = st.FindSession(id);
    return s != nullptr ? s->StartedAt : Time{};
  };
  out.session = *std::min_element(lane.sessions.begin(), lane.sessions.end(),
                                  [&](const std::string& x, const std::string& y) {
                                    const Time tx = started(x), ty = started(y);
                                    // Reversed on purpose: min_element then yields the latest
                                    // start. With starts 30, 5 and 5 minutes ago, the two at 5 tie
                                    // and the smaller id wins, so the choice does not depend on
                                    // the order of the list.
                                    if (tx != ty) return tx > ty;
                                    return x < y;
                                  });
  out.found = true;
  return out;
}

// A repository id with a known origin passes its owner and name on, so
// "remote:github.com/Acme/Widgets" gives "acme-widgets". Without an origin both stay empty and
// AgentScopeOf works from the id alone.
std::string answerScope(std::string_view repository) {
  if (TrimSpace(repository).empty()) return "";
  std::string name, owner;
  const std::string origin = work::RepositoryOrigin(repository);
  if (!origin.empty()) {
    outputs::NameOwner no = outputs::OriginNameOwner(origin);
    name = no.name;
    owner = no.owner;
  }
  return registry::AgentScopeOf(repository, name, owner);
}

// An empty result is what holdAnswerNotice takes as "cannot be addressed", so both blanks are
// caught here, before an id is formed from half its parts.
std::string answerAgentID(std::string_view repository, std::string_view addressee) {
  const std::string scope = answerScope(repository);
  const std::string name(TrimSpace(addressee));
  if (scope.empty() || name.empty()) return "";
  return registry::AgentID(scope, name);
}

// A repository may declare its own agent under a built-in's name. If it has its own mirel, the
// built-in goes by kesh-mirel there, and a notice under plain mirel would be addressed to the
// wrong agent.
std::string answerAddressee(selfreport::TellRegistry& tr, const work::Answered& a, const tellSubject& sub) {
  if (!sub.BuiltIn.empty()) {
    auto [local, ok] = registry::LocalBuiltIn(&tr.State(), answerScope(a.Repository), sub.BuiltIn);
    if (ok && !local.empty()) return local;
  }
  return sub.Agent;
}

// The last resort of decideTell. It gives "notice" when the write succeeded and "none" when no
// agent id can be formed or the file cannot be changed; in each case the caller's reason opens
// Why.
answerTold holdAnswerNotice(selfreport::TellRegistry& tr, const work::Answered& a, const tellSubject& sub,
                            std::string_view reason) {
  answerTold t;
  const std::string addressee = answerAddressee(tr, a, sub);
  t.Agent = addressee;
  const std::string id = answerAgentID(sub.Repository, addressee);
  if (id.empty()) {
    t.How = "none";
    t.Why = std::string(reason) + "; the record names no repository, so no next session of " +
            tellAgentWords(addressee) + " can be addressed";
    return t;
  }
  const Time now = Now();
  outputs::HeldNotice n;
  n.AgentID = id;
  n.Kind = "answer";
  n.QuestionID = a.Question.ID;
  n.Subject = a.Question.Subject();
  // The notice may be read much later, when the work has moved on, so the next step is made
  // conditional. An empty Continue stays empty, so no clause starts with a comma.
  std::string clause = sub.Continue;
  if (!clause.empty()) clause += ", if it is still open";
  n.Text = work::AnsweredOtherAsk(askedBy(a.Question), addressee, n.Subject, a.Question, clause);
  // At is the time of the answer, falling back to now when the question has none; Seen is the time
  // this notice was made. The two can differ when telling comes after answering.
  n.At = a.Question.AnsweredAt.value_or(now);
  n.Seen = now;
  // The change is made inside Update, on the set it hands over, so HoldNotice works on the file's
  // current notices and not on an earlier copy.
  Status held = outputs::NewNotices(tr.Cfg().StateDir).Update(now, [&](outputs::Notices& set) {
    outputs::HoldNotice(set, n, now);
  });
  if (!held) {
    t.How = "none";
    t.Why = std::string(reason) + "; the notice could not be written: " + held.error().text();
    return t;
  }
  // Session carries the agent id here, not a session id, since the session that will read the
  // notice is not known yet.
  t.Session = id;
  t.How = "notice";
  t.Why = std::string(reason);
  return t;
}

// A draft's answer goes to its asker or to nobody: there is no lane search and no notice, because
// the filed draft already reaches the agent as a task.
answerTold tellDraft(selfreport::TellRegistry& tr, const tellSubject& sub, std::string_view asker) {
  answerTold t;
  t.Agent = sub.Agent;
  if (!asker.empty() && tr.Live(std::string(asker))) {
    messaging::AutomatedResult r = selfreport::SendToSessionIn(tr.Cfg(), tr.State(), asker, sub.AskerText);
    if (r.Sent) return tellSentTo(asker, r, sub);
    t.How = "none";
    t.Why = "the write to the session that asked (" + std::string(asker) + ") failed: " + r.Why;
    return t;
  }
  t.How = "none";
  t.Why = "the session that asked has ended; a filed draft reaches its agent's board as a task";
  return t;
}

// The order of the tests is the rule: relayed by the asker, then draft, then the asker itself,
// then the lane, then a notice. Each return ends the search, so one answer causes at most one
// send.
answerTold decideTell(selfreport::TellRegistry& tr, const work::Answered& a, std::string_view relaying) {
  const std::string asker = askedBy(a.Question);
  const std::string relayer(TrimSpace(relaying));
  const tellSubject sub = subjectOf(a);
  const std::string subject = a.Question.Subject();
  // The empty check matters: with no asker and no relayer both strings are "", and they would
  // otherwise match and silence the tell. This test also comes before the draft case, so an asker
  // that relays its own draft's answer gets no message.
  if (!asker.empty() && asker == relayer) {
    answerTold t;
    t.How = "none";
    t.Self = true;
    t.Why = "the session that asked relayed the answer and reads it in the reply";
    t.Agent = sub.Agent;
    return t;
  }
  if (a.WasDraft) return tellDraft(tr, sub, asker);

  // A hold for the asker is tested before AskerMoved and before liveness, so it wins over both.
  // tr.Live is asked only when neither of those settles the matter.
  bool reachable = false;
  if (asker.empty())
    reachable = false;
  else if (TrimSpace(a.Task.ReservedFor) == asker)
    reachable = true;  // held for the asker: it will act on it, so try it whatever its liveness
  else if (a.AskerMoved)
    reachable = false;
  else
    reachable = tr.Live(asker);

  if (reachable) {
    messaging::AutomatedResult r = selfreport::SendToSessionIn(tr.Cfg(), tr.State(), asker, sub.AskerText);
    if (r.Sent) return tellSentTo(asker, r, sub);
    // After a failed write to the asker no other session is tried. A launch answer stays on its
    // step; other answers become a notice, which keeps the failure as its reason.
    if (sub.LaunchAsk) {
      answerTold t;
      t.How = "none";
      t.Why = "the write to " + asker + ", which asked, failed: " + r.Why +
              "; a launch step's answer is told only to the session that asked — it stays on " + subject;
      t.Agent = sub.Agent;
      return t;
    }
    return holdAnswerNotice(tr, a, sub, "the write to " + asker + ", which asked, failed: " + r.Why);
  }

  // AskerMoved is tested first, since a moved task passes over its asker even when that session
  // still runs; saying it had ended could then be wrong.
  std::string why;
  if (a.AskerMoved)
    why = "the task moved to " + tellAgentWords(sub.Agent) + " after it was asked";
  else if (!asker.empty())
    why = "the session that asked has ended";
  else
    why = "no session is recorded as having asked";

  if (sub.LaunchAsk) {
    answerTold t;
    t.How = "none";
    const std::string plan = TrimSpace(a.Question.StepPlan).empty() ? "its plan" : a.Question.StepPlan;
    t.Why = why + "; a launch step's answer is told only to the session that asked, so no session outside " + plan +
            " acts on it — it stays on " + subject;
    t.Agent = sub.Agent;
    return t;
  }
  // The relayer is left out of the search because it already has the answer in its reply. If it is
  // the lane's newest session, the next newest is taken.
  newestLive lane = newestLiveOfLane(tr, sub.Agent, sub.BuiltIn, sub.Repository, relayer);
  if (lane.found) {
    const std::string words = work::AnsweredOtherAsk(asker, sub.Agent, subject, a.Question, sub.Continue);
    messaging::AutomatedResult r = selfreport::SendToSessionIn(tr.Cfg(), tr.State(), lane.session, words);
    if (r.Sent) {
      // A successful lane send explains why the asker was passed over. The two notice paths below
      // give the latest obstacle instead: the failed write, or that nobody is running.
      answerTold t = tellSentTo(lane.session, r, sub);
      t.Why = why;
      t.Other = true;
      return t;
    }
    return holdAnswerNotice(tr, a, sub, "the write to " + lane.session + " failed: " + r.Why);
  }
  // Reached only when no other session was found, so here left_out means that the relayer is the
  // lane's one running session. Self keeps toldSentence silent, while Why is still recorded.
  if (lane.left_out) {
    answerTold t;
    t.How = "none";
    t.Self = true;
    t.Why = why + "; the session that relayed the answer is " + tellAgentWords(sub.Agent) +
            "'s only running session in " + selfreport::RepositoryWords(tr, sub.Repository) +
            " and reads it in the reply";
    t.Agent = sub.Agent;
    return t;
  }
  return holdAnswerNotice(tr, a, sub, "none is running in " + selfreport::RepositoryWords(tr, sub.Repository));
}

// Runs after the answer is stored and the tell is made, so a failure is logged and dropped;
// passing it on would make a recorded answer look failed.
void recordTold(const Context& ctx, work::Store& store, int64_t question, const answerTold& t) {
  if (question == 0 || t.How.empty()) return;
  work::AnswerTold told;
  told.Session = t.Session;
  told.How = t.How;
  told.Why = t.Why;
  told.At = Now();
  if (Status s = store.RecordAnswerTold(ctx, question, std::move(told)); !s)
    kesh::Log(fmt::format("kesh: could not record what became of the tell on question {}: {}", question,
                          s.error().text()));
}

// The outcome is recorded before the closed answers are followed. If T1 closed T2 and T2 closed
// T3, the order is T1, T2, T3, and the caller gets T1's result alone.
answerTold tellAnswerIn(const Context& ctx, work::Store& store, selfreport::TellRegistry& tr,
                        const work::Answered& a, std::string_view relaying) {
  answerTold t = decideTell(tr, a, relaying);
  recordTold(ctx, store, a.Question.ID, t);
  for (const work::Answered& closed : a.Closed) (void)tellAnswerIn(ctx, store, tr, closed, relaying);
  return t;
}

// Self is tested first because its How is "none", which would otherwise be worded as "Kesh told
// nobody". A How that is not handled here gives "".
std::string toldSentence(const answerTold& t) {
  if (t.Self) return "";
  const std::string agent = tellAgentWords(t.Agent);
  if (t.How == "socket" || t.How == "queue") {
    const std::string who = work::shortSession(t.Session);
    if (t.Other) return "Kesh told " + agent + "'s running session " + who + ", which did not ask; " + t.Why + ".";
    return "Kesh told the session that asked (" + who + ") on its own " + t.How + ".";
  }
  if (t.How == "notice")
    return "Kesh could not reach a running session of " + agent + " (" + t.Why + "); it is held for " + agent +
           "'s next session.";
  if (t.How == "none") return "Kesh told nobody: " + t.Why + ".";
  return "";
}

// The empty check comes first, so a call with no answers builds no registry. Sentences that are
// empty are skipped, which keeps stray spaces out of the joined text.
std::string tellAnswers(const Context& ctx, const config::Config& cfg, work::Store& store,
                        const std::vector<work::Answered>& answers, std::string_view relaying) {
  if (answers.empty()) return "";
  selfreport::TellRegistry tr = newTellRegistry()(cfg);
  std::vector<std::string> sentences;
  for (const work::Answered& a : answers) {
    std::string s = toldSentence(tellAnswerIn(ctx, store, tr, a, relaying));
    if (!s.empty()) sentences.push_back(std::move(s));
  }
  return Join(sentences, " ");
}

// The registry is built only once the store has accepted the answer. Telling reads the answer by
// reference, so it must come before the answer is moved into the result.
Result<answerRecordedResult> answerRecorded(const Context& ctx, const config::Config& cfg, work::Store& store,
                                            work::AnswerReq req, std::string_view relaying) {
  Result<work::Answered> a = store.Answer(ctx, std::move(req));
  if (!a) return std::unexpected(a.error());
  selfreport::TellRegistry tr = newTellRegistry()(cfg);
  answerRecordedResult out;
  out.told = tellAnswerIn(ctx, store, tr, *a, relaying);
  out.answered = std::move(*a);
  return out;
}

std::string stepAnsweredText(std::string_view step, std::string_view relaying, const work::Answered& a) {
  std::string out = "recorded on " + std::string(step) + " as a RELAY: these are your owner's words, carried by " +
                    std::string(relaying) + ", never your own decision.";
  // The tests below run from the most specific down. A launch step is named as such even when it
  // has also ended, so the reply never claims that its answer freed waiting work.
  if (!a.Step) return out;
  if (a.Step->Step.Kind == "launch") return out + " " + std::string(step) + " is a launch step: the answer moves nothing in the plan.";
  if (a.Step->Ended) return out + " " + std::string(step) + " has ended, and what waited on it is freed.";
  if (!a.Step->State.empty()) return out + " " + std::string(step) + " is now: " + a.Step->State + ".";
  return out;
}

}  // namespace kesh::worktool
