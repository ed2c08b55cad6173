/*
 * Pins the exact command lines and the reading of answers against literal samples, without running
 * `claude` or `codex`. Several tests loop over a table of cases and use SCOPED_TRACE so that a
 * failure shows its row; the others parse one sample and check its fields. ASSERT checks a parse
 * result before its value or error is read, which stops the test instead of touching something
 * absent. Only the configuration folder test uses the disk, inside temporary directories.
 */
#include "integrate/runtime_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

// Joining with spaces keeps the rows readable but hides where one argument ends and the next
// begins, so the checks after the loop look at single elements and the element count.
TEST(RuntimeCommandLines, ArgumentLists) {
  struct Case {
    std::string name;
    Args got;
    std::string want;
  } cases[] = {
      {"claude mcp list", claude::McpList(), "mcp list"},
      {"claude mcp get", claude::McpGet(), "mcp get kesh"},
      {"claude mcp add", claude::McpAdd("/opt/k esh"), "mcp add -s user kesh -- /opt/k esh mcp"},
      {"claude mcp remove", claude::McpRemove(), "mcp remove -s user kesh"},
      {"claude plugin list", claude::PluginList(), "plugin list --json"},
      {"claude marketplace list", claude::MarketplaceList(), "plugin marketplace list --json"},
      {"claude marketplace add", claude::MarketplaceAdd("/r"), "plugin marketplace add /r"},
      {"claude install", claude::PluginInstall(), "plugin install kesh-protocol@kesh --json"},
      {"claude update", claude::PluginUpdate(), "plugin update kesh-protocol@kesh --json"},
      {"claude uninstall", claude::PluginUninstall(), "plugin uninstall kesh-protocol@kesh"},
      {"claude marketplace remove", claude::MarketplaceRemove(), "plugin marketplace remove kesh"},
      {"codex queue", codex::Queue("t-1", "hi there"), "queue --thread t-1 --message hi there"},
      {"codex mcp list", codex::McpList(), "mcp list --json"},
      {"codex mcp add", codex::McpAdd("/bin/kesh"), "mcp add kesh -- /bin/kesh mcp"},
      {"codex mcp remove", codex::McpRemove(), "mcp remove kesh"},
      {"codex plugin list", codex::PluginList(), "plugin list -m kesh --json"},
      {"codex marketplace add", codex::MarketplaceAdd("/r"), "plugin marketplace add /r --json"},
      {"codex marketplace remove", codex::MarketplaceRemove(),
       "plugin marketplace remove kesh --json"},
      {"codex plugin add", codex::PluginAdd(), "plugin add kesh-protocol@kesh --json"},
      {"codex plugin remove", codex::PluginRemove(), "plugin remove kesh-protocol@kesh --json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Join(c.got, " "), c.want);
  }
  // The texts stay single arguments: no shell ever splits them.
  EXPECT_EQ(codex::Queue("t", "a b\nc").back(), "a b\nc");
  // The eight are mcp, add, -s, user, kesh, --, the path with its space, and mcp. A path split at
  // the space would make nine.
  EXPECT_EQ(claude::McpAdd("/opt/k esh").size(), 8u);
}

// The first row finds an indented line below other output and expects it trimmed. The second
// accepts a line with nothing after the colon. The last two expect an empty string, for near
// misses of the name and for no output at all.
TEST(ClaudeAnswers, RegistrationLine) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"Checking MCP server health...\n\n  kesh: /bin/kesh mcp - ✓ Connected\n", "kesh: /bin/kesh mcp - ✓ Connected"},
      {"other: x\nkesh:\n", "kesh:"},
      {"keshy: /bin/x\nkesh : /bin/y\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(claude::RegistrationLine(c.out), c.want);
  }
}

TEST(ClaudeAnswers, McpGetReadsScopeCommandArgsAndCountsEnvironment) {
  // "Scope: not a scope" sits inside the environment block on purpose: read as a label, it would
  // replace the real scope. It has to count as the second variable after A=1, and the blank line
  // must end the block before the closing advice is counted, which gives 2.
  claude::McpGetAnswer a = claude::ParseMcpGet(
      "kesh:\n  Scope: User config (available in all your projects)\n  Status: ✓ Connected\n"
      "  Type: stdio\n  Command: /usr/local/bin/kesh\n  Args: mcp\n  Environment:\n"
      "    A=1\n    Scope: not a scope\n\nTo remove this server, run: claude mcp remove\n");
  EXPECT_EQ(a.scope, "User config (available in all your projects)");
  EXPECT_EQ(a.command, "/usr/local/bin/kesh");
  EXPECT_EQ(a.args, "mcp");
  EXPECT_EQ(a.env_vars, 2);

  // Unindented lines are read as well, and labels that never appear leave an empty string and a
  // zero count.
  claude::McpGetAnswer bare = claude::ParseMcpGet("Scope: Project\nCommand: kesh\n");
  EXPECT_EQ(bare.scope, "Project");
  EXPECT_EQ(bare.args, "");
  EXPECT_EQ(bare.env_vars, 0);
}

