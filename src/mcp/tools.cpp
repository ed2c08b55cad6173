/*
 * Turns decoded tool arguments into what the handlers need: a step request with its closing
 * sentence, or the argument list of a verdict. Which step rule applies depends on which fields are
 * blank, and input that fits no rule becomes an invalid-argument error.
 */
#include "mcp/tools.h"

#include "base/strings.h"

namespace kesh::mcp {

namespace {
// White space alone counts as nothing given.
bool Blank(const std::string& s) { return TrimSpace(s).empty(); }
}  // namespace

Result<StepCall> StepFromArgs(const ToolArgs& a) {
  StepCall c;
  c.req.For = a.For;
  c.req.text = a.text;
  c.req.eta = a.eta;
  c.req.state = a.state;
  c.req.milestone = a.milestone;
  c.req.serving = a.serving;
  // A plan wins over done: with both given, done and commit are not copied into the request, and
  // neither is part.
  if (!Blank(a.plan)) {
    c.req.plan = a.plan;
    c.tail =
        "To tick a part, put `Kesh-Part: <key>` on its own line anywhere in the commit that "
        "finishes the part (`Kesh-Part: <key> wip` = not done); use `done` for a part that makes "
        "no commit.";
  } else if (!Blank(a.done)) {
    c.req.done = a.done;
    c.req.commit = a.commit;
    c.tail =
        "A worded tick shows as \"stated · seen\" when Kesh saw a test pass in this run before "
        "it, else \"stated · not seen\".";
  } else if (Blank(a.text) && Blank(a.eta) && Blank(a.state) && Blank(a.milestone) &&
             Blank(a.serving)) {
    // A call with only For, part or commit also ends here, since none of them says what is being
    // done.
    return Fail(Code::kInvalidArgument,
                "step needs one line saying what you are doing now (or `plan`, or `done`)");
  } else {
    c.req.part = a.part;
    c.tail = "Call it again when the work changes phase.";
  }
  return c;
}

std::string StepText(const std::string& said, const std::string& tail, const std::string& nudge) {
  std::string out = said + "\nIt shows on the agent page, " + "beside what Kesh observes. " + tail;
  if (!nudge.empty()) out += "\n" + nudge;
  return out;
}

Result<std::vector<std::string>> VerdictArgv(const VerdictArgs& a) {
  std::string flag;
  if (a.verdict == "approved") {
    flag = "--approved";
  } else if (a.verdict == "changes-requested" || a.verdict == "changes") {
    flag = "--changes";
  } else {
    return Fail(Code::kInvalidArgument,
                "verdict must be `approved` or `changes-requested` — they mean opposite things "
                "for the queue");
  }
  // An approval with by set to "lead" gives {output, "--approved", "--by", "lead"}; a blank by or
  // note adds neither flag nor value.
  std::vector<std::string> argv = {a.output, flag};
  if (!Blank(a.by)) {
    argv.push_back("--by");
    argv.push_back(a.by);
  }
  if (!Blank(a.note)) {
    argv.push_back("--note");
    argv.push_back(a.note);
  }
  return argv;
}

}  // namespace kesh::mcp
