/*
 * Checks how a session is bound to an agent, from single transcript lines up to the full rule
 * order and the JSON form of the result. The fixture sets up a temporary git repository with a
 * charter file and a private HOME, and each test writes its own declarations file there.
 * KESH_AGENT comes from a map passed to ResolveWith, so the variable in the developer's shell has
 * no effect. The transcript tests need no repository and call the parsing functions directly.
 */
#include "hooks/binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Only the first agent has a kind, an owner and a charter. Its kind is spelled with a hyphen and
// its owner has no type, so the JSON test can show both being filled in or normalised.
constexpr const char* kTwoAgents = R"([[agent]]
name = "reviewer"
purpose = "reviews pull requests"
kind = "event-woken"
[agent.owner]
display = "Ann"
[agent.charter]
ref = "team@agents/reviewer.md"
[[agent]]
name = "writer"
purpose = "writes"
)";

// Declares a single agent with top-level keys instead of an [[agent]] table. The spaces around
// solo check that the name is trimmed before it is bound.
constexpr const char* kOneAgent = R"(name = " solo "
purpose = "does it all"
[owner]
id = "u-9"
type = "team"
)";

// The name is pasted in unescaped, so it must not hold quotes or backslashes.
std::string AgentSettingLine(const std::string& name) {
  return R"({"type":"agent-setting","agentSetting":")" + name + R"(","sessionId":"s"})";
}
// A text item comes before the tool call, so the lookup has to step past content that is not an
// identify call.
std::string IdentifyLine(const std::string& name) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"mcp__kesh__identify","input":{"agent":")" +
         name + R"("}}]}})";
}

class BindingTest : public ::testing::Test {
 protected:
  // HOME is changed for the whole process, so the old value is saved here and put back by the
  // destructor.
  BindingTest() {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    fs::create_directories(tmp_.Sub("home"));
    ::setenv("HOME", tmp_.Sub("home").c_str(), 1);
    repo_ = tmp_.Sub("repo");
    testing::InitRepo(repo_);
    // The JSON test expects charter version 5891b5b, the start of the SHA-256 of this text
    // including its newline. Changing the text changes that value.
    WriteFile(repo_ + "/agents/reviewer.md", "hello\n");
    // The rule cases resolve from this subfolder, so the declarations file has to be found in a
    // parent directory.
    fs::create_directories(repo_ + "/src");
  }
  ~BindingTest() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  testing::TempDir tmp_;
  std::string saved_home_;
  std::string repo_;
};

