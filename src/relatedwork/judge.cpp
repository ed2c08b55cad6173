/*
 * Asks a model how candidate tasks relate to a prompt's draft and turns the reply into labels.
 * Judge checks the runtime and the list, ask runs the model call on a detached worker under a time
 * bound, and Parse accepts the answer whole or not at all. The worker and the waiting caller meet
 * only in a shared Slot, whose mutex guards the result and both flags. Failures of these three
 * wrap ErrUnjudged, so a caller can test for that one sentinel whatever the cause.
 */
#include "relatedwork/judge.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "base/os/env.h"
#include "base/json_record.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "relatedwork/prompt.h"
#include "runtimes/authoring.h"
#include "runtimes/model.h"
#include "supervise/errors.h"

namespace kesh::relatedwork {
namespace {

// The answer as the model should write it; keys in any case, others ignored.
struct JudgedIn {
  std::string Task;
  std::string Label;
  std::string Broader;
  std::string Sentence;
};
KESH_JSON_RECORD(JudgedIn, KESH_F(Task, "task"), KESH_F(Label, "label"),
                 KESH_F(Broader, "broader"), KESH_F(Sentence, "sentence"));

struct AnswerIn {
  // Stays empty when the answer has no "judgments" key, so {"verdicts":[]} decodes and then fails
  // on the label count in Parse.
  std::vector<JudgedIn> Judgments;
};
KESH_JSON_RECORD(AnswerIn, KESH_F(Judgments, "judgments"));

// Shared by ask and its worker; the worker's delivery never waits on ask.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;   // guarded by mu
  bool bound_over = false;  // guarded by mu
  Result<std::string> got;  // guarded by mu; set once, with delivered
};

// For reasons that have no error worth keeping: only ErrUnjudged can be matched in the result.
Error UnjudgedBecause(Code code, const std::string& reason) {
  return WrapAll(code, "unjudged: " + reason, {Error(ErrUnjudged)});
}

// Keeps the cause in the chain and takes over its code, so Is and As still find kErrNotStarted or
// a LateError behind the "unjudged: " text.
Error UnjudgedWrapping(const Error& cause) {
  return WrapAll(cause.code(), "unjudged: " + cause.text(), {Error(ErrUnjudged), cause});
}

// Asks the caller's own context first. The bounded context also ends when the caller stops, so it
// cannot tell a stopped call from one that ran out of time.
Error Late(const Context& caller, Duration bound) {
  if (caller.IsDone()) {
    Error why = caller.Err().error();
    return UnjudgedBecause(why.code(), "the call was stopped: " + why.text());
  }
  return UnjudgedWrapping(MakeLateError(bound));
}

// A variable that is unset or holds only spaces gives the fallback. Timeout, Run and Children keep
// their defaults, which ask resolves.
Config FromEnv(std::string_view fallback) {
  Config cfg;
  cfg.Model = std::string(TrimSpace(GetenvOr("KESH_RELATED_MODEL", "")));
  if (cfg.Model.empty()) cfg.Model = std::string(fallback);
  return cfg;
}

Result<work::Judgment> ParseFail(const std::string& reason) {
  return Fail(UnjudgedBecause(Code::kInvalidArgument, reason));
}

}  // namespace

// Trims again because a Config can be filled in without FromEnv. A setting that is not blank wins
// on either runtime.
std::string pickModel(const std::string& setting, const runtimes::Choice& c) {
  std::string model(TrimSpace(setting));
  if (!model.empty()) return model;
  return c.Name == "codex" ? "gpt-5.6-luna" : "haiku";
}

Config ConfigFromEnv() { return FromEnv(""); }
Config SweepConfigFromEnv() { return FromEnv("sonnet"); }

Runner Exec(runtimes::Children* children) {
  // Captures the bare pointer, so every copy of the runner, including the one a detached worker
  // holds, still refers to the caller's children.
  return [children](const Context& ctx, const runtimes::Choice& c, const std::string& model,
                    const std::string& prompt) -> Result<std::string> {
    runtimes::AuthoringCall call =
        runtimes::RunAuthoring(ctx, c, "related_work", prompt,
                               {runtimes::WithModel(model, model), runtimes::WithChildren(children)});
    // Err is true on success, so this is the failure branch.
    if (!call.Err) return Fail(call.Err.error());
    return call.Answer.Text;
  };
}

Error MakeLateError(Duration limit) {
  auto d = std::make_shared<LateError>();
  // The limit travels as a detail as well as in the text, so a caller can read it with
  // As<LateError> without parsing words.
  d->Limit = limit;
  return Error(Code::kDeadlineExceeded, "the model did not answer within " + FormatDuration(limit))
      .WithDetail(std::move(d));
}

