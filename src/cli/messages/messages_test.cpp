/*
 * Checks the choice of a thread and the text layout in-process on hand-built values, then the
 * whole verb by running the binary on files in a temporary home. Thread builds the values for the
 * first kind. MessagesHome serves the second: it writes entries, runs the command and counts the
 * read records left in the thread file.
 */
#include "cli/messages/messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "messaging/threads.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::RunProgram;
using kesh::testing::TempDir;

// Makes questions numbered from 0 with no answer. Their time stays zero and the addressee is
// agt_fenlow whatever the thread, so tests that need ages or answers write real entries instead.
wire::MessageThread Thread(std::string agent_id, std::string agent, int messages = 1) {
  wire::MessageThread t;
  t.agent_id = std::move(agent_id);
  t.agent = std::move(agent);
  for (int i = 0; i < messages; ++i) {
    wire::Message m;
    m.id = "m-" + std::to_string(i);
    m.text = "question " + std::to_string(i);
    m.state = "asked";
    m.channel = "socket";
    m.to = {.agent = "agt_fenlow", .session = "ses_f"};
    t.messages.push_back(m);
  }
  return t;
}

// The expected number is a position in the vector, so the order of the threads is part of the
// test. The first two share a name and differ in scope; the last has neither id nor agent and can
// be found only by its mission.
TEST(PickThread, IdsNamesAndTheCheckoutsScope) {
  const std::vector<wire::MessageThread> threads = {
      Thread("agt_fenlow@acme-shop", "fenlow"), Thread("agt_fenlow@acme-site", "fenlow"),
      Thread("agt_ostra", "ostra"), Thread("", "", 1)};
  std::vector<wire::MessageThread> with_mission = threads;
  with_mission[3].mission = "launch";
  struct Case {
    const char* name;
    std::string arg, scope;
    int want;
    std::string refusal;
  };
  // The refusal repeats the name as it was typed, which is why the case with a capital F spells
  // out its own text.
  const std::string two =
      "2 conversations are with an agent called fenlow: agt_fenlow@acme-shop, "
      "agt_fenlow@acme-site. Name one, or run this from its checkout.";
  const std::vector<Case> cases = {
      {"by id", "agt_fenlow@acme-site", "", 1, ""},
      {"by name, one", " OSTRA ", "", 2, ""},
      {"same name, from one checkout", "fenlow", "acme-site", 1, ""},
      {"same name, from elsewhere", "fenlow", "", -1, two},
      {"same name, from a third checkout", "Fenlow", "acme-other", -1,
       "2 conversations are with an agent called Fenlow: agt_fenlow@acme-shop, "
       "agt_fenlow@acme-site. Name one, or run this from its checkout."},
      {"a mission thread by its mission", "LAUNCH", "", 3, ""},
      {"nobody", "wrenfold", "", -1, ""},
      {"an id with no thread falls back to names", "agt_nobody", "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scope is a plain string from the case, so no checkout is needed; an empty one stands for
    // a folder outside any repository.
    auto [at, refusal] = PickThread(with_mission, c.arg, [&] { return c.scope; });
    EXPECT_EQ(at, c.want);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// Party is tried with an id only, with a name and pid, and with neither, which covers each of its
// fallbacks.
TEST(MessagesText, HelpersAndTheirEdges) {
  EXPECT_EQ(Party({.agent = "agt_fenlow", .session = "ses_1"}), "agt_fenlow · session ses_1");
  EXPECT_EQ(Party({.session = "ses_1", .agent_name = "fenlow", .pid = 42}),
            "fenlow · session ses_1 · pid 42");
  EXPECT_EQ(Party({.session = "ses_1"}), "ad-hoc · session ses_1");
  EXPECT_EQ(When(Time{}, true), "—");
  EXPECT_EQ(When(FromUnix(1767225600), true), "2026-01-01 00:00:00Z");
  EXPECT_EQ(QuoteBlock("one\ntwo\n\n"), "      │ one\n      │ two");

  // A word longer than the width stands alone on its line.
  const std::string long_word(120, 'x');
  // 6 blanks and 120 letters come to 126 bytes, over the limit, yet the word is neither cut nor
  // preceded by an empty line.
  EXPECT_EQ(WrapFrom("because " + long_word + " then", 6),
            "      because\n      " + long_word + "\n      then");
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  // Thirty words at indent 4 split into lines of 17 and 13. The prefix check also shows that no
  // line starts with a stray blank or holds padding alone.
  for (const std::string& line : Split(WrapFrom(words, 4), "\n")) {
    EXPECT_LE(line.size(), 92u) << line;
    EXPECT_TRUE(HasPrefix(line, "    word"));
  }
  EXPECT_EQ(WrapFrom("   ", 4), "");
}

TEST(PrintThread, TheRecentTwentyUnlessAll) {
  // Messages 0 to 24: the last 20 start at question 5, so question 4 is the newest one hidden.
  wire::MessageThread t = Thread("agt_fenlow@acme-shop", "fenlow", 25);
  const std::string recent = PrintThread(t, true, false, FromUnix(1767225600));
  EXPECT_TRUE(Contains(recent, "… 5 earlier message(s); --all shows them\n\n")) << recent;
  EXPECT_FALSE(Contains(recent, "question 4\n"));
  EXPECT_TRUE(Contains(recent, "question 5\n"));
  const std::string every = PrintThread(t, true, true, FromUnix(1767225600));
  EXPECT_FALSE(Contains(every, "earlier message(s)"));
  EXPECT_TRUE(Contains(every, "      │ question 0\n"));
  // With no title and no archive note, the key is followed directly by the blank line.
  EXPECT_TRUE(HasPrefix(every, "agt_fenlow@acme-shop\n\n")) << every;
}

// The real binary with no daemon, over thread files written by the messaging
// component's own writer.
struct MessagesHome {
  // Members are initialised in the order they are declared, and each one below builds on this
  // folder or on the state path made from it, so home has to stay first.
  TempDir home;
  std::string state = home.Sub("state");
  messaging::Threads threads = messaging::NewThreads(state);
  // Both the home and the state folder point into the temporary folder, so the binary works on the
  // files that threads writes.
  std::vector<std::string> env = {"HOME=" + home.path(), "KESH_STATE_DIR=" + state,
                                  "PATH=/usr/bin:/bin", "TZ=UTC"};

  // Leaves one thread with one unread answer. The ASSERT macros need a void function, and a
  // failure returns from this helper only, not from the test that called it.
  void AskedAndAnswered() {
    // Ten minutes back is what the peek output later shows as "10m ago".
    const Time asked = Now() - 10 * kMinute, answered = Now() - 5 * kMinute;
    messaging::Entry ask{.kind = "ask", .agent_id = "agt_fenlow", .agent = "fenlow", .id = "m-1",
                         .at = asked};
    ask.ask = messaging::AskEntry{.from = "owner",
                                  .mode = "ask",
                                  .text = "is the release cut?",
                                  .to = {.session = "ses_fen", .agent_name = "fenlow"},
                                  .channel = "socket"};
    ASSERT_TRUE(threads.Append(ask));
    messaging::Entry ans{.kind = "answer", .agent_id = "agt_fenlow", .id = "m-1", .at = answered};
    ans.answer = wire::MessageAnswer{.at = answered,
                                     .by = {.session = "ses_fen", .agent_name = "fenlow"},
                                     .text = "yes, v1.2 is cut",
                                     .evidence = "declared"};
    ASSERT_TRUE(threads.Append(ans));
  }
  // Goes through IDKeyOf, since the file is named by the key, which is longer than the bare id.
  std::string File() const { return threads.KeyPath(messaging::IDKeyOf("agt_fenlow")); }
  // Counts lines of the raw file, so a mark is seen as it was written and not through the reader
  // under test; each match adds 1.
  size_t ReadLines() const {
    const std::string text = kesh::testing::ReadFile(File());
    size_t n = 0;
    for (const std::string& line : Split(text, "\n")) n += Contains(line, R"("kind":"read")");
    return n;
  }
  kesh::testing::ProgramResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {KESH_BINARY, "messages"});
    return RunProgram(args, env);
  }
};

// The steps depend on each other: the empty home comes first, peeking must leave the answer
// unread, and the run after it adds the one mark that the later runs must not repeat.
TEST(MessagesVerb, ListsReadsAndMarksWithoutADaemon) {
  MessagesHome h;
  auto none = h.Run({});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "No conversations yet. `kesh ask <agent> \"…\"` starts one.\n");

  h.AskedAndAnswered();
  auto list = h.Run({});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(HasPrefix(list.out, "fenlow       agt_fenlow@"));
  EXPECT_TRUE(Contains(list.out, " 1 message(s) · 1 unread\n")) << list.out;

  auto peek = h.Run({"--peek", "fenlow"});
  ASSERT_EQ(peek.exit_code, 0) << peek.err;
  EXPECT_EQ(h.ReadLines(), 0u);
  EXPECT_TRUE(Contains(peek.out, "      │ is the release cut?\n")) << peek.out;
  EXPECT_TRUE(Contains(peek.out, "      answered (declared) · socket · 10m ago\n")) << peek.out;
  EXPECT_TRUE(Contains(peek.out, "fenlow · session ses_fen →\n      │ yes, v1.2 is cut\n"))
      << peek.out;
  // The newline pins the star to the first column.
  EXPECT_TRUE(Contains(peek.out, "\n* ")) << "an unread answer carries the mark";

  // A flag after the name is ignored, so this marks the thread.
  auto late_peek = h.Run({"fenlow", "--peek"});
  ASSERT_EQ(late_peek.exit_code, 0) << late_peek.err;
  EXPECT_EQ(h.ReadLines(), 1u);
  auto after = h.Run({});
  // The mark is found by a new process, so it was read back from the file.
  EXPECT_FALSE(Contains(after.out, "unread")) << after.out;
  // Nothing unread: nothing more appended.
  ASSERT_EQ(h.Run({"fenlow"}).exit_code, 0);
  EXPECT_EQ(h.ReadLines(), 1u);
}

// The thread starts with an unread answer, so a run that marked it by mistake would change the
// file; comparing the whole text catches any write.
TEST(MessagesVerb, BadInputWritesNothing) {
  MessagesHome h;
  h.AskedAndAnswered();
  const std::string before = kesh::testing::ReadFile(h.File());
  auto bad = h.Run({"--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "kesh messages: flag provided but not defined: --bogus\nRun \"kesh messages --help\" for the usage.\n");
  auto nobody = h.Run({"wrenfold"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err,
            "no conversation with wrenfold — nothing has been asked of the agents working it. "
            "`kesh ask <agent> \"…\"` starts one.\n");
  EXPECT_EQ(kesh::testing::ReadFile(h.File()), before);
}

}  // namespace
}  // namespace kesh::cli
