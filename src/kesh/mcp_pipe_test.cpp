// The real `kesh mcp` on a pipe: every bad line answered with its exact
// reply, an oversized line that keeps the framing, and a closed output that
// ends the server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "store/db.h"

namespace kesh::cli {
namespace {

using e2e::Home;

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string Err(std::string_view id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + std::string(message) + R"("}})";
}
std::string Ping(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
}
std::string Pong(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{}})";
}
std::string Announce(std::string_view id, std::string_view ref_json) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"announce","arguments":{"kind":"document","ref":)" +
         std::string(ref_json) + "}}}";
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// How many announcements name ref in the state folder's outputs store.
int64_t AnnouncedWith(const Home& h, const std::string& ref) {
  const std::string path = h.state() + "/outputs.db";
  if (!std::filesystem::exists(path)) return 0;
  auto db = store::Db::Open(path, store::StoreOptions(true));
  if (!db) return -1;
  auto n = (*db)->QueryInt64("SELECT count(*) FROM entries WHERE instr(value, ?) > 0", ref);
  return n ? *n : -1;
}

// `kesh mcp` with pipes on both ends, standard error to a file.
class Child {
 public:
  Child(const Home& h, const std::string& err_file) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> a = {KESH_BINARY, "mcp"}, e = h.Env({});
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::closefrom(3);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    CloseIn();
    CloseOut();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // The next line; nullopt at the end of the output.
  std::optional<std::string> Line() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[65536];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  void CloseIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void CloseOut() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // Waits for the process to end by itself; its exit status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

TEST(MCPPipe, EveryBadLineGetsItsExactReply) {
  Home h;
  const std::string not_init =
      "Invalid Request: the session is not initialized; send initialize first";
  const std::string bad_id = "Invalid Request: an id is a string, a number or null";
  const std::string tool_call = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"step"}})";
  struct Case {
    std::string line;
    std::string want;
  };
  // Before initialize: tools are refused, a ping is not.
  std::vector<Case> cases = {
      {tool_call, Err("9", -32600, not_init)},
      {Ping("1"), Pong("1")},
      {kInit, ""},  // the initialize answer, checked by prefix
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       Err("1", -32600, "Invalid Request: the method is not a string")},
      {"not json", Err("null", -32700, "Parse error")},
      {R"({"jsonrpc":2,"id":2,"method":"ping"})",
       Err("2", -32600, R"(Invalid Request: \"jsonrpc\" must be \"2.0\")")},
      {Ping("3") + "garbage", Err("3", -32600, "Invalid Request: bytes after the request object")},
      {"[" + Ping("4") + "]", Err("null", -32600, "Invalid Request: batches are not served")},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       Err("5", -32600, "Invalid Request: nested deeper than 10000 levels")},
      {Ping(R"({"x":1})"), Err("null", -32600, bad_id)},
      {Ping("[6]"), Err("null", -32600, bad_id)},
      {Ping("false"), Err("null", -32600, bad_id)},
      {kInit, Err("0", -32600, "Invalid Request: the session is already initialized")},
  };
  // Refs that are no path nor URL get the announce tool's refusal.
  const std::string tail =
      R"(, and a ref is a path or a URL. Nothing was recorded.","type":"text"}],"isError":true}})";
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"\"a\\u001b[31mb.md\"", "0x1b at byte 1"},
      {"\"a\\rb.md\"", "0x0d at byte 1"},
      {"\"a\\nb.md\"", "0x0a at byte 1"},
      {"\"ab\\u0000.md\"", "0x00 at byte 2"},
  };
  int id = 20;
  for (const auto& [ref, where] : refs) {
    const std::string sid = std::to_string(id++);
    cases.push_back({Announce(sid, ref),
                     R"({"jsonrpc":"2.0","id":)" + sid +
                         R"(,"result":{"content":[{"text":"Kesh refused the announcement: the ref holds the control character )" +
                         where + tail});
  }
  cases.push_back({Announce("30", "\"" + std::string(1000000, 'r') + "\""),
                   R"({"jsonrpc":"2.0","id":30,"result":{"content":[{"text":"Kesh refused the announcement: the ref is 1000000 bytes long, and a ref is a path or a URL of at most 4096 bytes. Nothing was recorded.","type":"text"}],"isError":true}})"});

  std::string in;
  for (const Case& c : cases) in += c.line + "\n";
  in += Ping("\"last\"");  // no final newline: still answered
  testing::ProgramResult r = h.Kesh({"mcp"}, in);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), cases.size() + 1) << r.out.substr(0, 4000);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line.substr(0, 120));
    if (cases[i].want.empty()) {
      EXPECT_TRUE(HasPrefix(out[i], R"({"jsonrpc":"2.0","id":0,"result":{"capabilities")")) << out[i];
    } else {
      EXPECT_EQ(out[i], cases[i].want);
    }
  }
  EXPECT_EQ(out.back(), Pong("\"last\""));
  EXPECT_EQ(AnnouncedWith(h, "b.md"), 0);
}

