// The owner verbs' argument readers: one flag taken out of the words, an
// option read at the front of free words, an id with the owner's words,
// and the refusals of the plan answer, supply and stop forms.
#include "plantool/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "work/explorations/explore.h"

namespace kesh::plantool::args_test {
namespace {

using Args = std::vector<std::string>;

TEST(SplitFlag, ValuesPositionalsAndRefusals) {
  struct Case {
    std::string name;
    Args args;
    Args positional;
    std::string value;
    bool present;
    std::string refusal;
  };
  const Case cases[] = {
      {"separate value", {"P-1/a", "--via", "app", "approve"}, {"P-1/a", "approve"}, "app", true, ""},
      {"joined value", {"--via=relay", "P-1/a"}, {"P-1/a"}, "relay", true, ""},
      {"joined empty value", {"P-1/a", "--via="}, {"P-1/a"}, "", true, ""},
      {"the later of two", {"--via", "app", "x", "--via=cli"}, {"x"}, "cli", true, ""},
      {"a lone dash is positional", {"-", "x"}, {"-", "x"}, "", false, ""},
      {"a value may begin with a dash", {"--via", "-x"}, {}, "-x", true, ""},
      {"last", {"P-1/a", "--via"}, {}, "", false, "MISSING"},
      {"unknown flag", {"P-1/a", "--note", "x"}, {}, "", false, "`--note` is not a `kesh verb` flag. FORM"},
      {"short unknown flag", {"-v"}, {}, "", false, "`-v` is not a `kesh verb` flag. FORM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const flagSplit f = splitFlag(c.args, "--via", "kesh verb", "MISSING", "FORM");
    EXPECT_EQ(f.refusal, c.refusal);
    // Only a dash argument that is no flag is named for the verb's refusal.
    const bool unknown = c.refusal.starts_with("`");
    EXPECT_EQ(f.unknownFlag, unknown ? c.refusal.substr(1, c.refusal.find('`', 1) - 1) : "");
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(f.positional, c.positional);
    EXPECT_EQ(f.value, c.value);
    EXPECT_EQ(f.present, c.present);
  }
  // Without a form the refusal is the sentence alone.
  EXPECT_EQ(splitFlag({"--x"}, "--via", "kesh plan answer", "m", "").refusal,
            "`--x` is not a `kesh plan answer` flag.");
}

TEST(SplitOptionAnswer, FirstWordOrFirstTwoJoined) {
  std::vector<std::string> rounds;
  for (const work::QuestionOption& o : work::RoundOptions()) rounds.push_back(o.ID);
  struct Case {
    std::string text;
    const std::vector<std::string>* ids;
    std::string option;
    std::string words;
    bool found;
  };
  const Case cases[] = {
      {"stop: we are done", &gateOptions(), "stop", "we are done", true},
      {"Approve,", &gateOptions(), "approve", "", true},
      {"  Approve.  ", &gateOptions(), "approve", "", true},
      {"REVISE — split the import", &gateOptions(), "revise", "— split the import", true},
      {"revise— tighten it", &gateOptions(), "revise", "tighten it", true},
      {"approve, but watch the dates", &gateOptions(), "approve", "but watch the dates", true},
      {"go on now", &rounds, "go_on", "now", true},
      {"Go-on", &rounds, "go_on", "", true},
      {"go on, please", &rounds, "go_on", "please", true},
      {"shelve it", &rounds, "shelve", "it", true},
      {"later", &gateOptions(), "", "", false},
      {"go", &rounds, "", "", false},
      {"", &gateOptions(), "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const optionAnswer o = splitOptionAnswer(c.text, *c.ids);
    EXPECT_EQ(o.found, c.found);
    EXPECT_EQ(o.option, c.option);
    EXPECT_EQ(o.words, c.words);
  }
}

TEST(PlanStopForm, IdAndWords) {
  const std::string form = "kesh plan stop <P-n> --note \"your words\"";
  struct Case {
    Args args;
    std::string id;
    std::string words;
    std::string refusal;
  };
  const Case cases[] = {
      {{"P-1", "--note", "no longer needed"}, "P-1", "no longer needed", ""},
      {{"P-1", "no", "longer", "needed"}, "P-1", "no longer needed", ""},
      {{"--note=  done  ", " P-2 "}, "P-2", "done", ""},
      {{"P-1", "--note"}, "", "", "--note needs your words. " + form},
      {{"P-1", "--note", "  "}, "", "", "a stop needs your words — they are recorded on the plan and on every task "
                                        "it ends. " + form},
      {{"P-1"}, "", "", "a stop needs your words — they are recorded on the plan and on every task it ends. " + form},
      {{}, "", "", form},
      {{"P-1", "P-2", "--note", "x"}, "", "", form},
      {{"P-1/design", "--note", "x"}, "", "", "\"P-1/design\" is not a plan — a plan is P-n. " + form},
      {{"P-1", "--via", "app"}, "", "", "`--via` is not a `kesh plan stop` flag. " + form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const idWords got = parsePlanStopArgs(c.args);
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.words, c.words);
  }
}

TEST(PlanAnswerArgs, ReadsAndRefusals) {
  const std::string usage = "kesh plan answer <P-n/key> <approve|revise|stop> [\"your words\"]";
  struct Case {
    Args args;
    planAnswerArgs want;
  };
  const Case cases[] = {
      {{"P-1/set-in-motion", "approve"}, {"P-1/set-in-motion", "approve", "", "cli", ""}},
      {{"P-1/set-in-motion", "Approve."}, {"P-1/set-in-motion", "approve", "", "cli", ""}},
      {{" P-1/review ", "revise", "split", "it", "--via", "app"}, {"P-1/review", "revise", "split it", "app", ""}},
      {{"--via=relay", "P-1/review", "stop: enough"}, {"P-1/review", "stop", "enough", "relay", ""}},
      {{"P-1/review"}, {.refusal = usage}},
      {{"P-1", "approve"},
       {.refusal = "\"P-1\" is not a plan step — a step is P-n/key, as `kesh plan show` prints it. " + usage}},
      {{"P-1/review", "later", "today"},
       {.refusal = "a gate is answered approve, revise or stop — \"later\" is none of those. If P-1/review is a "
                   "launch step, its question takes your words alone: kesh work answer P-1/review \"your words\"."}},
      {{"P-1/review", "approve", "--via"}, {.refusal = "--via needs a door: app, cli, relay."}},
      {{"P-1/review", "approve", "--via="},
       {.refusal = "\"\" is not a door an answer comes through — app | cli | relay."}},
      {{"P-1/review", "approve", "--via", "mail"},
       {.refusal = "\"mail\" is not a door an answer comes through — app | cli | relay."}},
      {{"P-1/review", "approve", "--note", "x"}, {.refusal = "`--note` is not a `kesh plan answer` flag."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const planAnswerArgs got = parsePlanAnswerArgs(c.args);
    EXPECT_EQ(got.refusal, c.want.refusal);
    EXPECT_EQ(got.step, c.want.step);
    EXPECT_EQ(got.option, c.want.option);
    EXPECT_EQ(got.words, c.want.words);
    EXPECT_EQ(got.door, c.want.door);
  }
}

TEST(PlanSupplyArgs, ReadsAndRefusals) {
  const std::string usage = "kesh plan supply <P-n/key> <path-or-link>";
  struct Case {
    Args args;
    planSupplyArgs want;
  };
  const Case cases[] = {
      {{"P-1/design", " docs/design.md "}, {"P-1/design", " docs/design.md ", "cli", ""}},
      {{"P-1/design", "--via=app", "https://x.example/d"}, {"P-1/design", "https://x.example/d", "app", ""}},
      {{"P-1/design"}, {.refusal = usage}},
      {{"P-1/design", "a", "b"}, {.refusal = usage}},
      {{"P-1/design", "a", "--via"}, {.refusal = "kesh plan supply: --via needs a door: app, cli, relay."}},
      {{"P-1/design", "a", "--via", "post"},
       {.refusal = "kesh plan supply: \"post\" is not a door a supply comes through — app | cli | relay."}},
      {{"P-1/design", "a", "--force"}, {.refusal = "kesh plan supply: `--force` is not a `kesh plan supply` flag. " + usage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const planSupplyArgs got = parsePlanSupplyArgs(c.args);
    EXPECT_EQ(got.refusal, c.want.refusal);
    EXPECT_EQ(got.step, c.want.step);
    EXPECT_EQ(got.ref, c.want.ref);
    EXPECT_EQ(got.door, c.want.door);
  }
}

}  // namespace
}  // namespace kesh::plantool::args_test
