/*
 * Settles questions and plan-step checks declared on a pull request, by two routes. answerByEvent
 * works from a transition as it happens; catchUpDeclaredAnswers works from the forge answers
 * already on file. Both hand the store a RefStateChange, and the Answered it returns decides
 * whether anything is said or recorded. Only the catch-up goes on to tell the session here,
 * through tellEventAnswer; answerByEvent leaves its answers to the caller.
 */
#include "topics/outputs/event_answers.h"

#include <memory>

#include "base/strings.h"
#include "engine/engine.h"
#include "topics/outputs/fold.h"
#include "work/core/refs.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

std::string eventObservedBy(std::string_view url) {
  return ToLower(url).find("github.com/") != std::string::npos ? "GitHub" : "the forge";
}

kesh::work::RefStateChange refStateChange(const out::PendingPRTransition& p, const kesh::work::Ref& ref) {
  kesh::work::RefStateChange c;
  c.Ref = ref;
  c.URL = p.URL;
  c.From = p.T.From;
  c.To = p.T.To;
  c.At = p.T.At;
  c.SHA = p.T.SHA;
  c.ObservedBy = eventObservedBy(p.URL);
  return c;
}

EventAnswers answerByEvent(engine::Engine& e, kesh::work::EventAnswerer* store, const std::set<std::string>& skip,
                           const out::PendingPRTransition& p, const kesh::work::Ref& ref,
                           const std::vector<std::string>& tasks) {
  EventAnswers res;
  // The comparison is exact, so a "closed" transition returns before the store is asked.
  if (store == nullptr || tasks.empty() || p.T.To != "merged") return res;
  const kesh::work::RefStateChange c = refStateChange(p, ref);
  for (const std::string& task : tasks) {
    if (skip.contains(task)) continue;
    Result<std::optional<kesh::work::Answered>> a = store->AnswerByEvent(Context::Background(), task, c);
    if (!a) {
      // One task's failure does not stop the rest: if T-1 and T-2 fail and T-3 is answered, err
      // names T-1 and answered holds T-3.
      if (!res.err) res.err = Wrap(a.error(), "answering the question declared on it on " + task);
      continue;
    }
    if (!*a) continue;
    FoldSay(e, "kesh: " + p.URL + " is " + p.T.To + " — answered the question " + task +
                   "'s agent declared on it\n");
    res.answered.push_back(std::move(**a));
  }
  return res;
}

EventTold tellEventAnswer(engine::Engine& e, EventAnswerTells& tells, std::string_view task, std::string_view session,
                          std::string_view text, Time now) {
  const std::string t(task);
  const std::string s(session);
  auto [q, known] = tells.AutomatedQueryFor(session);
  if (!known) {
    FoldSay(e, "kesh: " + t + " was answered by the merge; Kesh has no record of " + s + " to tell\n");
    return {false, "Kesh has no record of " + s, false};
  }
  q.Ask = std::string(text);
  const messaging::AutomatedResult r = messaging::SendAutomated()(e.Config().StateDir, q, now);
  if (r.Sent) {
    FoldSay(e, "kesh: told " + s + " its question on " + t + " was answered by the merge\n");
    return {true, "", false};
  }
  FoldSay(e, "kesh: " + t + " was answered by the merge; could not tell " + s + ": " + r.Why + "\n");
  // Transient is the sender's own verdict; an unknown session, above, is reported as not
  // transient.
  return {false, r.Why, r.Transient};
}

