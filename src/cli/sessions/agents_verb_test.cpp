// `kesh agents`: the declared-agents section drawn from the rows' pages,
// and the real binary over a real git repository whose own file declares
// an agent, on a fresh state folder and after hook-announced sessions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/time.h"
#include "integrate/hook_entries.h"
#include "cli/sessions/agents.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "repos/checkout_resolver.h"

namespace kesh::cli {
namespace {

wire::FlowchartRow Declared(std::string name, std::string purpose, std::optional<wire::AgentPage> page) {
  wire::FlowchartRow r;
  r.agent = std::move(name);
  r.purpose = std::move(purpose);
  r.state = "declared";
  r.page = std::move(page);
  return r;
}

TEST(AgentRowsText, DeclaredRowsWithTheirPagesThenTheDiscovered) {
  // Wide enough that no table is fitted.
  kesh::testing::ScopedEnv wide("COLUMNS", "250");
  EXPECT_EQ(AgentRowsText({}),
            "DECLARED AGENTS\n"
            "  none declared — an agent appears here once a .kesh/agent.toml declares it\n");

  wire::AgentPage waiting;
  waiting.state = "waiting_on_you";
  waiting.state_because = "a live session bound to builder is waiting on you";
  waiting.waiting = wire::AgentWaiting{.session = "ses_1", .question = std::string(80, 'q')};
  waiting.spend.tokens = 1234567;
  waiting.outputs = {.total = 3, .needs_review = 1};
  waiting.unread = 2;
  wire::AgentPage quiet;
  quiet.state = "quiet";
  quiet.state_because = "no live session is bound to fixer on this machine";
  wire::FlowchartRow found = Declared("scout", "", std::nullopt);
  found.state = "discovered";
  found.charter_path = ".claude/agents/scout.md";
  wire::FlowchartRow unknown = Declared("lost", "", std::nullopt);
  unknown.state = "discovered";
  const std::string text = AgentRowsText(
      {Declared("builder", "Builds the thing the owner asked for, end to end and tested", waiting), found,
       Declared("fixer", "", quiet), Declared("plain", "Plain", std::nullopt), unknown});
  EXPECT_EQ(text,
            "DECLARED AGENTS · name, purpose, state, spend\n"
            "  NAME     PURPOSE                                       STATE           SPEND             OUTPUTS            UNREAD\n"
            "  builder  Builds the thing the owner asked for, end t…  waiting_on_you  1,234,567 tokens  3 (1 need review)  2\n"
            "  fixer    —                                             quiet           0 tokens          0 (0 need review)  0\n"
            "  plain    Plain                                         —               —                 —                  —\n"
            "  every state carries the reason the daemon derived — never a state without its reason:\n"
            "    builder          waiting_on_you — a live session bound to builder is waiting on you\n"
            "                     asked: " + std::string(69, 'q') + "…\n"
            "    fixer            quiet — no live session is bound to fixer on this machine\n"
            "  scout — new, not set up (charter .claude/agents/scout.md); the app's adopt flow declares or ignores it\n"
            "  lost — new, not set up (charter —); the app's adopt flow declares or ignores it\n");
}

// The agents topic's member of the verb's --json envelope named name; null
// when it has none.
json::Value AgentNamed(const json::Document& doc, std::string_view name) {
  json::Value agents = doc.root().Get("data").Get("agents");
  for (size_t i = 0; i < agents.size(); ++i) {
    if (agents.At(i).Get("name").String().value_or("") == name) return agents.At(i);
  }
  return {};
}

TEST(AgentsVerb, AHandWrittenDeclarationShowsWithItsPageFromTheFirstRun) {
  e2e::Home h;
  kesh::testing::TempDir repos("/var/tmp");  // /tmp is scratch: no declarations are read there
  const std::string repo = repos.Sub("own");
  const std::string file = repo + "/.kesh/agent.toml";
  kesh::testing::WriteFile(file,
                           "# The agent of this repository.\n"
                           "name = \"builder\"\n"
                           "purpose = \"Builds the thing\"\n"
                           "\n"
                           "[charter]\n"
                           "path = \"docs/builder.md\"\n");
  kesh::testing::WriteFile(repo + "/docs/builder.md", "# Builder\n\nBuilds the thing.\n");
  const std::string git = "git -C '" + repo + "' -c user.email=t@t -c user.name=t ";
  for (const char* args : {"init -q -b main", "remote add origin https://github.com/acme/own.git",
                                  "add -A", "commit -q -m one"}) {
    ASSERT_EQ(std::system((git + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  // A session known only from its transcript: it cannot bind, but its
  // folder declares builder.
  const std::string at = FormatRFC3339(Now() - kMinute);
  kesh::testing::WriteFile(
      h.home() + "/.claude/projects/-own/11111111-2222-3333-4444-555555555555.jsonl",
      R"({"type":"user","sessionId":"11111111-2222-3333-4444-555555555555","cwd":")" + repo +
          R"(","timestamp":")" + at + R"(","uuid":"u1","message":{"role":"user","content":"hello"}})" "\n");

  testing::ProgramResult r = h.Kesh({"agents", "--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Result<json::Document> doc = json::Document::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  json::Value builder = AgentNamed(*doc, "builder");
  ASSERT_TRUE(builder.IsObject()) << r.out;
  EXPECT_EQ(builder.Get("declared_in").String().value_or(""), file);
  EXPECT_EQ(builder.Get("session_count").Int().value_or(0), 0);

  r = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("DECLARED AGENTS · name, purpose, state, spend"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    builder          quiet — no live session is bound to builder on this machine\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nAGENTS\n"), std::string::npos) << r.out;

  // A session the hooks announce in the repository binds to its only
  // agent; with a turn open it is producing, and the page says so.
  const std::string sid = "22222222-3333-4444-5555-666666666666";
  const std::string head = R"({"session_id":")" + sid + R"(","transcript_path":")" + h.home() +
                           "/.claude/projects/-own/" + sid + R"(.jsonl","cwd":")" + repo + R"(",)";
  r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
             head + R"("hook_event_name":"SessionStart","source":"startup"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = h.Kesh({"hook", "UserPromptSubmit", "--runtime", "claude_code"},
             head + R"("hook_event_name":"UserPromptSubmit","prompt":"build it"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("    builder          working — builder is in a live session and it is producing\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("repo_config"), std::string::npos) << r.out;
  r = h.Kesh({"agents", "--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  doc = json::Document::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  builder = AgentNamed(*doc, "builder");
  EXPECT_EQ(builder.Get("session_count").Int().value_or(0), 1) << r.out;
  EXPECT_EQ(builder.Get("bound_by").String().value_or(""), "repo_config") << r.out;

  // The health topic counts the declared rows: builder and the built-ins
  // placed in its repository, each a declared agent record.
  int64_t records = 0;
  doc->root().Get("data").Get("agents").ForEachElement([&](json::Value a) {
    if (!a.Get("declared_in").String().value_or("").empty()) ++records;
    return true;
  });
  // With the hooks in place the daemon card's headline counts them.
  for (const integrate::HookResult& done : integrate::Install(KESH_BINARY, h.state(), integrate::Account{h.home()}))
    ASSERT_FALSE(done.err) << done.err->text();
  r = h.Kesh({"health", "--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Result<json::Document> health = json::Document::Parse(r.out);
  ASSERT_TRUE(health) << r.out;
  std::string headline;
  health->root().Get("data").Get("cards").ForEachElement([&](json::Value c) {
    const std::string line(c.Get("headline").String().value_or(""));
    if (line.ends_with(" declared")) headline = line;
    return headline.empty();
  });
  EXPECT_TRUE(headline.ends_with(" · " + std::to_string(records) + " declared")) << headline << "\n" << r.out;
  EXPECT_GE(records, 1);
}

// A repository chosen for writing declares an agent no session has run:
// its row shows with no agent record, and the purpose the file gives is
// written with its control characters visible.
TEST(AgentsVerb, ADeclaredRowWithoutRecordsWritesItsPurposeVisibly) {
  e2e::Home h;
  kesh::testing::TempDir repos("/var/tmp");
  const std::string repo = repos.Sub("own");
  kesh::testing::WriteFile(repo + "/.kesh/agent.toml",
                           "[[agent]]\nname = \"builder\"\npurpose = \"Builds\\u001b[2J it\"\n");
  const std::string git = "git -C '" + repo + "' -c user.email=t@t -c user.name=t ";
  for (const char* args : {"init -q -b main", "add -A", "commit -q -m one"}) {
    ASSERT_EQ(std::system((git + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  testing::ProgramResult r = h.Kesh({"repos", "add", repo});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nNO AGENTS\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  builder  Builds\\x1b[2J it  quiet"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// A repository that declares builder, with two sessions in a folder of
// the repository named by id (or in another repository), recorded under
// an agent id the declaration does not give: an unscoped record, or one
// scoped before the repository's scope changed.
TEST(AgentsVerb, AnAgentDeclaredInARepositoryAndSeenInItsSessionsIsOneRow) {
  struct Case {
    const char* name;
    std::string record;   // the sessions' agent id
    bool elsewhere;       // the sessions work in another repository
    bool own;             // the declared record has a session of its own too
    std::vector<std::string> rows;  // the AGENTS rows named builder: state, sessions
    std::vector<std::string> json;  // the topic's rows named builder: id, sessions, declared
  };
  const Case cases[] = {
      {"an unscoped record", "agt_builder", false, false, {"quiet 2"}, {"agt_builder 2 declared"}},
      {"a record of an older scope", "agt_builder@deadbeef", false, false, {"quiet 2"},
       {"agt_builder@deadbeef 2 declared"}},
      {"a builder of another repository stays its own", "agt_builder", true, false, {"quiet 2", "declared 0"},
       {"agt_builder 2 undeclared", "agt_builder@octo-app 0 declared"}},
      // Both records hold sessions: the registry's two ids of one agent.
      {"both records with sessions", "agt_builder", false, true, {"quiet 3"}, {"agt_builder@octo-app 3 declared"}},
      {"both records, the older scope's", "agt_builder@deadbeef", false, true, {"quiet 3"},
       {"agt_builder@octo-app 3 declared"}},
      {"both records, the twin's sessions elsewhere", "agt_builder", true, true, {"quiet 2", "quiet 1"},
       {"agt_builder 2 undeclared", "agt_builder@octo-app 1 declared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Home h;
    kesh::testing::TempDir repos("/var/tmp");
    const std::string repo = repos.Sub("app"), other = repos.Sub("other");
    for (const std::string& r : {repo, other}) {
      const std::string git = "git -C '" + r + "' -c user.email=t@t -c user.name=t ";
      kesh::testing::WriteFile(r + "/README.md", "x\n");
      for (const char* args : {"init -q -b main", "add -A", "commit -q -m one"})
        ASSERT_EQ(std::system((git + args + " >/dev/null 2>&1").c_str()), 0) << args;
    }
    ASSERT_EQ(std::system(("git -C '" + repo + "' remote add origin https://github.com/octo/app.git").c_str()), 0);
    kesh::testing::WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
    {
      std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
      ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
        auto a = std::make_shared<registry::Agent>();
        a->ID = c.record;
        a->Name = "builder";
        a->SessionCount = 2;
        a->BoundBy = "repo_config";
        a->FirstSeenAt = a->LastSeenAt = Now() - kHour;
        st.Agents[a->ID] = a;
        st.Touch(a->ID);
        for (const std::string sid : {"ses_00000000b001", "ses_00000000b002"}) {
          auto ses = std::make_shared<registry::Session>();
          ses->ID = sid;
          ses->Runtime = "claude_code";
          ses->NativeID = "native-" + sid;
          ses->AgentID = a->ID;
          ses->Cwd = c.elsewhere ? other : repo;
          ses->StartedAt = ses->LastEventAt = Now() - kHour;
          st.Sessions[ses->ID] = ses;
          st.Touch(ses->ID);
        }
        // The declaring repository is known from a session of its own.
        auto own = std::make_shared<registry::Session>();
        own->ID = "ses_00000000a001";
        own->Runtime = "claude_code";
        own->NativeID = "native-own";
        own->Cwd = repo;
        own->StartedAt = own->LastEventAt = Now() - kHour;
        if (c.own) {
          // The declared record, under the id the declarations scan gives it.
          const std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(repo);
          auto d = std::make_shared<registry::Agent>();
          d->ID = registry::AgentID(registry::AgentScope(ref ? &*ref : nullptr), "builder");
          d->Name = "builder";
          d->Declared = true;
          d->DeclaredIn = repo + "/.kesh/agent.toml";
          d->SessionCount = 1;
          d->BoundBy = "repo_config";
          d->FirstSeenAt = d->LastSeenAt = Now() - kHour;
          st.Agents[d->ID] = d;
          st.Touch(d->ID);
          own->AgentID = d->ID;
        }
        st.Sessions[own->ID] = own;
        st.Touch(own->ID);
      }));
      ASSERT_TRUE(reg->Close());
    }
    const testing::ProgramResult r = h.Kesh({"agents", "--no-refresh"}, "", {"COLUMNS=250"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t at = r.out.find("\nAGENTS\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string table = r.out.substr(at, r.out.find("\n\n", at + 1) - at);
    std::vector<std::string> rows;
    for (size_t p = table.find("\n  builder "); p != std::string::npos; p = table.find("\n  builder ", p + 1)) {
      std::vector<std::string> cells;
      std::string line = table.substr(p + 1, table.find('\n', p + 1) - p - 1);
      for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t end = line.find("  ", i);
        if (end == std::string::npos) end = line.size();
        if (i < end) cells.push_back(line.substr(i, end - i));
        i = end;
      }
      ASSERT_GE(cells.size(), 5u) << line;
      rows.push_back(cells[2] + " " + cells[4]);
    }
    EXPECT_EQ(rows, c.rows) << r.out;
    // The topic the app reads, as --json gives it, has the same rows.
    const testing::ProgramResult js = h.Kesh({"agents", "--no-refresh", "--json"});
    ASSERT_EQ(js.exit_code, 0) << js.err;
    Result<json::Document> doc = json::Document::Parse(js.out);
    ASSERT_TRUE(doc) << js.out;
    const json::Value agents = doc->root().Get("data").Get("agents");
    std::vector<std::string> json_rows;
    for (size_t i = 0; i < agents.size(); ++i) {
      const json::Value a = agents.At(i);
      if (a.Get("name").String().value_or("") != "builder") continue;
      json_rows.push_back(std::string(a.Get("id").String().value_or("")) + " " +
                          std::to_string(a.Get("session_count").Int().value_or(0)) + " " +
                          (a.Get("declared").Bool().value_or(false) ? "declared" : "undeclared"));
    }
    EXPECT_EQ(json_rows, c.json) << js.out;
    if (c.own && c.rows.size() == 1) {
      // kesh sessions names the one agent's sessions by its one name.
      const testing::ProgramResult sr = h.Kesh({"sessions", "--no-refresh", "--all", "--shown-and-hidden"});
      ASSERT_EQ(sr.exit_code, 0) << sr.err;
      for (const char* sid : {"ses_00000000b001", "ses_00000000a001"}) {
        const size_t line = sr.out.find(sid);
        ASSERT_NE(line, std::string::npos) << sid << "\n" << sr.out;
        const std::string row = sr.out.substr(line, sr.out.find('\n', line) - line);
        EXPECT_NE(row.find(" builder "), std::string::npos) << row << "\n" << sr.out;
      }
      EXPECT_EQ(sr.out.find("builder@"), std::string::npos) << sr.out;
    }
    if (c.own) {
      // The health card counts the topic's rows: the one agent once.
      for (const integrate::HookResult& done :
           integrate::Install(KESH_BINARY, h.state(), integrate::Account{h.home()}))
        ASSERT_FALSE(done.err) << done.err->text();
      const testing::ProgramResult hr = h.Kesh({"health", "--no-refresh", "--json"});
      ASSERT_EQ(hr.exit_code, 0) << hr.err;
      Result<json::Document> health = json::Document::Parse(hr.out);
      ASSERT_TRUE(health) << hr.out;
      std::string headline;
      health->root().Get("data").Get("cards").ForEachElement([&](json::Value card) {
        const std::string line(card.Get("headline").String().value_or(""));
        if (line.ends_with(" declared")) headline = line;
        return headline.empty();
      });
      const size_t n = agents.size();
      EXPECT_NE(headline.find(" · " + std::to_string(n) + (n == 1 ? " agent record · " : " agent records · ")),
                std::string::npos)
          << headline << "\n" << js.out;
    }
    // The records are kept as they were.
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    const std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
    EXPECT_NE(st->FindAgent(c.record), nullptr);
    const registry::Session* s = st->FindSession("ses_00000000b001");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->AgentID, c.record);
    ASSERT_TRUE(reg->Close());
  }
}

// How the second record arises: sessions bound in a repository before it
// had a remote keep the id of the scope it had then, and the next scan
// after `git remote add` declares the agent under the remote's scope. The
// agents topic still gives builder one row, with both records stored.
TEST(AgentsVerb, SessionsBoundBeforeTheRepositoryHadARemoteStayOneRowAfterwards) {
  e2e::Home h;
  kesh::testing::TempDir repos("/var/tmp");
  const std::string repo = repos.Sub("app"), other = repos.Sub("other");
  for (const std::string& r : {repo, other}) {
    const std::string git = "git -C '" + r + "' -c user.email=t@t -c user.name=t ";
    kesh::testing::WriteFile(r + "/README.md", "x\n");
    for (const char* args : {"init -q -b main", "add -A", "commit -q -m one"})
      ASSERT_EQ(std::system((git + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  kesh::testing::WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  auto start = [&](const std::string& native, const std::string& cwd) {
    const std::string tx = h.home() + "/.claude/projects/-app/" + native + ".jsonl";
    kesh::testing::WriteFile(tx, R"({"type":"summary","summary":"x"})" "\n");
    const testing::ProgramResult r =
        h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
               R"({"session_id":")" + native + R"(","transcript_path":")" + tx + R"(","cwd":")" + cwd +
                   R"(","hook_event_name":"SessionStart","source":"startup"})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  start("33333333-3333-4444-5555-000000000001", repo);
  ASSERT_EQ(h.Kesh({"agents", "--no-refresh"}).exit_code, 0);
  start("33333333-3333-4444-5555-000000000002", repo);
  // The hooks' events are bound when a run reads them in, so before the remote.
  ASSERT_EQ(h.Kesh({"agents", "--no-refresh"}).exit_code, 0);
  ASSERT_EQ(std::system(("git -C '" + repo + "' remote add origin https://github.com/octo/app.git").c_str()), 0);
  // Any later scan reads the declaration again: here a session elsewhere.
  start("33333333-3333-4444-5555-000000000003", other);

  const testing::ProgramResult js = h.Kesh({"agents", "--no-refresh", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  Result<json::Document> doc = json::Document::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  const json::Value agents = doc->root().Get("data").Get("agents");
  std::vector<std::string> rows;
  std::string id;
  for (size_t i = 0; i < agents.size(); ++i) {
    const json::Value a = agents.At(i);
    if (a.Get("name").String().value_or("") != "builder") continue;
    id = std::string(a.Get("id").String().value_or(""));
    rows.push_back(std::to_string(a.Get("session_count").Int().value_or(0)) + " " +
                   (a.Get("declared").Bool().value_or(false) ? "declared" : "undeclared"));
  }
  EXPECT_EQ(rows, std::vector<std::string>{"2 declared"}) << js.out;
  EXPECT_NE(id, "agt_builder@octo-app") << js.out;  // the sessions' record

  const testing::ProgramResult text = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const size_t at = text.out.find("\nAGENTS\n");
  ASSERT_NE(at, std::string::npos) << text.out;
  const std::string table = text.out.substr(at, text.out.find("\n\n", at + 1) - at);
  size_t listed = 0;
  for (size_t p = table.find("\n  builder "); p != std::string::npos; p = table.find("\n  builder ", p + 1)) ++listed;
  EXPECT_EQ(listed, 1u) << text.out;

  // Both records are stored as they were made.
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
  const std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  EXPECT_NE(st->FindAgent("agt_builder@octo-app"), nullptr);
  EXPECT_NE(st->FindAgent(id), nullptr);
  ASSERT_TRUE(reg->Close());
}

}  // namespace
}  // namespace kesh::cli
