#pragma once
// `kesh agent new [name]`: creates an agent from nothing in one run at the
// terminal. It asks for the name and the one-line purpose, offers to copy
// the working rules of an agent the repository already declares, writes the
// charter at .claude/agents/<name>.md with the contract block, declares the
// agent through `kesh agent add`, says whether the runtimes' hooks are
// installed, and offers the flow-chart and icon steps. Every question can be
// answered by a flag instead, so it also runs unattended.
//
// Runs on the calling thread; one buffered reader over standard input
// serves every question in turn.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "runtimechoice/runtime_choice.h"

namespace kesh::cli {

// The flags of kesh agent new: its parser's definitions, which the
// verb table lists.
struct AgentNewFlags {
  std::string* name_flag;
  std::string* purpose_flag;
  std::string* copy_flag;
  std::string* chart_flag;
  std::string* icon_flag;
  std::string* runtime_flag;
  std::string* palette;
  std::string* feel;
  std::string* tone;
  std::string* dir;
};
AgentNewFlags DefineAgentNewFlags(FlagSet& flags);

class LineReader;

int runAgentNew(const std::vector<std::string>& args);

// The flag value decides when it reads as yes or no; otherwise the question
// is asked and an empty answer, "y" or "yes" is yes. An input that ended
// before anything was typed prints "nothing answered — skipping." and is no.
bool answerYes(std::string_view flag, LineReader& in, std::FILE* out, std::string_view question);

// A charter's body without its front matter and contract block, trimmed.
std::string sharedRules(std::string_view charter_text);


// The chart and icon steps of the interview, each given the chosen runtime;
// they print their own lines. The chart step has the runtime author the
// chart into the home found from the working folder; the icon step settles
// the team's style, reads the repository's design guidance and has the
// runtime draw the icon.
struct InterviewStep {
  std::string repo;   // absolute
  std::string agent;  // the new agent's name
  std::string purpose;  // on one line
  std::string runtime;  // "claude" or "codex"
  runtimechoice::Runner runner;
  std::string palette, feel, tone;  // the style flags
  LineReader* in = nullptr;
  bool can_ask = false;  // in reads a terminal: the style may be asked there
};
using InterviewStepFn = std::function<void(const InterviewStep&)>;
InterviewStepFn& interviewChartStep();
InterviewStepFn& interviewIconStep();

}  // namespace kesh::cli
