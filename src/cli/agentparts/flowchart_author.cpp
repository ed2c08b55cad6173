/*
 * Turns an agent's charter and skills into a flow chart by asking an AI runtime for one JSON
 * object and handing the reply to the put verb, which validates and stores it. The home is looked
 * up once and shared by the source texts, the stamp check and the put, so they all speak of the
 * same agent folder. There are at most two runs, and the second gets a prompt saying what was
 * wrong with the first. A chart that breaks limits but is valid is kept, and a failed retry does
 * not turn that into a failure.
 */
#include "cli/agentparts/flowchart_author.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "assets/assets.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "flowchart/lint.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"
#include "cli/agentparts/flowchart_verb.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "runtimes/model.h"

namespace kesh::cli {

namespace {

using flowchart::BudgetDetail;
using flowchart::BudgetEdgeLabel;
using flowchart::BudgetGateDetail;
using flowchart::BudgetLabel;
using flowchart::BudgetNote;
using flowchart::BudgetNotes;
using flowchart::BudgetSub;
using flowchart::BudgetSubFan;
using flowchart::BudgetVerdictWord;
using flowchart::MaxFlowNodes;
using flowchart::MinFlowNodes;

// The "===== SOURCE" blocks of the home's charter and skills that can be
// read, each cut to kAuthorSourceBytes.
std::string SourcesText(const chartHome& home) {
  // SourceName names each file relative to these two roots, so the prompt carries the short source
  // names and not full local paths.
  const flowchart::Roots roots{home.root, home.rulebook};
  std::string out;
  for (const std::string& file : home.skills) {
    Result<std::string> text = flowchart::ReadTextFile(file);
    // A file that cannot be read is skipped without a word. If that leaves nothing at all, the
    // empty result is what flowchartAuthor turns into its "nothing to author from" refusal.
    if (!text) continue;
    out += "\n===== SOURCE " + flowchart::SourceName(roots, file) + " =====\n";
    out.append(*text, 0, std::min(text->size(), kAuthorSourceBytes));
    out += "\n";
  }
  return out;
}

std::string CorrectivePrompt(const std::string& first, const std::string& object, const std::string& finding,
                             std::string_view which) {
  // The full first prompt is repeated because the runner receives nothing but this one string, so
  // contract, budgets and sources must all be in it again. The word passed as which is "that" for
  // a single refusal and "those" for a list of findings.
  return first + "\n\nYour previous chart:\n" + object + "\n\n" + finding + "\nFix exactly " + std::string(which) +
         " — changing other fields only where a finding says to — and keep everything else as it was." +
         " Output the corrected JSON object only.";
}

// The model's chart with its author stamped in, keys in byte order, one
// space per level: the form the chart files are kept in.
Result<std::string> StampedChart(std::string_view reply, std::string_view generated_by) {
  Result<json::Document> doc = json::Document::Parse(reply);
  if (!doc) return Fail(doc.error());
  const json::Value chart = doc->root();
  if (!chart.IsObject()) return Fail(Error(Code::kInvalidArgument, "the reply is not a JSON object"));
  std::string out;
  // One blank per level, and with escape_html off, characters such as < and & stay readable in the
  // file.
  json::Options options = json::Options::Indented("", " ");
  options.escape_html = false;
  json::Writer w(out, options);
  constexpr std::string_view kStamp = "generated_by";
  bool stamped = false;
  // Sets the flag as it writes, so the key appears exactly once, whether it is written inside the
  // loop or after it.
  auto stamp = [&] {
    w.Key(kStamp);
    w.String(generated_by);
    stamped = true;
  };
  w.BeginObject();
  chart.ForEachMember([&](std::string_view key, json::Value v) {
    // The stamp goes in just before the first key that does not sort below it: with agent, edges,
    // nodes and title visited in that order, it lands between edges and nodes.
    if (!stamped && key >= kStamp) stamp();
    // A generated_by that the model wrote itself is left out, so the reply cannot claim another
    // author. By now the real stamp has been written, since an equal key also triggers the line
    // above.
    if (key == kStamp) return true;
    w.Key(key);
    json::WriteValue(w, v);
    return true;
  });
  // Reached without a stamp when the object is empty or each of its keys sorts before
  // generated_by.
  if (!stamped) stamp();
  w.EndObject();
  KESH_TRY(w.status());
  return out;
}

// A temporary "kesh-chart-*.json" in the system's temporary folder holding
// text; its path, or the error's text in *err.
std::string WriteTempChart(const std::string& text, std::string* err) {
  // TMPDIR can be set and yet empty, a case the fallback argument may not cover, so emptiness is
  // tested separately. The caller owns the returned file and has to delete it; after a failure
  // nothing is left behind.
  std::string dir = GetenvOr("TMPDIR", "/tmp");
  if (dir.empty()) dir = "/tmp";
  std::string name = path::Join(dir, "kesh-chart-XXXXXX.json");
  // The 5 is the length of ".json", the suffix to leave alone. mkstemps replaces the X's inside
  // name itself, so from here on name is the path of the real file.
  const int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) {
    *err = "creating a temporary chart file: " + ErrnoText(errno);
    return "";
  }
  size_t at = 0;
  // write may take only part of the text, so the loop goes on from at until all of it is out. An
  // interrupted call is repeated and does not count as a failure.
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // The error text is built before close and unlink, as either of them could overwrite errno.
    if (n <= 0) {
      *err = "writing " + name + ": " + ErrnoText(errno);
      ::close(fd);
      ::unlink(name.c_str());
      return "";
    }
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return name;
}

}  // namespace

