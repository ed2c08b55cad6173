/*
 * Turns one call of the work tool into a request to the work store and the store's answer into
 * text for the calling agent. A call's JSON is decoded and checked, its action word is normalised
 * and looked up in one table, and the handler found there fills a request from two sources: who is
 * asking comes from the caller, what is asked comes from the arguments. Failures travel back as
 * text with a failed flag, so the agent reads them like any other reply. The table also drives the
 * list of words, the refusal of an unknown action and the test of whether a call writes, which
 * keeps these in step when an action is added.
 */
#include "worktool/actions.h"

#include <string>

#include "base/strconv.h"
#include "base/strings.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/records.h"
#include "work/asks/rules.h"
#include "work/verbs.h"
#include "workbridge/door.h"
#include "worktool/addressing.h"
#include "worktool/arguments.h"
#include "worktool/checkpoint.h"
#include "worktool/claim_mirrored.h"
#include "worktool/filing.h"
#include "worktool/offers.h"
#include "worktool/relay_actions.h"
#include "worktool/slots.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

// Holds the action alone, so that workToolMutates can judge a call without decoding the full
// arguments.
struct workActionOnly {
  std::string Action;
};
KESH_JSON_RECORD(workActionOnly, KESH_F(Action, "action"));

// Trims and lower-cases the word, then accepts the underscore spelling of one action: " Ask_Human
// " becomes "ask-human". The table is matched exactly, so a word has to pass through here before a
// handler can be found for it.
std::string workActionWord(std::string_view word) {
  std::string a = ToLower(TrimSpace(word));
  if (a == "ask_human") a = "ask-human";
  return a;
}

// Sets the failed flag to true, which also keeps workToolBlockCall from reporting a write.
workReply workStoreFailed(const Error& err) { return {workErrorText(err), true}; }

// Lists what the caller may take without claiming it. The store's offers first go through
// whereWorkWaits, which hands back the offers to print and a closing text; the closing text has to
// come last, after the formatted list.
workReply workAvailable(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::AvailableReq req;
  req.Agent = caller.Agent;
  req.Repository = caller.Repository;
  req.AgentHomes = caller.Homes;
  req.Fence = caller.Fence;
  req.Session = caller.Session;
  req.Capacity = a.Capacity;
  Result<work::Offers> offers = store.Available(ctx, std::move(req));
  if (!offers) return workStoreFailed(offers.error());
  auto [adjusted, tail] = whereWorkWaits(caller, std::move(*offers));
  // Captures the caller by reference, which holds because the lambda is used only within the next
  // statement.
  auto short_name = [&caller](std::string_view id) { return caller.shortRepositoryName(id); };
  return {offersText(caller.Repository, short_name, adjusted) + tail, false};
}

// Claims a task along one of two routes. claimMirrored gets the first say; only when it reports
// the claim as not handled does the store's own Claim run, so a task is never claimed twice in one
// call.
workReply workClaim(const Context& ctx, const config::Config& cfg, work::Store& store, const WorkCaller& caller,
                    const workArgs& a) {
  work::ClaimReq req;
  // Trimmed once, so GitHub's side and the store's claim name the same task.
  req.Task = std::string(TrimSpace(a.Task));
  req.Repository = caller.Repository;
  req.AgentHomes = caller.Homes;
  req.Fence = caller.Fence;
  req.Session = caller.Session;
  req.Agent = caller.Agent;
  req.Capacity = a.Capacity;
  // Has to come before store.Claim, which moves the request away.
  mirroredClaim mirrored = claimMirrored(ctx, cfg.StateDir, store, req);
  // A placeholder that no caller sees: each of the three branches below overwrites it. A handled
  // claim carries either an error or a claimed value, and the last branch relies on that when it
  // dereferences the value.
  Result<work::Claimed> c = std::unexpected(Error("work: claim not made"));
  if (!mirrored.handled) c = store.Claim(ctx, std::move(req));
  else if (mirrored.err) c = std::unexpected(std::move(*mirrored.err));
  else c = std::move(*mirrored.claimed);
  if (!c) return workStoreFailed(c.error());
  // The store's own sentence wins. A blank one falls back to the plain form, for example "claimed
  // T-4 as attempt 2."
  if (!TrimSpace(c->Sentence).empty()) return {c->Sentence, false};
  return {"claimed " + c->Task.ID + " as attempt " + std::to_string(c->Attempt) + ".", false};
}

