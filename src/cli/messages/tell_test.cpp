/*
 * Pins down who may tell whom, the exact sentences TellOnce answers with and when a delivery
 * happens, then the usage rules of the verb itself. The TellOnce tests fill a TellWorld with
 * agents and sessions, take a registry from it and pass in a request made by Req. Deliveries land
 * in a RecordedSends: its answer field sets how a delivery turns out, and its got field shows what
 * was sent. The last test uses none of these helpers and runs the real binary in a fresh home,
 * comparing exit code, standard output and standard error.
 */
#include "cli/messages/tell.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "selfreport/testing/tell_world.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

// The same id goes to the base world and, through kWidgets, into the scope and the requests. If
// they differed, TellOnce would look for agents in another repository than the one they were put
// in.
constexpr const char* kTellRepo = "remote:github.com/acme/widgets";
const wire::RepositoryRef kWidgets{kTellRepo, "widgets", "acme", "/a"};

using TellSends = selfreport::testing::RecordedSends;

// Every session works in the widgets checkout unless told otherwise.
struct TellWorld : selfreport::testing::TellWorld {
  // Agent ids are built from this scope, so it has to come from the same RepositoryRef that Req
  // puts in the request.
  std::string scope = registry::AgentScope(&kWidgets);
  TellWorld() : selfreport::testing::TellWorld("mac_tellverb", kTellRepo) {}

  // Hides the base method of the same name, which is why the call inside is qualified; it fills in
  // the widgets scope for the tests.
  std::string Agent(const std::string& name, const std::string& declared_in = "") {
    return selfreport::testing::TellWorld::Agent(scope, name, declared_in);
  }
  // An empty agent gives a live session bound to no agent, which the unbound caller case relies
  // on.
  std::string Session(const std::string& agent, const std::string& cwd = "/a/checkout") {
    return selfreport::testing::TellWorld::Session(agent, cwd);
  }
  // Makes the request of a caller standing inside the widgets checkout. Session stays empty and
  // Who false, so a test sets just the field it is about.
  TellReq Req(const std::string& caller, const std::string& agent, const std::string& words) {
    TellReq r;
    r.Caller = caller;
    r.Agent = agent;
    r.Words = words;
    r.Repository = kWidgets;
    r.Placed = true;
    return r;
  }
};

TEST(TellOnce, TheCoordinatorAsksAndMirelAnswersBack) {
  // The recorder is handed neither to the registry nor to TellOnce, so it has to be alive before
  // the call for its answer and got fields to play a part.
  TellSends sends;
  TellWorld w;
  const std::string coord = w.Session(w.Agent("kesh-coordinator"));
  const std::string mirel = w.Session(w.Agent("mirel"));
  selfreport::TellRegistry tr = w.Registry();

  auto [text, sent] = TellOnce(tr, w.Req(coord, "mirel", "is P-3 ready?"));
  EXPECT_TRUE(sent);
  EXPECT_EQ(text, "Kesh told " + mirel + " (mirel) through socket.");
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(sends.got[0].Session, mirel);
  // The words travel wrapped: who speaks and from which session, then the command to reply with.
  // That command carries the asker's own session id, so the answer finds the session that asked
  // even if several coordinators run.
  EXPECT_EQ(sends.got[0].Ask, "kesh-coordinator (session " + coord +
                                  ") says, through Kesh: is P-3 ready?\n\nAnswer it with: kesh "
                                  "tell kesh-coordinator --session " +
                                  coord + " \"<your answer>\"");

  // Answers the way the reply line above says to, with the coordinator's session pinned. The
  // answer ends in a reply line of its own, now pointing back at mirel.
  TellReq back = w.Req(mirel, "kesh-coordinator", "yes");
  back.Session = coord;
  std::tie(text, sent) = TellOnce(tr, back);
  EXPECT_TRUE(sent);
  EXPECT_EQ(text, "Kesh told " + coord + " (kesh-coordinator) through socket.");
  ASSERT_EQ(sends.got.size(), 2u);
  EXPECT_TRUE(HasPrefix(sends.got[1].Ask, "mirel (session " + mirel + ") says, through Kesh: yes\n\nAnswer it with: kesh tell mirel --session " + mirel + " ")) << sends.got[1].Ask;

  // The last field is the channel, and it is what the sentence names after "through". The
  // addressee is matched without regard to case and with or without the kesh- prefix, yet the
  // sentence repeats it as typed.
  sends.answer = {true, "", false, "queue"};
  std::tie(text, sent) = TellOnce(tr, w.Req(coord, "Kesh-Mirel", "and P-4?"));
  EXPECT_EQ(text, "Kesh told " + mirel + " (Kesh-Mirel) through queue.");

  // A failed delivery puts the second field into the sentence as the reason. The ending depends on
  // the direction: here the question was lost, below the answer.
  sends.answer = {false, "no credential for that session", true, ""};
  std::tie(text, sent) = TellOnce(tr, w.Req(coord, "mirel", "hello?"));
  EXPECT_FALSE(sent);
  EXPECT_EQ(text, "Kesh could not tell " + mirel +
                      ": no credential for that session. Nothing was held — the coordinator goes "
                      "on without Mirel's answer.");
  // No session is pinned this time; the one live coordinator session is found by its agent name
  // alone.
  TellReq late = w.Req(mirel, "kesh-coordinator", "late");
  std::tie(text, sent) = TellOnce(tr, late);
  EXPECT_EQ(text, "Kesh could not tell " + coord +
                      ": no credential for that session. Nothing was held — the coordinator has "
                      "not heard Mirel's answer.");
}

