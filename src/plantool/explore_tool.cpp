/*
 * Turns one JSON tool call into a store request and a short text for the agent to act on.
 * exploreToolCall has the shared preamble parse and check the arguments, then exploreToolDispatch
 * finds the action's row in kExploreActions and runs its handler. A handler builds its reply from
 * what the store gave back, or from the store's error. Handlers leave `wrote` false;
 * exploreToolCall sets it afterwards from the same table row. The schema and the unknown-action
 * refusal take their action words from that table too, so the three agree.
 */
#include "plantool/explore_tool.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "mcp/descriptors.h"
#include "platform/words.h"
#include "plantool/doors.h"
#include "plantool/explore_texts.h"
#include "plantool/preamble.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/core/requests.h"
#include "work/explorations/explore.h"
#include "worktool/addressing.h"
#include "worktool/tell_answers.h"
#include "worktool/texts.h"

namespace kesh::plantool {

namespace {

// Braces fill text, isError and wrote in that order, so a refusal never counts as a write.
exploreToolReply exploreRefused(std::string text) { return {std::move(text), true, false}; }
exploreToolReply exploreStoreError(const Error& e) { return exploreRefused(worktool::workErrorText(e)); }

// Whitespace alone counts as blank, so an argument of "   " is handled like one left out.
bool exploreBlank(std::string_view s) { return TrimSpace(s).empty(); }

// E-4/round-2 for a round's (or a step's) question, else its task.
std::string exploreSubjectOf(const work::HumanRequest& q) {
  // StepPlan alone decides the form: "E-1" with the key "round-1" gives "E-1/round-1".
  if (!q.StepPlan.empty()) return q.StepPlan + "/" + q.StepKey;
  return q.TaskID;
}

// The last argument is the noun the resolver puts in its refusals, as in "cannot tell where the
// exploration belongs". A name it cannot place comes back as an error for the caller to pass on.
Result<std::string> exploreAskedRepository(const exploreToolArgs& a, const worktool::WorkCaller& caller) {
  return worktool::resolveCallerDraftRepository(a.Repository, "", caller, "the exploration");
}

// The repository is settled before the store is asked, so a name that cannot be placed opens
// nothing. Opening does not tie the session to a sitting, which is why the reply hands back the
// new id together with the next call to make.
exploreToolReply exploreOpen(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                             const exploreToolArgs& a) {
  Result<std::string> repo = exploreAskedRepository(a, caller);
  if (!repo) return exploreStoreError(repo.error());
  Result<work::Exploration> e = view.OpenExploration(
      ctx, work::OpenExplorationReq{.Title = a.Title, .Question = a.Question, .Repository = *repo,
                                    .Session = caller.Session, .Agent = caller.Agent});
  if (!e) return exploreStoreError(e.error());
  return {fmt::format("opened {} {} in {}. Call `round` with exploration {} to tie this session to its first sitting.",
                      e->ID, Quote(e->Title), caller.shortRepositoryName(e->Repository), e->ID)};
}

// The number in the reply is the one the store gave the round; the request names just the
// exploration, the session and the agent.
exploreToolReply exploreRound(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                              std::string_view id) {
  Result<work::ExplorationRound> r = view.StartRound(
      ctx, work::StartRoundReq{.Exploration = std::string(id), .Session = caller.Session, .Agent = caller.Agent});
  if (!r) return exploreStoreError(r.error());
  return {fmt::format("round {} of {} is this session's sitting. Keep the document with `refresh`, record research "
                      "with `research`, and close with `ask` — your owner answers go on, shelve or hand.",
                      r->N, r->Exploration)};
}

// The document's path, commit and round in the reply are the store's. The poster and pull request
// sentences depend on this call's arguments instead, so a refresh that passes neither does not
// mention one given earlier.
exploreToolReply exploreRefresh(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                                std::string_view id, const exploreToolArgs& a) {
  Result<work::ExplorationView> v =
      view.RefreshRound(ctx, work::RefreshRoundReq{.Exploration = std::string(id), .Session = caller.Session,
                                                   .DocumentRef = a.Ref, .DocumentVersion = a.Version,
                                                   .Stated = a.Stated, .PRURL = a.PRURL, .PosterRef = a.Poster});
  if (!v) return exploreStoreError(v.error());
  std::string text = fmt::format("{}'s document is {} at {} (round {}).", v->Exploration.ID, v->Document.Ref,
                                 v->Document.Version, v->Document.Round);
  // The store's path for the poster wins; the trimmed argument stands in when the returned view
  // has none.
  if (!exploreBlank(a.Poster))
    text += fmt::format(" Its poster is {}.", v->Poster.Ref.empty() ? std::string(TrimSpace(a.Poster)) : v->Poster.Ref);
  if (!exploreBlank(a.PRURL)) text += " Kesh watches its pull request and records the merge when it sees it.";
  return {std::move(text)};
}

// The request carries no round number: the store picks the round, and the reply reports the one it
// picked.
exploreToolReply exploreResearch(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                                 std::string_view id, const exploreToolArgs& a) {
  Result<work::ExplorationResearch> r =
      view.AddResearch(ctx, work::AddResearchReq{.Exploration = std::string(id), .Session = caller.Session,
                                                 .Topic = a.Topic, .Ref = a.Ref, .HelperRun = a.HelperRun});
  if (!r) return exploreStoreError(r.error());
  return {fmt::format("recorded research on {}, round {}: {} — {}.", r->Exploration, r->Round, r->Topic, r->Ref)};
}

// An empty question is allowed. The reply quotes the question the store returned, which may be its
// own wording or one that was already waiting, not the text passed in.
exploreToolReply exploreAsk(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                            std::string_view id, const exploreToolArgs& a) {
  Result<work::HumanRequest> q = view.AskRound(
      ctx, work::AskRoundReq{.Exploration = std::string(id), .Session = caller.Session, .Question = a.Question});
  if (!q) return exploreStoreError(q.error());
  return {fmt::format("asked your owner {}: {} — go on, shelve or hand. It waits for their answer; do not sit and wait.",
                      exploreSubjectOf(*q), Quote(q->Question))};
}

// The owner's answer relayed: recorded and told, naming the caller as relay.
exploreToolReply exploreAnswer(const Context& ctx, const config::Config& cfg, work::Store& store,
                               const worktool::WorkCaller& caller, std::string_view id, const exploreToolArgs& a) {
  // Trimmed so that " shelve " is recorded as "shelve". The copy is also used below, as the
  // fallback for the quoted words.
  const std::string option(TrimSpace(a.Option));
  work::AnswerReq req;
  // The step is given as the exploration's id, not the round's. The record that comes back names
  // the round, so passing "E-1" can be reported as "recorded on E-1/round-1".
  req.Step = std::string(id);
  req.Answer = a.Words;
  req.Via = "relay";
  // Together with Via this keeps the answer marked as carried by a session, not given by the owner
  // in person.
  req.RelayedBy = caller.Session;
  // Always one option, an empty one included: the store judges it.
  req.Options = {option};
  // Unlike the other handlers this one needs the whole store and the config, not the exploration
  // view, because recording the answer and telling about it happen in one helper.
  Result<worktool::answerRecordedResult> rec = worktool::answerRecorded(ctx, cfg, store, req, caller.Session);
  if (!rec) return exploreStoreError(rec.error());
  std::string said = work::Said(rec->answered.Question);
  // When the recorded question yields no words, the chosen option is quoted in their place.
  if (exploreBlank(said)) said = option;
  std::string text = fmt::format("recorded on {} as a RELAY: «{}», your owner's words carried by {}, never your own "
                                 "decision.",
                                 exploreSubjectOf(rec->answered.Question), said, caller.Session);
  // The sentence on who was told can be empty; the joining space is added only with it, so the
  // reply has no trailing blank.
  if (std::string told = worktool::toldSentence(rec->told); !told.empty()) text += " " + told;
  return {std::move(text)};
}

// Shared by shelve, reopen and hand. The action word picks a member function of the store from
// exploreMoves(), and all three take the same request; they differ here just in the reply, where
// hand has its own.
exploreToolReply exploreMoveAction(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                                   std::string_view action, std::string_view id, const exploreToolArgs& a) {
  const auto move = exploreMoves().find(action);
  // Guards the lookup below: a word routed here from the action table but absent from
  // exploreMoves() gets a refusal instead of a dereference of end().
  if (move == exploreMoves().end()) return exploreRefused(fmt::format("{} is not a move of an exploration.", Quote(action)));
  // The parentheses around view.*(...) are needed, since a call binds tighter than the
  // member-pointer operator.
  Result<work::ExplorationView> v =
      (view.*(move->second))(ctx, work::MoveExplorationReq{.Exploration = std::string(id), .Words = a.Words,
                                                           .Via = "relay", .Session = caller.Session, .Ref = a.Ref});
  if (!v) return exploreStoreError(v.error());
  if (action == "hand") {
    // Takes the first source that has the plan's path: the exploration's own record, then the
    // hand-off entry if there is one, then the trimmed argument of this call.
    const std::string ref = !v->Exploration.HandoffRef.empty() ? v->Exploration.HandoffRef
                            : v->Handed                       ? v->Handed->Ref
                                                              : std::string(TrimSpace(a.Ref));
    // The path appears twice on purpose: once as the fact, once inside the line the agent must
    // repeat to its owner.
    return {fmt::format("{} is handed to mirel: {}. Say to your owner, as your last line: next: run mirel with {}.",
                        v->Exploration.ID, ref, ref)};
  }
  // StateSentence supplies the state with its detail, for example "open — reopened", so the full
  // reply reads "E-1 is open — reopened — on your owner's words, ...".
  return {fmt::format("{} is {} — on your owner's words, recorded verbatim as a RELAY carried by {}.",
                      v->Exploration.ID, work::StateSentence(*v), caller.Session)};
}

// Scope starts as the session's own repository and is replaced when the call names one. If neither
// gives a usable repository, the list covers all of them and its first line says so.
exploreToolReply exploreList(const Context& ctx, work::ExploreStore& view, const worktool::WorkCaller& caller,
                             const exploreToolArgs& a) {
  std::string scope = caller.Repository;
  // Only a named repository goes through the resolver. With nothing named, a session whose folder
  // has no known repository still gets a list, whereas `open` would be refused because it must
  // know where to write.
  if (!exploreBlank(a.Repository)) {
    Result<std::string> repo = exploreAskedRepository(a, caller);
    if (!repo) return exploreStoreError(repo.error());
    scope = *repo;
  }
  std::string text;
  // The test is on the repository's key, so a scope that yields no key is widened too. Clearing it
  // matters: an empty scope is what makes the store list every repository.
  if (work::RepositoryKey(scope).empty()) {
    scope.clear();
    text = fmt::format("every repository on {} — run it inside a repository, or pass `repository`, for one\n",
                       platform::kWords.this_machine);
  }
  Result<std::vector<work::ExplorationView>> views = view.ListExplorations(ctx, scope);
  if (!views) return exploreStoreError(views.error());
  // The scope line stays in front even when the list is empty, so the agent can tell "none here"
  // from "none anywhere".
  if (views->empty())
    return {text +
            "there are no explorations here yet. Before you discuss any idea, call `open` (a title and a question), "
            "then `round` with the new id — until a round is tied, this session does not show under Explorations."};
  return {text + exploreListText(*views, Now()) +
          "Before you discuss an idea, `open` it (or pick the exploration your owner names) and call `round`; a "
          "session with no round does not show under Explorations."};
}

// The caller is not passed on, so an exploration can be shown from a session in another
// repository.
exploreToolReply exploreShow(const Context& ctx, work::ExploreStore& view, std::string_view id) {
  Result<work::ExplorationView> v = view.GetExploration(ctx, id);
  if (!v) return exploreStoreError(v.error());
  return {exploreShowText(*v)};
}

// One call as its action's handler sees it.
struct exploreCall {
  // Holds references and views, not copies: it is valid only while the dispatch that built it is
  // running, and a handler must not keep it.
  const Context& ctx;
  const config::Config& cfg;
  work::Store& store;
  work::ExploreStore& view;
  const worktool::WorkCaller& caller;
  // Must equal a table word exactly; the move handlers use it again as their lookup key.
  std::string_view action;
  std::string_view id;  // the exploration named, trimmed
  const exploreToolArgs& args;
};

// Every action of the tool, in the order the refusal lists them: its word,
// whether it writes to the store, and its handler.
struct exploreAction {
  std::string_view word;
  // What a successful call counts as. It is not consulted when the reply is an error.
  bool writes;
  // A plain function pointer keeps the table constexpr, so the lambdas below cannot capture; what
  // they need has to travel in exploreCall.
  exploreToolReply (*run)(const exploreCall&);
};

// Three rows share this function, and c.action is what tells them apart.
exploreToolReply exploreMoveCall(const exploreCall& c) {
  return exploreMoveAction(c.ctx, c.view, c.caller, c.action, c.id, c.args);
}

// A row added here reaches dispatch, the schema's choices and the refusal text at once. A row that
// uses exploreMoveCall also needs its word in exploreMoves(), or each such call is refused.
constexpr exploreAction kExploreActions[] = {
    {"open", true,
     [](const exploreCall& c) { return exploreOpen(c.ctx, c.view, c.caller, c.args); }},
    {"round", true,
     [](const exploreCall& c) { return exploreRound(c.ctx, c.view, c.caller, c.id); }},
    {"refresh", true,
     [](const exploreCall& c) { return exploreRefresh(c.ctx, c.view, c.caller, c.id, c.args); }},
    {"research", true,
     [](const exploreCall& c) { return exploreResearch(c.ctx, c.view, c.caller, c.id, c.args); }},
    {"ask", true,
     [](const exploreCall& c) { return exploreAsk(c.ctx, c.view, c.caller, c.id, c.args); }},
    {"answer", true,
     [](const exploreCall& c) {
       return exploreAnswer(c.ctx, c.cfg, c.store, c.caller, c.id, c.args);
     }},
    {"shelve", true, exploreMoveCall},
    {"reopen", true, exploreMoveCall},
    {"hand", true, exploreMoveCall},
    {"show", false, [](const exploreCall& c) { return exploreShow(c.ctx, c.view, c.id); }},
    {"list", false,
     [](const exploreCall& c) { return exploreList(c.ctx, c.view, c.caller, c.args); }},
};

// Exact, case-sensitive match; null for an unknown word. The pointer goes into the static table,
// so it stays valid after the call.
const exploreAction* exploreActionNamed(std::string_view word) {
  for (const exploreAction& a : kExploreActions)
    if (a.word == word) return &a;
  return nullptr;
}

}  // namespace

// Built once, on the first call, in table order; the returned reference stays valid for the life
// of the program.
const std::vector<std::string>& exploreToolActions() {
  static const std::vector<std::string> actions = [] {
    std::vector<std::string> out;
    for (const exploreAction& a : kExploreActions) out.emplace_back(a.word);
    return out;
  }();
  return actions;
}

// Does no parsing or session check of its own and expects an action word already normalised. Its
// reply leaves `wrote` false even after a write, so callers that need the flag must go through
// exploreToolCall.
exploreToolReply exploreToolDispatch(const Context& ctx, const config::Config& cfg, work::Store& store,
                                     work::ExploreStore& view, const worktool::WorkCaller& caller,
                                     std::string_view action, const exploreToolArgs& a) {
  // Trimmed once for all the handlers. They receive a view of this string, which therefore has to
  // outlive the run call below.
  const std::string id(TrimSpace(a.Exploration));
  if (const exploreAction* found = exploreActionNamed(action); found != nullptr)
    return found->run({ctx, cfg, store, view, caller, action, id, a});
  return exploreRefused(preambleActionRefusal(action, "explore", exploreToolActions()));
}

exploreToolReply exploreToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 const worktool::WorkCaller& caller, std::string_view arguments) {
  exploreToolArgs args;
  // Fills `args` and picks the exploration view. Unparsable JSON, an unknown action, a missing
  // session and a store without explorations all come back as a refusal text.
  const preamble<work::ExploreStore> pre =
      toolPreamble<work::ExploreStore>(&store, arguments, args, "explore", exploreToolActions(), exploreDoor().remote,
                                       "the exploration", caller, exploreDoor().narrow);
  // Has to come before pre.view is dereferenced: a refused call may have no view.
  if (!pre.refusal.empty()) return exploreRefused(pre.refusal);
  exploreToolReply r = exploreToolDispatch(ctx, cfg, store, *pre.view, caller, pre.action, args);
  // A failed action reports no write, whatever its table row says.
  if (r.isError) return {std::move(r.text), true, false};
  // The reply does not say which row ran, so the row is looked up again. A successful `ask` that
  // merely gives back a waiting question still counts as a write.
  const exploreAction* found = exploreActionNamed(pre.action);
  return {std::move(r.text), false, found != nullptr && found->writes};
}

