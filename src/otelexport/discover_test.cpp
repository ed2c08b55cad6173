/*
 * Runs Discover against a temporary machine and compares the whole answer with the expected one. A
 * test fills a Machine with settings files and variables, takes its Roots, and turns both the
 * Target and a Want into text through Describe, so a mismatch in one field prints all of them.
 * Many cases also plant a competing or broken setting in a place that must lose or stay unread; if
 * discovery looked there, the answer would visibly change. The last tests call the helpers from
 * the internal header directly, for rules that are easier to pin down without files.
 */
#include "otelexport/discover.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/text/fmtv.h"
#include "base/log.h"
#include "otelexport/internal/discover.h"
#include "otelexport/plist.h"
#include "platform/dirs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::otelexport {
namespace {

using namespace internal;
using kesh::testing::TempDir;

// HeaderValuesShowNowhere searches all output for this text, so it has to be distinctive. It also
// has no character that needs percent-encoding, which lets the tests write it into a key file as
// it stands and expect it back unchanged.
const std::string kSecret = "s3cr3t-value";

// A default Want equals the Target of a machine where nobody asked for traces, which is why tables
// can write {} for that result.
struct Want {
  std::string endpoint;
  bool grpc = false;
  std::string source;
  std::string off;
  std::map<std::string, std::string> headers;
};

// Every field, header values revealed, so a failing case shows all of it.
std::string Describe(const Target& t) {
  std::string s = "endpoint=" + t.Endpoint + " grpc=" + (t.GRPC ? "yes" : "no") +
                  " source=" + t.Source + " off=" + t.Off + " headers={";
  // The map iterates in key order, so two equal sets of headers give the same text whatever order
  // they were added in.
  for (const auto& [k, v] : t.Headers) s += k + ":" + v.Reveal() + ";";
  return s + "}";
}

// Goes through a Target so both sides of a comparison are formatted by the same code. A new Target
// field needs a line here and one in the other overload, or the tests won't notice it.
std::string Describe(const Want& w) {
  Target t;
  t.Endpoint = w.endpoint;
  t.GRPC = w.grpc;
  t.Source = w.source;
  t.Off = w.off;
  for (const auto& [k, v] : w.headers) t.Headers[k] = Secret(v);
  return Describe(t);
}

Want On(std::string endpoint, std::string_view source, bool grpc = false,
        std::map<std::string, std::string> headers = {}) {
  return Want{std::move(endpoint), grpc, std::string(source), "", std::move(headers)};
}

// Without a source the expected Source is empty. The tables depend on that difference: a bad
// address names the settings it came from, while a settings file that can't be parsed at all is
// reported with no source.
Want Off(std::string_view sentence, std::string_view source = {}) {
  return Want{"", false, std::string(source), std::string(sentence), {}};
}

// Plist adds the closing plist tag, so callers pass just the top-level value.
const char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

// A temporary machine: home, state folder, managed folders and Codex's file.
class Machine {
 public:
  // Env looks in the map below rather than in the process environment, so a variable set on the
  // developer's machine can't change a result. ReadPlist is the real reader, not a stub, so the
  // property list tests cover the conversion too.
  Roots roots() const {
    Roots r;
    r.StateDir = dir_.Sub("state");
    r.Home = dir_.Sub("home");
    r.ClaudeManaged = dir_.Sub("managed");
    r.ManagedPrefs = dir_.Sub("prefs");
    r.Username = "al";
    r.CodexConfig = dir_.Sub("codex/config.toml");
    r.Env = platform::MapEnv(env);
    r.ReadPlist = ReadPlist;
    return r;
  }

  // The mode is set by chmod after the write, so it comes out exact whatever the umask is; the key
  // file tests hinge on single permission bits. A failed ASSERT leaves only this function, not the
  // test that called it.
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0600) const {
    kesh::testing::WriteFile(dir_.Sub(rel), content);
    ASSERT_EQ(::chmod(dir_.Sub(rel).c_str(), mode), 0);
  }
  void Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(dir_.Sub(rel));
  }
  void User(const std::string& json) const { Write("home/.claude/settings.json", json); }
  // Takes the members without their braces: "A":"1" becomes {"env":{"A":"1"}}. Callers join
  // several members with commas themselves.
  void UserEnv(const std::string& members) const { User(R"({"env":{)" + members + "}}"); }
  void ManagedFile(const std::string& json) const { Write("managed/managed-settings.json", json); }
  void KeyFile(const std::string& content, mode_t mode = 0600) const {
    Write("state/otlp-headers", content, mode);
  }
  void Codex(const std::string& toml) const { Write("codex/config.toml", toml); }
  void OwnFile(const std::string& content) const { Write("state/otlp-endpoint", content); }
  // The path is relative to the managed preferences folder. A list for the account goes under al/,
  // because roots() gives al as the Username.
  void Plist(const std::string& rel, const std::string& dict) const {
    Write("prefs/" + rel, kPlistHead + dict + "\n</plist>\n");
  }

  // Fill this before calling roots(), which builds the lookup from it.
  std::map<std::string, std::string> env;

 private:
  TempDir dir_;
};