TEST(ClaudeAnswers, PluginListKeepsTheKeysCallersUse) {
  // The first entry carries installPath, which the record does not list, to show that extra keys
  // do not fail the decode. The second omits enabled and errorDetails to show the defaults.
  Result<std::vector<claude::PluginEntry>> list = claude::ParsePluginList(R"([
    {"id":"kesh-protocol@kesh","version":"1.2.0","scope":"project","enabled":false,
     "errors":["x"],"errorDetails":[{"type":"marketplace-load-failed","marketplace":"kesh"}],
     "installPath":"/ignored"},
    {"ID":"kesh-protocol@kesh","Version":"1.3.0","scope":"user"}])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].enabled, std::optional<bool>(false));
  EXPECT_TRUE((*list)[0].MarketplaceLoadFailed());
  EXPECT_EQ((*list)[1].version, "1.3.0");  // keys match without regard to case
  // Must differ from the explicit false of the first entry; a plain bool would merge the two.
  EXPECT_EQ((*list)[1].enabled, std::nullopt);
  EXPECT_FALSE((*list)[1].MarketplaceLoadFailed());

  // Plain text and a single object both have to be errors, because the answer must be an array at
  // its top level.
  EXPECT_FALSE(claude::ParsePluginList("No plugins installed"));
  EXPECT_FALSE(claude::ParsePluginList(R"({"id":"x"})"));
  Result<std::vector<claude::Marketplace>> m =
      claude::ParseMarketplaceList(R"([{"name":"kesh","source":"directory"}])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at(0).name, "kesh");
}

TEST(ClaudeAnswers, ConfigDirAndWhetherItCanBeRead) {
  EXPECT_EQ(claude::ConfigDir("  /acct  ", "/home/u"), "/acct");
  EXPECT_EQ(claude::ConfigDir("", "/home/u"), "/home/u/.claude");

  testing::TempDir dir;
  // The same directory is checked in growing states: a missing folder, a folder without the
  // plugins file, then one where the file can be read. All three pass.
  EXPECT_TRUE(claude::ConfigReadable(dir.Sub("missing")));
  EXPECT_TRUE(claude::ConfigReadable(dir.path()));
  testing::WriteFile(dir.Sub("plugins/installed_plugins.json"), "{}");
  EXPECT_TRUE(claude::ConfigReadable(dir.path()));

  testing::WriteFile(dir.Sub("file"), "x");
  // A regular file in place of the folder makes opendir fail with ENOTDIR, which is not the ENOENT
  // that is let through, so the error names the path.
  Status not_dir = claude::ConfigReadable(dir.Sub("file"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text(), "open " + dir.Sub("file") + ": not a directory");

  // Here the folder itself opens and the failure must come from the second check, as a directory
  // stands where the JSON file belongs. A new TempDir is needed because the first already has a
  // regular file at that path. mkdir creates one level at a time, so plugins comes first.
  testing::TempDir odd;
  ASSERT_EQ(::mkdir(odd.Sub("plugins").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(odd.Sub("plugins/installed_plugins.json").c_str(), 0700), 0);
  Status not_file = claude::ConfigReadable(odd.path());
  ASSERT_FALSE(not_file);
  EXPECT_TRUE(Contains(not_file.error().text(), "not a regular file"));
}

TEST(CodexAnswers, McpListTellsNullFromEmpty) {
  // Two layers are checked in turn: the Result says that decoding worked, the optional inside it
  // says whether there was a list.
  auto empty = codex::ParseMcpList("[]");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  auto null = codex::ParseMcpList("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());

  // The whole number 10 has to fit a double field, the unlisted "extra" key must do no harm, and
  // the omitted tool_timeout_sec must stay empty.
  auto full = codex::ParseMcpList(R"([{"name":"kesh","enabled":true,
      "transport":{"type":"stdio","command":"/bin/kesh","args":["mcp"],"env":{"A":"1"},
                   "env_vars":["B"],"cwd":"/w"},"startup_timeout_sec":10,"extra":1}])");
  ASSERT_TRUE(full) << full.error().text();
  const codex::McpServer& s = (*full)->at(0);
  EXPECT_EQ(s.name, "kesh");
  EXPECT_EQ(s.transport.args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(s.transport.env.at("A"), "1");
  EXPECT_EQ(s.transport.cwd, std::optional<std::string>("/w"));
  EXPECT_EQ(s.startup_timeout_sec, std::optional<double>(10));
  EXPECT_EQ(s.tool_timeout_sec, std::nullopt);

  EXPECT_FALSE(codex::ParseMcpList("{}"));
}

TEST(CodexAnswers, PluginListReadsTheInstalledList) {
  // The "available" list next to "installed" must not add entries, and the nested
  // marketplaceSource object has to be decoded too.
  auto list = codex::ParsePluginList(R"({"installed":[{"pluginId":"kesh-protocol@kesh",
      "marketplaceName":"kesh","version":"2.0.0","installed":true,"enabled":false,
      "marketplaceSource":{"source":"/app/rulebook"}}],"available":[]})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).marketplaceSource.source, "/app/rulebook");
  EXPECT_EQ(list->at(0).enabled, std::optional<bool>(false));
  // A bare array, the shape Claude's list has, is an error for Codex.
  EXPECT_FALSE(codex::ParsePluginList("[]"));
}

