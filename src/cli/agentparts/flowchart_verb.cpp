/*
 * Checks a flow chart, stamps it and writes it into its agent's chart home, and prints a written
 * chart back. RunFlowchart picks the subcommand, hands author on, and turns each outcome's text
 * and status into output and an exit code. A put goes through flowchartPutFindings in a fixed
 * order: read, parse, find the home, compare names, validate, lint, stamp, write. The disk is left
 * alone until the checks have passed. The functions share no state; where the chart goes is
 * decided by the finder passed in.
 */
#include "cli/agentparts/flowchart_verb.h"

#include <fmt/format.h>

#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json_read.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "flowchart/lint.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"
#include "hooks/declarations.h"
#include "cli/agentparts/flowchart_author.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"

namespace kesh::cli {

namespace {

// The value after the last "--<flag>" that has one; a flag at the very end
// is ignored, and so is every other word.
std::string LastFlagValue(const std::vector<std::string>& words, size_t from, std::string_view flag) {
  std::string value;
  for (size_t i = from; i < words.size(); ++i) {
    // The inner ++i steps over the value as well, so a value is never taken for a flag: "--file a
    // --file b" gives b, and "--file --file a" gives "--file".
    if (words[i] == flag && i + 1 < words.size()) value = words[++i];
  }
  return value;
}

bool FormatKindError(const Error& err) {
  const json::FieldKindError* where = As<json::FieldKindError>(err);
  // The path must be exactly one key long, so a wrong kind deeper in the chart, even under a key
  // named format, keeps the general message.
  return where != nullptr && where->path.size() == 1 && where->path[0] == "format";
}

PutOutcome Refuse(std::string message, int status = 1) {
  // findings and refused stay empty here; the validator's branch in flowchartPutFindings fills
  // refused itself.
  PutOutcome out;
  out.message = std::move(message);
  out.status = status;
  return out;
}

}  // namespace

std::string flowchartUsage() {
  // 49 columns is the width of the command part of a usage line, so the continuation lines stand
  // under the description.
  const std::string col(49, ' ');
  std::string u = "kesh flowchart — an agent's flow chart, validated and stamped\n\n";
  u += "  kesh flowchart put <agent> --file chart.json   validate, stamp, and write\n";
  for (std::string_view l : {".kesh/agents/<agent>/flowchart.json", "(for one of Kesh's own agents, in",
                             "the kesh repository:", "plugins/kesh-protocol/agents/<agent>/flowchart.json;",
                             "for a built-in whose repository keeps", ".claude/skills/<agent>-here/SKILL.md:",
                             ".kesh/agents/<agent>/flowchart.json in", "that repository)"}) {
    u += col + std::string(l) + "\n";
  }
  u += "  kesh flowchart show <agent>                    print the committed chart\n";
  u += "  kesh flowchart author <agent> [--runtime claude|codex]\n";
  for (std::string_view l : {"ask your coding agent to write", "the chart, then validate, stamp",
                             "and commit-ready it the same way"}) {
    u += col + std::string(l) + "\n";
  }
  u += "\n"
       "The chart is the JSON graph the app renders (see the contract in\n"
       "docs/design/tier0-flowcharts.html). put refuses a malformed chart with the\n"
       "reason; on accept it stamps generated_at and the source hashes itself —\n"
       "freshness is computed, never claimed. Text that will not fit its box does not\n"
       "refuse the chart: it is written, and each such string is listed as a warning\n"
       "naming its limit and, when there is one, its node or edge — fix them and put\n"
       "it again.\n";
  return u;
}

std::string unreadableSourceRefusal(const flowchart::Chart& stamped) {
  for (const flowchart::Source& s : stamped.Sources) {
    // Stamping marks a source it could not read by an empty hash, so this check has to run after
    // StampIn and before the chart is written.
    if (s.SHA256.empty()) {
      return "refused: the stamp names a source that cannot be read: " + s.Path +
             " — a chart stamped on it would read stale on every machine (a charter mention of a skill that does "
             "not exist, or a path typo)";
    }
  }
  return "";
}

PutOutcome flowchartPutFindings(std::string_view agent, const std::string& file, const chartFinder& finder) {
  if (file.empty()) {
    std::string refusal = UsageRefusal("kesh flowchart put", "missing --file <chart.json>");
    refusal.pop_back();  // the caller ends the message
    return Refuse(refusal, 2);
  }
  Result<std::string> bytes = flowchart::ReadTextFile(file);
  if (!bytes) return Refuse("cannot read " + file + ": " + bytes.error().text());
  Result<flowchart::Chart> decoded = flowchart::Parse(*bytes);
  if (!decoded) {
    // A chart with "format":"2" is well-formed JSON with a value of the wrong kind, so it is
    // answered before the general message would call it invalid.
    if (FormatKindError(decoded.error())) {
      return Refuse(file + ": \"format\" must be a whole number — and put writes it itself, so leave it out");
    }
    return Refuse(file + " is not valid JSON: " + decoded.error().text());
  }
  flowchart::Chart chart = std::move(*decoded);

  FoundHome found = finder(agent);
  const chartHome& home = found.home;
  // The home knows the declared spelling: "put ostra" for an agent declared as Ostra gives Ostra.
  // Without a home the typed name has to do.
  const std::string wanted = home.agent.empty() ? std::string(agent) : home.agent;
  const std::string own = hooks::NameKey(chart.Agent);
  // The names are compared by key, so OSTRA passes for Ostra. The chart may match the typed name
  // or the declared one, and a chart that names no agent passes and gets its name below.
  if (!own.empty() && own != hooks::NameKey(agent) && own != hooks::NameKey(wanted)) {
    return Refuse(fmt::format("the chart says agent {} but you are putting it for {} — one of them is wrong",
                              Quote(chart.Agent), Quote(wanted)));
  }
  chart.Agent = wanted;

  if (Status valid = flowchart::Validate(chart); !valid) {
    PutOutcome out = Refuse("refused: " + valid.error().text());
    // This is the one refusal that fills refused, so a caller can tell a chart the validator
    // turned down from, say, one with the wrong agent name.
    out.refused = valid.error().text();
    return out;
  }
  std::vector<flowchart::Finding> findings = flowchart::Lint(&chart);
  // The missing home is reported only now, although it was looked up earlier, so a malformed chart
  // is told about its own fault first, even outside a repository.
  if (home.root.empty()) return Refuse(found.why);

  const std::vector<std::string> sources = assets::SkillSources(home.skills);
  flowchart::StampIn(chart, flowchart::Roots{home.root, home.rulebook}, sources, Now());
  if (std::string refusal = unreadableSourceRefusal(chart); !refusal.empty()) return Refuse(refusal);
  // A chart keeps its own generated_by only in a home whose made is "declared". For a built-in it
  // is replaced: "someone" becomes "mirel (built-in + .claude/skills/mirel-here/SKILL.md)".
  if (chart.GeneratedBy.empty() || home.made != "declared") chart.GeneratedBy = wanted + " (" + home.made + ")";

  // The folder is made after the last check, so a refused chart does not leave an empty one
  // behind.
  if (Status made = MkdirAll(path::Dir(home.dest), 0755); !made) return Refuse(made.error().text());
  Result<std::string> text = flowchart::MarshalIndent(chart);
  if (!text) return Refuse(text.error().text());
  if (Status wrote = atomicfile::Write(home.dest, *text, 0644); !wrote) return Refuse(wrote.error().text());

  Result<std::string> rel = path::Rel(home.root, home.dest);
  // The chart is on disk by now, so a failed Rel is no refusal; the message falls back to the full
  // path.
  PutOutcome out;
  out.message = fmt::format("wrote {} — {} nodes, {} edges, {} source(s) fingerprinted. Commit it with your work; {}",
                            rel ? *rel : home.dest, chart.Nodes.size(), chart.Edges.size(), chart.Sources.size(),
                            home.wrote);
  if (!findings.empty()) {
    out.message += fmt::format("\n{} warning(s) — the chart was written; fix these and put it again:", findings.size());
    for (const flowchart::Finding& f : findings) out.message += "\n  - " + f.Message;
  }
  // The message above reads the findings, so they are moved out last.
  out.findings = std::move(findings);
  return out;
}

VerbText FlowchartPut(std::string_view agent, const std::string& file, const std::string& folder) {
  const chartFinder finder = folder.empty() ? chartFinder(chartHomeOf) : repoBoundFinder(folder);
  PutOutcome r = flowchartPutFindings(agent, file, finder);
  return {std::move(r.message), r.status};
}

VerbText FlowchartShow(std::string_view agent) {
  FoundHome found = chartHomeOf(agent);
  if (found.home.root.empty()) return {found.why, 1};
  Result<std::string> text = flowchart::ReadTextFile(found.home.dest);
  if (!text) {
    const std::string name = found.home.agent.empty() ? std::string(agent) : found.home.agent;
    return {"no committed chart for " + name +
                " — the app may still show an extracted one; `kesh flowchart put` is how a declared chart comes to "
                "exist",
            1};
  }
  // RunFlowchart adds one newline when it prints, so the text's own are taken off; the output ends
  // in one however many the file has.
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return {std::string(t), 0};
}

int RunFlowchart(const std::vector<std::string>& args) {
  if (args.empty()) {
    Put(stderr, flowchartUsage());
    return 2;
  }
  const std::string& sub = args[0];
  if (sub != "put" && sub != "show" && sub != "author") {
    Put(stderr, fmt::format("kesh flowchart: unknown subcommand {}\n\n{}", Quote(sub), flowchartUsage()));
    return 2;
  }
  if (args.size() < 2) {
    Put(stderr, flowchartUsage());
    return 2;
  }
  const std::string& agent = args[1];
  // LastFlagValue passes over a flag at the very end, so without this check "put ostra --file"
  // would be told that --file is missing, not that it lacks a value.
  if (args.back() == "--runtime" || args.back() == "--file") {
    Put(stderr, UsageRefusal("kesh flowchart " + sub, "flag needs an argument: " + args.back()));
    return 2;
  }
  if (sub == "author") return runFlowchartAuthor(agent, LastFlagValue(args, 2, "--runtime"));
  if (sub == "put") {
    const std::string file = LastFlagValue(args, 2, "--file");
    // The stop comes before FlowchartPut, so a run that ends here has read and written no chart.
    if (StopAfterParse()) return 0;
    const VerbText r = FlowchartPut(agent, file);
    // Only a usage fault goes to standard error; a refusal with status 1 is printed on standard
    // output, like a success.
    Put(r.status == 2 ? stderr : stdout, VisibleControls(r.text, true) + "\n");
    return r.status;
  }
  if (StopAfterParse()) return 0;
  const VerbText r = FlowchartShow(agent);
  Put(stdout, VisibleControls(r.text, true) + "\n");
  return r.status;
}

}  // namespace kesh::cli
