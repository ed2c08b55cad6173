#pragma once
// `kesh flowchart put|show|author`: put validates a chart someone wrote,
// stamps it with the time and the fingerprints of the agent's charter and
// skills, writes it into the agent's chart home and lists every text that
// will not fit as a warning; show prints the committed chart; author is
// handed to flowchart_author. Put and show run in the calling process and
// lock nothing: two puts at once each replace the file whole.

#include <string>
#include <string_view>
#include <vector>

#include "flowchart/chart.h"
#include "cli/agentparts/chart_home.h"

namespace kesh::cli {

// The verb, arguments after "flowchart". 0 done, 1 refused or failed, 2 a
// usage fault (on standard error).
int RunFlowchart(const std::vector<std::string>& args);

struct PutOutcome {
  std::string message;
  std::vector<flowchart::Finding> findings;  // a written chart's lint findings
  std::string refused;                       // the validator's own sentence
  int status = 0;                            // 0 written, 1 refused or failed, 2 usage
};
// Puts the chart in file for agent into the home finder gives. Nothing is
// written on any refusal; a failed write leaves the old chart whole.
PutOutcome flowchartPutFindings(std::string_view agent, const std::string& file, const chartFinder& finder);

struct VerbText {
  std::string text;
  int status = 0;
};
// flowchartPutFindings with the home found from folder (the working folder
// when empty).
VerbText FlowchartPut(std::string_view agent, const std::string& file, const std::string& folder = "");
// The committed chart's text without its trailing newlines, or a sentence.
VerbText FlowchartShow(std::string_view agent);

// put's refusal for the first stamped source with an empty fingerprint, or
// "" when every source was read.
std::string unreadableSourceRefusal(const flowchart::Chart& stamped);

// The text put and author print when they are asked without what they need.
std::string flowchartUsage();

}  // namespace kesh::cli