Result<std::string> ask(const Context& ctx, const runtimes::Choice& c, const std::string& prompt,
                        const Config& cfg) {
  Runner run = cfg.Run ? cfg.Run : Exec(cfg.Children);
  Duration bound = cfg.Timeout > Duration::zero() ? cfg.Timeout : kDefaultTimeout;
  ContextAndCancel bounded = WithTimeout(ctx, bound);
  // Runs on every return, so a worker still busy after ask has given up sees its context end.
  ScopeExit stop([&] { bounded.cancel(); });
  auto slot = std::make_shared<Slot>();

  // The worker holds copies of all it uses, so it may outlive this call.
  Status started = StartDetached(
      "a related-work model call",
      [slot, run = std::move(run), wctx = bounded.ctx, c, prompt, setting = cfg.Model] {
        Result<std::string> got;
        // An exception has to become a result, or nothing would be delivered and the waiting
        // caller would never learn the reason.
        try {
          got = run(wctx, c, pickModel(setting, c), prompt);
        } catch (const std::exception& e) {
          got = Fail(Code::kInternal, std::string("the model call failed: ") + e.what());
        } catch (...) {
          got = Fail(Code::kInternal, "the model call failed");
        }
        {
          // The result and its flag change under one lock, so a waiter that sees delivered also
          // sees the answer. The model call itself ran without the lock.
          std::lock_guard<std::mutex> lk(slot->mu);
          slot->got = std::move(got);
          slot->delivered = true;
        }
        slot->cv.notify_all();
      });
  if (!started) return Fail(UnjudgedWrapping(started.error()));

  Signal::Subscription wake = bounded.ctx.Done().OnClose([slot] {
    {
      // Setting the flag under mu keeps the wake-up from falling between the waiter's check and
      // its sleep.
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->bound_over = true;
    }
    slot->cv.notify_all();
  });

  std::unique_lock<std::mutex> lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->delivered || slot->bound_over; });
  // Delivery is looked at before the bound: when both flags are set by the time the caller wakes,
  // a successful answer still counts.
  if (slot->delivered) {
    Result<std::string> got = std::move(slot->got);
    lk.unlock();
    if (got) return std::move(*got);
    // Once the context has ended, a failure such as "killed" is put down to the stop and reported
    // as late. kErrNotStarted keeps its own reason, because then no model ever ran.
    if (bounded.ctx.IsDone() && !Is(got.error(), supervise::kErrNotStarted))
      return Fail(Late(ctx, bound));
    return Fail(UnjudgedWrapping(got.error()));
  }
  // The bound passed first: only a start that never happened is not late.
  bool came = slot->cv.wait_for(lk, kGrace, [&] { return slot->delivered; });
  // The order matters: got holds the worker's result only after delivery, and error() is read only
  // from a failure. An answer that arrives during the grace falls through and is dropped.
  if (came && !slot->got && Is(slot->got.error(), supervise::kErrNotStarted)) {
    Error why = slot->got.error();
    lk.unlock();
    return Fail(UnjudgedWrapping(why));
  }
  lk.unlock();
  return Fail(Late(ctx, bound));
}

// The prompt must have been built from these same candidates, since Parse holds the answer's ids
// against this list.
Result<work::Judgment> Judge(const Context& ctx, const runtimes::Choice& c,
                             const std::string& prompt,
                             const std::vector<work::Candidate>& candidates, const Config& cfg) {
  if (!runtimes::Found(c)) return Fail(UnjudgedBecause(Code::kNotFound, runtimes::Absent(c)));
  if (candidates.empty()) return work::Judgment{};
  KESH_ASSIGN_OR_RETURN(std::string answer, ask(ctx, c, prompt, cfg));
  return Parse(answer, candidates);
}

Result<work::Judgment> Parse(std::string_view answer,
                             const std::vector<work::Candidate>& candidates) {
  runtimes::Extracted found = runtimes::ExtractJSON(answer);
  if (found.refusal == runtimes::JSONRefusal::kJSONNoObject)
    return ParseFail("the model's answer was not a JSON object");
  std::string_view object = found.bytes;
  if (found.refusal != runtimes::JSONRefusal::kJSONFound) {
    // The text holds an object that ExtractJSON refused. Cutting from the first brace to the last
    // lets the decoder name the reason: 'ok {"judgments": [,]} ok' becomes '{"judgments": [,]}'.
    size_t from = answer.find('{'), to = answer.rfind('}');
    object = answer.substr(from, to - from + 1);
  }
  Result<AnswerIn> read = json::Decode<AnswerIn>(object);
  if (!read) return ParseFail("the model's answer did not parse: " + read.error().text());

  // A set, so an id listed twice needs one label: T-3, T-3, T-4 makes two.
  std::set<std::string> shown;
  for (const work::Candidate& cand : candidates) shown.insert(cand.Task.ID);
  std::set<std::string> labelled;
  work::Judgment out;
  for (const JudgedIn& j : read->Judgments) {
    std::string id(TrimSpace(j.Task));
    if (!shown.contains(id))
      return ParseFail("the model labelled " + Quote(id) + ", which it was not shown");
    if (!labelled.insert(id).second) return ParseFail("the model labelled " + id + " twice");
    std::string label = ToLower(TrimSpace(j.Label));
    if (label != "same_fix" && label != "part_of" && label != "related" && label != "different")
      return ParseFail("the model answered " + Quote(j.Label) + ", which is not a label");
    std::string broader = ToLower(TrimSpace(j.Broader));
    // Unlike the label, an unknown word here does not fail the answer: "New" becomes "draft",
    // while "sideways" or a missing value becomes "neither".
    if (broader == "new" || broader == "draft")
      broader = "draft";
    else if (broader != "candidate")
      broader = "neither";
    out.Labels.push_back(work::Label{id, label, broader, sentence(j.Sentence)});
  }
  // Each label so far has a shown id and no id repeats, so equal counts prove that every shown
  // task was labelled.
  if (out.Labels.size() != shown.size())
    return ParseFail("the model labelled " + std::to_string(out.Labels.size()) + " of the " +
                     std::to_string(shown.size()) + " tasks it was shown");
  return out;
}

}  // namespace kesh::relatedwork
