// The real `kesh mcp` binary, driven over its standard input and output
// with a real `kesh daemon` on a temp HOME.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "mcp/dispatch.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// One thread id for the whole file: sent as a call's threadId, and given to the hooks as the
// session_id of the session they start and end.
constexpr const char* kU = "0199a213-81c0-7800-8aa1-bbab2a035a53";

// params is JSON text put in unescaped. The newline ends the message, since the server takes one
// request per line.
std::string Call(int id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" +
         params + "}\n";
}

// The reply lines by id (as their JSON text), and the lines in order.
struct Replies {
  // Two views of the same output. Replies with a null id share one key in by_id, where the last
  // one wins, so those have to be checked through lines, which keeps them all in order.
  std::vector<std::string> lines;
  std::map<std::string, std::string> by_id;
  int status = -1;
  std::string err;
};
// Runs one server from start to exit: the whole input is handed over and the call returns when the
// process is done. Each call is a new process, so what carries over between two calls is what lies
// on disk.
Replies Serve(const Home& h, const std::string& input) {
  testing::ProgramResult r = h.Kesh({"mcp"}, input);
  Replies out;
  out.status = r.exit_code;
  out.err = r.err;
  size_t start = 0;
  // Steps from newline to newline. Output after the last newline would be left out, so a reply
  // counts only when its line is complete.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = r.out.substr(start, nl - start);
    auto doc = json::Document::Parse(line);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // line that does not parse is still kept in lines, but gets no entry in by_id.
    EXPECT_TRUE(doc) << line;
    if (doc) {
      std::string id;
      if (auto v = doc->root().Get("id"); v.valid()) {
        auto s = v.String();
        // String ids are used as they are and numbers as their decimal text: \"after\" becomes
        // after and 99 becomes 99. An id that is neither becomes -1.
        id = s ? std::string(*s) : std::to_string(v.Int().value_or(-1));
      }
      out.by_id[id] = line;
    }
    // Moved last, after by_id has taken its copy.
    out.lines.push_back(std::move(line));
  }
  return out;
}

// An unparsable line or a reply without text content gives an empty string. A missing reply, for
// which by_id makes an empty entry, thus shows as a text mismatch and not a crash.
std::string TextOf(const std::string& line) {
  auto doc = json::Document::Parse(line);
  if (!doc) return "";
  auto t = doc->root().Get("result").Get("content").At(0).Get("text").String();
  return t ? std::string(*t) : "";
}
// On a line that parses but holds no error, code is set to 0. On one that does not parse, code
// keeps its earlier value.
std::string ErrorOf(const std::string& line, int64_t* code = nullptr) {
  auto doc = json::Document::Parse(line);
  if (!doc) return "";
  if (code) *code = doc->root().Get("error").Get("code").Int().value_or(0);
  auto t = doc->root().Get("error").Get("message").String();
  return t ? std::string(*t) : "";
}