// The task id goes to the store as sent, and the reply names the task the store returned rather
// than the argument.
workReply workHeartbeat(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::HeartbeatReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Capacity = a.Capacity;
  req.FindingsDone = a.FindingsDone;
  Result<work::HeartbeatReply> h = store.Heartbeat(ctx, std::move(req));
  if (!h) return workStoreFailed(h.error());
  if (!TrimSpace(h->Sentence).empty()) return {h->Sentence, false};
  return {"noted on " + h->Task + "; it is yours while your session is alive.", false};
}

// A reply text set by the store replaces the whole standard message, including the findings line.
workReply workComplete(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::CompleteReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Outputs = a.Outputs;
  req.Note = a.Note;
  req.FindingsDone = a.FindingsDone;
  Result<work::Task> t = store.Complete(ctx, std::move(req));
  if (!t) return workStoreFailed(t.error());
  if (!t->Reply.empty()) return {t->Reply, false};
  std::string findings = work::FindingsLine(t->Findings);
  // The space and full stop are added only around a non-empty line, so a task without findings
  // leaves no stray punctuation in the message.
  if (!findings.empty()) findings = " " + findings + ".";
  return {t->ID + " is complete, and anything blocked behind it is released." + findings +
              " Ask `work available` for what is next — or stop, stated, if there is nothing.",
          false};
}

// The store receives the reason as the agent wrote it; only the echo in the reply is trimmed.
workReply workFail(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  work::FailReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Reason = a.Reason;
  Result<work::Task> t = store.Fail(ctx, std::move(req));
  if (!t) return workStoreFailed(t.error());
  if (!t->Reply.empty()) return {t->Reply, false};
  return {t->ID + " is failed, with your reason recorded: " + std::string(TrimSpace(a.Reason)) +
              "\nThat is the honest ending, and it is not a silent one. Anything blocked behind it is released "
              "with your reason stated on it, so the next session decides whether the work still makes sense.",
          false};
}

// The built-in project manager and coordinator, asked only where an
// action reads them.
struct workBuiltInFlags {
  // Set for the built-in named "mirel"; passed on with both ask-human and prepare.
  bool sorter = false;
  // Set for the built-in named "kesh-coordinator"; only ask-human passes it on.
  bool coordinator = false;
};

// The values are filled by position, so their order here must follow the order of the fields.
workBuiltInFlags workFlagsFor(const WorkCaller& caller) {
  return {isKeshBuiltIn("mirel", caller), isKeshBuiltIn("kesh-coordinator", caller)};
}