int catchUpDeclaredAnswers(engine::Engine& e, const out::State* s, const std::set<std::string>& busy,
                           EventAnswerTells* tells, Time now) {
  // Held to the end of the call, because lister and answerer are raw pointers obtained from it.
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  kesh::work::DeclaredPRLister* lister = store ? store->Declared() : nullptr;
  kesh::work::EventAnswerer* answerer = store ? store->Answerer() : nullptr;
  if (lister == nullptr || answerer == nullptr || s == nullptr) return 0;
  const Context ctx = Context::Background();
  Result<std::vector<kesh::work::DeclaredQuestion>> open = lister->OpenDeclaredQuestions(ctx);
  if (!open) {
    FoldSay(e, "kesh: " + open.error().text() + "\n");
    return 0;
  }
  int told = 0;
  for (const kesh::work::DeclaredQuestion& dq : *open) {
    const std::string key = out::PRKey(s, dq.SatisfiedBy.URL);
    if (key.empty() || busy.contains(ToLower(key))) continue;
    std::string spelling;
    out::Ref<out::PRState> answer;
    // The forge's answer may be filed under another spelling of the link. The first spelling whose
    // state equals the declared one wins, and from here on it replaces key in the reference, the
    // change and the lines said.
    for (const std::string& sp : out::PRSpellings(*s, key)) {
      out::Ref<out::PRState> a = out::ForgeAnswer(s, sp);
      if (a && a->State == dq.SatisfiedBy.State) {
        spelling = sp;
        answer = a;
        break;
      }
    }
    // The busy check is repeated because the spelling found can differ from the key checked above.
    if (!answer || busy.contains(ToLower(spelling))) continue;
    const std::optional<kesh::work::Ref> ref = kesh::work::RefFromURL(spelling);
    if (!ref || ref->Kind != "pull_request") continue;
    // Nobody could be told of a task's answer, and an answered question is
    // never offered again: leave it open until the tells are there.
    if (dq.Step.empty() && tells == nullptr) continue;
    kesh::work::RefStateChange c;
    c.Ref = *ref;
    c.URL = spelling;
    c.To = answer->State;
    // The time of the change is preferred: ChangedAt 09:00 with At 09:30 gives 09:00, and only a
    // zero ChangedAt gives 09:30.
    c.At = IsZero(answer->ChangedAt) ? answer->At : answer->ChangedAt;
    c.SHA = answer->MergeCommit;
    c.ObservedBy = eventObservedBy(spelling);
    const std::string subject = dq.Subject();
    Result<std::optional<kesh::work::Answered>> a = answerer->AnswerByEvent(ctx, subject, c);
    if (!a) {
      FoldSay(e, "kesh: answering the question declared on " + spelling + " on " + subject + ": " +
                     a.error().text() + "\n");
      continue;
    }
    if (!*a) continue;
    // A step's check has no session to tell. Leaving here also keeps a null tells from being
    // dereferenced below, since tasks without tells were skipped earlier.
    if (!dq.Step.empty()) {
      FoldSay(e, "kesh: " + dq.Step + " is satisfied by " + spelling + " " + answer->State + " — the check ended\n");
      continue;
    }
    const kesh::work::Answered& ans = **a;
    FoldSay(e, "kesh: " + spelling + " is already " + answer->State + " — answered the question " + ans.Task.ID +
                   "'s agent declared on it\n");
    // Trimmed, so a holder of " " counts as nobody.
    const std::string session(TrimSpace(ans.Task.ReservedFor));
    std::optional<eventCompletion> done = tells->CompleteOne(ctx, ans.Task.ID);
    // Stored before the send, so the holder is on record even if telling fails; a successful send
    // stores it again with caught set.
    if (done && !session.empty()) {
      done->heldFor = session;
      tells->StoreCompleted(*done);
    }
    const std::string text = tells->AskFor(done ? &*done : nullptr, ans);
    if (session.empty()) {
      FoldSay(e, "kesh: " + ans.Task.ID + " was answered by the merge; it is held for nobody, so nobody is told\n");
      continue;
    }
    if (tellEventAnswer(e, *tells, ans.Task.ID, session, text, now).told) {
      if (done) {
        done->caught = true;
        tells->StoreCompleted(*done);
      }
      ++told;
    }
  }
  return told;
}

}  // namespace kesh::topics::outputs