// Builds the whole prompt from its two arguments and the chart constants, without touching files,
// so equal input gives equal text. The sources go in as they are and are expected to begin with a
// line end, as the blocks from SourcesText do. The limits are filled in from the Budget constants,
// so a changed constant reaches the model without an edit here, but a new node kind or field has
// to be added to both the sample object and the rules.
std::string authorPrompt(std::string_view agent, std::string_view sources) {
  const std::string a(agent);
  std::string p = "You are producing a flow chart of the AI agent \"" + a +
                  "\" — its working process as a single JSON object. The chart is rendered in fixed-size boxes, so "
                  "every string must be written to a budget. Read the agent's charter and skills below, then output "
                  "ONLY the JSON object — no prose, no code fences, no tools.\n\nThe contract:\n{\n  \"agent\": \"" +
                  a + "\",\n";
  p += "  \"title\": \"" + Capitalised(agent) + " — <what this agent is, a few words>\",\n";
  p += "  \"nodes\": [\n";
  p += "    {\"id\": \"p0\", \"kind\": \"start\", \"label\": \"<the event that begins a run>\", \"stage\": \"<a short "
       "lowercase name from the source's own headings — on the first node of a stage only; omit when the sources "
       "have no such headings>\"},\n";
  p += "    {\"id\": \"p1\", \"kind\": \"step\", \"label\": \"1 · <step name>\", \"sub\": \"<machine facts only: "
       "runtime, model, command, file — omit if none>\", \"detail\": \"<ONE sentence: what the step produces or the "
       "rule it applies>\", \"more\": \"<the full text the short fields leave out — omit when they say it all>\"},\n";
  p += "    {\"id\": \"g1\", \"kind\": \"gate\", \"label\": \"G1 — <who approves what>\", \"detail\": \"<the source's "
       "own gate sentence, near-verbatim>\"},\n";
  // This sample line passes through fmt::format to fill in the word limit, so its literal braces
  // are doubled; the plain strings around it keep single ones.
  p += fmt::format(
      "    {{\"id\": \"o1\", \"kind\": \"outcome\", \"label\": \"<disposition name>\", \"verdict\": \"<the resulting "
      "action, 1-{} words>\", \"verdict_level\": \"good|warn|unknown\", \"detail\": \"<one short sentence — omit if "
      "the verdict says it all>\"}},\n",
      BudgetVerdictWord);
  p += "    {\"id\": \"end\", \"kind\": \"end\", \"label\": \"<how a run ends>\"},\n";
  p += "    {\"id\": \"n1\", \"kind\": \"note\", \"label\": \"<a standing rule that applies across steps>\", "
       "\"anchor\": \"p1\", \"more\": \"<as on the step>\"}\n";
  p += "  ],\n  \"edges\": [\n";
  p += "    {\"from\": \"p0\", \"to\": \"p1\"},\n";
  p += "    {\"from\": \"g1\", \"to\": \"p1\", \"label\": \"changes\"},\n";
  p += "    {\"from\": \"p1\", \"to\": \"end\", \"kind\": \"mode\", \"label\": \"<the alternate path, one clause>\"}\n";
  p += "  ]\n}\n\n";
  p += "Hard budgets — a longer string is cut off where it is shown, so write inside them:\n";
  p += fmt::format("- label (every kind but note): at most {} characters; steps are numbered \"1 · Name\"\n",
                   BudgetLabel);
  p += fmt::format(
      "- sub: at most {} characters; stay near {} on a step that shares a row with siblings; machine facts only, "
      "never prose; omit rather than pad\n",
      BudgetSub, BudgetSubFan);
  p += fmt::format("- detail: ONE sentence, at most {} characters; it must summarise, not trail off\n", BudgetDetail);
  p += fmt::format("- gate detail: the source's own approval sentence, at most {} characters\n", BudgetGateDetail);
  p += fmt::format("- edge label: at most {} characters; every edge leaving a gate is labelled\n", BudgetEdgeLabel);
  p += fmt::format(
      "- notes: at most {}, each at most {} characters, each with an \"anchor\" naming the node it belongs to\n",
      BudgetNotes, BudgetNote);
  // Two limits apply to a verdict: its number of words, and the sub's character limit for the
  // drawn line, in which the "verdict: " prefix counts too.
  p += fmt::format(
      "- verdict: at most {} words; drawn as \"verdict: <verdict>\" on the sub's line, so that line too is at most {} "
      "characters\n",
      BudgetVerdictWord, BudgetSub);
  p += "\nRules:\n- ";
  const std::string rules[] = {
      fmt::format("{} to {} flow nodes", MinFlowNodes, MaxFlowNodes),
      "exactly one \"start\" and at least one \"end\"",
      "the kinds are start, end, step, gate, outcome and note",
      "gates are decision points a human or rule approves; \"conditionally\" goes in \"label_suffix\" when a gate "
      "only sometimes applies, never in the label",
      "outcomes carry \"verdict\" and \"verdict_level\" (good = clean or approved, warn = blocked or escalated, "
      "unknown = cannot be classified)",
      "a loop back to an earlier step is an edge whose \"to\" is declared earlier, and it is labelled (for example "
      "\"changes\")",
      "an alternate path (early exit, issues-only mode) is an edge with \"kind\": \"mode\"",
      "\"more\" holds the full text the short fields leave out, never repeats \"detail\", and is omitted when label, "
      "sub and detail say it all",
      "\"stage\" names a part of the RUN, taken only from the sources' own section headings that divide the working "
      "process (never a heading such as \"What you never do\", \"Declarations\" or a report form), a few lowercase "
      "words, named on the first node of each stage and inherited by the nodes after it, and left out entirely when "
      "the sources have no such headings",
      "a note never names a stage (it takes its anchor's)",
      "chart only what the sources DECLARE, inventing no steps, gates or numbers",
      "every node id is unique and every edge endpoint names a node",
  };
  // The opening "- " of the list is already in p, so only the second and later rules bring their
  // own line end and dash.
  for (size_t i = 0; i < std::size(rules); ++i) p += (i == 0 ? "" : "\n- ") + rules[i];
  p += "\n\nThe agent's sources:";
  p += sources;
  p += "\n\nOutput ONLY the JSON object.";
  return p;
}