TEST_F(BindingTest, RulesAreTriedInOrder) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no declarations file
    const char* runtime;
    std::string transcript;  // empty: no transcript path
    // nullopt leaves KESH_AGENT out of the map, while a string of spaces sets it to a blank value;
    // both must be passed over.
    std::optional<std::string> env;
    const char* rule;
    const char* name;
    const char* note;
    const char* env_field;
    // True when the bound name is also declared in the file, so that ConfigPath and Purpose are
    // expected to be filled.
    bool described;
  };
  const char* kAgentNote = "bound from the agent setting recorded in this session's transcript";
  const char* kIdentifyNote = "bound from the identify call recorded in this session's transcript";
  const Case cases[] = {
      {"flag agreeing with the environment", kTwoAgents, "reviewer", "", "Reviewer",
       "runtime", "reviewer", "", "", true},
      {"flag overruling the environment", kTwoAgents, "reviewer", "", "writer", "runtime",
       "reviewer",
       "bound as reviewer (the runtime's --agent flag); the environment said writer and was "
       "ignored",
       "writer", true},
      {"flag naming an undeclared agent", kOneAgent, " ghost ", "", std::nullopt, "runtime",
       "ghost", "", "", false},
      {"flag beats the transcript", kTwoAgents, "writer", AgentSettingLine("reviewer"),
       std::nullopt, "runtime", "writer", "", "", true},
      {"transcript agent setting beats the environment", kTwoAgents, "",
       AgentSettingLine("writer"), "reviewer", "transcript", "writer", kAgentNote, "", true},
      {"transcript identify call", kTwoAgents, "", IdentifyLine("Reviewer"), std::nullopt,
       "transcript", "Reviewer", kIdentifyNote, "", true},
      {"environment", kTwoAgents, "", "", " Writer ", "env", "Writer", "", "", true},
      {"environment beats the single declaration", kOneAgent, "", "", "other", "env", "other",
       "", "", false},
      {"one declared agent", kOneAgent, "", "", std::nullopt, "repo_config", "solo", "", "",
       true},
      {"blank flag and environment", kOneAgent, "  ", "", "  ", "repo_config", "solo", "", "",
       true},
      {"two declared agents never bind by the file", kTwoAgents, "", "", std::nullopt, "adhoc",
       "", "", "", false},
      {"no file", nullptr, "", "", std::nullopt, "adhoc", "", "", "", false},
      {"transcript without an agent", nullptr, "", R"({"type":"user","message":"hi"})",
       std::nullopt, "adhoc", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = repo_ + "/.kesh/agent.toml";
    // Clears the file of the previous case, or a case with no file would still find one. Removing
    // a missing file is not an error.
    fs::remove(file);
    if (c.file) WriteFile(file, c.file);
    std::string transcript;
    if (!c.transcript.empty()) {
      transcript = tmp_.Sub("t.jsonl");
      WriteFile(transcript, c.transcript + "\n");
    }
    std::map<std::string, std::string> vars;
    if (c.env) vars["KESH_AGENT"] = *c.env;

    Bind b = ResolveWith(repo_ + "/src", c.runtime, transcript, platform::MapEnv(vars));
    EXPECT_EQ(b.Rule, c.rule);
    EXPECT_EQ(b.Name, c.name);
    EXPECT_EQ(b.Note, c.note);
    EXPECT_EQ(b.Env, c.env_field);
    EXPECT_EQ(b.ConfigPath, c.described ? file : "");
    // Both declaration texts give every agent a purpose, so an empty one means no declaration was
    // matched.
    EXPECT_EQ(!b.Purpose.empty(), c.described);
    EXPECT_EQ(b.Plan, "");
  }
}

// Compares the whole encoded text, which pins key order and the omission of empty fields as well
// as the values.
TEST_F(BindingTest, DescribedBindAsJSON) {
  WriteFile(repo_ + "/.kesh/agent.toml", kTwoAgents);
  Bind b = ResolveWith(repo_, "reviewer", "", platform::MapEnv({{"KESH_AGENT", "writer"}}));
  Result<std::string> line = json::Encode(b);
  ASSERT_TRUE(line.has_value());
  // Two values differ from the declarations file: event-woken comes out as event_woken, and an
  // owner given only by display name gets the type person.
  EXPECT_EQ(*line,
            R"({"rule":"runtime","name":"reviewer","note":"bound as reviewer (the runtime's --agent flag); the environment said writer and was ignored","env":"writer","purpose":"reviews pull requests","kind":"event_woken","owner_display":"Ann","owner_type":"person","charter_ref":"team@agents/reviewer.md","charter_version":"5891b5b","charter_state":"ok","config_path":")" +
                repo_ + R"(/.kesh/agent.toml"})");

  Result<Bind> back = json::Decode<Bind>(*line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CharterVersion, "5891b5b");
  EXPECT_EQ(back->ConfigPath, repo_ + "/.kesh/agent.toml");

  // No declarations file governs the home folder, so nothing binds. Only rule is left because it
  // is the one field written even when empty.
  Bind adhoc = ResolveWith(tmp_.Sub("home"), "", "", platform::MapEnv({}));
  EXPECT_EQ(json::Encode(adhoc).value_or(""), R"({"rule":"adhoc"})");
}