namespace {

// Text for the agent, in two paragraphs. The action names in it are typed by hand, so renaming a
// row in kExploreActions means changing them here as well.
std::string exploreDescription() {
  return "An exploration is a product idea your owner thinks through with you over sittings days apart, kept as one "
         "running document in the repository. Kesh keeps the record — which session worked which round, the "
         "document's path and commit, the research, your owner's answers — never the document's text.\n\n"
         "The working order: `open` an exploration, then `round` ties this session to a sitting. Before you discuss "
         "an idea, open it (or pick the exploration your owner names) and call `round`: a session with no round "
         "does not show under Explorations. `refresh` keeps the running document (its path, the commit, a sentence "
         "of what changed, the round's pull request); `research` records write-ups; `ask` closes the sitting, and "
         "your owner answers go on, shelve or hand. Only your owner shelves or reopens, with their words, which you "
         "may relay verbatim with `shelve`, `reopen` or `answer`; after your owner answers hand, the next sitting "
         "writes the plan document and calls `hand`. `show` and `list` read. The tool assigns no work to anyone.";
}

// Property names must match the keys in exploreToolArgs' KESH_JSON_RECORD, since the agent's
// arguments are parsed into that record.
std::vector<mcp::SchemaProp> exploreProps() {
  using P = mcp::SchemaProp;
  // Built ahead of the list because its choices are set in a separate step.
  P option{"option", "answer: your owner's choice on the round's question, relayed verbatim"};
  option.choices = roundOptions();
  return {
      {"action", "what you are doing", exploreToolActions()},
      {"exploration", "the exploration's id, e.g. `E-1` — for every action except open and list"},
      {"title", "open: one line naming the idea"},
      {"question",
       "open: the question the exploration answers, in a sentence. ask: optional words before the three choices"},
      {"repository",
       "open: the repository the exploration is in — leave it out for the one this session is working in. list: "
       "only that repository's explorations — left out, this session's own, or every repository's when the "
       "session is in none"},
      {"ref",
       "refresh: the running document, one self-contained .html page. research: the write-up. hand: the plan "
       "document written for mirel. Each a path inside the repository, relative to its root, e.g. "
       "docs/explorations/team-page/exploration.html, docs/explorations/team-page/research/rivals.md, "
       "docs/explorations/team-page/plan.md"},
      {"version", "refresh: the commit the document is at (`git rev-parse HEAD` after you commit it)"},
      {"stated", "refresh: one sentence of what this sitting changed — shown labelled as yours"},
      {"pr_url", "refresh: the round's pull request, by its link — Kesh records its merge"},
      {"poster",
       "refresh: the poster you drew beside the page — one .svg, as a path inside the repository, committed with "
       "the page at `version`"},
      {"topic", "research: one line saying what was researched"},
      {"helper_run", "research: the helper run that wrote it, when one did"},
      option,
      {"words",
       "your owner's words, verbatim — required for shelve, reopen and hand; recorded on the exploration as theirs, "
       "never yours"},
  };
}

}  // namespace

// Only `action` is required, because what else is needed differs by action: `list` can do without
// the rest, while `shelve` needs the owner's words. Those checks are left to the store.
std::string exploreToolSchema() {
  static const std::vector<std::string> kRequired = {"action"};
  return mcp::ToolDescriptor("explore", exploreDescription(), exploreProps(), &kRequired);
}

}  // namespace kesh::plantool