// Files a question for the owner. Everything that can be refused locally is checked before the
// store is called, so those refusals leave nothing filed. The store's answer then takes one of
// three forms, tested in this order: a draft, a question already answered by a rule, or a question
// that waits for a person.
workReply workAskHuman(const Context& ctx, const config::Config& cfg, work::Store& store, const WorkCaller& caller,
                       const workArgs& a, workBuiltInFlags flags) {
  const std::string_view prepared = TrimSpace(a.Prepared.bytes);
  // The field holds raw JSON, so an explicit null arrives as the text "null" and counts as left
  // out. Any other value is refused, even an empty object.
  if (!prepared.empty() && prepared != "null")
    return {"`prepared` is not passed by hand any more: Mirel stores its reading with `work prepare` and gives you "
            "its id — send that as `reading` (e.g. `reading: R-7`) and leave `prepared` out, so your owner reads "
            "Mirel's words exactly as Mirel wrote them. Nothing was asked.",
            true};
  const work::StoreCapabilities offered = store.Capabilities();
  const work::RuleFirer* firer = offered.rule_firer;
  // Rules are loaded only when the store can fire them and the question names a rule key, and this
  // has to happen before AskHuman, where a rule may give the answer. The null test comes first
  // because a store need not offer a rule firer.
  if (firer != nullptr && firer->FiresRules() && !TrimSpace(a.RuleKey).empty()) workbridge::LoadToolRules(cfg);
  const std::string checkpoint(TrimSpace(a.Checkpoint));
  checkpointRef where;
  // A question may come without a checkpoint. The reference then stays empty, and so do the branch
  // and SHA of the request.
  if (!checkpoint.empty()) {
    Result<checkpointRef> checked = checkedCheckpoint(ctx, "ask-human", store, a.Task, a.Worktree, checkpoint);
    if (!checked) return {checked.error().text(), true};
    where = std::move(*checked);
  }

  work::AskReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Question = a.Question;
  req.Addressee = a.Addressee;
  req.Kind = a.Kind;
  for (const workToolOption& o : a.Options) req.Options.push_back({o.ID, o.Label, o.Consequence, o.Ref});
  req.Recommended = a.Recommended;
  req.Reading = a.Reading;
  req.SatisfiedBy = a.SatisfiedBy;
  req.RuleKey = a.RuleKey;
  req.Checkpoint = checkpoint;
  req.Branch = where.Branch;
  req.SHA = where.SHA;
  req.Agent = caller.Agent;
  req.Repository = caller.Repository;
  req.Fence = caller.Fence;
  req.AgentHomes = caller.Homes;
  req.Sorter = flags.sorter;
  req.Coordinator = flags.coordinator;
  Result<work::HumanRequest> q = store.AskHuman(ctx, std::move(req));
  if (!q) return workStoreFailed(q.error());
  if (q->Draft) return {draftAskedText(*q), false};
  if (q->AnsweredVia == "rule") {
    // A read that fails reads as not held.
    work::TaskDetail d;
    // The order of the tests matters: the detail is read only after Get has filled it. The test
    // for an empty session stops a caller without one from matching a task that is reserved for
    // nobody, where both texts would be empty.
    const bool held = store.Get(ctx, q->TaskID, d).has_value() && !caller.Session.empty() &&
                      d.Task.ReservedFor == caller.Session;
    return {askCheckpointText(q->TaskID, checkpoint, true, where) + work::RuleFiledSentence(held, *q), false};
  }
  std::string parts;
  // The remaining parts are appended in the order the agent reads them: options, prepared reading,
  // what answers it by itself, rule key, checkpoint.
  if (!q->Options.empty()) parts += "\nthe options, in your order:" + optionLines(*q);
  parts += askedPreparedText(*q);
  if (q->SatisfiedBy)
    parts += "\nIt is answered by itself when " + q->SatisfiedBy->URL + " is " + q->SatisfiedBy->State +
             ": Kesh watches for that on the forge, records the fact as the answer, and tells this session. If "
             "your owner answers first, their answer stands.";
  parts += ruleKeyText(*q);
  parts += askCheckpointText(q->TaskID, checkpoint, false, where);
  return {"filed on " + q->TaskID + " as a " + q->Kind + " question, and your claim is released: " +
              Quote(q->Question) + parts +
              "\nIt waits for your owner to answer (`kesh work` shows it to them), and it outlives this session — take other work "
              "with `work available`, or stop. Do not sit and wait. If they answer you some other way, record "
              "their words with `work answer` as a relay.",
          false};
}

// Stores a reading and returns its id in the form ask-human takes as `reading`: a stored id of 7
// is given as "R-7". The sorter flag goes along in the request, so the store knows whether the
// caller is that built-in.
workReply workPrepare(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a,
                      workBuiltInFlags flags) {
  Result<std::optional<work::QuestionPrepared>> prepared = preparedOf(a.Prepared.bytes);
  if (!prepared) return workStoreFailed(prepared.error());
  work::PrepareReq req;
  req.Task = a.Task;
  req.Repository = caller.Repository;
  req.Session = caller.Session;
  req.Agent = caller.Agent;
  req.Sorter = flags.sorter;
  req.Prepared = std::move(*prepared);
  req.Recommended = a.Recommended;
  Result<work::Reading> r = store.PrepareReading(ctx, std::move(req));
  if (!r) return workStoreFailed(r.error());
  const std::string id = "R-" + std::to_string(r->ID);
  // A reading made for a launch step is used through the plan tool and one made for a task through
  // ask-human, so the shape of the task id decides which instruction is given.
  if (work::SplitStepID(r->Task).ok)
    return {"Stored Mirel's reading " + id + " for launch step " + r->Task + ". Tell the coordinator to pass `reading: " +
                id + "` in the plan tool's ask — its words reach the owner as you wrote them.",
            false};
  return {"Stored Mirel's reading " + id + " for " + r->Task + ". Tell the asker to pass `reading: " + id +
              "` in ask-human — its words reach the owner as you wrote them.",
          false};
}