// Status 0 means that a chart was written, even one that still breaks limits; 1 means that none
// was, and the message says why. The single retry is shared by three causes: a reply without
// usable JSON, a chart the validator refused, and a chart written with findings. A failed run, a
// failed stamping or a temporary file that cannot be written ends the loop at once.
AuthorOutcome flowchartAuthor(std::string_view agent, const std::string& runtime,
                              const runtimechoice::Runner& runner, const chartFinder& finder) {
  FoundHome found = finder(agent);
  // An empty root is the mark of "no home", and why then holds the sentence to show.
  if (found.home.root.empty()) return {found.why, 1};
  const chartHome home = std::move(found.home);

  // The stamp is probed before the runtime is asked, so a source that
  // cannot be read never costs a run.
  flowchart::Chart probe;
  // The probe chart is thrown away; it is filled only so that unreadableSourceRefusal can look at
  // what the stamp recorded about each source.
  flowchart::StampIn(probe, flowchart::Roots{home.root, home.rulebook}, assets::SkillSources(home.skills), Now());
  if (std::string refusal = unreadableSourceRefusal(probe); !refusal.empty()) return {refusal, 1};

  const std::string sources = SourcesText(home);
  if (sources.empty()) {
    return {"none of " + std::string(agent) + "'s declared sources could be read — nothing to author from", 1};
  }
  const std::string first_prompt = authorPrompt(agent, sources);
  // Gives the put the home already found, whatever name it asks for, so the chart cannot land
  // elsewhere if an agent.toml changes during the run. It refers to the local home and must not
  // outlive this call.
  const chartFinder same = [&home](std::string_view) { return FoundHome{home, ""}; };

  std::string prompt = first_prompt;
  // Non-empty only when the first attempt put a chart in place; the end of the function uses it to
  // tell a failed retry from a complete failure.
  std::string first_chart;  // the first written chart's message
  std::string ending;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // An empty runner becomes an ordinary failure here, since calling an empty std::function would
    // throw.
    Result<std::string> reply = runner ? runner(prompt) : Fail(Code::kFailedPrecondition, "no runner");
    if (!reply) {
      ending = runtime + " failed: " + reply.error().text();
      break;
    }
    runtimes::Extracted ex = runtimes::ExtractJSON(*reply);
    if (ex.refusal != runtimes::JSONRefusal::kJSONFound) {
      const std::string reason = ex.refusal == runtimes::JSONRefusal::kJSONNoObject ? "no JSON object in the reply"
                                                                                      : "the JSON object does not parse";
      // This retry quotes only the reason and not the bad reply, unlike the corrective prompt,
      // which shows the previous object.
      if (attempt == 1) {
        prompt = first_prompt + "\n\nYour previous output was not a single JSON object (" + reason +
                 "). Output ONLY the JSON object, nothing else.";
        continue;
      }
      ending = runtime + " did not produce a chart: " + reason;
      break;
    }
    // The stamp names the runtime and this verb. It goes only into the text that is stored;
    // ex.bytes stays the model's own object and is what a corrective prompt quotes.
    Result<std::string> chart_text = StampedChart(ex.bytes, runtime + " (headless) · kesh flowchart author");
    if (!chart_text) {
      ending = runtime + " did not produce a chart: " + chart_text.error().text();
      break;
    }
    std::string err;
    const std::string tmp = WriteTempChart(*chart_text, &err);
    if (tmp.empty()) {
      ending = err;
      break;
    }
    PutOutcome put;
    {
      // The temporary file lives just for the put: leaving this block deletes it on success and on
      // refusal alike.
      ScopeExit gone([&tmp] { ::unlink(tmp.c_str()); });
      put = flowchartPutFindings(agent, tmp, same);
    }
    if (put.status != 0) {
      // refused is filled when the validator turned the chart down, which the model can mend. A
      // put that failed otherwise leaves it empty, and another run would not help, so the loop
      // ends with its message.
      if (attempt == 1 && !put.refused.empty()) {
        prompt = CorrectivePrompt(first_prompt, ex.bytes,
                                  "Your previous chart was refused by the validator: " + put.refused, "that");
        continue;
      }
      ending = put.message;
      break;
    }
    // The chart is already stored at this point, and the retry only tries to better it. On the
    // second attempt findings are no longer examined, so a chart that still breaks limits is
    // accepted with the put's own message.
    if (attempt == 1 && !put.findings.empty()) {
      first_chart = put.message;
      // With two findings the prompt says "breaks 2 of its limits:" and then gives each message on
      // a line of its own, so the model can go through them one by one.
      std::string finding = fmt::format("Your previous chart was written but breaks {} of its limits:", put.findings.size());
      for (const flowchart::Finding& f : put.findings) finding += "\n  - " + f.Message;
      prompt = CorrectivePrompt(first_prompt, ex.bytes, finding, "those");
      continue;
    }
    return {put.message, 0};
  }
  // If the first chart had findings and the second run failed, the first message is shown with the
  // reason for the failed retry below it, and the status stays 0 because a chart exists.
  if (!first_chart.empty()) return {first_chart + "\nthe retry failed: " + ending + " — the first chart stands", 0};
  return {ending, 1};
}