TEST_F(BindingTest, WrapperAndCharterDescriptions) {
  struct Case {
    const char* what;
    const char* extra;  // appended to a single-agent file
    std::optional<BindWrapper> wrapper;
    const char* charter_ref;
    const char* charter_state;
  };
  const Case cases[] = {
      {"a wake time that is no time is dropped, the wrapper kept",
       "[wrapper]\nschedule = \"hourly\"\nnext_wake_at = \"soon\"\n",
       BindWrapper{"reported", "hourly", ""}, "", ""},
      {"an offset wake time comes back in UTC",
       "[wrapper]\nnext_wake_at = \" 2024-05-01T12:00:30.5+02:00 \"\n",
       BindWrapper{"reported", "", "2024-05-01T10:00:30Z"}, "", ""},
      {"no wrapper keys, no wrapper", "[wrapper]\n", std::nullopt, "", ""},
      {"a charter path without a reference describes no charter",
       "[charter]\npath = \"agents/reviewer.md\"\n", std::nullopt, "", ""},
      {"a reference to a missing file", "[charter]\nref = \" t@agents/gone.md \"\n",
       std::nullopt, "t@agents/gone.md", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name has to come first: in TOML, a key after a [wrapper] or [charter] header belongs to
    // that table.
    WriteFile(repo_ + "/.kesh/agent.toml", std::string("name = \"solo\"\n") + c.extra);
    Bind b = ResolveWith(repo_, "", "", platform::MapEnv({}));
    EXPECT_EQ(b.Rule, "repo_config");
    // Asserted, not just expected, because the checks below dereference the wrapper.
    ASSERT_EQ(b.Wrapper.has_value(), c.wrapper.has_value());
    if (c.wrapper) {
      EXPECT_EQ(b.Wrapper->provenance, c.wrapper->provenance);
      EXPECT_EQ(b.Wrapper->schedule, c.wrapper->schedule);
      EXPECT_EQ(b.Wrapper->next_wake_at, c.wrapper->next_wake_at);
    }
    EXPECT_EQ(b.CharterRef, c.charter_ref);
    EXPECT_EQ(b.CharterState, c.charter_state);
    // Holds in each case, since either no reference is given or the referenced file is missing.
    EXPECT_EQ(b.CharterVersion, "");
  }
  // Repeats the first case to look at its JSON: the dropped wake time leaves no key behind, while
  // provenance keeps its default.
  WriteFile(repo_ + "/.kesh/agent.toml", "name = \"solo\"\n[wrapper]\nschedule = \"hourly\"\nnext_wake_at = \"soon\"\n");
  EXPECT_EQ(json::Encode(ResolveWith(repo_, "", "", platform::MapEnv({}))).value_or(""),
            R"({"rule":"repo_config","name":"solo","wrapper":{"provenance":"reported","schedule":"hourly"},"config_path":")" +
                repo_ + R"(/.kesh/agent.toml"})");
}

// Separates the two gates a line must pass: the marker text and the decoded shape. Keys match in
// either case, but the marker must appear exactly, quotes included. A trailing space inside the
// value breaks the quoted marker, and an identify name inside plain text passes the marker but
// yields no tool call.
TEST(AgentFromLine, RecordShapes) {
  struct Case {
    const char* what;
    std::string line;
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"agent setting", AgentSettingLine("  writer "), "writer", "agent-setting"},
      {"identify call", IdentifyLine(" reviewer "), "reviewer", "identify"},
      {"keys match without regard to case",
       R"({"Type":"agent-setting","AGENTSETTING":"writer"})", "writer", "agent-setting"},
      {"blank agent setting", AgentSettingLine("  "), "", ""},
      {"blank identify agent", IdentifyLine(" "), "", ""},
      {"identify by another tool name",
       R"({"message":{"content":[{"type":"tool_use","name":"mcp__kesh__identify_x","input":{"agent":"a"}}]}})",
       "", ""},
      {"identify that is not a tool use",
       R"({"message":{"content":[{"type":"text","name":"mcp__kesh__identify","input":{"agent":"a"}}]}})",
       "", ""},
      {"content as plain text",
       R"({"type":"user","message":{"content":"call mcp__kesh__identify"}})", "", ""},
      {"agent of another type",
       R"({"message":{"content":[{"type":"tool_use","name":"mcp__kesh__identify","input":{"agent":7}}]}})",
       "", ""},
      {"not JSON", "\"agent-setting\" but not json", "", ""},
      {"marker without quotes is not decoded", R"({"type":"agent-setting ","agentSetting":"w"})",
       "", ""},
      {"no marker", R"({"type":"assistant"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TranscriptAgent a = AgentFromLine(c.line);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.source, c.source);
  }
  EXPECT_EQ(TranscriptNote("identify"),
            "bound from the identify call recorded in this session's transcript");
  EXPECT_EQ(TranscriptNote("agent-setting"),
            "bound from the agent setting recorded in this session's transcript");
}