TEST(MCPPipe, AnOverlongLineIsAnsweredAndItsTailNeverRuns) {
  Home h;
  const std::string err = h.home() + "/mcp.err";
  Child c(h, err);
  c.Write(kInit + "\n");
  ASSERT_TRUE(c.Line());
  c.Write(Ping("\"before\"") + "\n");
  // Over 8 MiB with no newline, then, in a write of its own, the rest of
  // the line: a whole announce a server that lost the framing would run.
  c.Write(std::string(9 * 1024 * 1024, 'x'));
  const std::string smuggled = Announce("\"tail\"", "\"smuggled.md\"");
  c.Write(smuggled + "\n" + Ping("\"after\"") + "\n");
  EXPECT_EQ(c.Line(), Pong("\"before\""));
  EXPECT_EQ(c.Line(), Err("null", -32600, "Invalid Request: the line is longer than 8388608 bytes"));
  EXPECT_EQ(c.Line(), Pong("\"after\""));
  c.CloseIn();
  EXPECT_EQ(c.Line(), std::nullopt);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(AnnouncedWith(h, "smuggled.md"), 0);
  const std::string log = testing::ReadFile(err);
  EXPECT_NE(log.find("kesh mcp: dropped a line of " + std::to_string(9 * 1024 * 1024 + smuggled.size() + 1) +
                     " bytes, over the 8388608-byte bound"),
            std::string::npos)
      << log;
}

TEST(MCPPipe, AClosedOutputEndsTheServerAfterOneLine) {
  std::signal(SIGPIPE, SIG_IGN);
  Home h;
  const std::string err = h.home() + "/mcp.err";
  Child c(h, err);
  c.CloseOut();
  std::string in = kInit + "\n";
  for (int i = 1; i <= 200; ++i) in += Announce(std::to_string(i), "\"unheard.md\"") + "\n";
  c.Write(in);
  // The input stays open: only the closed output can end it.
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(AnnouncedWith(h, "unheard.md"), 0);
  EXPECT_EQ(testing::ReadFile(err),
            "kesh mcp: the output is closed, nobody reads the answers; stopping\n");
}

}  // namespace
}  // namespace kesh::cli

namespace kesh::cli {
namespace {

// A garbage outputs.db under a running daemon: the tool server refuses the
// announce and leaves the file; moving it aside stays the daemon's.
TEST(MCPPipe, AGarbageOutputsStoreIsLeftForTheDaemon) {
  Home h;
  auto daemon = h.Daemon();
  ASSERT_TRUE(daemon->WaitErr(e2e::kServing, e2e::kStartWithin)) << daemon->Err();
  // Answering a subscription builds a snapshot, which opens outputs.db:
  // from then on the daemon holds its own file open.
  ASSERT_TRUE(e2e::Answers(h.socket()));
  const std::string db = h.state() + "/outputs.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  const std::string garbage(4096, 'g');
  // Replaced whole, as a copy put back by hand would be; its log and
  // shared memory go with it, so nothing is read through the daemon's.
  testing::WriteFile(db + ".new", garbage);
  ASSERT_EQ(::rename((db + ".new").c_str(), db.c_str()), 0);
  for (const char* companion : {"-wal", "-shm"}) (void)::unlink((db + companion).c_str());

  testing::ProgramResult r =
      h.Kesh({"mcp"}, e2e::kMCPInitialize + Announce("1", "\"x.md\"") + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string reply = e2e::AfterInitialize(r.out);
  EXPECT_NE(reply.find(R"("isError":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("is not a readable outputs store"), std::string::npos) << reply;
  EXPECT_NE(reply.find("it is left as it is, since only the Kesh daemon moves a store aside"),
            std::string::npos)
      << reply;
  EXPECT_EQ(testing::ReadFile(db), garbage);
  EXPECT_FALSE(std::filesystem::exists(db + ".corrupt"));
  e2e::StopAndExpectDrain(*daemon);

  // The daemon itself still moves it aside and starts a new one.
  auto again = h.Daemon();
  ASSERT_TRUE(again->WaitErr(e2e::kServing, e2e::kStartWithin)) << again->Err();
  ASSERT_TRUE(e2e::Answers(h.socket()));
  EXPECT_TRUE(again->WaitErr("is not a readable outputs store", 20 * kSecond))
      << again->Out() << again->Err();
  EXPECT_EQ(testing::ReadFile(db + ".corrupt"), garbage);
  e2e::StopAndExpectDrain(*again);
}

}  // namespace
}  // namespace kesh::cli