TEST(TellOnce, RefusalsSendNothing) {
  TellWorld w;
  const std::string coord_agent = w.Agent("kesh-coordinator");
  const std::string coord = w.Session(coord_agent);
  // Mirel is live in this world, so none of the refusals expected from it can be put down to a
  // missing receiver.
  const std::string mirel_agent = w.Agent("mirel");
  const std::string m1 = w.Session(mirel_agent);
  const std::string fenlow = w.Session(w.Agent("fenlow"));
  const std::string unbound = w.Session("");
  // A second project-manager world for the several-sessions cases.
  TellWorld two;
  const std::string c2 = two.Session(two.Agent("kesh-coordinator"));
  // Agent is called twice with one name and scope, and both sessions count as the same mirel: the
  // refusal below speaks of 2 sessions.
  const std::string ma = two.Session(two.Agent("mirel"));
  const std::string mb = two.Session(two.Agent("mirel"));
  const std::string f2 = two.Session(two.Agent("fenlow"));
  // The refusal lists the ids in sorted order, which need not be the order the sessions were made
  // in.
  std::vector<std::string> both = {ma, mb};
  std::sort(both.begin(), both.end());

  auto req = [](TellWorld& tw, std::string caller, std::string agent) {
    return tw.Req(caller, agent, "is P-3 ready?");
  };
  // No repository while Placed is still true means the folder is known to lie in no checkout. With
  // Placed false the folder could not be read, so the caller is asked to try again instead.
  TellReq outside = req(w, coord, "mirel");
  outside.Repository.reset();
  TellReq unplaced = req(w, coord, "mirel");
  unplaced.Repository.reset();
  unplaced.Placed = false;
  // f2 is a live session in the same repository, but it runs fenlow. A pinned session must also
  // belong to the agent addressed.
  TellReq other_session = req(two, c2, "mirel");
  other_session.Session = f2;

  struct Case {
    const char* name;
    TellWorld* world;
    TellReq req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no caller", &w, req(w, "", "mirel"),
       "Kesh could not work out which session this came from, so the message would come from "
       "nobody. Run it from inside a session Kesh watches; nothing was sent."},
      {"unbound caller", &w, req(w, unbound, "mirel"),
       "Kesh could not work out which session this came from, so the message would come from "
       "nobody. Run it from inside a session Kesh watches; nothing was sent."},
      {"another agent's session", &w, req(w, fenlow, "mirel"),
       "kesh tell carries only a coordinator's questions to Mirel and Mirel's answers back; fenlow "
       "to mirel is neither. Nothing was sent."},
      {"coordinator to itself", &w, req(w, coord, "kesh-coordinator"),
       "kesh tell carries only a coordinator's questions to Mirel and Mirel's answers back; "
       "kesh-coordinator to kesh-coordinator is neither. Nothing was sent."},
      {"mirel to mirel", &w, req(w, m1, "mirel"),
       "kesh tell carries only a coordinator's questions to Mirel and Mirel's answers back; mirel "
       "to mirel is neither. Nothing was sent."},
      {"outside any checkout", &w, outside,
       "kesh tell runs inside a checkout, and this is in none, so there is no mirel here to "
       "tell. Nothing was sent."},
      {"a folder kept out", &w, unplaced,
       "Kesh could not read which repository you are in, so it cannot say which mirel you mean. "
       "Nothing was sent — try again."},
      {"two live mirel sessions", &two, req(two, c2, "mirel"),
       "2 sessions of mirel run in widgets — " + both[0] + ", " + both[1] +
           "; pass --session; Kesh will not choose. Nothing was sent."},
      {"--session of another agent", &two, other_session,
       f2 + " is not a live session of mirel in widgets; nothing was sent."},
  };
  // Each case gets its own recorder, so an unexpected delivery is reported under the case that
  // caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TellSends sends;
    selfreport::TellRegistry tr = c.world->Registry();
    auto [text, sent] = TellOnce(tr, c.req);
    EXPECT_FALSE(sent);
    EXPECT_EQ(text, c.want);
    EXPECT_TRUE(sends.got.empty());
  }

  // The same two sessions that were refused above now pose no problem, because --session settles
  // the choice.
  TellSends sends;
  selfreport::TellRegistry tr = two.Registry();
  TellReq pick = req(two, c2, "mirel");
  pick.Session = mb;
  auto [text, sent] = TellOnce(tr, pick);
  EXPECT_TRUE(sent);
  EXPECT_EQ(text, "Kesh told " + mb + " (mirel) through socket.");
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(sends.got[0].Session, mb);
}