// Does the same for a known repository: the search for the home starts at repo, so the process's
// working folder plays no part in it.
AuthorOutcome FlowchartAuthorIn(const std::string& repo, std::string_view agent, const std::string& runtime,
                                const runtimechoice::Runner& runner) {
  return flowchartAuthor(agent, runtime, runner, repoBoundFinder(repo));
}

int runFlowchartAuthor(const std::string& agent, const std::string& runtime_flag) {
  // Leaves before a runtime is looked for, so nothing is run or written in that case.
  if (StopAfterParse()) return 0;
  runtimechoice::Detected rt = runtimechoice::detectRuntime(runtime_flag);
  if (!rt.refusal.empty()) {
    Put(stderr, VisibleControls(rt.refusal) + "\n");
    return 1;
  }
  // Printed before the call that waits for the model, which may run twice. The agent's name comes
  // from outside, so its control characters are made visible before it reaches the terminal.
  Put(stdout, fmt::format("asking {} to author {}'s chart from its charter and skills…\n", rt.name,
                          VisibleControls(agent)));
  const AuthorOutcome r = flowchartAuthor(agent, rt.name, rt.runner, chartHomeOf);
  // The message can quote the model's reply or a file's text, hence the same treatment. It goes to
  // stdout even when the status is 1; only a runtime refusal is sent to stderr.
  Put(stdout, VisibleControls(r.message, true) + "\n");
  return r.status;
}

// Changes the first byte only, and only for a to z, independent of the locale: "ostra" becomes
// "Ostra", while an empty name, a digit, a capital or a multi-byte letter comes back unchanged.
std::string Capitalised(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace kesh::cli
