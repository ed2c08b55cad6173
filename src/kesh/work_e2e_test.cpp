// `kesh work` through the real binary: the board from a daemon's work topic
// on a real socket with the extras from a real work.db, its JSON, the
// dispatcher's answers and the slots verb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/work/work_slots.h"
#include "cli/work/work_verb.h"
#include "procs/load.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "wire/envelope.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "topics/work/detail_reads.h"
#include "wire/topics_work.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using e2e::StandInDaemon;

// The snapshot line of the board, then what a daemon that does not know the
// board's extras request answers it: the verb reads them from work.db.
std::string WorkSnapshotLine(const wire::Work& w) {
  // A failed encode is recorded by the EXPECT and does not end the helper, which returns a string.
  // The encoded board goes into the snapshot as raw JSON, so what the verb decodes is exactly what
  // json::Encode gave for w.
  Result<std::string> data = json::Encode(w);
  EXPECT_TRUE(data) << data.error().text();
  // Both lines travel in one string, each ended by its own line feed: the snapshot first, then the
  // error that answers the extras request.
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + *data + "}}\n" +
         R"({"type":"error","at":"2026-08-19T00:00:00Z","error":"unknown type work_board_extras"})" "\n";
}

// The store's own calls: the machine's limit and two held slots, one with a
// named helper.
void PlantTwoSlots(const std::string& state, int limit) {
  ::mkdir(state.c_str(), 0700);
  // The folder may be there already, as when PlantWholeBoard has filed tasks first, so mkdir's
  // result is not looked at. An ASSERT here ends this helper alone; a caller that must stop too
  // wraps the call in ASSERT_NO_FATAL_FAILURE.
  auto s = work::SQLite::Open(state + "/work.db");
  ASSERT_TRUE(s) << s.error().text();
  // The limit is the second number of "2 of 4 slots held", so tests that look for that line pass 4
  // here.
  ASSERT_TRUE((*s)->Capabilities().slots->SetSlotLimit(Context::Background(), limit));
  // The order of the two reservations matters: the tests expect this one as S-1, held by
  // ses_aaaaaaaaaaaa, and the next as S-2.
  work::ReserveSlotReq a;
  a.Session = "ses_aaaaaaaaaaaa";
  a.Agent = "kesh-coordinator";
  a.Repository = "github.com/octo/app";
  a.Helper = "thr_helper";
  auto got = (*s)->Capabilities().slots->ReserveSlot(Context::Background(), a);
  ASSERT_TRUE(got) << got.error().text();
  // The copy keeps the agent and the repository. Only the session and the helper differ, and the
  // empty helper is what the board shows as "not named yet".
  work::ReserveSlotReq b = a;
  b.Session = "ses_bbbbbbbbbbbb";
  b.Helper = "";
  got = (*s)->Capabilities().slots->ReserveSlot(Context::Background(), b);
  ASSERT_TRUE(got) << got.error().text();
  // The store is closed before the helper returns, so the test's own handle is gone by the time a
  // kesh process opens the same work.db.
  ASSERT_TRUE((*s)->core().Close());
}

// One agent with two tasks that reach their rows by different roads. T-1 brings a standing, whose
// word, line and start are shown as they are; T-2 brings none, so its row has to come from its
// state, its age and the question that names it. Several tests compare output with these exact
// words, so a change here moves their expected text.
wire::Work CraftedBoard() {
  wire::Work w;
  wire::WorkAgent a;
  a.agent = "ostra";
  wire::WorkTask t;
  t.id = "T-1";
  t.title = "Parser <fast> & small";
  t.state = "active";
  wire::Standing s;
  s.word = "in hand";
  s.line = "building the parser";
  // The ten extra seconds keep the age steady: 310 seconds shows as 5m, and it stays 5m until 360,
  // which leaves the run some fifty seconds before the text would change.
  s.since = Now() - 5 * kMinute - 10 * kSecond;
  t.standing = s;
  a.tasks.push_back(t);
  wire::WorkTask q;
  q.id = "T-2";
  q.title = "Pick a port";
  q.state = "waiting_for_human";
  // 7,200 seconds is the 2h on T-2's row. This age is a plain number in the snapshot, so unlike
  // T-1's it does not depend on when the test runs.
  q.age_s = 7200;
  a.tasks.push_back(q);
  // The question is tied to its task by id. It supplies the row's reason, "Which port?", and as it
  // has no answer it is also the one counted in the head as waiting on a person.
  wire::Question ask;
  ask.task = "T-2";
  ask.question = "Which port?";
  a.questions.push_back(ask);
  w.agents.push_back(a);
  return w;
}