// Claude Code's settings count only with this switch on, so nearly every case that expects an
// address from them starts with it. It has no trailing comma.
const std::string kTelemetryOn = R"("CLAUDE_CODE_ENABLE_TELEMETRY":"1")";

// The own setting is given in the environment while the state folder's file, Claude Code and Codex
// each name a different host. If a bad or switched-off value fell through to a later source, that
// host would show up in the answer.
TEST(Discover, OwnSettingWinsAndGetsTheTracesPath) {
  struct Case {
    const char* name;
    std::string setting;
    Want want;
  };
  const Case cases[] = {
      {"blanks around, no path", "  http://127.0.0.1:4318  ",
       On("http://127.0.0.1:4318/v1/traces", kSourceKesh)},
      {"a path of its own", "https://collector.example/otlp/spans",
       On("https://collector.example/otlp/spans", kSourceKesh)},
      {"path of a slash alone", "http://localhost:4318/", On("http://localhost:4318/v1/traces",
                                                             kSourceKesh)},
      {"query kept after the new path", "HTTPS://h.example?tenant=a",
       On("https://h.example/v1/traces?tenant=a", kSourceKesh)},
      {"no scheme", "127.0.0.1:4318", Off(kOffAddress, kSourceKesh)},
      {"another scheme", "ftp://h.example/x", Off(kOffAddress, kSourceKesh)},
      {"port without host", "http://:4318", Off(kOffAddress, kSourceKesh)},
      {"the word off", " Off ", Off(kOffKeshSetting)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.env["KESH_OTLP_ENDPOINT"] = c.setting;
    m.OwnFile("http://file.example:1\n");
    m.UserEnv(kTelemetryOn + R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"http://claude.example:4318")");
    m.Codex("[otel.trace_exporter.otlp-http]\nendpoint = \"https://codex.example\"\n");
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(c.want));
  }
}

// With no variable set, the file in the state folder decides. Its first line is the whole setting:
// OFF there wins over the address below it and over Claude Code's complete settings.
TEST(Discover, OffOnTheFilesFirstLineBeatsRuntimeSettings) {
  Machine m;
  m.OwnFile("OFF\nhttp://127.0.0.1:4318\n");
  m.UserEnv(kTelemetryOn + R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"http://127.0.0.1:4318")");
  EXPECT_EQ(Describe(Discover(m.roots())), Describe(Off(kOffKeshSetting)));

  // The reverse order shows that an OFF on the second line is ignored, and that the carriage
  // return of a Windows line ending doesn't become part of the address.
  m.OwnFile("http://127.0.0.1:9999\r\nOFF\n");
  EXPECT_EQ(Describe(Discover(m.roots())),
            Describe(On("http://127.0.0.1:9999/v1/traces", kSourceKesh)));
}

TEST(Discover, OwnSettingTakesTheKeyFile) {
  struct Case {
    const char* name;
    std::string content;  // empty: no key file
    mode_t mode;
    Want want;
  };
  // The key file changes only the headers, so every case that stays on expects this same address.
  const std::string addr = "http://127.0.0.1:4318/v1/traces";
  // The same contents, a=1,,b, appear with two modes: 0640 gives the exposed sentence and 0600 the
  // unreadable one, which proves that permissions are checked before parsing. Values are
  // percent-decoded, so Bearer%20 followed by the key arrives as Bearer, a blank and the key.
  const Case cases[] = {
      // The contents would not parse: the mode alone decides.
      {"group may read", "a=1,,b", 0640, Off(kOffKeyExposed, kSourceKesh)},
      {"private file", "authorization=Bearer%20" + kSecret, 0600,
       On(addr, kSourceKesh, false, {{"authorization", "Bearer " + kSecret}})},
      {"no key file", "", 0, On(addr, kSourceKesh)},
      {"empty pair in the middle", "a=1,,b", 0600, Off(kOffKeyUnreadable, kSourceKesh)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.env["KESH_OTLP_ENDPOINT"] = "http://127.0.0.1:4318";
    // Empty contents mean that no file is written, so the mode 0 in that row is never applied.
    if (!c.content.empty()) m.KeyFile(c.content, c.mode);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(c.want));
  }
}