// With Who set, the second result means that exactly one live session runs, not that something was
// sent. The words are empty here, and that is no error for this form.
TEST(TellOnce, WhoListsTheLiveSessionsAndSendsNothing) {
  TellSends sends;
  TellWorld none, one, two;
  const std::string c0 = none.Session(none.Agent("kesh-coordinator"));
  const std::string c1 = one.Session(one.Agent("kesh-coordinator"));
  const std::string m1 = one.Session(one.Agent("mirel"));
  const std::string c2 = two.Session(two.Agent("kesh-coordinator"));
  std::vector<std::string> ids = {two.Session(two.Agent("mirel")), two.Session(two.Agent("mirel"))};
  std::sort(ids.begin(), ids.end());
  struct Case {
    TellWorld* world;
    std::string caller;
    std::string want;
    bool ok;
  };
  // One live session gives its bare id and nothing else, so the output can be passed straight to
  // --session. With two, the sorted ids come first, one on each line, followed by the same refusal
  // a plain tell gives.
  const std::vector<Case> cases = {
      {&none, c0, "no live session of mirel runs in widgets; nothing was sent.", false},
      {&one, c1, m1, true},
      {&two, c2,
       ids[0] + "\n" + ids[1] + "\n2 sessions of mirel run in widgets — " + ids[0] + ", " + ids[1] +
           "; pass --session; Kesh will not choose. Nothing was sent.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    selfreport::TellRegistry tr = c.world->Registry();
    TellReq r = c.world->Req(c.caller, "mirel", "");
    r.Who = true;
    auto [text, sent] = TellOnce(tr, r);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(sent, c.ok);
  }
  EXPECT_TRUE(sends.got.empty());
}

// A repository may declare a mirel of its own, and then the plain name belongs to it. Kesh's
// built-in is reached there as kesh-mirel, while without such a clash both spellings lead to it.
TEST(TellOnce, ARepositoryWithItsOwnMirelHoldsKeshsAsKeshMirel) {
  struct State {
    const char* name;
    bool own_mirel;
    std::string addressee;
    bool accepted;
  };
  const std::vector<State> states = {
      {"no own mirel, plain", false, "mirel", true},
      {"no own mirel, prefixed", false, "KESH-mirel", true},
      {"own mirel, plain", true, "mirel", false},
      {"own mirel, prefixed", true, "kesh-mirel", true},
      {"own mirel, prefixed in capitals", true, "KESH-MIREL", true},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    TellSends sends;
    TellWorld w;
    const std::string coord = w.Session(w.Agent("kesh-coordinator"));
    std::string pm;
    if (s.own_mirel) {
      w.Agent("mirel", "/a/checkout/.kesh/agents.toml");  // the repository's own agent
      // This session makes the plain name tempting: a lookup by name alone would find it live and
      // deliver the question to the wrong mirel.
      w.Session(registry::AgentID(w.scope, "mirel"));    // its session is not Kesh's mirel
      // The agent is named kesh-mirel although its declaring file is Kesh's own mirel.md. That is
      // the state of a built-in whose plain name the repository has taken.
      registry::Agent kesh_mirel;
      kesh_mirel.ID = registry::AgentID(w.scope, "kesh-mirel");
      kesh_mirel.Name = "kesh-mirel";
      kesh_mirel.DeclaredIn = "/opt/kesh/kesh-protocol/agents/mirel.md";
      w.st->PutAgent(kesh_mirel);
      pm = w.Session(kesh_mirel.ID);
    } else {
      pm = w.Session(w.Agent("mirel"));
    }
    selfreport::TellRegistry tr = w.Registry();
    auto [text, sent] = TellOnce(tr, w.Req(coord, s.addressee, "is P-3 ready?"));
    EXPECT_EQ(sent, s.accepted) << text;
    if (s.accepted) {
      EXPECT_EQ(text, "Kesh told " + pm + " (" + s.addressee + ") through socket.");
    } else {
      // The refusal spells out the name that does work, so the caller can repeat the command at
      // once.
      EXPECT_EQ(text,
                "in this repository Kesh's mirel is kesh-mirel (the repository's own file takes "
                "mirel); kesh tell kesh-mirel … Nothing was sent.");
      EXPECT_TRUE(sends.got.empty());
    }
  }
}

// Home and state folder are empty and the environment names no session. Calls that parse correctly
// therefore end with exit 1 at the unknown caller, which shows that they got past the usage
// checks.
TEST(TellVerb, UsageErrorsAndTheMisplacedFlagNote) {
  kesh::testing::TempDir home;
  const std::vector<std::string> env = {"HOME=" + home.path(),
                                        "KESH_STATE_DIR=" + home.Sub("state"), "PATH=/usr/bin:/bin"};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
    std::string out;
  };
  // Where a flag stands decides what it is. Right after the agent, --session and --who are still
  // read as flags, so a bare --session lacks its argument. After the first word of the question,
  // --session is part of the text and only earns a note.
  const std::vector<Case> cases = {
      {{}, 2, "kesh tell: missing the agent and the words\nRun \"kesh tell --help\" for the usage.\n", ""},
      {{"--bogus", "mirel", "hi"}, 2, "kesh tell: flag provided but not defined: --bogus\nRun \"kesh tell --help\" for the usage.\n", ""},
      {{"mirel"}, 2, "kesh tell: there is nothing to send.", ""},
      {{"mirel", "--session"}, 2, "flag needs an argument: --session", ""},
      {{"mirel", "ask", "--session", "x"}, 1,
       "note: the question contains \"--session\". Flags go BEFORE the question; this one is "
       "being sent as part of the text, exactly as typed.",
       "Kesh could not work out which session this came from"},
      {{"mirel", "--who"}, 1, "", "Kesh could not work out which session this came from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    std::vector<std::string> argv = {KESH_BINARY, "tell"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kesh::testing::RunProgram(argv, env);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    // A usage error leaves standard output empty, while a refusal by TellOnce is a result and goes
    // there as a single line.
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
  }
}

}  // namespace
}  // namespace kesh::cli