// Gives a task up with a checkpoint for the next session. The checkpoint is checked first, and a
// failed check returns before the store is touched, so the task stays as it was. Unlike in
// ask-human, the check runs even when no checkpoint was given.
workReply workHandoff(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a) {
  Result<checkpointRef> where = checkedCheckpoint(ctx, "handoff", store, a.Task, a.Worktree, a.Checkpoint);
  if (!where) return {where.error().text(), true};
  work::HandoffReq req;
  req.Task = a.Task;
  req.Session = caller.Session;
  req.Checkpoint = a.Checkpoint;
  req.Branch = where->Branch;
  req.SHA = where->SHA;
  req.Note = a.Note;
  Result<work::Task> t = store.Handoff(ctx, std::move(req));
  if (!t) return workStoreFailed(t.error());
  std::string carried = a.Checkpoint;
  // With both parts known the text reads like " — on main@abc123"; with one known, that one stands
  // alone; with neither, only the checkpoint is named.
  if (!where->Branch.empty() && !where->SHA.empty()) {
    carried += " — on " + where->Branch + "@" + where->SHA;
  } else if (!where->Branch.empty() || !where->SHA.empty()) {
    carried += " — on " + (where->Branch.empty() ? where->SHA : where->Branch);
  }
  return {t->ID + " is handed off and ready again, carrying " + carried + " (found in " + where->Dir +
              "). The next session of " + t->Assignment +
              " is offered it FIRST — continuation before new work — and reads the checkpoint instead of "
              "rediscovering everything. Stop cleanly.",
          false};
}

// One call as its action's handler sees it.
struct workCall {
  // All members are references, the word and arguments being locals of workToolCall, so a handler
  // must not keep any of them beyond its own run.
  const Context& ctx;
  const config::Config& cfg;
  work::Store& store;
  const WorkCaller& caller;
  const std::string& word;
  const workArgs& args;
};

// Every action of the tool, in the order the refusal and the schema list
// them: its word, whether it writes to the store, whether the refusal names
// it, and its handler.
struct workAction {
  std::string_view word;
  bool writes;
  bool listed;
  // A plain function pointer, so a handler written as a lambda cannot capture; whatever it needs
  // has to come through workCall.
  workReply (*run)(const workCall&);
};

// Serves reserve, release and slots; the word passed along tells them apart.
workReply workSlotsOf(const workCall& c) {
  workSlotReply r = workSlotCall(c.ctx, c.store, c.caller, c.word, {c.args.Slot, c.args.Helper, c.args.Task},
                                 c.cfg.StateDir);
  return {std::move(r.text), r.failed};
}

// Serves file and withdraw, again told apart by the word.
workReply workDecisionOf(const workCall& c) {
  return workDraftDecision(c.ctx, c.cfg, c.store, c.caller, c.word, c.args);
}

// Adding a row is enough to make an action callable. Its writes flag must be right, since
// workToolMutates repeats it to callers, and its word must be lower case, since lookups are made
// with lower-cased text.
constexpr workAction kWorkActions[] = {
    {"available", false, true, [](const workCall& c) { return workAvailable(c.ctx, c.store, c.caller, c.args); }},
    {"claim", true, true, [](const workCall& c) { return workClaim(c.ctx, c.cfg, c.store, c.caller, c.args); }},
    {"heartbeat", true, true, [](const workCall& c) { return workHeartbeat(c.ctx, c.store, c.caller, c.args); }},
    {"create", true, true, [](const workCall& c) { return workCreate(c.ctx, c.cfg, c.store, c.caller, c.args); }},
    {"file", true, true, workDecisionOf},
    {"withdraw", true, true, workDecisionOf},
    {"ask-human", true, true,
     [](const workCall& c) {
       return workAskHuman(c.ctx, c.cfg, c.store, c.caller, c.args, workFlagsFor(c.caller));
     }},
    {"answer", true, true, [](const workCall& c) { return workAnswer(c.ctx, c.cfg, c.store, c.caller, c.args); }},
    {"reroute", true, true, [](const workCall& c) { return workReroute(c.ctx, c.store, c.caller, c.args); }},
    {"fold", true, true, [](const workCall& c) { return workFold(c.ctx, c.cfg, c.store, c.caller, c.args); }},
    {"handoff", true, true, [](const workCall& c) { return workHandoff(c.ctx, c.store, c.caller, c.args); }},
    {"complete", true, true, [](const workCall& c) { return workComplete(c.ctx, c.store, c.caller, c.args); }},
    {"fail", true, true, [](const workCall& c) { return workFail(c.ctx, c.store, c.caller, c.args); }},
    {"reserve", true, true, workSlotsOf},
    {"release", true, true, workSlotsOf},
    {"slots", false, true, workSlotsOf},
    // Mirel's own step: not offered to other agents.
    {"prepare", true, false,
     [](const workCall& c) { return workPrepare(c.ctx, c.store, c.caller, c.args, workFlagsFor(c.caller)); }},
};

