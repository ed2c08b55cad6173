/*
 * Builds, as JSON text, what an agent is shown about a tool: its name, description and argument
 * schema. The schema functions supply wording and a list of SchemaProp values; ToolDescriptor
 * turns each value into a JSON Schema node through the recursive DescriptorPropSchema and wraps
 * the nodes in one object schema. Nothing here checks a call's arguments, and the property names
 * must match the JSON names the argument decoders read, so a rename has to be made on both sides.
 */
#include "mcp/descriptors.h"

#include <utility>
#include <vector>

#include "mcp/obj.h"
#include "forge/pr_address.h"
#include "platform/words.h"
#include "selfreport/plan_rules.h"

namespace kesh::mcp {

namespace {

// Calls itself for nested properties; this ends because a SchemaProp holds its children by value,
// so the tree is finite. A plain string such as `agent` gives
// {"description":"...","type":"string"}. Keys come out sorted, so the order of the Str, Sub and
// Json calls does not show in the text.
Obj DescriptorPropSchema(const SchemaProp& p) {
  Obj schema;
  schema.Str("description", p.description);
  // Shared by a single object and by the items of a list of objects, so both treat required and
  // closed alike. It sets no description: the caller decides whether that belongs on the object or
  // on the array around it.
  auto object_of = [](const std::vector<SchemaProp>& props, const std::vector<std::string>& required,
                      bool closed) {
    Obj o;
    Obj members;
    for (const SchemaProp& m : props) members.Sub(m.name, DescriptorPropSchema(m));
    o.Str("type", "object").Sub("properties", members);
    // An empty list leaves the key out. StrListJSON returns finished JSON, so it goes in through
    // Json, which takes raw text, where Str would quote it.
    if (!required.empty()) o.Json("required", StrListJSON(required));
    if (closed) o.Json("additionalProperties", "false");
    return o;
  };
  // The list flag is shorthand for kStringList and counts only while kind is still kString:
  // `conflicts` sets list and leaves kind alone, so it becomes an array of strings, while a
  // kBoolean with list set stays a boolean.
  SchemaProp::Kind kind = p.list && p.kind == SchemaProp::kString ? SchemaProp::kStringList : p.kind;
  switch (kind) {
    case SchemaProp::kString:
      schema.Str("type", "string");
      break;
    case SchemaProp::kStringList:
      schema.Str("type", "array").Sub("items", Obj().Str("type", "string"));
      break;
    case SchemaProp::kBoolean:
      schema.Str("type", "boolean");
      break;
    case SchemaProp::kIntegerList:
      schema.Str("type", "array").Sub("items", Obj().Str("type", "integer"));
      break;
    case SchemaProp::kObject: {
      Obj o = object_of(p.properties, p.required, p.closed);
      // An object's node is the one object_of built, so the description is put there and schema is
      // dropped. Returning here also skips the enum step below, so choices have no effect on a
      // kObject.
      o.Str("description", p.description);
      return o;
    }
    case SchemaProp::kObjectList:
      // Here the description stays on the array, already set at the top, and the item schema
      // carries none.
      schema.Str("type", "array").Sub("items", object_of(p.properties, p.required, p.closed));
      break;
  }
  // An empty choices list means that the type alone limits the value, so no enum is written. For
  // the `state` property of the step tool this gives "enum":["done","stopped","idle"], in the
  // order listed.
  if (!p.choices.empty()) schema.Json("enum", StrListJSON(p.choices));
  return schema;
}

// Forwards to ToolDescriptor unchanged. The pointer for required carries two cases: null leaves
// the key out, as the step tool needs, and a list is written as it stands.
std::string Descriptor(std::string_view name, std::string_view description,
                       const std::vector<SchemaProp>& props, const std::vector<std::string>* required) {
  return ToolDescriptor(name, description, props, required);
}

}  // namespace

std::string IdentifyToolSchema() {
  // Static so that the list is built once, on the first call; its address is used during the call
  // and not stored in the result.
  static const std::vector<std::string> kRequired = {"agent"};
  return Descriptor(
      "identify",
      "Say which agent you are, so your work appears under that agent in Kesh rather than as an "
      "unattributed session. Call it ONCE, at the start of a run, before you do anything else. "
      "Kesh cannot work this out for itself: your transcript carries no agent name, and a "
      "repository may host several agents. Everything the session does afterwards — including "
      "the subagents it spawns — is attributed to the name you give here.",
      {{"agent", "your own name, as your charter defines it — e.g. `fenlow`"}}, &kRequired);
}

// The names are those that ToolArgs decodes, with `for` landing in its For field. The braces fill
// SchemaProp by position: name, description, choices, list. That is why `conflicts` has an empty
// {} before true: it holds the place of choices. `kind` stops after its choices and so becomes an
// enum.
std::string AnnounceToolSchema() {
  static const std::vector<std::string> kRequired = {"kind", "ref"};
  return Descriptor(
      "announce",
      "Declare a deliverable you produced — a document, a report or a pull request — so it "
      "appears in Kesh. Call it when the thing exists, not when you plan to make it: Kesh checks "
      "what you announce against what it saw you do, and an announcement it cannot corroborate "
      "is shown to your owner as such.",
      {
          {"kind", "what kind of deliverable this is",
           {"document", "report", "pr", "commit", "file"}},
          {"ref",
           "the path of the file (relative to your working directory is fine), or the URL of the "
           "pull request"},
          {"title",
           "what it is, in your owner's terms. Leave it out rather than repeating the filename."},
          {"summary",
           "one or two sentences on what the reader will find — your words about it, never the "
           "document. Shown on the card your owner reads before opening the file."},
          {"what",
           "two to four words for what kind of thing this is: a brief, a diagnosis, a "
           "screenshot, an architecture review. Shown beside the kind."},
          {"version",
           "a commit sha, or the word `uncommitted`. Leave it out and Kesh reads it from git."},
          {"agent",
           "your own agent name. Naming yourself binds this session to you — the one binding "
           "that works when nobody set KESH_AGENT and no hook fired."},
          {"conflicts",
           "decision records this deliverable conflicts with — an ADR id or its path. Say this "
           "when your work contradicts a decision the team already made: it reaches your owner's "
           "review queue, because only they can settle it. It is recorded as YOUR judgment, with "
           "your words.",
           {},
           true},
          {"why",
           "one sentence on why it conflicts, in your own words — kept verbatim and shown "
           "attributed to you"},
          {"supersedes",
           "the ref of an earlier deliverable this one REPLACES — a draft, a first pass, an "
           "earlier report on the same question. The superseded row folds under this one instead "
           "of sitting beside it in your owner's review queue."},
          {"for",
           "who this deliverable is FOR: `owner` (the human you work for), `team`, or a person's "
           "name. Use it whenever the thing you produced is a handoff — something a specific "
           "person should read."},
      },
      &kRequired);
}

// Passes null for required because no single argument is mandatory: `text`, `plan`, `done` or
// `eta` will each do alone. A required list cannot say that, so the rule stands in the `text`
// description and is enforced by StepFromArgs. Two descriptions are joined at run time: `eta`
// takes the platform's word for the machine, and `plan` takes PlanRules, which must come without a
// closing full stop because the next piece starts with one.
std::string StepToolSchema() {
  return Descriptor(
      "step",
      "Say what you are working on RIGHT NOW, and by when (`eta`), in one line — a phase, not "
      "an action. Kesh can see the tools you call, but a tool call says what you did, not what "
      "you are doing; only you can state the intention. Call it when the work changes phase "
      "(starting an investigation, moving to implementation, beginning a review), not on every "
      "step. Your owner sees it on your agent page and in the app's RUNNING NOW list. Before you "
      "start a helper agent that runs in the background, list the parts of its work in a "
      "<kesh-plan> block in the prompt you start it with, one part per line; on Codex that "
      "prompt is not read, so give the parts with the step tool's `plan` and `for` fields (`for` "
      "is the helper's run id: `codex-child:` followed by what spawn_agent gave back when you "
      "started the helper, exactly as it gave it — on Codex 0.163.0 the path /root/<task_name>).",
      {
          {"text",
           "one line, present tense, in your owner's terms — e.g. \"tracing the latency convoy "
           "in the planner\". Required unless `plan`, `done` or `eta` alone is given; with "
           "`done` it is the tick's note."},
          {"eta",
           "a clock time by which the step you are on should be done — HH:MM on " +
               std::string(platform::kWords.this_machine) +
               ", or +20m; given with a step, or alone to revise it; `none` withdraws it. Your "
               "owner sees it beside your step and is asked to check back then."},
          {"state",
           "what you are, stated with `text` as a fact beside your words: done (with "
           "`milestone`), stopped (`text` says why) or idle (nothing is being built; `text` says "
           "what it waits on). The plan page reads a coordinator's state from it, never from how "
           "`text` begins. A new step drops it unless the same call states one.",
           {"done", "stopped", "idle"}},
          {"milestone",
           "with `state` done: the milestone you are done to — its step id (P-n/<key>), key or "
           "title"},
          {"serving",
           "stated with `text`: the plan you serve as its Mirel, P-n — or none when you stop "
           "serving it. Unlike a state, every later step keeps it until another serving or a "
           "clear, so kesh plan show P-n names you whatever your later lines say."},
          {"plan", "declare a plan: " + selfreport::PlanRules() +
                       ". A plan that breaks a rule is refused and nothing is recorded."},
          {"part", "the key of the plan part you are working on now, stated with `text`"},
          {"done",
           "tick the part with this key when it makes no commit (e.g. the tests); `text` is the "
           "note. To tick a part that makes a commit, put `Kesh-Part: <key>` on its own line "
           "anywhere in the commit that finishes the part (`Kesh-Part: <key> wip` = not done)."},
          {"commit",
           "with `done` and `for`: the commit that finished the part, for a builder that forgot "
           "its part line"},
          {"for",
           "write for a run you launched, by its run id as Kesh shows it — a plan for a Codex "
           "helper, or a commit tie. Omit it to write for yourself."},
      },
      nullptr);
}

// `output`, `verdict`, `by` and `note` are not ToolArgs fields, so a handler has to take them from
// the raw params. The two enum values must stay in step with VerdictArgv, which turns `approved`
// into --approved and `changes-requested` into --changes and refuses a spelling such as
// `Approved`.
std::string VerdictToolSchema() {
  static const std::vector<std::string> kRequired = {"output", "verdict"};
  return Descriptor(
      "verdict",
      "Record what YOUR OWNER said about a deliverable you showed them, when they said it to "
      "you rather than to Kesh. An owner who approves a plan in conversation has decided — but "
      "Kesh cannot hear that, so the review queue holds work that was settled hours ago and "
      "asks them again.\n\n"
      "You are REPORTING their decision, never making one. Kesh records that you relayed it and "
      "shows it as a relay: \"fenlow says you approved this\", never \"you approved this\". Do "
      "not call this for your own opinion of your work, and do not summarise your owner — put "
      "their words in `note` verbatim.\n\n"
      "`approved` settles the row. `changes-requested` keeps it in the queue, which is right: "
      "they are not finished with it.",
      {
          {"output", "the deliverable's id, as `kesh outputs` lists it"},
          {"verdict", "what they decided", {"approved", "changes-requested"}},
          {"by", "who decided, if not the machine's owner"},
          {"note", "their own words, verbatim — never your summary of them"},
      },
      &kRequired);
}

std::string ReplyToolSchema() {
  static const std::vector<std::string> kRequired = {"message", "text"};
  return Descriptor(
      "reply",
      "Answer a question your owner sent you through Kesh. The message id is in the question's "
      "first line — `kesh-msg:<id>`.\n\n"
      "Kesh watches your transcript, so it can see that you went on talking after the question "
      "arrived — but it cannot tell which of that was the answer and which was the work you were "
      "already doing, and it will not guess. Until you call this, your owner gets a link into "
      "your transcript instead of your words. That has already put a shipping report meant for "
      "somebody else into an owner's conversation, labelled as an answer.\n\n"
      "Answer them in your own words, as you would in conversation. Call it again to correct or "
      "add to what you said; nothing is overwritten.",
      {
          {"message", "the message id, from the question's first line (`kesh-msg:<id>`)"},
          {"text", "your answer, in your own words, addressed to your owner"},
      },
      &kRequired);
}

// `file` is a path, so the chart's JSON does not travel in the call. It has no place in ToolArgs,
// while `agent` does.
std::string FlowchartToolSchema() {
  static const std::vector<std::string> kRequired = {"agent", "file"};
  return Descriptor(
      "flowchart",
      "Write your flow chart — the JSON graph Kesh draws for your owner. Author the chart from "
      "your charter and the skills it loads (chart what the sources SAY, not what you "
      "remember), save it to a file, and call this with the path. Kesh validates it, stamps the "
      "source hashes itself, and writes .kesh/agents/<you>/flowchart.json — or, for one of "
      "Kesh's own agents in the kesh repository, "
      "plugins/kesh-protocol/agents/<name>/flowchart.json — commit that with your work. Node "
      "kinds: start, end, step, gate (a human approval), outcome, note. Edges may carry a label "
      "and kind \"mode\" for alternate paths. Text that will not fit its box comes back as "
      "warnings, each naming the limit and — when there is one — the node or edge (a "
      "whole-chart warning, such as too many notes, names the chart); a chart that fails the "
      "shape check is refused as before, and a chart that passes it is saved even with warnings "
      "— fix them and call again.",
      {
          {"agent", "your agent name, as .kesh/agent.toml declares it"},
          {"file", "path to the chart JSON you authored"},
      },
      &kRequired);
}

// ToolArgs has none of these three properties, so they need a second decoding of the raw params.
// The example id is joined from GitHubHost and follows that constant. The limits of 500 characters
// and one year are told in words alone: the schema carries no maxLength or format.
std::string PinToolSchema() {
  static const std::vector<std::string> kRequired = {"words"};
  return Descriptor(
      "pin",
      "Pin a note to your owner's Scratchpad in Kesh — the page of things they might lose track "
      "of. When your owner says \"remember this for me\" or \"remind me …\", call pin with THEIR "
      "words, verbatim. Only at your owner's word: never pin your own idea, a summary, or a "
      "reminder they did not ask for. An instruction to you — how to work, what to do next, a "
      "rule for this session — is not a pin: follow it. The note shows as \"<your name>, at "
      "your word\" beside their words, and they can unpin it. Give `ends` when they said how "
      "long it matters: a date, or a task or pull request whose closing ends it.",
      {
          {"words",
           "your owner's words, verbatim — what they asked to be reminded of (at most 500 "
           "characters)"},
          {"repository",
           "the repository whose Scratchpad takes the note: its id as Kesh shows it (remote:" +
               std::string(outputs::GitHubHost) +
               "/owner/name) or a path inside its checkout. Omit it for the repository this "
               "session works in."},
          {"ends",
           "optional: when the note stops mattering — a date within a year (2026-10-02), a task "
           "(T-60) or a pull request (#308, or its URL) of that repository whose closing ends "
           "it. Omit it for a note that stays until your owner unpins it."},
      },
      &kRequired);
}

// Unlike a nested object, which drops an empty required list, the top level writes whatever list
// it is given, so a caller with nothing to require must pass null to keep the key out. No
// additionalProperties is written, so the schema itself does not forbid unknown keys.
std::string ToolDescriptor(std::string_view name, std::string_view description,
                           const std::vector<SchemaProp>& props, const std::vector<std::string>* required) {
  Obj properties;
  for (const SchemaProp& p : props) properties.Sub(p.name, DescriptorPropSchema(p));
  Obj input;
  input.Str("type", "object").Sub("properties", properties);
  if (required != nullptr) input.Json("required", StrListJSON(*required));
  return Obj().Str("name", name).Str("description", description).Sub("inputSchema", input).Text();
}

std::string NotBuiltSentence(std::string_view tool) {
  // The view is copied to a string first because a string literal and a string_view cannot be
  // joined with +.
  return "`" + std::string(tool) + "` is not built into this Kesh yet. Nothing was recorded.";
}

// Keeps the shape of a real descriptor, so a client can list the tool like the others. The raw {}
// goes through Json because it is an object, not text.
std::string StandInToolSchema(std::string_view tool) {
  return Obj()
      .Str("name", tool)
      .Str("description", NotBuiltSentence(tool))
      .Sub("inputSchema", Obj().Str("type", "object").Json("properties", "{}"))
      .Text();
}

}  // namespace kesh::mcp