TEST(Discover, ClaudeUserSettings) {
  struct Case {
    const char* name;
    std::string env;  // members of "env"
    Want want;
  };
  const std::string ep = R"("OTEL_EXPORTER_OTLP_ENDPOINT":"https://collector.example:4318//")";
  // Codex is set up in every case, so handing over to it shows as this target and can't be
  // mistaken for finding nothing.
  const Want codex = On("https://codex.example:4317", kSourceCodex, true);
  // Two kinds of result must stay apart. Settings that don't ask for traces, such as a missing
  // switch, a disabled SDK or no address, hand over to Codex. Settings that ask for traces in a
  // way that can't be used, such as an unknown protocol, a console exporter or broken headers, end
  // in an off sentence, and Codex is not tried. Variables for traces win over the general ones;
  // headers are merged name by name, so a=1,b=2 under b=3 gives a=1,b=3.
  const Case cases[] = {
      {"general endpoint over HTTP", kTelemetryOn + "," + ep,
       On("https://collector.example:4318/v1/traces", kSourceClaude)},
      {"general endpoint over gRPC kept as written",
       kTelemetryOn + "," + ep + R"(,"OTEL_EXPORTER_OTLP_PROTOCOL":" GRPC ")",
       On("https://collector.example:4318//", kSourceClaude, true)},
      {"traces protocol wins over the general one",
       kTelemetryOn + "," + ep +
           R"(,"OTEL_EXPORTER_OTLP_PROTOCOL":"grpc","OTEL_EXPORTER_OTLP_TRACES_PROTOCOL":"http/json")",
       On("https://collector.example:4318/v1/traces", kSourceClaude)},
      {"traces endpoint used exactly",
       kTelemetryOn + "," + ep +
           R"(,"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT":" https://t.example/custom/ ")",
       On("https://t.example/custom/", kSourceClaude)},
      {"switch as the number 1", R"("CLAUDE_CODE_ENABLE_TELEMETRY":1,)" + ep,
       On("https://collector.example:4318/v1/traces", kSourceClaude)},
      {"switch false hands over to Codex", R"("CLAUDE_CODE_ENABLE_TELEMETRY":false,)" + ep, codex},
      {"switch missing hands over to Codex", ep, codex},
      {"SDK switched off", kTelemetryOn + "," + ep + R"(,"OTEL_SDK_DISABLED":"true")", codex},
      {"telemetry switched off",
       kTelemetryOn + "," + ep + R"(,"CLAUDE_CODE_TELEMETRY_DISABLED":"yes")", codex},
      {"no address hands over", kTelemetryOn, codex},
      {"console exporter", kTelemetryOn + "," + ep + R"(,"OTEL_TRACES_EXPORTER":" Console ")",
       Off(kOffClaudeSetting)},
      {"unknown protocol", kTelemetryOn + "," + ep + R"(,"OTEL_EXPORTER_OTLP_PROTOCOL":"thrift")",
       Off(kOffProtocol)},
      {"address without a host",
       kTelemetryOn + R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"collector.example:4318")",
       Off(kOffAddress, kSourceClaude)},
      {"headers laid over by traces headers",
       kTelemetryOn + "," + ep +
           R"(,"OTEL_EXPORTER_OTLP_HEADERS":"a=1,b=2","OTEL_EXPORTER_OTLP_TRACES_HEADERS":"b=3")",
       On("https://collector.example:4318/v1/traces", kSourceClaude, false,
          {{"a", "1"}, {"b", "3"}})},
      {"headers that do not parse",
       kTelemetryOn + "," + ep + R"(,"OTEL_EXPORTER_OTLP_TRACES_HEADERS":"b=%zz")",
       Off(kOffClaudeUnreadable, kSourceClaude)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.UserEnv(c.env);
    m.Codex("[otel.trace_exporter.otlp-grpc]\nendpoint = \"https://codex.example:4317\"\n");
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(c.want));
  }
}