// An exact match, so the word must be normalised beforehand. The pointer leads into the static
// table and stays valid; nullptr means there is no such action.
const workAction* workActionNamed(std::string_view word) {
  for (const workAction& a : kWorkActions)
    if (a.word == word) return &a;
  return nullptr;
}

}  // namespace

// Includes words that the refusal leaves out, such as "prepare", in table order.
std::vector<std::string> workActionWords() {
  std::vector<std::string> out;
  for (const workAction& a : kWorkActions) out.emplace_back(a.word);
  return out;
}

// Runs one call in a fixed order: decode, bounds, caller, lookup. Each step returns its own
// refusal, so a handler sees only arguments that decoded and passed the checks.
workReply workToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                       const WorkCaller& caller, std::string_view action, std::string_view arguments) {
  workArgs args;
  // Blank arguments are not an error: the defaults stay, and an action given separately can still
  // run.
  if (!TrimSpace(arguments).empty()) {
    Result<workArgs> decoded = json::Decode<workArgs>(arguments);
    if (!decoded) return {workArgsDecodeRefusal(arguments, decoded.error()), true};
    args = std::move(*decoded);
  }
  if (std::optional<std::string> refused = workArgsBoundRefusal(args)) return {*refused, true};
  // An action passed separately takes precedence over the one inside the arguments, which is read
  // only when the first is empty.
  const std::string a = workActionWord(action.empty() ? std::string_view(args.Action) : action);
  // Asked before the lookup, so a refused caller gets this answer even for a word that is no
  // action.
  if (std::optional<std::string> refused = workCallerRefusalFor(caller, a)) return {*refused, true};
  if (const workAction* found = workActionNamed(a)) return found->run({ctx, cfg, store, caller, a, args});
  std::string listed;
  for (const workAction& w : kWorkActions) {
    // An unlisted action still runs when called by name; it is only kept out of this text.
    if (!w.listed) continue;
    if (!listed.empty()) listed += " · ";
    listed += w.word;
  }
  return {"`" + a + "` is not a work action. The actions are: " + listed + ".", true};
}

workBlockReply workToolBlockCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 const WorkCaller& caller, std::string_view arguments) {
  // The empty action makes the call read its word from the arguments, the same text
  // workToolMutates judges below, so both speak of the same action.
  workReply r = workToolCall(ctx, cfg, store, caller, "", arguments);
  // Tells that a writing action succeeded, not that the store's content changed: a successful
  // heartbeat counts too.
  const bool wrote = !r.failed && workToolMutates(arguments);
  return {std::move(r.text), r.failed, wrote};
}

// Judges by the action word alone. Arguments that do not decode and a missing action give false,
// as neither can reach a handler through workToolBlockCall.
bool workToolMutates(std::string_view arguments) {
  Result<workActionOnly> a = json::Decode<workActionOnly>(TrimSpace(arguments).empty() ? "{}" : arguments);
  if (!a) return false;
  const std::string w = ToLower(TrimSpace(a->Action));
  if (w.empty()) return false;
  const workAction* found = workActionNamed(w);
  // An unknown word counts as writing. That also covers "ask_human", which is not respelled here
  // and so is not found, yet gets the same answer as "ask-human".
  return found == nullptr || found->writes;
}

}  // namespace kesh::worktool