TEST(AgentFromTranscript, FirstBytesOnlyAndAgentSettingFirst) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    std::string content;
    const char* name;
    const char* source;
  };
  // A single line of more than 70 KiB, longer than the 64 KiB prefix. Whatever follows it is out
  // of reach, and the filler itself arrives cut off and does not decode.
  const std::string filler = R"({"type":"user","message":{"content":")" + std::string(70 * 1024, 'x') + "\"}}\n";
  // The cases set order against rank. An agent setting wins from behind two identify calls, but
  // only if it lies within the prefix; past it, the earlier identify stands. The carriage return
  // after second checks that Windows line ends are tolerated.
  const Case cases[] = {
      {"a later agent setting outranks an earlier identify",
       IdentifyLine("first") + "\n" + IdentifyLine("second") + "\r\n" + AgentSettingLine("set") + "\n",
       "set", "agent-setting"},
      {"the first identify call stays", IdentifyLine(" ") + "\n" + IdentifyLine("first") + "\n" +
           IdentifyLine("second") + "\n",
       "first", "identify"},
      {"a record beyond 64 KiB is not seen", filler + AgentSettingLine("late") + "\n", "", ""},
      {"identify before the cut wins over a setting after it",
       IdentifyLine("early") + "\n" + filler + AgentSettingLine("late") + "\n", "early", "identify"},
      {"an unterminated last line counts", AgentSettingLine("tail"), "tail", "agent-setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(tmp.Sub("t.jsonl"), c.content);
    TranscriptAgent a = AgentFromTranscript(tmp.Sub("t.jsonl"));
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.source, c.source);
  }
  EXPECT_TRUE(AgentFromTranscript("").empty());
  EXPECT_TRUE(AgentFromTranscript(tmp.Sub("missing.jsonl")).empty());

  // A FIFO named as the transcript answers at once instead of blocking.
  const std::string fifo = tmp.Sub("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that a blocked open shows up as a five-second timeout instead of
  // hanging the test program.
  auto done = std::async(std::launch::async, [&] { return AgentFromTranscript(fifo); });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file. Without this the wait below, and the future's destructor, would never return.
    // O_NONBLOCK keeps this open from blocking in turn when there is no reader.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    FAIL() << "reading the transcript blocked on a FIFO";
  }
  EXPECT_TRUE(done.get().empty());
}

TEST(BuiltInDeclaration, FromTheTableRow) {
  // Relies on mirel being the first row of the built-in table; reordering the table breaks the
  // name, kind and path checks below.
  const builtins::Agent& mirel = builtins::Agents()[0];
  Declaration d = BuiltInDeclaration(mirel, "/plug/kesh-protocol", "repo:/r");
  EXPECT_EQ(d.Name, "mirel");
  EXPECT_EQ(d.Purpose, mirel.Purpose);
  EXPECT_EQ(d.Kind, "conversational");
  EXPECT_EQ(d.CharterRef, "/plug/kesh-protocol/agents/mirel.md");
  EXPECT_EQ(d.DeclaredIn, d.CharterRef);
  EXPECT_EQ(d.Scope, "repo:/r");
  // The table row supplies neither charter stamp nor owner, so these stay empty.
  EXPECT_EQ(d.CharterVersion, "");
  EXPECT_EQ(d.CharterState, "");
  EXPECT_EQ(d.OwnerType, "");
  // Ties the two modules together: the path built here must be one that IsCharter recognises as a
  // built-in charter.
  EXPECT_TRUE(builtins::IsCharter(d.DeclaredIn));
}

}  // namespace
}  // namespace kesh::hooks