TEST(Discover, UnreadableClaudeUserSettings) {
  // The last entry is an empty file, which counts as unreadable and not as missing. An env that is
  // a list or a text is refused as well, though the JSON around it is valid.
  for (const char* content : {"{", "null", "[1]", R"({"env":[1]})", R"({"env":"x"})", ""}) {
    SCOPED_TRACE(content);
    Machine m;
    m.User(content);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(Off(kOffClaudeUnreadable)));
  }
}

// Managed settings are laid over the user's, but a managed variable also takes away user variables
// that would combine with it or override it. The blocks below check each such pair, then the order
// of the managed files and how credentials are treated.
TEST(Discover, ManagedSettings) {
  const std::string user =
      kTelemetryOn + R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://user.example")";
  {
    // The effect is that managed headers can't travel to an address the user picked. With the
    // address gone nothing is left to send to, so the result is unconfigured and not an off
    // sentence.
    SCOPED_TRACE("managed headers take away the user's address");
    Machine m;
    m.UserEnv(user);
    m.ManagedFile(R"({"env":{"OTEL_EXPORTER_OTLP_HEADERS":"k=v"}})");
    Target t = Discover(m.roots());
    EXPECT_FALSE(t.Configured()) << Describe(t);
  }
  {
    // The traces endpoint would normally win over the general one, so if it survived, the user
    // could steer around the managed address. The user's telemetry switch still counts.
    SCOPED_TRACE("managed endpoint takes away the user's traces endpoint");
    Machine m;
    m.UserEnv(user + R"(,"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT":"https://user.example/t")");
    m.ManagedFile(R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://corp.example"}})");
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://corp.example/v1/traces", kSourceClaudeManaged)));
  }
  {
    // The user's protocol is one that can't be used, so if it survived the answer would be the
    // protocol's off sentence. The address remains the user's, and so the source is Claude Code's
    // plain settings.
    SCOPED_TRACE("managed protocol takes away the user's traces protocol");
    Machine m;
    m.UserEnv(user + R"(,"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL":"thrift")");
    m.ManagedFile(R"({"env":{"OTEL_EXPORTER_OTLP_PROTOCOL":"grpc"}})");
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://user.example", kSourceClaude, true)));
  }
  {
    // The file 20-b is written before 10-a, so creation order can't produce the right answer by
    // accident. Later names win: 20-b beats 10-a, and both beat the base file. The ignored entries
    // hold text that isn't JSON, or are a folder, and reading one as settings would show up as an
    // off sentence.
    SCOPED_TRACE("drop-ins in name order; dot-files and folders ignored");
    Machine m;
    m.UserEnv(kTelemetryOn);
    m.ManagedFile(R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://base.example"}})");
    m.Write("managed/managed-settings.d/20-b.json",
            R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://twenty.example"}})");
    m.Write("managed/managed-settings.d/10-a.json",
            R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://ten.example"}})");
    m.Write("managed/managed-settings.d/.30-c.json", "not json");
    m.Write("managed/managed-settings.d/40-d.txt", "not json");
    m.Mkdir("managed/managed-settings.d/x.json");
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://twenty.example/v1/traces", kSourceClaudeManaged)));
  }
  {
    // Mode 0644 would turn traces off if the key file were looked at. Staying on, with no headers,
    // shows that it isn't consulted for a managed address.
    SCOPED_TRACE("managed address takes no key file, even one others may read");
    Machine m;
    m.ManagedFile(R"({"env":{)" + kTelemetryOn +
              R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://corp.example"}})");
    m.KeyFile("k=" + kSecret, 0644);
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://corp.example/v1/traces", kSourceClaudeManaged)));
  }
  {
    // A script named by the user's own settings can be replaced by the key file, as
    // HeadersScriptNeedsTheKeyFile shows. With a managed address even a private key file doesn't
    // help, and traces stay off.
    SCOPED_TRACE("managed address with a managed script and no headers");
    Machine m;
    m.ManagedFile(R"({"otelHeadersHelper":"/opt/key","env":{)" + kTelemetryOn +
              R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://corp.example"}})");
    m.KeyFile("k=" + kSecret);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(Off(kOffScript, kSourceClaudeManaged)));
  }
  // One broken drop-in turns traces off although the user's settings would do by themselves.
  // Falling back to them would mean ignoring rules the managed file may hold.
  for (const char* broken : {"{", "[]", R"({"env":1})"}) {
    SCOPED_TRACE(std::string("broken managed file ") + broken);
    Machine m;
    m.UserEnv(user);
    m.Write("managed/managed-settings.d/10-a.json", broken);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(Off(kOffManagedUnreadable)));
  }
}

TEST(Discover, ManagedPropertyLists) {
  // The switch is an integer here, so these cases also depend on numbers being turned into text,
  // as the TierOf test checks.
  const std::string corp =
      "<dict><key>env</key><dict><key>CLAUDE_CODE_ENABLE_TELEMETRY</key><integer>1</integer>"
      "<key>OTEL_EXPORTER_OTLP_ENDPOINT</key><string>https://plist.example</string></dict></dict>";
  {
    // Both losing places are broken, one with an env that is text and one with cut-off JSON.
    // Reading either would give the unreadable sentence in place of this address.
    SCOPED_TRACE("the account's list wins and the managed files are not read");
    Machine m;
    m.Plist("al/com.anthropic.claudecode.plist", corp);
    m.Plist("com.anthropic.claudecode.plist", "<dict><key>env</key><string>x</string></dict>");
    m.ManagedFile("{");
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://plist.example/v1/traces", kSourceClaudeManaged)));
  }
  {
    SCOPED_TRACE("the machine's list when the account has none");
    Machine m;
    m.Plist("com.anthropic.claudecode.plist", corp);
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://plist.example/v1/traces", kSourceClaudeManaged)));
  }
  {
    // An empty account list still ends the search among property lists, because the machine's
    // unreadable list does no harm here. It holds no settings of its own, though, so the managed
    // files get their turn.
    SCOPED_TRACE("an empty account list skips the machine's list for the managed files");
    Machine m;
    m.Plist("al/com.anthropic.claudecode.plist", "<dict/>");
    m.Write("prefs/com.anthropic.claudecode.plist", "bplist00 unreadable");
    m.ManagedFile(R"({"env":{)" + kTelemetryOn +
              R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://file.example"}})");
    EXPECT_EQ(Describe(Discover(m.roots())),
              Describe(On("https://file.example/v1/traces", kSourceClaudeManaged)));
  }
  // In order: a binary list with a garbage body, XML that is never closed, a top-level value that
  // isn't a dictionary, and an env that isn't one.
  for (const char* bad : {"bplist00\x01\x02", "<plist><dict>", "<plist><string>x</string></plist>",
                          "<plist><dict><key>env</key><string>x</string></dict></plist>"}) {
    SCOPED_TRACE(std::string("unreadable list ") + bad);
    Machine m;
    m.Write("prefs/com.anthropic.claudecode.plist", bad);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(Off(kOffManagedUnreadable)));
  }
  {
    // The list on disk is good, so the replaced reader alone decides both results.
    SCOPED_TRACE("a reader that fails or says too much");
    Machine m;
    m.Plist("com.anthropic.claudecode.plist", corp);
    Roots r = m.roots();
    r.ReadPlist = [](const Context&, const std::string&) -> Result<std::string> {
      return Fail(Code::kDeadlineExceeded, "too slow");
    };
    EXPECT_EQ(Describe(Discover(r)), Describe(Off(kOffManagedUnreadable)));
    // The reply is valid JSON, eight bytes longer than kPlistMaxBytes because of the characters
    // around the filler, so nothing but its size can get it refused. The reader also checks that
    // it was handed a deadline, which keeps a hanging converter from holding up the daemon's
    // start.
    r.ReadPlist = [](const Context& ctx, const std::string&) -> Result<std::string> {
      EXPECT_TRUE(ctx.Deadline().has_value());
      return R"({"k":")" + std::string(kPlistMaxBytes, 'x') + R"("})";
    };
    EXPECT_EQ(Describe(Discover(r)), Describe(Off(kOffManagedUnreadable)));
  }
}

// Finding no managed settings is a success with found false, not an error. A file holding {} is
// found although it sets nothing, so found can't be derived from whether vars is empty.
TEST(ManagedTier, EmptyObjectStillCountsAsFound) {
  Machine m;
  Result<Managed> none = managedTier(m.roots());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->found);

  m.ManagedFile("{}");
  Result<Managed> empty = managedTier(m.roots());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->found);
  EXPECT_TRUE(empty->vars.empty());

  // An empty property list is no finding of its own.
  Machine p;
  // Needs a Machine of its own, since the first one already has a managed file that would count as
  // found.
  p.Plist("com.anthropic.claudecode.plist", "<dict/>");
  Result<Managed> plist = managedTier(p.roots());
  ASSERT_TRUE(plist.has_value());
  EXPECT_FALSE(plist->found);
}

// Discovery doesn't run the script named in the settings. It reports that headers are missing
// until the key file supplies them, and the same machine then turns on without any change to the
// settings.
TEST(Discover, HeadersScriptNeedsTheKeyFile) {
  Machine m;
  m.User(R"({"otelHeadersHelper":" /usr/local/bin/otel-key ","env":{)" + kTelemetryOn +
         R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://collector.example"}})");
  EXPECT_EQ(Describe(Discover(m.roots())), Describe(Off(kOffScript, kSourceClaude)));

  m.KeyFile("x-api-key=" + kSecret);
  EXPECT_EQ(Describe(Discover(m.roots())),
            Describe(On("https://collector.example/v1/traces", kSourceClaude, false,
                        {{"x-api-key", kSecret}})));
}

// The key file is both readable by others and malformed, so touching it in either check would turn
// traces off.
TEST(Discover, RuntimeHeadersWinOverTheKeyFile) {
  Machine m;
  m.UserEnv(kTelemetryOn +
            R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://c.example","OTEL_EXPORTER_OTLP_HEADERS":"own=1")");
  m.KeyFile("a=1,,b", 0644);  // never read: the runtime has headers of its own
  EXPECT_EQ(Describe(Discover(m.roots())),
            Describe(On("https://c.example/v1/traces", kSourceClaude, false, {{"own", "1"}})));
}

TEST(Discover, CodexSettings) {
  struct Case {
    const char* name;
    std::string toml;
    std::string key;  // key file contents, empty for none
    Want want;
  };
  const Case cases[] = {
      {"gRPC table", "[otel.trace_exporter.otlp-grpc]\nendpoint = \" https://c.example:4317 \"\n", "",
       On("https://c.example:4317", kSourceCodex, true)},
      {"both tables: HTTP",
       "[otel.trace_exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n"
       "[otel.trace_exporter.otlp-http]\nendpoint = \"https://h.example/v1/traces\"\n",
       "", On("https://h.example/v1/traces", kSourceCodex)},
      {"inline tables and headers",
       "[otel]\ntrace_exporter = { otlp-http = { endpoint = \"https://h.example\", "
       "headers = { \"x-key\" = \"k1\" } } }\n",
       "", On("https://h.example", kSourceCodex, false, {{"x-key", "k1"}})},
      {"shell variable without key file",
       "[otel.trace_exporter.otlp-http]\nendpoint = \"https://h.example\"\n"
       "headers = { a = \"plain\", b = \"Bearer ${TOKEN}\" }\n",
       "", Off(kOffShellVariable, kSourceCodex)},
      {"shell variable with key file",
       "[otel.trace_exporter.otlp-http]\nendpoint = \"https://h.example\"\n"
       "headers = { b = \"Bearer ${TOKEN}\" }\n",
       "b=Bearer%20" + kSecret, On("https://h.example", kSourceCodex, false,
                                   {{"b", "Bearer " + kSecret}})},
      {"header that is not text",
       "[otel.trace_exporter.otlp-http]\nendpoint = \"https://h.example\"\nheaders = { a = 1 }\n",
       "", Off(kOffCodexUnreadable, kSourceCodex)},
      {"address not usable", "[otel.trace_exporter.otlp-http]\nendpoint = \"h.example:4318\"\n", "",
       Off(kOffAddress, kSourceCodex)},
      {"invalid TOML", "[otel\nendpoint = ", "", Off(kOffCodexUnreadable)},
      {"no exporter table", "[otel]\nenvironment = \"dev\"\n", "", {}},
      {"exporter that is not a table", "[otel]\ntrace_exporter = \"otlp-http\"\n", "", {}},
      {"empty endpoint", "[otel.trace_exporter.otlp-http]\nendpoint = \" \"\n", "", {}},
      {"endpoint that is not text", "[otel.trace_exporter.otlp-http]\nendpoint = 4318\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.Codex(c.toml);
    if (!c.key.empty()) m.KeyFile(c.key);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(c.want));
  }
}

TEST(Discover, NothingConfiguredAnywhere) {
  Machine m;
  // Every location is given but holds nothing, which must end in an empty answer and not in an off
  // sentence.
  Target t = Discover(m.roots());
  EXPECT_FALSE(t.Configured()) << Describe(t);
  EXPECT_EQ(Describe(t), Describe(Want{}));
  // Folders in the files' places are no settings either.
  m.Mkdir("codex/config.toml");
  m.Mkdir("home/.claude/settings.json");
  // A folder is treated differently from a missing file: the answer now counts as configured. As
  // no address is set anywhere, that can only come from an off sentence.
  EXPECT_TRUE(Discover(m.roots()).Configured());
}

TEST(Discover, EveryLocationMustBeGiven) {
  const Machine m;
  // Each round clears one field of a fresh copy of the Roots, so a single gap must be enough to
  // turn traces off. A new field in Roots needs a case here and a higher bound.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Roots r = m.roots();
    switch (i) {
      case 0: r.StateDir.clear(); break;
      case 1: r.Home.clear(); break;
      case 2: r.ClaudeManaged.clear(); break;
      case 3: r.ManagedPrefs.clear(); break;
      case 4: r.Username.clear(); break;
      case 5: r.CodexConfig.clear(); break;
      case 6: r.Env = nullptr; break;
      case 7: r.ReadPlist = nullptr; break;
    }
    EXPECT_EQ(Describe(Discover(r)), Describe(Off(kOffLocations)));
  }
}

TEST(Discover, KeyIsNeverSentInTheClearToAnotherMachine) {
  struct Case {
    std::string address;
    Want want;
  };
  const std::map<std::string, std::string> key = {{"k", kSecret}};
  const Case cases[] = {
      {"http://collector.example:4318", Off(kOffUnencrypted, kSourceKesh)},
      {"http://10.0.0.5:4318", Off(kOffUnencrypted, kSourceKesh)},
      {"http://127.0.0.1:4318", On("http://127.0.0.1:4318/v1/traces", kSourceKesh, false, key)},
      {"http://127.8.0.1", On("http://127.8.0.1/v1/traces", kSourceKesh, false, key)},
      {"http://localhost:4318", On("http://localhost:4318/v1/traces", kSourceKesh, false, key)},
      {"http://[::1]:4318", On("http://[::1]:4318/v1/traces", kSourceKesh, false, key)},
      {"https://collector.example:4318",
       On("https://collector.example:4318/v1/traces", kSourceKesh, false, key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Machine m;
    m.env["KESH_OTLP_ENDPOINT"] = c.address;
    m.KeyFile("k=" + kSecret);
    EXPECT_EQ(Describe(Discover(m.roots())), Describe(c.want));
  }
  // Without a key there is nothing to protect.
  Machine bare;
  bare.env["KESH_OTLP_ENDPOINT"] = "http://collector.example:4318";
  EXPECT_EQ(Describe(Discover(bare.roots())),
            Describe(On("http://collector.example:4318/v1/traces", kSourceKesh)));
  // The runtimes' own headers count too.
  Machine codex;
  // Here the header comes from Codex and the transport is gRPC, so the rule depends neither on the
  // key file nor on HTTP.
  codex.Codex(
      "[otel.trace_exporter.otlp-grpc]\nendpoint = \"http://collector.example:4317\"\n"
      "headers = { k = \"" + kSecret + "\" }\n");
  EXPECT_EQ(Describe(Discover(codex.roots())), Describe(Off(kOffUnencrypted, kSourceCodex)));
}

TEST(Discover, HeaderValuesShowNowhere) {
  // Must exist before the first Discover call, so that log lines from all the machines below are
  // captured.
  LogCapture log;
  std::string shown;
  // Prints each header both through the stream operator and through FormatV, since either could
  // leak a value on its own. Everything goes into one text that is searched once at the end.
  auto look = [&](const Machine& m) {
    Target t = Discover(m.roots());
    std::ostringstream os;
    for (const auto& [k, v] : t.Headers) os << k << "=" << v << " " << FormatV(v);
    shown += t.Off + t.Source + t.Endpoint + os.str() + "\n";
  };
  Machine own;
  own.env["KESH_OTLP_ENDPOINT"] = "https://c.example";
  own.KeyFile("k=" + kSecret);
  look(own);
  // This machine and the two after it end in errors: a malformed key file, a bad percent escape,
  // and a key bound for plain HTTP. Error sentences are where a piece of the input could slip out.
  Machine unparsable;
  unparsable.env["KESH_OTLP_ENDPOINT"] = "https://c.example";
  unparsable.KeyFile("k=" + kSecret + ",,b", 0600);
  look(unparsable);
  Machine claude;
  claude.UserEnv(kTelemetryOn + R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://c.example",)" +
                 R"("OTEL_EXPORTER_OTLP_HEADERS":"k=)" + kSecret + R"(%zz")");
  look(claude);
  Machine clear;
  clear.UserEnv(kTelemetryOn + R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"http://c.example",)" +
                R"("OTEL_EXPORTER_OTLP_HEADERS":"k=)" + kSecret + R"(")");
  look(clear);
  EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
  // Proves that a header did reach the printers. Without it the test would also pass if no machine
  // had produced any headers.
  EXPECT_NE(shown.find(std::string(kWithheld)), std::string::npos) << shown;
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos);
}

TEST(ProductionRoots, EveryPlaceOnThisMachine) {
  TempDir home;
  // Points HOME at a temporary folder, so the check of Home doesn't depend on the account running
  // the test.
  kesh::testing::ScopedEnv env("HOME", home.path());
  Roots r = ProductionRoots("/st", "/c/config.toml");
  EXPECT_EQ(r.StateDir, "/st");
  EXPECT_EQ(r.Home, home.path());
  EXPECT_EQ(r.ClaudeManaged, "/etc/claude-code");
  EXPECT_EQ(r.ManagedPrefs, "/Library/Managed Preferences");
  EXPECT_EQ(r.Username, platform::AccountName());
  EXPECT_FALSE(r.Username.empty());
  EXPECT_EQ(r.CodexConfig, "/c/config.toml");
  // Has to stop the test on failure, because the next line calls the function and calling an empty
  // std::function throws.
  ASSERT_TRUE(r.Env);
  EXPECT_EQ(r.Env("HOME"), home.path());
  EXPECT_TRUE(r.ReadPlist);
}

TEST(UsableURL, SchemesAndHosts) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"http://h:4318", true},      {"HTTPS://h/x", true},     {"https://[::1]:4318/", true},
      {"http://user@h", true},      {"h:4318", false},         {"ftp://h", false},
      {"http://:4318", false},      {"http://[]:1", false},    {"http://", false},
      {"", false},                  {"http:h", false},         {"http://h:port", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(usableURL(c.text), c.want);
  }
}

TEST(TierOf, VariablesAsText) {
  // Scalars become text and keep their names; null, lists and objects are dropped without an
  // error. Numbers take the shortest general form, so 4318 stays 4318 but 1000000 becomes 1e+06. A
  // blank helper counts as no script.
  Result<json::Document> doc = parseJSONObject(
      R"({"env":{"s":"x","one":1,"half":0.5,"million":1000000,"port":4318,"t":true,"f":false,)"
      R"("n":null,"a":[1],"o":{}},"otelHeadersHelper":"  "})");
  ASSERT_TRUE(doc.has_value());
  Result<Tier> tier = tierOf(doc->root());
  ASSERT_TRUE(tier.has_value());
  const Vars want = {{"s", "x"},       {"one", "1"},    {"half", "0.5"}, {"million", "1e+06"},
                     {"port", "4318"}, {"t", "true"},   {"f", "false"}};
  EXPECT_EQ(tier->vars, want);
  EXPECT_FALSE(tier->script);

  // A null env is the same as none, unlike an env that is a list or text, which makes the settings
  // unreadable.
  Result<json::Document> null_env = parseJSONObject(R"({"env":null,"otelHeadersHelper":"k"})");
  ASSERT_TRUE(null_env.has_value());
  Result<Tier> t2 = tierOf(null_env->root());
  ASSERT_TRUE(t2.has_value());
  EXPECT_TRUE(t2->vars.empty());
  EXPECT_TRUE(t2->script);
}

// Anything that isn't blank or one of the off words means on, so an unexpected value such as
// anything turns a switch on. Case and surrounding blanks don't matter.
TEST(SetOn, OffWordsAndBlanks) {
  for (const char* on : {"1", "true", "yes", " anything "}) EXPECT_TRUE(setOn(on)) << on;
  for (const char* off : {"", "  ", "0", "No", " OFF ", "false"}) EXPECT_FALSE(setOn(off)) << off;
}

}  // namespace
}  // namespace kesh::otelexport