TEST(WorkE2E, BoardFromTheDaemonsTopicWithTheStoresSlots) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  StandInDaemon d({WorkSnapshotLine(CraftedBoard())}, StandInDaemon::End::kHold);
  const auto r = h.Kesh({"work"}, "", {"KESH_SOCKET=" + d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The columns fit their widest cell plus two spaces: "waiting on you" has 14 characters, so "in
  // hand", with 7, is followed by 9 spaces. The title's angle brackets and ampersand stand
  // unescaped here, which the JSON form does differently.
  EXPECT_TRUE(r.out.starts_with("WORK · 2 tasks open · 1 task waiting on a person\n\n"
                                "T-1  in hand         building the parser  5m  Parser <fast> & small\n"
                                "T-2  waiting on you  Which port?          2h  Pick a port\n"
                                "\n"
                                "ostra  2 tasks open\n"
                                "\n"
                                "Worker slots: 2 of 4 slots held\n"))
      << r.out;
  // The check stops at "since " because the time after it is that of the reservation, made moments
  // ago on the real clock. The helper's column is padded to "not named yet", and the repository
  // loses its github.com/ in the text.
  EXPECT_NE(r.out.find("  S-1  kesh-coordinator · ses_aaaaaaaaaaaa  octo/app  thr_helper     since "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  S-2  kesh-coordinator · ses_bbbbbbbbbbbb  octo/app  not named yet  since "),
            std::string::npos)
      << r.out;
  // The board is asked for as of now: the daemon catches up with the store first.
  EXPECT_EQ(d.request(), "{\"topics\":[\"work\"],\"type\":\"subscribe\",\"current\":true}\n");
}

// A question the owner has answered stays on its agent until the agent takes
// it up, and nobody waits on a person for it any more.
TEST(WorkE2E, TheHeadCountsOnlyTheQuestionsStillUnanswered) {
  Home h;
  wire::Work w = CraftedBoard();
  wire::WorkTask again;
  again.id = "T-3";
  again.title = "Pick a name";
  // The stored state is plain "ready"; the row's word, "ready again", is taken from the standing
  // set below.
  again.state = "ready";
  wire::Standing s;
  s.word = "ready again";
  s.line = "you answered: maybe";
  s.since = Now() - kMinute;
  again.standing = s;
  w.agents[0].tasks.push_back(again);
  wire::Question answered;
  answered.task = "T-3";
  answered.question = "Which name?";
  // An answer that is present, whatever its words, is what takes a question out of the count.
  // Three tasks and two questions therefore leave one person waited on, for T-2.
  answered.answer = wire::QuestionAnswer{};
  answered.answer->words = "maybe";
  w.agents[0].questions.push_back(answered);
  StandInDaemon d({WorkSnapshotLine(w)}, StandInDaemon::End::kHold);
  auto r = h.Kesh({"work"}, "", {"KESH_SOCKET=" + d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("WORK · 3 tasks open · 1 task waiting on a person\n\n")) << r.out;
  EXPECT_NE(r.out.find("T-3  ready again     you answered: maybe"), std::string::npos) << r.out;

  // Now T-2's question gets an answer too, one with no words in it. With none left unanswered the
  // head drops the whole phrase; it does not say "0 tasks waiting".
  w.agents[0].questions.front().answer = wire::QuestionAnswer{};
  StandInDaemon none({WorkSnapshotLine(w)}, StandInDaemon::End::kHold);
  r = h.Kesh({"work"}, "", {"KESH_SOCKET=" + none.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("WORK · 3 tasks open\n\n")) << r.out;
}

// A draft filed on a step of a plan in motion waits for mirel to sort; the
// board's head counts it. The head is written only once work.db is read,
// however long the daemon's board takes to lay out.
TEST(WorkE2E, TheHeadCountsWhatWaitsForMirelBesideTheDaemonsBoard) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  {
    // The rows are written straight into the file that PlantTwoSlots has closed, and the block
    // closes it again before kesh reads it.
    auto db = store::Db::Open(h.state() + "/work.db", store::StoreOptions());
    ASSERT_TRUE(db) << db.error().text();
    // drafted_from joins the plan's id and a step's key: 'P-2/api' is step api of plan P-2, which
    // the first statement puts in motion. The board repeats it as "filed from P-2/api".
    for (const char* sql : {
             "INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES "
             "('P-2', 'plan P-2', 'in_motion', 'github.com/octo/app', 'x', 'x')",
             "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
             "updated_at, repository, drafted_from) VALUES ('T-9', 'Cache the price list', 'builder', 'me', "
             "'draft', 's0', '2026-08-19T00:00:00.000000000Z', '2026-08-19T00:00:00.000000000Z', "
             "'github.com/octo/app', 'P-2/api')",
         }) {
      ASSERT_TRUE((*db)->Exec(sql)) << sql;
    }
    ASSERT_TRUE((*db)->Close());
  }
  StandInDaemon d({WorkSnapshotLine(CraftedBoard())}, StandInDaemon::End::kHold);
  const auto r = h.Kesh({"work"}, "", {"KESH_SOCKET=" + d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The head joins two sources: two open tasks and one question from the daemon's snapshot, and
  // one item for mirel from work.db. T-9 is not in the snapshot, so it does not raise the count of
  // open tasks to three.
  EXPECT_TRUE(r.out.starts_with("WORK · 2 tasks open · 1 task waiting on a person · 1 for mirel\n\n"
                                "T-1  in hand ")) << r.out;
  // The positions are kept so that the order of the blocks can be checked as well as their
  // presence: the agents' lines, then what waits for mirel, then the slots.
  const size_t mirel = r.out.find("\nFor mirel to sort\n  T-9  Cache the price list  for builder  filed from P-2/api");
  const size_t slots = r.out.find("\nWorker slots: 2 of 4 slots held\n");
  EXPECT_NE(mirel, std::string::npos) << r.out;
  EXPECT_NE(slots, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("\nostra  2 tasks open\n"), mirel) << r.out;
  EXPECT_LT(mirel, slots) << r.out;
}

// kesh's argv and the home's environment, as execve takes them; the
// pointers point into argv and env, so the value is not copied.
struct ExecArgs {
  // The strings live here and the two pointer lists below refer to their bytes, so an ExecArgs has
  // to stay alive and unchanged until execve has run.
  std::vector<std::string> argv, env;
  std::vector<char*> cargv, cenv;
  ExecArgs(const Home& h, const std::vector<std::string>& args, const std::vector<std::string>& extra_env)
      : argv{KESH_BINARY}, env(h.Env(extra_env)) {
    // All the arguments are added before the first pointer is taken. A vector that grows moves its
    // strings, and a short string keeps its characters inside itself, so a pointer taken earlier
    // could be left dangling.
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string& a : argv) cargv.push_back(a.data());
    // execve finds the end of each list by a null pointer, not by a count.
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  // A copy would hold pointers into the strings of the object it was copied from. Deleting the
  // copy also keeps the compiler from supplying a move, so the object stays where it was built.
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
};

// Runs kesh with standard output on a pseudo-terminal of the given width;
// what it wrote there, carriage returns dropped.
std::string KeshOnTerminal(const Home& h, int cols, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
  int master = -1, slave = -1;
  winsize ws{};
  // The size is given to openpty, so the terminal already has its width when kesh starts and asks
  // for it.
  ws.ws_row = 40;
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty failed";
    return "";
  }
  // Built before the fork: the allocations happen in the parent, and the child has only to
  // rearrange descriptors and call execve.
  ExecArgs x(h, args, extra_env);
  const pid_t pid = ::fork();
  // Only standard output is moved to the terminal; standard input and standard error stay the
  // test's own. Status 127 means execve itself failed, which the check after waitpid reports as a
  // failure.
  if (pid == 0) {
    ::dup2(slave, STDOUT_FILENO);
    ::close(master);
    ::close(slave);
    ::execve(x.cargv[0], x.cargv.data(), x.cenv.data());
    ::_exit(127);
  }
  ::close(slave);
  // The parent has just closed its copy of the slave side. Were it still open, the terminal would
  // have a writer left after kesh exits, and the loop below would block instead of ending.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The child is waited for only after its output has been drained. The other way round, a kesh
  // that filled the terminal's buffer would wait for a reader while the test waited for kesh.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The terminal turns each line feed into a carriage return and a line feed on the way out;
  // dropping the former lets callers compare with plain "\n" text.
  std::erase(out, '\r');
  return out;
}

// The same two rows are drawn at three widths to pin where columns appear: below 80 the reason is
// left out, at 80 it is shown and cut, and at 100 the title joins it. The age stays at every width
// tried.
TEST(WorkE2E, WidthAndColourOnARealTerminal) {
  Home h;
  wire::Work w;
  wire::WorkAgent a;
  a.agent = "ostra";
  wire::WorkTask t;
  t.id = "T-1";
  t.title = "Parser";
  wire::Standing s;
  s.word = "in hand";
  // Sixty characters are more than the reason's column gives at the widths tried, so this row
  // shows the cut and the short "asks" shows the padding.
  s.line = std::string(60, 'r');
  s.since = Now() - 5 * kMinute - 10 * kSecond;
  t.standing = s;
  a.tasks.push_back(t);
  // push_back copied the first task, so t and s can be reused for the second. The start time is
  // left alone, which is why both rows show 5m. No question is added, so the head has no count of
  // people waited on although the word is "waiting on you".
  t.id = "T-2";
  t.title = "Port";
  s.word = "waiting on you";
  s.line = "asks";
  t.standing = s;
  a.tasks.push_back(t);
  w.agents = {a};
  const std::string line = WorkSnapshotLine(w);
  e2e::StandInDaemonByRequest d([&](const std::string&) { return std::vector<std::string>{line}; });
  // The colour wraps the word alone and is reset before the padding, so the escapes must not be
  // counted as columns: after the reset "in hand" is still followed by nine spaces.
  const std::string blue = "\x1b[34min hand\x1b[0m", red = "\x1b[31mwaiting on you\x1b[0m";
  // Fifty-two characters and the ellipsis make a reason of 53 columns. At width 80 the row is then
  // 5 for the id, 16 for the word, 53, a gap of 2 and "5m", 78 in all. "asks" fills the same room
  // as 4 characters and 51 spaces.
  const std::string cut = std::string(52, 'r') + "…";
  struct Case {
    int cols;
    std::string lines;
  } cases[] = {
      {79, "T-1  " + blue + "         5m\nT-2  " + red + "  5m\n"},
      {80, "T-1  " + blue + "         " + cut + "  5m\nT-2  " + red + "  asks" + std::string(51, ' ') + "5m\n"},
      {100, "T-1  " + blue + "         " + cut + "  5m  Parser\nT-2  " + red + "  asks" + std::string(51, ' ') +
                "5m  Port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    const std::string got = KeshOnTerminal(h, c.cols, {"work"}, {"KESH_SOCKET=" + d.path()});
    // The whole output is compared, not just its start. Nothing was planted in this home, so no
    // block for mirel or for slots follows the agent's line.
    EXPECT_EQ(got, "WORK · 2 tasks open\n\n" + c.lines + "\nostra  2 tasks open\n");
  }
  // Through a pipe: no escape, and everything shows.
  const auto piped = h.Kesh({"work"}, "", {"KESH_SOCKET=" + d.path()});
  // With standard output on a pipe there is no width to fit and no colour, so the title is there
  // as it is on the widest terminal.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_NE(piped.out.find("5m  Parser\n"), std::string::npos) << piped.out;
}

// Runs kesh with standard output on /dev/full, where every write fails:
// its exit status and what it wrote to standard error.
std::pair<int, std::string> KeshOnAFullDisk(const Home& h, const std::vector<std::string>& args,
                                            const std::vector<std::string>& extra_env) {
  int err_pipe[2] = {-1, -1};
  if (::pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {-1, ""};
  }
  ExecArgs x(h, args, extra_env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opening /dev/full succeeds and each write to it fails as on a disk with no room. Status 126
    // says it could not be opened and 127 that execve failed, so neither can pass for the verb's
    // own exit status of 1.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) ::_exit(126);
    ::dup2(full, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    ::execve(x.cargv[0], x.cargv.data(), x.cenv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // The parent's copy of the write end is closed by now; while it was open, the reads below would
  // never see the end of the pipe. Reading to that end before waitpid also keeps a child with much
  // to say from blocking.
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, and -1 stands for that: it can't equal a status
  // kesh returned.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// A board that could not be written is a failure, whether the daemon's or
// one built here, as the topic's JSON is.
TEST(WorkE2E, ABoardThatCannotBeWrittenFails) {
  Home h;
  // The err text is compared whole, so the message must be the only thing on standard error. The
  // first two cases expect the same words, whichever side built the board.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool daemon;
    std::string err;
  } cases[] = {
      {"the daemon's board", {"work"}, true, "kesh work: writing the board failed\n"},
      {"a board built here", {"work"}, false, "kesh work: writing the board failed\n"},
      {"the topic's JSON", {"work", "--json"}, true, "kesh work: writing the work topic failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d({WorkSnapshotLine(CraftedBoard())}, StandInDaemon::End::kHold);
    // Nothing listens on no-daemon.sock, so in that case the verb has to build the board itself.
    const std::string socket = c.daemon ? d.path() : h.state() + "/no-daemon.sock";
    const auto [code, err] = KeshOnAFullDisk(h, c.args, {"KESH_SOCKET=" + socket});
    // The status is 1, for a failure at run time; the tests of wrong usage expect 2.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, c.err);
  }
}

// The three spellings of the JSON form must give the same topic. The decoded content and the
// printed bytes are checked apart, since decoding hides both the indentation and the escapes.
TEST(WorkE2E, JSONIsTheTopicInItsEnvelopeIndentedWithHTMLEscapes) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  const wire::Work w = CraftedBoard();
  StandInDaemon d({WorkSnapshotLine(w)}, StandInDaemon::End::kHold);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"work", "--json"}, {"work", "ls", "--json"}, {"work", "list", "--json"}}) {
    SCOPED_TRACE(args[1]);
    StandInDaemon each({WorkSnapshotLine(w)}, StandInDaemon::End::kHold);
    const auto r = h.Kesh(args, "", {"KESH_SOCKET=" + each.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Result<wire::Envelope> env = json::Decode<wire::Envelope>(r.out);
    ASSERT_TRUE(env) << r.out;
    EXPECT_EQ(env->type, "snapshot");
    EXPECT_EQ(env->topic, "work");
    // The envelope keeps its data as undecoded bytes, so the topic is decoded in a second step.
    Result<wire::Work> got = json::Decode<wire::Work>(env->data.bytes);
    ASSERT_TRUE(got) << env->data.bytes;
    // Both sides are encoded again by the same function before they are compared, which leaves
    // layout and escaping out of it.
    EXPECT_EQ(*json::Encode(*got), *json::Encode(w));
    EXPECT_NE(r.out.find("Parser \\u003cfast\\u003e \\u0026 small"), std::string::npos) << r.out;
    // Two slots were planted in work.db, yet the JSON is the topic alone: the extras belong to the
    // text board.
    EXPECT_EQ(r.out.find("S-1"), std::string::npos);
    EXPECT_TRUE(r.out.starts_with("{\n  \"type\": \"snapshot\",\n")) << r.out;
  }
}

// A snapshot the daemon marks as behind (its catch-up ran past its bound)
// is still shown, and the verb says it may trail the latest writes; an
// unmarked one says nothing.
TEST(WorkE2E, ABoardServedBehindItsWritesSaysSo) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  std::string behind = WorkSnapshotLine(CraftedBoard());
  // Only the opening of the first line is replaced, to add the mark. The board and the error line
  // that follows it stay as WorkSnapshotLine wrote them, so the marked and unmarked runs differ in
  // this one member.
  behind.replace(0, std::string_view(R"({"type":"snapshot",)").size(), R"({"type":"snapshot","behind":true,)");
  for (const bool marked : {true, false}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"work"}, {"work", "--json"}}) {
      SCOPED_TRACE(std::string(marked ? "behind " : "current ") + args.back());
      StandInDaemon d({marked ? behind : WorkSnapshotLine(CraftedBoard())}, StandInDaemon::End::kHold);
      const auto r = h.Kesh(args, "", {"KESH_SOCKET=" + d.path()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The remark goes to standard error and the status stays 0, so with --json standard output
      // still holds nothing but the JSON.
      EXPECT_EQ(r.err, marked ? std::string(cli::kBoardMayBeBehind) : "");
      EXPECT_NE(r.out.find("T-1"), std::string::npos) << r.out;
    }
  }
}

// Tasks of two agents filed and claimed through the store's own calls.
void FileTwoAgentsWork(const std::string& state) {
  ::mkdir(state.c_str(), 0700);
  auto s = work::SQLite::Open(state + "/work.db");
  ASSERT_TRUE(s) << s.error().text();
  // Files one task and returns its id, or an empty string once the failure is recorded. The title
  // doubles as the idempotency key, so each call needs a title of its own to be a new task.
  auto file = [&](const std::string& title, const std::string& agent, const std::string& repo) {
    work::Draft d;
    d.Title = title;
    d.Summary = "It reads better.";
    d.Assignment = agent;
    d.Repository = repo;
    d.BySession = "ses_filer";
    d.IdempotencyKey = title;
    auto t = (*s)->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : std::string();
  };
  // The filing order gives the ids other tests rely on: T-1 and T-2 for builder in the shop
  // repository, T-3 for reviewer in docs. Only T-1's id is kept, as it is the one claimed below.
  const std::string held = file("Cache the prices", "builder", "remote:github.com/octo/shop");
  file("Tidy the build", "builder", "remote:github.com/octo/shop");
  file("Proofread the guide", "reviewer", "remote:github.com/octo/docs");
  // The claim is made by the agent the task is assigned to, in the task's own repository, and
  // under another session than the one that filed it.
  work::ClaimReq c;
  c.Task = held;
  c.Repository = "remote:github.com/octo/shop";
  c.Session = "ses_worker";
  c.Agent = "builder";
  c.Capacity = "available";
  auto claimed = (*s)->Claim(Context::Background(), c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_TRUE((*s)->core().Close());
}

// The board's own lines: the head, the claimed task in hand, the others not
// started, each agent's line.
void ExpectTwoAgentsBoard(const std::string& out) {
  // The line is matched only up to the number of tasks, so further counts may follow it in the
  // head.
  EXPECT_TRUE(out.starts_with("WORK · 3 tasks open")) << out;
  for (const char* want : {"T-1", "T-2", "T-3", "in hand", "not started", "builder", "reviewer"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The task in hand must come above those not started, whichever source the board was built from.
  EXPECT_LT(out.find("in hand"), out.find("not started")) << out;
}

// The extras a daemon sends are the ones shown: with no work.db at all,
// the items, slots and plan steps come from its answer alone.
TEST(WorkE2E, TheBoardsExtrasFromTheDaemonsAnswer) {
  Home h;
  wire::Work w = CraftedBoard();
  Result<std::string> data = json::Encode(w);
  ASSERT_TRUE(data) << data.error().text();
  // Written out here instead of through WorkSnapshotLine, because that helper appends the error
  // answer to the extras request, and here the request gets a real answer.
  const std::string snapshot = R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + *data + "}}\n";
  // The answer is fixed text, so the request_id in it can't be taken from the verb's request. It
  // holds one item of each sort: a draft for mirel, a held slot with its helper's type, and a
  // plan's gate.
  const std::string extras =
      R"({"type":"work_board_extras_result","request_id":"cli-board-1","status":"ok","extras":{)"
      R"("mirel":[{"kind":"filed","id":"T-9","title":"Cache the price list","assignment":"builder","from":"P-2/api",)"
      R"("plan":"P-2","key":"api","created_at":"2026-08-19T00:00:00Z"}],)"
      R"("slots":[{"id":"S-4","session":"ses_aaaaaaaaaaaa","agent":"kesh-coordinator","repository":"github.com/octo/app",)"
      R"("helper":"thr_helper","type":"reviewer","reserved_at":"2026-08-19T00:00:00Z"}],"slot_limit":5,)"
      R"("waits":[{"id":"P-2/set-in-motion","kind":"gate","words":"Start the prices?","plan":"Prices"}]}})" "\n";
  // Either order: the daemon answers the two requests side by side.
  for (const bool extras_first : {false, true}) {
    SCOPED_TRACE(extras_first ? "extras first" : "board first");
    StandInDaemon d({extras_first ? extras + snapshot : snapshot + extras}, StandInDaemon::End::kHold);
    const auto r = h.Kesh({"work"}, "", {"KESH_SOCKET=" + d.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The open tasks and the question come from the snapshot, the "1 for mirel" from the extras,
    // so the head is the same only if the verb has both, whichever arrived first.
    EXPECT_TRUE(r.out.starts_with("WORK · 2 tasks open · 1 task waiting on a person · 1 for mirel\n")) << r.out;
    // One slot and a slot_limit of 5 give "1 of 5". The helper's "(reviewer)" is the type member
    // of the answer, as this home has no registry entry for the session.
    for (const char* want : {"\nPlan steps waiting on you\n  P-2/set-in-motion  gate  Start the prices?",
                             "\nFor mirel to sort\n  T-9  Cache the price list  for builder  filed from P-2/api",
                             "\nWorker slots: 1 of 5 slots held\n",
                             "  S-4  kesh-coordinator · ses_aaaaaaaaaaaa  octo/app  thr_helper (reviewer)  since "})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    // Besides finding no store to read, the verb must not leave one behind.
    EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
  }
}

// One board of every part: two agents' tasks, a draft for mirel (its title
// with a byte that is not UTF-8), a plan's start gate waiting on the owner,
// and two held slots, one helper's type in the registry.
void PlantWholeBoard(const std::string& state) {
  // The helpers run one after the other on the same work.db, each opening and closing it. T-1 to
  // T-3 and S-1 and S-2 come from them; the plan made next is the store's first and is expected as
  // P-1.
  FileTwoAgentsWork(state);
  PlantTwoSlots(state, 4);
  {
    auto s = work::SQLite::Open(state + "/work.db");
    ASSERT_TRUE(s) << s.error().text();
    const Context ctx = Context::Background();
    auto p = (*s)->Capabilities().plans->CreatePlan(
        ctx, work::CreatePlanReq{.Title = "Prices", .Repository = "remote:github.com/octo/shop", .Session = "ses_m",
                                 .Agent = "mirel"});
    ASSERT_TRUE(p) << p.error().text();
    // The plan gets one step, for the lane builder, and the roster passed with it names that same
    // lane.
    work::PutStepReq r{.Plan = p->ID, .Key = "api", .Kind = "task", .Title = "Price API", .Brief = "The API."};
    r.Session = "ses_m";
    r.Lane = "builder";
    r.Roster = std::vector<std::string>{"builder"};
    auto put = (*s)->Capabilities().plans->PutStep(ctx, r);
    ASSERT_TRUE(put) << put.error().text();
    // AskToStart fills q, which is not used further. The call is made for its effect: the plan's
    // start now waits on the owner, shown as P-1/set-in-motion.
    work::HumanRequest q;
    const Status asked = (*s)->Capabilities().plans->AskToStart(ctx, work::AskToStartReq{p->ID, "ses_m", "mirel"}, q);
    ASSERT_TRUE(asked) << asked.error().text();
    auto c = (*s)->core().conn();
    ASSERT_TRUE(c);
    // CAST(X'FF' AS TEXT) puts the byte FF into the title as text; that byte occurs nowhere in
    // valid UTF-8. The daemon's road carries the title through JSON and the verb's own read does
    // not, so it shows whether both print such a byte alike.
    for (const char* sql : {
             "INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES "
             "('P-2', 'plan P-2', 'in_motion', 'github.com/octo/shop', 'x', 'x')",
             "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
             "updated_at, repository, drafted_from) VALUES ('T-9', 'Cache the ' || CAST(X'FF' AS TEXT) || ' list', "
             "'builder', 'me', "
             "'draft', 's0', '2026-08-19T00:00:00.000000000Z', '2026-08-19T00:00:00.000000000Z', "
             "'github.com/octo/shop', 'P-2/api')",
         })
      ASSERT_TRUE((*c)->Run(sql)) << sql;
    // c is a connection taken from the store, and it is let go before the store is closed.
    c = {};
    ASSERT_TRUE((*s)->core().Close());
  }
  // The registry is a store beside work.db in the same folder. The session's id and the thread's
  // key repeat the Session and Helper of slot S-1, which is how the board can add "(reviewer)" to
  // it.
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(state);
  ASSERT_TRUE(reg->Model().Update([](registry::State& st) {
    auto ses = std::make_shared<registry::Session>();
    ses->ID = "ses_aaaaaaaaaaaa";
    ses->Runtime = "claude_code";
    ses->NativeID = "native-a";
    ses->Threads["thr_helper"] = registry::Thread{"thr_helper", "reviewer", "look", {}, {}, ""};
    ses->StartedAt = Now();
    ses->LastEventAt = Now();
    st.Sessions[ses->ID] = ses;
    st.Touch(ses->ID);
  }));
  ASSERT_TRUE(reg->Close());
}

// `kesh work` (text and --json) prints the same bytes from the daemon as
// from this machine's stores with no daemon to ask, before and after a
// write made while the daemon runs. The ages shown tick by the second: a
// differing pair is tried again with the verb's own read on both sides.
// A board's text with what moves with the clock left out: the envelope's
// second and the ages, which differ between two runs a second apart (on a
// loaded machine every run is), so that the rest is compared to the byte.
std::string Timeless(const std::string& out) {
  // The patterns are static, so they are compiled once for all calls. The two for JSON expect a
  // space after the colon, as the indented output has.
  static const std::regex kAt(R"re("at": "[^"]*")re");
  static const std::regex kAgeMember(R"re("(age_s|oldest_ready_s)": [0-9]+)re");
  // The number goes and the unit stays: "5m" becomes "#m". Two runs on either side of a change of
  // unit still differ, 59s as "#s" and 1m as "#m", and ExpectBothWaysAlike tries again for that
  // case. Ids such as T-1 are untouched, as no unit letter follows the digits.
  static const std::regex kAgeWord(R"re(\b[0-9]+([smhd])\b)re");
  std::string s = std::regex_replace(out, kAt, R"("at": #)");
  s = std::regex_replace(s, kAgeMember, R"("$1": #)");
  return std::regex_replace(s, kAgeWord, "#$1");
}

void ExpectBothWaysAlike(const Home& h, const std::vector<std::string>& args) {
  SCOPED_TRACE(Join(args, " "));
  // No daemon listens at this path, so the runs given it read this machine's stores themselves.
  const std::vector<std::string> alone = {"KESH_SOCKET=" + h.state() + "/nobody.sock"};
  testing::ProgramResult before, daemon, after;
  // The daemon's run stands between two runs without it, and matching either is enough. If an age
  // changes its unit after the first run, the third should show the new one too. Five rounds are
  // the bound, and the last round's output is what the checks after the loop see.
  for (int tries = 0; tries < 5; ++tries) {
    before = h.Kesh(args, "", alone);
    daemon = h.Kesh(args);
    after = h.Kesh(args, "", alone);
    ASSERT_EQ(daemon.exit_code, 0) << daemon.err;
    ASSERT_EQ(before.exit_code, 0) << before.err;
    if (Timeless(daemon.out) == Timeless(before.out) || Timeless(daemon.out) == Timeless(after.out)) break;
  }
  // An empty standard error also means the daemon did not mark its board as behind.
  EXPECT_EQ(daemon.err, "");
  EXPECT_TRUE(Timeless(daemon.out) == Timeless(before.out) || Timeless(daemon.out) == Timeless(after.out))
      << daemon.out << "\n----\n" << before.out;
}

TEST(WorkE2E, TheBoardFromTheDaemonIsTheBoardWithoutOne) {
  Home h;
  ASSERT_NO_FATAL_FAILURE(PlantWholeBoard(h.state()));
  // The daemon is not started yet, so this is the verb's own reading. Checking that each planted
  // part shows keeps the later comparisons from being satisfied by two boards that both lack it.
  const auto alone = h.Kesh({"work"});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  for (const char* want : {"\nPlan steps waiting on you\n  P-1/set-in-motion", "\nFor mirel to sort\n  T-9  ",
                           "\nWorker slots: 2 of 4 slots held\n", "thr_helper (reviewer)"})
    EXPECT_NE(alone.out.find(want), std::string::npos) << want << "\n" << alone.out;

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  // The daemon answers the verb's request from its own store.
  {
    auto c = testing::SocketClient::Connect(h.socket());
    ASSERT_TRUE(c) << c.error().text();
    // The request is sent by hand, past the verb, so the reply itself can be checked: its status,
    // the id it repeats, and what it holds.
    c->Send(R"({"type":"work_board_extras","request_id":"r-1"})");
    std::optional<std::string> line = c->ReadLine(10 * kSecond);
    ASSERT_TRUE(line);
    Result<topics::work::WorkBoardExtrasResult> r = json::Decode<topics::work::WorkBoardExtrasResult>(*line);
    ASSERT_TRUE(r) << *line;
    EXPECT_EQ(r->status, "ok") << *line;
    EXPECT_EQ(r->request_id, "r-1");
    ASSERT_TRUE(r->extras) << *line;
    // The counts are what PlantWholeBoard left: S-1 and S-2, the draft T-9, and the start gate of
    // P-1.
    EXPECT_EQ(r->extras->slots.size(), 2u) << *line;
    EXPECT_EQ(r->extras->mirel.size(), 1u) << *line;
    EXPECT_EQ(r->extras->waits.size(), 1u) << *line;
    // A request without its id is refused, and nothing is read for it.
    c->Send(R"({"type":"work_board_extras","request_id":""})");
    // The refusal comes back as an ordinary reply on the same connection, with a status and no
    // extras.
    line = c->ReadLine(10 * kSecond);
    ASSERT_TRUE(line);
    r = json::Decode<topics::work::WorkBoardExtrasResult>(*line);
    ASSERT_TRUE(r) << *line;
    EXPECT_EQ(r->status, "invalid_request") << *line;
    EXPECT_FALSE(r->extras) << *line;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"work"}, {"work", "--json"}})
    ExpectBothWaysAlike(h, args);
  // A slot taken while the daemon runs shows at once.
  {
    // The test writes to work.db through a store of its own, so the daemon is not told of the
    // third slot by the call that takes it.
    auto s = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(s) << s.error().text();
    work::ReserveSlotReq a;
    a.Session = "ses_cccccccccccc";
    a.Agent = "builder";
    a.Repository = "github.com/octo/shop";
    ASSERT_TRUE((*s)->Capabilities().slots->ReserveSlot(Context::Background(), a));
    ASSERT_TRUE((*s)->core().Close());
  }
  const auto now = h.Kesh({"work"});
  EXPECT_NE(now.out.find("\nWorker slots: 3 of 4 slots held\n"), std::string::npos) << now.out;
  ExpectBothWaysAlike(h, {"work"});
  e2e::StopAndExpectDrain(*serving.daemon);
}

// A smaller relative of the comparison above: the store holds only filed and claimed tasks, and
// each of the two boards is held against the same list of expected words, not against the other.
TEST(WorkE2E, TheBoardOfARealStoreWithoutADaemonAndFromTheRealDaemon) {
  Home h;
  FileTwoAgentsWork(h.state());
  const auto alone = h.Kesh({"work"});
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  ExpectTwoAgentsBoard(alone.out);

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  const auto from_daemon = h.Kesh({"work"});
  EXPECT_EQ(from_daemon.exit_code, 0) << from_daemon.err;
  ExpectTwoAgentsBoard(from_daemon.out);
  e2e::StopAndExpectDrain(*serving.daemon);
}

// `kesh work --json` from a daemon counts the ages at the read, as the text
// board does: two reads, the second after the clock has moved two seconds
// past the first, each show every age as the envelope's time less the time
// the age is counted from, though the daemon built its topic once.
TEST(WorkE2E, TheDaemonsJSONCountsItsAgesAtTheRead) {
  Home h;
  FileTwoAgentsWork(h.state());
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  // The lambda returns nothing and hands the time back through at, because gtest's ASSERT macros
  // can only be used where the function returns void. A failure inside stops the test through
  // ASSERT_NO_FATAL_FAILURE at the calls.
  auto read = [&](Time* at) {
    const auto r = h.Kesh({"work", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Result<wire::Envelope> env = json::Decode<wire::Envelope>(r.out);
    ASSERT_TRUE(env) << r.out;
    *at = env->at;
    Result<wire::Work> w = json::Decode<wire::Work>(env->data.bytes);
    ASSERT_TRUE(w) << env->data.bytes;
    // The cast drops the fraction, so an age is the count of whole seconds passed: 2.9 seconds
    // gives 2.
    auto secondsSince = [&](Time t) { return std::chrono::duration_cast<std::chrono::seconds>(env->at - t).count(); };
    int tasks = 0, queues = 0;
    for (const wire::WorkAgent& a : w->agents) {
      // Only an agent with a ready task has this time. When it is there, the age derived from it
      // must be there too.
      if (a.oldest_ready_at) {
        ++queues;
        ASSERT_TRUE(a.oldest_ready_s) << a.agent;
        EXPECT_EQ(*a.oldest_ready_s, secondsSince(*a.oldest_ready_at)) << a.agent << "\n" << r.out;
      }
      for (const wire::WorkTask& t : a.tasks) {
        ASSERT_TRUE(t.created_at) << t.id;
        ++tasks;
        EXPECT_EQ(t.age_s, secondsSince(*t.created_at)) << t.id << "\n" << r.out;
      }
    }
    // The totals keep the loops from passing on an empty board. Three tasks were filed; builder
    // still has T-2 ready beside the claimed T-1, and reviewer has T-3, which makes two queues.
    EXPECT_EQ(tasks, 3) << r.out;
    EXPECT_EQ(queues, 2) << r.out;
  };
  Time first;
  ASSERT_NO_FATAL_FAILURE(read(&first));
  // The wait is for the clock itself: nothing here is timed.
  while (Now() < first + 2 * kSecond) ::usleep(50 * 1000);
  Time second;
  ASSERT_NO_FATAL_FAILURE(read(&second));
  // With the two envelopes at least two seconds apart, an age fixed when the topic was built could
  // not fit both of them.
  EXPECT_GE(second - first, 2 * kSecond);
  e2e::StopAndExpectDrain(*serving.daemon);
}

// The word each task's row stands under: the cell after its id, up to the
// gap between columns.
std::map<std::string, std::string> RowWords(const std::string& board) {
  std::map<std::string, std::string> out;
  for (std::string_view line : Split(board, "\n")) {
    // Only the task rows begin with "T-", so the head, the agents' lines and the other blocks are
    // passed over, as is a row without a gap after its id.
    if (!line.starts_with("T-")) continue;
    const size_t id_end = line.find("  ");
    if (id_end == std::string_view::npos) continue;
    // From "T-1  in hand         building the parser" this leaves "in hand         building the
    // parser". Columns are at least two spaces apart, so the next double space ends the word and
    // the single one inside "in hand" is kept. If nothing follows the word, substr takes the rest
    // of the line.
    std::string_view rest = TrimLeft(line.substr(id_end), " ");
    const size_t word_end = rest.find("  ");
    out[std::string(line.substr(0, id_end))] = std::string(rest.substr(0, word_end));
  }
  return out;
}

// The shop checkout with two agents' work filed, builder's session bound in
// the registry, and T-2 claimed through that session's work tool.
void PlantBuilderClaimingT2(Home& h, const std::string& repo) {
  testing::InitRepo(repo);
  // The origin address names the repository the tasks were filed under,
  // remote:github.com/octo/shop, so the checkout and the tasks agree on where they belong.
  ASSERT_EQ(testing::RunProgram({"git", "-C", repo, "remote", "add", "origin", "https://github.com/octo/shop.git"},
                                {"PATH=/usr/bin:/bin"})
                .exit_code,
            0);
  FileTwoAgentsWork(h.state());
  {
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
      // The agent and the session are joined by AgentID, and the session's folder is the checkout.
      // Both are saved and the registry closed before the tool's process starts and reads them.
      auto a = std::make_shared<registry::Agent>();
      a->ID = "agt_builder";
      a->Name = "builder";
      st.Agents[a->ID] = a;
      st.Touch(a->ID);
      auto ses = std::make_shared<registry::Session>();
      ses->ID = "ses_00000000b0b0";
      ses->Runtime = "claude_code";
      ses->NativeID = "native-b";
      ses->AgentID = a->ID;
      ses->Cwd = repo;
      ses->StartedAt = Now();
      ses->LastEventAt = Now();
      st.Sessions[ses->ID] = ses;
      st.Touch(ses->ID);
    }));
    ASSERT_TRUE(reg->Close());
  }
  {
    testing::TempDir cwd;
    // KESH_SESSION tells the tool which session it speaks for, the one bound to builder above. Its
    // standard error goes to a file in the temporary folder, read only if the session does not
    // start.
    testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000b0b0"}), cwd.Sub("stderr"),
                              repo);
    ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
    // T-2 is builder's other task. T-1 is already held by ses_worker through the store, so
    // afterwards two sessions have one task each in hand.
    testing_mcp::ToolReply r = s.Call("work", R"({"action":"claim","task":"T-2"})");
    ASSERT_FALSE(r.isError) << r.line;
  }
}

// Without a daemon the board is built from the work store in this process:
// its rows say the same words as the daemon's, never the stored state names.
TEST(WorkE2E, BothBoardsGiveEachTaskTheSameWord) {
  Home h;
  const std::string repo = h.home() + "/shop";
  ASSERT_NO_FATAL_FAILURE(PlantBuilderClaimingT2(h, repo));
  const auto alone = h.Kesh({"work"});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  // T-1 was claimed by a direct store call and T-2 through the tool, and both must read "in hand".
  // The comparison is of the whole map, so a missing or an extra row fails too.
  const std::map<std::string, std::string> want = {
      {"T-1", "in hand"}, {"T-2", "in hand"}, {"T-3", "not started"}};
  EXPECT_EQ(RowWords(alone.out), want) << alone.out;

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  const auto from_daemon = h.Kesh({"work"});
  ASSERT_EQ(from_daemon.exit_code, 0) << from_daemon.err;
  EXPECT_EQ(RowWords(from_daemon.out), want) << from_daemon.out;
  e2e::StopAndExpectDrain(*serving.daemon);
}

// The whole road: an agent's session claims through its `work` tool, the
// daemon's work topic carries the claim, and `kesh work` shows it in hand.
TEST(WorkE2E, AClaimThroughTheWorkToolIsInHandOnTheBoard) {
  Home h;
  const std::string repo = h.home() + "/shop";
  ASSERT_NO_FATAL_FAILURE(PlantBuilderClaimingT2(h, repo));
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  const auto board = h.Kesh({"work"});
  EXPECT_EQ(board.exit_code, 0) << board.err;
  const size_t t2 = board.out.find("T-2");
  ASSERT_NE(t2, std::string::npos) << board.out;
  // The search is kept to T-2's own line. T-1 is in hand as well, so looking through the whole
  // board would succeed even if the tool's claim had been lost.
  const size_t eol = board.out.find('\n', t2);
  EXPECT_NE(board.out.substr(t2, eol - t2).find("in hand"), std::string::npos) << board.out;
  e2e::StopAndExpectDrain(*serving.daemon);
}

// With no daemon and a work.db that is not a database, the verb still exits 0: it shows an empty
// board and says why on standard output, with nothing on standard error.
TEST(WorkE2E, AnUnreadableStoreIsTheBoardsOneNote) {
  Home h;
  testing::WriteFile(h.state() + "/work.db", "this is not a database, only words\n");
  const auto r = h.Kesh({"work"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("WORK · 0 tasks open\n\nthe work service is unavailable: ")) << r.out;
  EXPECT_NE(r.out.find("file is not a database — no work is being offered.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(WorkE2E, ABadWorkStoreOnlyShowsInTheMirelSentence) {
  Home h;
  // The same bad file as in the test before, but here a daemon supplies the board. Its rows must
  // show as usual, and only what the verb reads from work.db itself is lost.
  testing::WriteFile(h.state() + "/work.db", "this is not a database, only words\n");
  StandInDaemon d({WorkSnapshotLine(CraftedBoard())}, StandInDaemon::End::kHold);
  const auto r = h.Kesh({"work"}, "", {"KESH_SOCKET=" + d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("T-1  in hand"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nThe items waiting for mirel to sort could not be read: the work service is unreachable: "),
            std::string::npos)
      << r.out;
  // The slots are read from that file too, and their block is left out instead of showing a count
  // of zero.
  EXPECT_EQ(r.out.find("Worker slots"), std::string::npos) << r.out;
}

TEST(WorkE2E, Dispatch) {
  Home h;
  std::string usage;
  {
    // The verb's own usage, which a word it does not know is answered with
    // ("help" is kesh's help of the form, as --help is).
    const auto r = h.Kesh({"work", "frob"});
    EXPECT_EQ(r.exit_code, 2);
    usage = r.err;
    EXPECT_TRUE(usage.starts_with("  kesh work [--json]")) << usage;
    EXPECT_EQ(h.Kesh({"work", "help"}).out, h.Kesh({"work", "--help"}).out);
  }
  // Each case is a refusal with status 2 and nothing on standard output. The message is compared
  // whole, so it has to name the form to use instead.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"work", "T-12"}, 2, "", "kesh work: T-12 is a task id, not a verb — did you mean `kesh work show T-12`?\n"},
      {{"work", "P-3"}, 2, "", "kesh work: P-3 is a project plan id, not a verb — did you mean `kesh plan show P-3`?\n"},
      {{"work", "frob"}, 2, "", usage},
      {{"work", "show"}, 2, "",
       "kesh work show: missing the id of a task, plan or exploration\nRun \"kesh work show --help\" for the usage.\n"},
      {{"work", "show", "T-1", "--jsonl"}, 2, "",
       "kesh work show: flag provided but not defined: --jsonl\nRun \"kesh work show --help\" for the usage.\n"},
      {{"work", "answer", "T-1"}, 2, "", "kesh work answer: it takes <id> \"<your words>\"\n"
       "Run \"kesh work answer --help\" for the usage.\n"},
      {{"work", "fold", "T-1"},
       2,
       "",
       "kesh work fold: name the tasks to fold and the task they are folded into. kesh work fold <id> [<id>…] "
       "--into <id> [--instruction \"your words\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto r = h.Kesh(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // --help is the verb's help in kesh's one shape, its own text in it.
  {
    const auto r = h.Kesh({"work", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("  kesh work\n")) << r.out;
    // The help carries the verb's usage indented by eight more spaces; its first line is looked
    // for with that indent.
    EXPECT_NE(r.out.find("        " + usage.substr(0, usage.find('\n')) + "\n"), std::string::npos) << r.out;
  }
  // None of these runs, refusals and help alike, may have created a store.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

TEST(WorkE2E, UsageExplanationsStartAtColumn33) {
  Home h;
  // The verb's own usage, as a word it does not know is answered.
  testing::ProgramResult r = h.Kesh({"work", "frob"});
  ASSERT_EQ(r.exit_code, 2);
  // The usage was printed to standard error as the answer to an unknown word; it is moved over so
  // the checks below read one member throughout.
  r.out = r.err;
  EXPECT_TRUE(r.out.starts_with(
      "  kesh work [--json]            every open task, where it stands, why, and for\n"
      "                                how long; and what waits for mirel to sort;\n"))
      << r.out;
  // This form is 33 characters long with its indent and so runs past the 32 columns kept for
  // forms. Its explanation therefore starts on the next line, after 32 spaces.
  EXPECT_NE(r.out.find("  kesh work answer <id> \"<words>\"\n"
                       "                                answer the question a task is waiting on;\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("this machine's worker slots"), std::string::npos);
  EXPECT_EQ(r.out.find("Mac"), std::string::npos);
  EXPECT_NE(r.out.find("\n\n  Work is CREATED by agents, through their `work` tool — never from here."),
            std::string::npos);
  // Every line of the forms: a form alone, or an explanation whose first
  // character is the 33rd.
  const std::string forms = r.out.substr(0, r.out.find("\n\n"));
  size_t start = 0;
  while (start < forms.size()) {
    size_t end = forms.find('\n', start);
    if (end == std::string::npos) end = forms.size();
    const std::string line = forms.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(line);
    // Holds one element for each character instead of each byte, with the length read from the
    // UTF-8 lead byte: an ellipsis starts with E2 and takes three bytes, yet counts as one column.
    // The lead byte alone is stored, which is enough to count and to recognise a space.
    const std::u32string wide = [&] {
      std::u32string out;
      for (size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.push_back(c);
        i += n;
      }
      return out;
    }();
    // A line of at most 32 characters, or one whose 32nd is not a space, has no explanation beside
    // it and must be a form. The 33-character answer form comes here because its 32nd character is
    // ">".
    if (wide.size() <= 32 || wide[31] != U' ') {
      EXPECT_TRUE(line.starts_with("  kesh work ")) << "a line that is neither a form nor aligned";
      continue;
    }
    EXPECT_NE(wide[32], U' ');
    EXPECT_EQ(wide[31], U' ');
  }
}

// Runs kesh in folder, through env -C.
testing::ProgramResult KeshIn(const Home& h, const std::string& folder, std::vector<std::string> args) {
  // The arguments are taken by value, so the prefix goes into this function's own copy. env -C
  // changes the folder for the child alone and leaves the test process where it is.
  args.insert(args.begin(), {"/usr/bin/env", "-C", folder, KESH_BINARY});
  return testing::RunProgram(args, h.Env());
}

TEST(WorkE2E, TheBoardsSlotsCarryARepositorysUnreadableSettings) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  testing::TempDir repo;
  ASSERT_EQ(testing::RunProgram({"/usr/bin/git", "init", "-q", repo.path()}, h.Env()).exit_code, 0);
  // The array is never closed, so the settings cannot be parsed as TOML.
  testing::WriteFile(repo.Sub(".kesh/workers.toml"), "limit = [\n");
  StandInDaemon d({WorkSnapshotLine(CraftedBoard())}, StandInDaemon::End::kHold);
  // env sets the folder and the socket in one call; KeshIn takes no extra variables, so it can't
  // be used here.
  std::vector<std::string> args = {"/usr/bin/env", "-C", repo.path(), "KESH_SOCKET=" + d.path(), KESH_BINARY, "work"};
  const auto r = testing::RunProgram(args, h.Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The slots still show, counted against the machine's limit of 4, since the repository's could
  // not be read.
  const size_t block = r.out.find("\nWorker slots: 2 of 4 slots held\n");
  ASSERT_NE(block, std::string::npos) << r.out;
  // Finds the start of the last indented line. The search begins two characters before the end so
  // that the closing line feed is skipped, and the three characters added below step over the line
  // feed and the two spaces.
  const size_t last = r.out.rfind("\n  ", r.out.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const std::string note = r.out.substr(last + 3);
  // The last line has to be the remark about the file and not another slot's row.
  EXPECT_EQ(note.find("S-"), std::string::npos) << r.out;
  EXPECT_NE(note.find("workers.toml"), std::string::npos) << r.out;
}

TEST(WorkE2E, SlotsNameAHelpersSubAgentTypeFromTheRegistry) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  {
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    ASSERT_TRUE(reg->Model().Update([](registry::State& st) {
      auto ses = std::make_shared<registry::Session>();
      ses->ID = "ses_aaaaaaaaaaaa";
      ses->Runtime = "claude_code";
      ses->NativeID = "native-a";
      ses->Threads["thr_helper"] = registry::Thread{"thr_helper", "reviewer", "look", {}, {}, ""};
      // The entry is keyed by the id that S-1's reservation carries. No session is stored for S-2,
      // whose slot also has no helper's name to look up.
      st.Sessions[ses->ID] = ses;
    }));
    ASSERT_TRUE(reg->Close());
  }
  auto store = work::SQLite::OpenReadOnly(h.state() + "/work.db");
  ASSERT_TRUE(store) << store.error().text();
  // This calls the board's own function in the test process, not through the binary, so the types
  // can be compared as a map. Only S-1 may appear in it: a slot without a known type has no entry,
  // not an empty one.
  const boardSlotsView v = slotsFrom(**store, h.state());
  ASSERT_EQ(v.view.Held.size(), 2u);
  EXPECT_EQ(v.view.Limit, 4);
  EXPECT_EQ(v.types, (std::map<std::string, std::string>{{"S-1", "reviewer"}}));
  ASSERT_TRUE((*store)->core().Close());
}

TEST(WorkE2E, SlotsOnAFreshStateFolderCreateNothing) {
  Home h;
  const auto r = h.Kesh({"work", "slots"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no store the reading falls back on a limit of 3 and the responsive line.
  EXPECT_TRUE(r.out.starts_with("Worker slots on this machine: 0 of 3 slots held.\n")) << r.out;
  EXPECT_NE(r.out.find("\nBusy line: responsive (this machine's).\n"), std::string::npos) << r.out;
  // Which of the two closes the output depends on the machine's load while the test runs, so
  // either is accepted.
  const bool verdict = r.out.ends_with("\na slot is free\n") || r.out.ends_with("\nthe machine is busy\n");
  EXPECT_TRUE(verdict) << r.out;
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

TEST(WorkE2E, SlotsJsonIsTheSameReading) {
  Home h;
  // The limit is set by a first run and read back by a second, so the 5 in the JSON has been
  // through the store.
  ASSERT_EQ(h.Kesh({"work", "slots", "--limit", "5"}).exit_code, 0);
  const auto r = h.Kesh({"work", "slots", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(json::Document::Parse(r.out).has_value()) << r.out;
  // These members are looked for without a space after the colon: this JSON is printed compact,
  // unlike that of `kesh work --json`.
  for (const std::string want : {R"("limit":5)", R"("held":[])", R"("prefer":"responsive")",
                                 R"("busy_line":"responsive")", R"("busy_line_from_repository":false)"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in " << r.out;
  }
}

TEST(WorkE2E, SlotsChangesAndRefusals) {
  Home h;
  const std::string usage(kWorkSlotsUsage);
  // The cases share one home and run in order, so each sees what the ones before it stored. The
  // plain reading still says 16 after 17 and 0 were refused, which shows a refusal changes
  // nothing. A case put in between must keep the later numbers true.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts, err;
  } cases[] = {
      {{"--limit", "16"}, 0, "Worker slots on this machine: 0 of 16 slots held.\n", ""},
      {{"--limit", "17"}, 2, "",
       "kesh work slots: The worker-slot limit is a number from 1 to 16; 17 is not. Nothing was changed.\n"},
      {{"--limit", "0"}, 2, "",
       "kesh work slots: The worker-slot limit is a number from 1 to 16; 0 is not. Nothing was changed.\n"},
      {{}, 0, "Worker slots on this machine: 0 of 16 slots held.\n", ""},
      {{"--limit", "4", "--prefer", "sooner"}, 0, "Worker slots on this machine: 0 of 4 slots held.\n", ""},
      {{"--limit", "1", "--limit", "2"}, 2, "", "kesh work slots: --limit is said once. " + usage + "\n"},
      {{"--limit="}, 2, "", "kesh work slots: \"\" is not a number. " + usage + "\n"},
      {{"--limit", " 3x"}, 2, "", "kesh work slots: \" 3x\" is not a number. " + usage + "\n"},
      {{"--limit"}, 2, "", "kesh work slots: --limit needs a value. " + usage + "\n"},
      {{"--frob"}, 2, "", "kesh work slots: flag provided but not defined: --frob\nRun \"kesh work slots --help\" for the usage.\n"},
      {{"frob"}, 2, "", "kesh work slots: \"frob\" is not an option. " + usage + "\n"},
      {{"--prefer", "fast"}, 2, "",
       "kesh work slots: The busy line is \"responsive\" or \"sooner\"; \"fast\" is neither. Nothing was changed.\n"},
      {{"--propose", "--limit", "3"}, 2, "", "kesh work slots: --propose is said alone. " + usage + "\n"},
      {{"--limit", "9", "help"}, 0, usage + "\n", ""},
      {{"-h"}, 0, "  kesh work slots [--limit N]", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"work", "slots"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? std::string("(read)") : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
    // out_starts is empty for the refusals, and any text starts with an empty string, so an empty
    // standard output has to be checked here by itself.
    if (c.code != 0) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
  // The refusals left the last change as it was.
  const auto after = h.Kesh({"work", "slots"});
  // The last accepted change was --limit 4 with --prefer sooner. Still reading 4 also shows that
  // `--limit 9 help` printed the usage and stored nothing.
  EXPECT_TRUE(after.out.starts_with("Worker slots on this machine: 0 of 4 slots held.\n")) << after.out;
  EXPECT_NE(after.out.find("\nBusy line: sooner (this machine's).\n"), std::string::npos) << after.out;
}

TEST(WorkE2E, SlotsUnderARepositorysOwnSettings) {
  Home h;
  PlantTwoSlots(h.state(), 4);
  testing::TempDir repo;
  ASSERT_EQ(testing::RunProgram({"/usr/bin/git", "init", "-q", repo.path()}, h.Env()).exit_code, 0);
  testing::WriteFile(repo.Sub(".kesh/workers.toml"), "limit = 2\nprefer = \"responsive\"\n");
  // The machine is set to sooner and the repository asks for responsive, the stricter of the two,
  // so the repository's line is the one that holds inside its folder.
  ASSERT_EQ(h.Kesh({"work", "slots", "--prefer", "sooner"}).exit_code, 0);

  auto r = KeshIn(h, repo.path(), {"work", "slots"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both planted slots are held. Against the machine's 4 two would be left, but the repository's 2
  // is the lower limit and applies, so the output has to end by saying no slot is free.
  EXPECT_TRUE(r.out.starts_with(
      "Worker slots on this machine: 2 of 2 slots held (this repository's limit; the machine's is 4).\n"
      "  S-1 — kesh-coordinator (ses_aaaaaaaaaaaa) in octo/app, helper thr_helper, since "))
      << r.out;
  EXPECT_NE(r.out.find("\nBusy line: responsive (this repository's; the machine's is sooner).\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nno slot is free\n")) << r.out;

  // The reverse: a repository may only make the line stricter.
  testing::WriteFile(repo.Sub(".kesh/workers.toml"), "prefer = \"sooner\"\n");
  // The two settings now stand the other way round. The repository asks for sooner, which would
  // loosen the machine's responsive line, so its wish is explained and not followed.
  ASSERT_EQ(h.Kesh({"work", "slots", "--prefer", "responsive"}).exit_code, 0);
  r = KeshIn(h, repo.path(), {"work", "slots"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nBusy line: responsive (this machine's).\n"
                       "This repository's .kesh/workers.toml asks for the \"sooner\" busy line, but this machine's "
                       "line is \"responsive\", and a repository may only make it stricter; `kesh work slots "
                       "--prefer sooner` changes the machine's.\n"),
            std::string::npos)
      << r.out;
}

TEST(WorkE2E, SlotsProposeReadsThisMachine) {
  Home h;
  // The size is read in the test process and worded by the same function, so the expected text
  // follows whatever machine the test runs on and no fixed number is written here.
  Result<procs::MacSize> size = procs::ReadMacSize();
  ASSERT_TRUE(size) << size.error().text();
  const auto r = h.Kesh({"work", "slots", "--propose"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, procs::ProposalWords(size->Cores, size->MemoryBytes) + "\n");
}

TEST(WorkE2E, SlotsOnAStoreThatIsNotOne) {
  Home h;
  testing::WriteFile(h.state() + "/work.db", "this is not a database, only words\n");
  // Reading the slots and changing the limit both fail with status 1 on a store that cannot be
  // opened. The board treats the same file otherwise: `kesh work` exits 0 and puts the trouble in
  // its text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"work", "slots"}, {"work", "slots", "--limit", "5"}}) {
    SCOPED_TRACE(args.size());
    const auto r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("kesh work slots: the work service is unreachable: ")) << r.err;
  }
}

}  // namespace
}  // namespace kesh::cli