// One input carries every request, well formed or not, and one server run answers it. The checks
// then pick the replies by id, except for the malformed lines, which have no id and are found by
// position.
TEST(MCPVerb, ARuntimeInitializesListsAndCallsTheTools) {
  Home h;
  auto daemon = h.Daemon();
  // Waits until the daemon says it is serving, so the server started below meets a running one.
  ASSERT_TRUE(daemon->WaitErr(e2e::kServing, e2e::kStartWithin)) << daemon->Err();

  std::string in;
  in += R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n";
  in += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  in += R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";
  in += R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n";
  // The order counts three times: it gives each tool its request id, it is the order the list must
  // have, and it puts `work` at index 6 for the schema checks.
  const char* tools[] = {"identify", "announce", "step", "verdict", "reply",
                         "flowchart", "work", "pin", "plan", "explore"};
  // The ids run on through both loops: 10 for identify up to 19 for explore, then 20 to 22 for the
  // three calls with a thread id. All tools in the first loop get the same arguments, each finding
  // its own among them.
  int id = 10;
  for (const char* t : tools) {
    in += Call(id++, R"({"name":")" + std::string(t) +
                         R"(","arguments":{"agent":"fenlow","kind":"document","ref":"x.md",)"
                         R"("text":"tracing","verdict":"approved","output":"o","message":"m",)"
                         R"("file":"f","words":"w"}})");
  }
  // These calls name a session in the arguments and a Codex thread in the metadata. The two do not
  // agree, which is the conflict expected for ids 20 to 22.
  for (const char* t : {"step", "work", "identify"}) {
    in += Call(id++, R"({"name":")" + std::string(t) + R"(","arguments":{"session":"ses_000000000000"},)"
                     R"("_meta":{"threadId":")" + kU + R"("}})");
  }
  in += Call(40, R"({"name":"step","_meta":{"threadId":42}})");
  in += Call(41, R"({"name":"step","arguments":{"conflicts":"adr-1"}})");
  in += Call(42, R"({"name":"nope"})");
  in += R"({"jsonrpc":"2.0","id":43,"method":"resources/list"})" "\n";
  // Raw input the server must answer: a non-JSON line, a batch, a blank
  // line, 10 MiB with no newline, a request after them, and a last one the
  // input ends without a newline.
  in += "this is not json\n";
  in += R"([{"jsonrpc":"2.0","id":50,"method":"ping"}])" "\n";
  in += "\n";
  in += std::string(10 * 1024 * 1024, 'x');
  in += "\n";
  in += R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n";
  in += R"({"jsonrpc":"2.0","id":99,"method":"ping"})";  // no newline

  Replies r = Serve(h, in);
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string& init = r.by_id["1"];
  auto doc = json::Document::Parse(init);
  ASSERT_TRUE(doc) << init;
  // The client asked for 2024-11-05. The server answers with the version it speaks and does not
  // echo the request.
  EXPECT_EQ(doc->root().Get("result").Get("protocolVersion").String(), "2025-06-18");
  EXPECT_EQ(doc->root().Get("result").Get("serverInfo").Get("version").String(), "2b");
  EXPECT_EQ(doc->root().Get("result").Get("instructions").String(), mcp::Instructions());
  EXPECT_TRUE(HasPrefix(init, R"({"jsonrpc":"2.0","id":1,"result":)")) << init;

  // The two replies differ in their id, so they are compared from the word result onwards. Listing
  // twice must give the same bytes.
  EXPECT_EQ(r.by_id["2"].substr(r.by_id["2"].find("result")),
            r.by_id["3"].substr(r.by_id["3"].find("result")));
  auto list = json::Document::Parse(r.by_id["2"]);
  ASSERT_TRUE(list);
  json::Value tl = list->root().Get("result").Get("tools");
  ASSERT_EQ(tl.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(tl.At(i).Get("name").String(), tools[i]);
  {
    // The work tool's whole schema, as the server lists it.
    json::Value work = tl.At(6).GetExact("inputSchema");
    json::Value p = work.GetExact("properties");
    json::Value actions = p.GetExact("action").GetExact("enum");
    // 17 entries with prepare at index 16 means it is the last one. A new action changes the count
    // and must be added here as well.
    ASSERT_EQ(actions.size(), 17u);
    EXPECT_EQ(actions.At(16).String(), "prepare");
    ASSERT_EQ(work.GetExact("required").size(), 1u);
    EXPECT_EQ(work.GetExact("required").At(0).String(), "action");
    // An object given as `prepared` may hold no fields beyond those the schema names.
    EXPECT_EQ(p.GetExact("prepared").GetExact("additionalProperties").Bool(), false);
    EXPECT_EQ(p.GetExact("options").GetExact("items").GetExact("required").At(0).String(), "label");
    EXPECT_EQ(p.GetExact("satisfied_by").GetExact("properties").GetExact("state").GetExact("enum").size(), 1u);
    EXPECT_EQ(p.GetExact("satisfied_by").GetExact("properties").GetExact("state").GetExact("enum").At(0).String(),
              "merged");
    const std::string said(tl.At(6).GetExact("description").String().value_or(""));
    // Phrases the description must keep, checked one by one; the trace names the one that is
    // missing.
    for (const char* w : {"continuations FIRST", "draining", "findings_done", "TODO", "why_separate", "reroute",
                          "fold", "reserve", "never asked who it is"}) {
      SCOPED_TRACE(w);
      EXPECT_NE(said.find(w), std::string::npos);
    }
    EXPECT_NE(r.by_id["2"].find("at most 8 words and 60 characters"), std::string::npos);
  }

  // Every tool not built answers so, in its row's failure form.
  for (int i = 0; i < 10; ++i) {
    // Request ids start at 10, so index 6, work, is answered under id 16.
    const std::string& line = r.by_id[std::to_string(10 + i)];
    SCOPED_TRACE(tools[i]);
    const std::string sentence =
        "`" + std::string(tools[i]) + "` is not built into this Kesh yet. Nothing was recorded.";
    if (std::string_view(tools[i]) == "announce") {
      EXPECT_TRUE(HasPrefix(TextOf(line), "announced document x.md\n")) << line;
      EXPECT_EQ(line.find(R"("isError")"), std::string::npos);
    } else if (std::string_view(tools[i]) == "identify") {
      // Built: with no clue to the calling session it refuses.
      int64_t code = 0;
      // identify fails as a JSON-RPC error with a code. The other refusals in this loop are
      // ordinary results marked isError, so they are read with TextOf.
      EXPECT_EQ(ErrorOf(line, &code),
                "Kesh could not work out which session this call came from, so it has nothing "
                "to attach the name to");
      EXPECT_EQ(code, -32602);
    } else if (std::string_view(tools[i]) == "announce") {
      // Built: the deliverable is recorded, unbound.
      EXPECT_TRUE(TextOf(line).starts_with("announced document x.md\n")) << line;
      EXPECT_EQ(line.find(R"("isError":true)"), std::string::npos) << line;
    } else if (std::string_view(tools[i]) == "reply") {
      // Built: no thread holds a question with that id.
      EXPECT_EQ(TextOf(line),
                "Kesh has no record of a message \"m\". The id is the one in the message's "
                "first line — kesh-msg:<id>.")
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else if (std::string_view(tools[i]) == "work") {
      // Built as far as its caller: with no clue to the calling session it refuses.
      EXPECT_EQ(TextOf(line),
                "Kesh could not work out which session this call came from, so it has nothing "
                "to record the work against. Start the session with `kesh run <agent>`, or set "
                "KESH_SESSION to its ses_… id (`kesh sessions` lists them) where the tool server starts.")
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else if (std::string_view(tools[i]) == "verdict") {
      // Built: the store knows no deliverable by that name.
      EXPECT_EQ(TextOf(line),
                "Kesh could not record that verdict — check the deliverable id with `kesh outputs`")
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else if (std::string_view(tools[i]) == "flowchart") {
      // Built: the named chart file does not exist in the server's folder.
      EXPECT_TRUE(TextOf(line).starts_with("cannot read f: ")) << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos) << line;
    } else if (std::string_view(tools[i]) == "plan") {
      // Built: arguments without an action name none of its actions.
      EXPECT_TRUE(TextOf(line).starts_with("\"\" is not an action of the plan tool — it takes create, step,"))
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else if (std::string_view(tools[i]) == "explore") {
      // Built: arguments without an action name none of its actions.
      EXPECT_EQ(TextOf(line),
                "\"\" is not an action of the explore tool — it takes open, round, refresh, research, ask, answer, "
                "shelve, reopen, hand, show, list.")
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else if (std::string_view(tools[i]) == "pin") {
      // Built: with no clue to the calling session nothing is pinned.
      EXPECT_EQ(TextOf(line), "Kesh could not work out which session this call came from, so the pin would say "
                              "nobody's word — nothing was pinned")
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else if (std::string_view(tools[i]) == "step") {
      // Built: with no clue to the calling session the step belongs to nobody.
      EXPECT_TRUE(TextOf(line).starts_with("Kesh could not work out which session this call "
                                           "came from, so the step would belong to nobody."))
          << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    } else {
      EXPECT_EQ(TextOf(line), sentence) << line;
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos);
    }
  }
  // The conflict is refused in the same words whichever tool was called, even for identify, whose
  // other refusal above is a JSON-RPC error.
  for (int i = 20; i < 23; ++i) {
    EXPECT_EQ(TextOf(r.by_id[std::to_string(i)]),
              "Kesh refused Codex caller identity: transport_conflict");
  }
  int64_t code = 0;
  // The thread id was the number 42, not a string. That is refused as invalid parameters, not
  // passed over as if no thread had been given.
  EXPECT_EQ(ErrorOf(r.by_id["40"], &code), "Codex transport thread identity must be a nonempty UUID");
  EXPECT_EQ(code, -32602);
  // `conflicts` was sent as a plain string. The prefix alone is pinned, so the details after it
  // may change.
  EXPECT_TRUE(HasPrefix(ErrorOf(r.by_id["41"]), "bad params: ")) << r.by_id["41"];
  EXPECT_EQ(ErrorOf(r.by_id["42"]), "no tool named nope");
  EXPECT_EQ(ErrorOf(r.by_id["43"], &code), "no method resources/list");
  EXPECT_EQ(code, -32601);

  // The request inside the batch is not answered under its own id; the batch as a whole gets one
  // error with a null id.
  EXPECT_EQ(r.by_id.count("50"), 0u) << "a batch is not served";
  // The last request had no newline, so end of input has to count as the end of a line.
  EXPECT_EQ(r.by_id["99"], R"({"jsonrpc":"2.0","id":99,"result":{}})");
  EXPECT_EQ(r.by_id["after"], R"({"jsonrpc":"2.0","id":"after","result":{}})");
  // One reply per request with an id: 3 + 10 tools + 3 refusals + 4 errors,
  // the three raw lines (id null), "after" and 99.
  EXPECT_EQ(r.lines.size(), 25u);
  // The input ended with the three raw lines, then \"after\" and 99, and replies keep the input's
  // order. So the last five lines without the last two are the three errors, at indexes 20 to 22.
  const std::vector<std::string> raw(r.lines.end() - 5, r.lines.end() - 2);
  EXPECT_EQ(raw, (std::vector<std::string>{
                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not served"}})",
                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the line is longer than 8388608 bytes"}})"}));
  size_t drops = 0;
  // Each hit moves p on by one before the next search, so the same message is not found again.
  for (size_t p = 0; (p = r.err.find("kesh mcp: dropped a line of ", p)) != std::string::npos; ++p) {
    ++drops;
  }
  EXPECT_EQ(drops, 1u) << r.err;
  // 10 MiB is 10 * 1024 * 1024 = 10485760 bytes; the number reported is one higher because it
  // counts the newline. The bound is 8 MiB, or 8388608 bytes.
  EXPECT_NE(r.err.find("kesh mcp: dropped a line of 10485761 bytes, over the 8388608-byte bound"),
            std::string::npos)
      << r.err;

  e2e::StopAndExpectDrain(*daemon);
}

// The same call is served while the session lives and refused once it has ended. The session is
// opened and closed through the hook verb, with the daemon running.
TEST(MCPVerb, ACodexCallForAnEndedSessionIsRefused) {
  Home h;
  auto daemon = h.Daemon();
  ASSERT_TRUE(daemon->WaitErr(e2e::kServing, e2e::kStartWithin)) << daemon->Err();
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  // The hook's session_id is the thread id that the step call sends, and this is what links the
  // call to the session.
  const std::string payload = R"({"session_id":")" + std::string(kU) + R"(","cwd":")" + cwd + R"("})";
  const std::string step = e2e::kMCPInitialize + Call(1, R"({"name":"step","arguments":{"text":"x"},"_meta":{"threadId":")" +
                                       std::string(kU) + R"("}})");

  // The start must be recorded before the first step call, which expects a live session behind its
  // thread id.
  ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "codex"}, payload).exit_code, 0);
  // A live transport session goes through to the tool.
  const std::string live = TextOf(Serve(h, step).by_id["1"]);
  EXPECT_TRUE(live.starts_with("step: x\n")) << live;
  // The reply says the caller was known from the transport's metadata; the call itself names no
  // session in its arguments.
  EXPECT_NE(live.find("(transport_metadata)"), std::string::npos) << live;

  ASSERT_EQ(h.Kesh({"hook", "SessionEnd", "--runtime", "codex"}, payload).exit_code, 0);
  std::string text;
  // The refusal may not show the moment the hook exits, so the call is repeated every 200 ms for
  // up to 15 seconds, each time in a new server process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    text = TextOf(Serve(h, step).by_id["1"]);
    if (text == "Kesh refused Codex caller identity: transport_ended") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Checked after the loop, so that a timeout fails with the last text the server gave.
  EXPECT_EQ(text, "Kesh refused Codex caller identity: transport_ended");
  e2e::StopAndExpectDrain(*daemon);
}

}  // namespace
}  // namespace kesh::cli
