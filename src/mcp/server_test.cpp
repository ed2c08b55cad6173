/*
 * Runs the server's loop over real pipes and compares its answers with the exact lines a client
 * should read. Most tests go through ServeChunks, which feeds input from one thread, drains output
 * on another and runs Serve on the test's own thread, then returns the status, lines, notes,
 * dispatched methods and session in one value. The tests that need a closed output, an unreadable
 * input or a reload hook build the server by hand. Ping and Err spell requests and error replies
 * as raw JSON, so ids and messages are compared byte for byte.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace kesh::mcp {
namespace {

// A dispatcher that answers ping with {} and everything else with the
// method's name, remembering the methods it saw.
struct Recorder {
  // In the order of dispatch. A line the server refuses by itself leaves no entry, which is how
  // the tests tell a refusal from a call.
  std::vector<std::string> methods;
  DispatchReply operator()(const RPCRequest& r) {
    methods.push_back(r.method);
    if (r.method == "ping") return DispatchReply::Result("{}");
    // The name is put between quotes as it stands, so it must hold nothing that JSON would need
    // escaped.
    return DispatchReply::Result("\"" + r.method + "\"");
  }
};

// What one run leaves behind. The status starts at -1, which is neither of the values the tests
// expect from Serve, 0 and 1.
struct Served {
  int status = -1;
  std::vector<std::string> out;  // lines written
  std::vector<std::string> err;
  std::vector<std::string> methods;
  MCPSession session;
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a\nb\n" start goes 0, 2, 4 and ends at the size. For "a\nb" it stops at 2 of 3, and the
  // check below the loop fails.
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  EXPECT_EQ(start, s.size()) << "a partial line was written";
  return out;
}

// Serves the chunks, each written on its own with a pause between, then
// closes the input.
Served ServeChunks(const std::vector<std::string>& chunks) {
  // The server reads in[0] and writes out[1]; the threads below hold the other two ends.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  Recorder rec;
  Served run;
  // Both lambdas capture by reference, so notes and methods land in run and rec and can be read
  // once Serve has returned.
  MCPServer server(in[0], out[1], [&](std::string_view l) { run.err.emplace_back(l); },
                   [&](const RPCRequest& r) { return rec(r); });
  // Shorter than the writer's 30 ms pause, so the timeout can run out while half a line is waiting
  // for its rest.
  server.set_timeout(20 * kMillisecond);
  std::string written;
  // Output has to be drained while Serve runs: a pipe holds a limited number of bytes, and a full
  // one would block the server's write.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, n);
  });
  // A thread of its own, since a 9 MiB chunk does not fit in a pipe and its write can finish only
  // while Serve is reading.
  std::thread writer([&] {
    for (const std::string& c : chunks) {
      size_t off = 0;
      while (off < c.size()) {
        // A write may take only part of the chunk, so off moves by what was taken.
        ssize_t n = ::write(in[1], c.data() + off, c.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Without the pause two chunks could reach the server in one read, and the split cases would
      // no longer test a split.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ::close(in[1]);
  });
  // Returns here once the writer has closed in[1] and the server meets the end of input.
  run.status = server.Serve();
  writer.join();
  ::close(out[1]);
  // The reader sees the end of the output only after out[1] is closed, so that close comes before
  // this join. The join in turn comes before written is used, because the reader appends to it
  // without a lock.
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  run.out = Lines(written);
  run.methods = rec.methods;
  run.session = server.session();
  return run;
}

// The id is pasted in as raw JSON: a string id brings its own quotes, as in Ping("\"a\""). No
// newline is added, so a caller can leave a line open or put bytes after it.
std::string Ping(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
}

TEST(MCPServer, LinesAreAnsweredOneReplyEach) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // The reply several cases share; it carries no trace of how its request was spaced, split or
  // capitalised.
  const std::string ping7 = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  // A want list may be shorter than its requests, because a notification gets no line at all. The
  // null-id case adds a ping with id 7 to show the loop goes on after it. The ids 1.50 and 1e3
  // would come back as 1.5 and 1000 if they were turned into numbers and printed again.
  const std::vector<Case> cases = {
      {"two requests in one read", {Ping("1") + "\n" + Ping("2") + "\n"},
       {R"({"jsonrpc":"2.0","id":1,"result":{}})", R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
      {"a request split across reads",
       {R"({"jsonrpc":"2.0","id":7,"me)", R"(thod":"pi)", "ng\"}\n"}, {ping7}},
      {"a null id is a notification", {Ping("null") + "\n" + Ping("7") + "\n"}, {ping7}},
      {"an absent id is a notification", {R"({"method":"ping"})" "\n"}, {}},
      {"ids echoed byte for byte", {Ping("\"a\"") + "\n" + Ping("1.50") + "\n" + Ping("1e3") + "\n"},
       {R"({"jsonrpc":"2.0","id":"a","result":{}})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})",
        R"({"jsonrpc":"2.0","id":1e3,"result":{}})"}},
      {"an unterminated last line is answered at the end of input", {Ping("7") + "\n" + Ping("8")},
       {ping7, R"({"jsonrpc":"2.0","id":8,"result":{}})"}},
      {"blank lines are skipped", {"\n   \r\n", Ping("7") + "\n"}, {ping7}},
      {"keys without regard to case", {R"({"JSONRPC":"2.0","ID":7,"Method":"ping"})" "\n"}, {ping7}},
      {"white space and a carriage return around a line", {"  " + Ping("7") + " \r\n"}, {ping7}},
      {"a method the dispatcher names", {R"({"id":3,"method":"tools/list","params":[1]})" "\n"},
       {R"({"jsonrpc":"2.0","id":3,"result":"tools/list"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served r = ServeChunks(c.chunks);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_TRUE(r.err.empty());
  }
}

// The recorder only echoes the method's name, so whatever the session holds here was filled in by
// the server itself from the request.
TEST(MCPServer, InitializeParamsThatAreNoObjectStillInitialize) {
  Served r = ServeChunks({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":"x"})" "\n"});
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_TRUE(r.session.initialized);
  // The server's own version is set even though the client named none, while the client's fields
  // stay empty.
  EXPECT_EQ(r.session.server_protocol, "2025-06-18");
  EXPECT_EQ(r.session.client_protocol, "");
  EXPECT_TRUE(r.session.client_info.empty());

  Served full = ServeChunks({R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                          R"("clientInfo":{"name":"c"},"capabilities":{}}})" "\n"});
  EXPECT_EQ(full.session.client_protocol, "2024-11-05");
  // Kept as the raw bytes of the value, so the comparison depends on the client's exact spacing.
  EXPECT_EQ(full.session.client_info.bytes, R"({"name":"c"})");
  EXPECT_EQ(full.session.client_capabilities.bytes, "{}");
}

// The message is pasted into a JSON string unescaped, so quotes inside it must arrive with their
// backslashes, as the jsonrpc cases pass them. The id is raw JSON, as in Ping.
std::string Err(std::string_view id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + std::string(message) + R"("}})";
}

TEST(MCPServer, EveryBadLineIsAnsweredWithItsError) {
  // The brackets balance, so this is well-formed JSON and only the depth bound can refuse it. The
  // id stands before the deep part and still comes back in the error.
  const std::string deep = R"({"jsonrpc":"2.0","id":4,"method":"ping","params":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // JSON-RPC uses -32700 for text that does not parse and -32600 for JSON that is no valid
  // request. The id is echoed where a usable one was read: bytes after a whole object still answer
  // to 3, while the broken object gets null although it contains an id of 1.
  const std::vector<Case> cases = {
      {"not JSON", "not json", Err("null", -32700, "Parse error")},
      {"a broken object", R"({"jsonrpc":"2.0","id":1,"method":)", Err("null", -32700, "Parse error")},
      {"a method that is no string", R"({"jsonrpc":"2.0","id":1,"method":5})",
       Err("1", -32600, "Invalid Request: the method is not a string")},
      {"a jsonrpc that is no string", R"({"jsonrpc":2,"id":"a","method":"ping"})",
       Err(R"("a")", -32600, R"(Invalid Request: \"jsonrpc\" must be \"2.0\")")},
      {"a jsonrpc of another version", R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
       Err("2", -32600, R"(Invalid Request: \"jsonrpc\" must be \"2.0\")")},
      {"bytes after the object", Ping("3") + " x",
       Err("3", -32600, "Invalid Request: bytes after the request object")},
      {"a second object after the first", Ping("3") + Ping("9"),
       Err("3", -32600, "Invalid Request: bytes after the request object")},
      {"a batch", "[" + Ping("1") + "]", Err("null", -32600, "Invalid Request: batches are not served")},
      {"a number", "42", Err("null", -32600, "Invalid Request: a request is a JSON object")},
      {"params nested 100,000 deep", deep,
       Err("4", -32600, "Invalid Request: nested deeper than 10000 levels")},
      {"an object id", Ping(R"({"a":1})"),
       Err("null", -32600, "Invalid Request: an id is a string, a number or null")},
      {"an array id", Ping("[1]"),
       Err("null", -32600, "Invalid Request: an id is a string, a number or null")},
      {"a boolean id", Ping("true"),
       Err("null", -32600, "Invalid Request: an id is a string, a number or null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good ping after each bad line shows that the error neither ends the loop nor eats into
    // the next line.
    Served r = ServeChunks({c.line + "\n" + Ping("7") + "\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (std::vector<std::string>{c.want, R"({"jsonrpc":"2.0","id":7,"result":{}})"}));
    // The single ping is the good one. Many of the bad lines name ping too, so one slipping
    // through would make two.
    EXPECT_EQ(r.methods, std::vector<std::string>{"ping"}) << "the bad line reached the dispatcher";
  }
}

TEST(MCPServer, ToolsWaitForInitializeAndInitializeComesOnce) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})";
  // The same call is sent before and after initialize, with a ping between to show that ping needs
  // no session. The last line asks to initialize a second time.
  Served r = ServeChunks({call + "\n" + Ping("3") + "\n" + init + "\n" + call + "\n" +
                          R"({"jsonrpc":"2.0","id":5,"method":"initialize"})" "\n"});
  EXPECT_EQ(r.out,
            (std::vector<std::string>{
                Err("2", -32600, "Invalid Request: the session is not initialized; send initialize first"),
                R"({"jsonrpc":"2.0","id":3,"result":{}})",
                R"({"jsonrpc":"2.0","id":1,"result":"initialize"})",
                R"({"jsonrpc":"2.0","id":2,"result":"tools/call"})",
                Err("5", -32600, "Invalid Request: the session is already initialized")}));
  // Both refusals are the server's own, so five requests leave three entries.
  EXPECT_EQ(r.methods, (std::vector<std::string>{"ping", "initialize", "tools/call"}));
}

TEST(MCPServer, AnOverlongLineIsDiscardedThroughItsNewlineAndAnswered) {
  // Over the bound, with a request hidden in its tail: discarding must run
  // through the newline, so the tail is never read as a request.
  const std::string smuggled = R"({"jsonrpc":"2.0","id":"tail","method":"tools/call"})";
  // 9 MiB is 9437184 bytes, 1 MiB over the bound of 8388608.
  const std::string big = std::string(9 * 1024 * 1024, 'x');
  const std::string want_err =
      Err("null", -32600, "Invalid Request: the line is longer than 8388608 bytes");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  // In the first two cases a newline stands between the long run and the hidden request, which
  // makes it a line of its own. In the third it belongs to the overlong line and must vanish with
  // it.
  const std::vector<Case> cases = {
      {"in one write", {Ping("1") + "\n" + big + "\n" + smuggled + "\n" + Ping("2") + "\n"}},
      {"the tail paced apart", {Ping("1") + "\n" + big, "\n" + smuggled + "\n" + Ping("2") + "\n"}},
      {"the tail holding the request, paced",
       {Ping("1") + "\n" + big, smuggled, "x\n" + Ping("2") + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served r = ServeChunks(c.chunks);
    EXPECT_EQ(r.status, 0);
    // Chosen by the case's name, so this text has to match the one in the table.
    const bool own_line = std::string_view(c.name) != "the tail holding the request, paced";
    std::vector<std::string> want = {R"({"jsonrpc":"2.0","id":1,"result":{}})", want_err};
    if (own_line) {
      // As a line of its own the request is read, but tools/call before initialize is refused. The
      // dispatcher therefore sees just the two pings in every case.
      want.push_back(Err(R"("tail")", -32600,
                         "Invalid Request: the session is not initialized; send initialize first"));
    }
    want.push_back(R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.methods, (std::vector<std::string>{"ping", "ping"}));
    ASSERT_EQ(r.err.size(), 1u);
    // The count includes the newline: 9437184 + 1 = 9437185 bytes. In the third case the 51-byte
    // request and the x after it are added, which gives 9437237.
    const size_t dropped = big.size() + 1 + (own_line ? 0 : smuggled.size() + 1);
    EXPECT_EQ(r.err[0], "kesh mcp: dropped a line of " + std::to_string(dropped) +
                            " bytes, over the 8388608-byte bound");
  }
}

// No newline ever comes, so the end of input has to close the discarded line, and it still gets
// both its answer and its note.
TEST(MCPServer, AnOverlongLastLineIsAnsweredAtTheEndOfInput) {
  Served r = ServeChunks({Ping("1") + "\n" + std::string(9 * 1024 * 1024, 'x')});
  EXPECT_EQ(r.out, (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","id":1,"result":{}})",
                       Err("null", -32600, "Invalid Request: the line is longer than 8388608 bytes")}));
  EXPECT_EQ(r.err.size(), 1u);
}

TEST(MCPServer, AClosedOutputStopsTheServerAfterOneNote) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it turns into a failed write that the server can act on.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  Recorder rec;
  std::vector<std::string> err;
  MCPServer server(in[0], out[1], [&](std::string_view l) { err.emplace_back(l); },
                   [&](const RPCRequest& r) { return rec(r); });
  std::string input;
  // Fifty short lines are about 2 KB, which a pipe can hold, so this one thread can write them all
  // before Serve starts reading.
  for (int i = 1; i <= 50; ++i) input += Ping(std::to_string(i)) + "\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The input stays open: only the closed output may end the loop.
  EXPECT_EQ(server.Serve(), 0);
  // The first ping is dispatched and its answer cannot be written, so the other 49 must stay
  // untouched even if they were already read.
  EXPECT_EQ(rec.methods.size(), 1u) << "calls were taken after the output closed";
  EXPECT_EQ(err, std::vector<std::string>{
                     "kesh mcp: the output is closed, nobody reads the answers; stopping"});
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
}

TEST(MCPServer, AReadErrorEndsWithStatusOne) {
  // A directory opens for reading, but read on it fails, which gives an error and not an end of
  // input.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  Recorder rec;
  // No request is ever read, so the output descriptor can be -1.
  MCPServer server(dir, -1, nullptr, [&](const RPCRequest& r) { return rec(r); });
  EXPECT_EQ(server.Serve(), 1);
  ::close(dir);
}

TEST(MCPServer, ASwapRunsOnlyWhileQuiet) {
  // The watcher is armed from the start; the swap must wait until the
  // buffered lines are handled, and its success ends the loop.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> seen;
  bool quiet_at_swap = false;
  ReloadHooks hooks;
  hooks.armed = [] { return true; };
  // Each call overwrites quiet_at_swap, so the last one counts. A swap tried before any line was
  // handled returns false, and the loop has to go on.
  hooks.swap = [&](MCPServer& s) {
    quiet_at_swap = s.Quiet();
    return !seen.empty();
  };
  MCPServer server(in[0], out[1], nullptr,
                   [&](const RPCRequest& r) {
                     seen.push_back(r.method);
                     return DispatchReply::Result("{}");
                   },
                   hooks);
  server.set_timeout(10 * kMillisecond);
  // The input is left open after these two lines, so the loop cannot end by running out of input.
  const std::string input = Ping("1") + "\n" + Ping("2") + "\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  EXPECT_EQ(server.Serve(), 0);
  // A swap between the two lines would have succeeded with one method seen and ended the loop
  // there.
  EXPECT_EQ(seen.size(), 2u) << "both buffered lines are handled before the swap";
  EXPECT_TRUE(quiet_at_swap);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace kesh::mcp