TEST(CodexAnswers, ConfigTablesRead) {
  // zeta stands before alpha, against alphabetical order, so the agents check fails if ParseConfig
  // stops sorting by position. The plugin key is quoted because TOML does not allow "@" in a bare
  // key.
  auto c = codex::ParseConfig(R"(model = "o3"
[mcp_servers.kesh]
command = "/bin/kesh"
[marketplaces.kesh]
source = "/app/rulebook"
[plugins."kesh-protocol@kesh"]
enabled = false
[agents.zeta]
description = "z"
# kesh: role
[agents.alpha]
config_file = "x.toml"
)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->mcp_kesh);
  EXPECT_EQ(c->marketplace_source, "/app/rulebook");
  EXPECT_EQ(c->plugin_enabled, std::optional<bool>(false));
  EXPECT_EQ(c->agents, (std::vector<std::string>{"zeta", "alpha"}));

  // The mcp_servers table exists but holds another server, so the table alone must not set
  // mcp_kesh.
  auto none = codex::ParseConfig("[mcp_servers.other]\ncommand = \"x\"\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->mcp_kesh);
  EXPECT_EQ(none->marketplace_source, "");
  EXPECT_EQ(none->plugin_enabled, std::nullopt);

  // The unclosed table header must fail with a position in the text, not only an error code.
  auto bad = codex::ParseConfig("[mcp_servers\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalidArgument);
  EXPECT_TRUE(Contains(bad.error().text(), "line 1")) << bad.error().text();

  EXPECT_EQ(codex::ConfigFile("", "/home/u"), "/home/u/.codex/config.toml");
  EXPECT_EQ(codex::ConfigFile(" /acct ", "/home/u"), "/acct/config.toml");
}

// The refusing flag is separate from the message because a refusal may have an empty one, as in
// the second row, which also checks that surrounding whitespace is accepted.
TEST(RuntimeAnswers, RefusingAnswer) {
  struct Case {
    std::string out;
    bool refusing;
    std::string message;
  } cases[] = {
      {R"({"outcome":"error","message":"marketplace not found"})", true, "marketplace not found"},
      {"  {\"outcome\":\"failed\",\"message\":\"\"}\n", true, ""},
      {R"({"outcome":"ok","message":"installed"})", false, ""},
      {R"({"outcome":"","message":"x"})", false, ""},
      {R"({"outcome":"error"})", false, ""},
      {R"([{"outcome":"error","message":"x"}])", false, ""},
      {"Installed kesh-protocol", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::optional<Refusing> r = RefusingAnswer(c.out);
    // A mismatch ends the whole test at that row. Past this point r is set exactly for the
    // refusing rows, so the message of the other rows is never compared.
    ASSERT_EQ(r.has_value(), c.refusing);
    if (r) {
      EXPECT_EQ(r->message, c.message);
    }
  }
}

}  // namespace
}  // namespace kesh::integrate
