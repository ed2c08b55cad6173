/*
 * Exercises the team state on disk and in memory. The file tests save a sample state, then alter
 * its mode or text and load it again, covering refusals, damaged files and the handling of the
 * key. The other tests run tables of cases through the mode, address, remote and sign-in logic
 * without touching a file. signedIn supplies the sample for the file tests, and its odd details,
 * such as a trailing slash and a half second, are there for exact text checks.
 */
#include "team/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "base/json_record.h"
#include "identity/identity.h"
#include "team/mode.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

State signedIn() {
  State s;
  s.service = "https://teams.example.test/";
  s.key = Secret("mk_live_7f3a");
  s.login = "ana";
  s.name = "Ana Lima";
  s.email = "ana@example.test";
  s.signed_in_at = FromCivil(2026, 5, 1, 9, 30, 0, 500'000'000);
  s.teams = std::vector<Membership>{{"t1", "Core", "owner", {"github.com/Acme/App"}}};
  s.mode = "team";
  s.selected = "t1";
  return s;
}

// Masks off the file type bits, so the result compares directly with an octal mode. If stat fails,
// the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(TeamState, MissingFileIsSignedOut) {
  TempDir dir;
  // Nothing was saved at this path, so the open inside Load finds no file.
  Result<State> s = Load(dir.Sub("state"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(*s, State{});
  EXPECT_FALSE(s->SignedIn());
  EXPECT_EQ(s->TopicMode(), kModeSignedOut);
}

TEST(TeamState, FileOthersMayReadIsRefusedUnread) {
  TempDir dir;
  const std::string file = dir.Sub("team.json");
  // Saved once; the loop changes only the mode, so any difference in the outcome comes from the
  // mode check.
  ASSERT_TRUE(Save(dir.path(), signedIn()).has_value());
  struct modeCase {
    mode_t mode;
    bool read;
  };
  // 0400 shows that owner write is not required, while 0640 and 0604 show that a single read bit
  // for the group or for others is enough to refuse.
  for (const modeCase& c : {modeCase{0600, true}, modeCase{0400, true}, modeCase{0644, false},
                            modeCase{0640, false}, modeCase{0604, false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    Result<State> s = Load(dir.path());
    if (c.read) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(s->key.Reveal(), "mk_live_7f3a");
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), Code::kFailedPrecondition);
    char octal[8];
    // The width of four gives the leading zero, so 0644 prints as "0644", as in the sentence.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(s.error().text(),
              file + " is mode " + octal +
                  ", which lets other accounts on this machine read this machine's team key — the "
                  "key speaks for you to your whole team. Run `chmod 600 " +
                  file + "` and try again");
    // The error must remain a refusal after its code is set, or SentenceOf could not find the
    // sentence in it.
    ASSERT_NE(AsRefusal(s.error()), nullptr);
  }
}

TEST(TeamState, UndecodableFileSaysSo) {
  TempDir dir;
  const std::string file = dir.Sub("team.json");
  // Covers broken JSON, a wrong type for the teams, a wrong type for the key, and an empty file,
  // which must not pass for a missing one.
  for (const char* text : {"{", R"({"teams": 3})", R"({"key": 42})", ""}) {
    SCOPED_TRACE(text);
    WriteFile(file, text);
    // The mode has to pass Load's check, or the refusal would come before any decoding.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    Result<State> s = Load(dir.path());
    ASSERT_FALSE(s.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the decoder's own words open.
    EXPECT_EQ(s.error().text().rfind(file + " does not read as team state: ", 0), 0u)
        << s.error().text();
  }
  // A truncated copy of a good file never reads as a state with a key.
  ASSERT_TRUE(Save(dir.path(), signedIn()).has_value());
  const std::string whole = ReadFile(file);
  // The bound keeps the closing brace out of each cut; losing just the final newline would still
  // leave complete JSON. Steps of 7 sample the file, starting with empty text.
  for (size_t cut = 0; cut + 2 < whole.size(); cut += 7) {
    WriteFile(file, whole.substr(0, cut));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    Result<State> s = Load(dir.path());
    EXPECT_FALSE(s.has_value()) << cut;
  }
}

TEST(TeamState, SaveWritesTheKeyOnlyInTheFile) {
  TempDir dir;
  // Two nested folders that do not exist yet, so Save has to create both.
  const std::string state_dir = dir.Sub("deep/state");
  const State s = signedIn();
  ASSERT_TRUE(Save(state_dir, s).has_value());
  const std::string file = state_dir + "/team.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(state_dir), 0700u);  // a folder it makes for the key is the owner's alone
  const std::string text = ReadFile(file);
  // The newline, the two spaces and the comma pin the key as a top-level member with another one
  // after it.
  EXPECT_NE(text.find("\n  \"key\": \"mk_live_7f3a\",\n"), std::string::npos) << text;
  // The address is stored as spelled, trailing slash included; ServiceURL drops the slash only
  // when asked for the address.
  EXPECT_EQ(text.rfind("{\n  \"service\": \"https://teams.example.test/\",\n", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // 500,000,000 nanoseconds are written as ".5", without trailing zeros.
  EXPECT_NE(text.find("\"signed_in_at\": \"2026-05-01T09:30:00.5Z\""), std::string::npos);
  // An empty list is left out of the file altogether.
  EXPECT_EQ(text.find("hidden_plans"), std::string::npos);

  Result<State> back = Load(state_dir);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);

  // Every other form withholds it.
  std::ostringstream printed;
  printed << s;
  EXPECT_EQ(printed.str().find("mk_live"), std::string::npos);
  // Printing uses the compact form, so no space follows the colon here, unlike in the file.
  EXPECT_NE(printed.str().find("\"key\":\"[withheld]\""), std::string::npos) << printed.str();
  EXPECT_EQ(json::Encode(s).value().find("mk_live"), std::string::npos);
  std::ostringstream key;
  key << s.key;
  EXPECT_EQ(key.str(), "[withheld]");

  // The identity reader takes the same file as the verified sign-in.
  std::optional<identity::Identity> id = identity::ReadTeamStateFile(state_dir);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Login, "ana");
  EXPECT_EQ(id->Display, "Ana Lima");
  EXPECT_EQ(id->Provenance, identity::kVerifiedGithub);
}

TEST(TeamState, TeamsListKeepsAbsentAndEmptyApart) {
  TempDir dir;
  State s = signedIn();
  // An absent list must be written as null and a present empty one as [], since the two carry
  // different meanings.
  s.teams.reset();
  ASSERT_TRUE(Save(dir.path(), s).has_value());
  EXPECT_NE(ReadFile(dir.Sub("team.json")).find("\"teams\": null"), std::string::npos);
  s.teams = std::vector<Membership>{};
  ASSERT_TRUE(Save(dir.path(), s).has_value());
  EXPECT_NE(ReadFile(dir.Sub("team.json")).find("\"teams\": []"), std::string::npos);
  Result<State> back = Load(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Teams().empty());
  // The machine is still signed in, so an empty list gives kModeNone and not kModeSignedOut.
  EXPECT_EQ(back->TopicMode(), kModeNone);
}

TEST(TeamState, ModeWords) {
  struct modeCase {
    std::string login, key, mode;
    bool teams;
    std::string_view want;
    bool solo;
  };
  // A blank key or login wins over the teams and the mode. "solo" without teams reports kModeNone
  // although the switch itself is on, and "solitary" shows that the whole word must match.
  const modeCase cases[] = {
      {"ana", "k", "team", true, kModeTeam, false},
      {"ana", "  ", "team", true, kModeSignedOut, false},
      {" ", "k", "team", true, kModeSignedOut, false},
      {"ana", "k", "solo", false, kModeNone, true},
      {"ana", "k", " SOLO ", true, kModeSolo, true},
      {"ana", "k", "Solo", true, kModeSolo, true},
      {"ana", "k", "solitary", true, kModeTeam, false},
      {"ana", "k", "", true, kModeTeam, false},
  };
  for (const modeCase& c : cases) {
    SCOPED_TRACE(c.login + "|" + c.key + "|" + c.mode);
    State s;
    s.login = c.login;
    s.key = Secret(c.key);
    s.mode = c.mode;
    // Without teams the list stays absent, not empty; both must lead to the same mode.
    if (c.teams) s.teams = std::vector<Membership>{{"t1", "Core", "member", {}}};
    EXPECT_EQ(s.TopicMode(), c.want);
    EXPECT_EQ(s.SoloSwitch(), c.solo);
  }
}

TEST(TeamState, ServiceAddressAndHost) {
  struct urlCase {
    std::string env, service, want, host;
  };
  // Runs from the hosted default through the saved address to the environment. The double slash
  // loses only one, and the variable made of spaces falls back to the saved address.
  const urlCase cases[] = {
      {"", "", std::string(kHostedServiceURL), "team.kesh.dev"},
      {"", " https://svc.test/ ", "https://svc.test", "svc.test"},
      {"http://127.0.0.1:8080/", "https://svc.test", "http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://127.0.0.1:8080//", "", "http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"   ", "https://svc.test/base/", "https://svc.test/base", "svc.test/base"},
  };
  for (const urlCase& c : cases) {
    SCOPED_TRACE(c.env + "|" + c.service);
    State s;
    s.service = c.service;
    // Uses a made-up environment, so a variable set on the machine running the test cannot change
    // the result.
    const platform::EnvLookup env = platform::MapEnv({{std::string(kServiceURLEnv), c.env}});
    EXPECT_EQ(s.ServiceURL(env), c.want);
    EXPECT_EQ(hostOf(s.ServiceURL(env)), c.host);
  }
  EXPECT_EQ(hostOf(" svc.test/ "), "svc.test");
  // Only one slash is dropped here too, as in ServiceURL.
  EXPECT_EQ(hostOf("svc.test//"), "svc.test/");
  EXPECT_TRUE(sameService("HTTPS://Svc.test/", " https://svc.test"));
  EXPECT_FALSE(sameService("https://svc.test", "https://other.test"));
}

TEST(TeamState, MembershipRemotes) {
  // One entry is padded and in mixed case, one is empty and one is plain, so both sides of the
  // comparison need folding.
  const Membership m{"t1", "Core", "member", {" github.com/Acme/App ", "", "github.com/acme/lib"}};
  EXPECT_TRUE(m.Has("GITHUB.com/acme/app"));
  EXPECT_TRUE(m.Has("  github.com/acme/lib"));
  EXPECT_FALSE(m.Has(""));
  // The empty entry in repos must not match a remote made of spaces.
  EXPECT_FALSE(m.Has("   "));
  EXPECT_FALSE(m.Has("github.com/acme/other"));
  // The entry comes back exactly as the team has it, padding included.
  EXPECT_EQ(m.Canonical("github.com/ACME/app"), " github.com/Acme/App ");
  EXPECT_EQ(m.Canonical("github.com/acme/other"), "github.com/acme/other");

  State s;
  // The second id differs from the first only in case, so a lookup that ignored case would return
  // the wrong team.
  s.teams = std::vector<Membership>{m, {"T1", "Other", "member", {}}};
  ASSERT_TRUE(s.Find("T1").has_value());
  EXPECT_EQ(s.Find("T1")->name, "Other");
  EXPECT_FALSE(s.Find("t2").has_value());
}

TEST(TeamState, SignInKeepsOrDropsTheTeams) {
  struct signInCase {
    std::string name, was_service, was_login, address, login;
    bool changed;
  };
  // A difference in case or a trailing slash is the same identity. The first and last cases leave
  // out old values, and a missing value does not count as a change.
  const signInCase cases[] = {
      {"first sign-in", "", "", "https://svc.test", "ana", false},
      {"same login, address in another case and a slash", "https://svc.test", "ana",
       "HTTPS://SVC.test/", "Ana", false},
      {"another login", "https://svc.test", "ana", "https://svc.test", "bo", true},
      {"another service", "https://svc.test", "ana", "https://other.test", "ana", true},
      {"no old service, same login", "", "ana", "https://svc.test", "ana", false},
  };
  const Time now = FromCivil(2026, 6, 1, 8, 0, 0);
  for (const signInCase& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.service = c.was_service;
    s.login = c.was_login;
    // The reply below carries an empty e-mail, so this old one shows that the field is overwritten
    // and not merged.
    s.email = "old@example.test";
    s.teams = std::vector<Membership>{{"t1", "Core", "member", {}}, {"t2", "Ops", "member", {}}};
    s.selected = "t1";
    // Only the first sign-in starts without a mode; the other cases start as "solo", which has to
    // survive.
    s.mode = c.was_login.empty() ? "" : "solo";
    s.hidden_plans = {{"bo/m1/P-1", now, std::nullopt}};
    s.plans_mine = true;
    const IdentityChange ch =
        applySignIn(s, c.address, {Secret("new-key"), c.login, "Name", ""}, now);
    EXPECT_EQ(ch.changed, c.changed);
    // Even the first sign-in keeps both teams, because no earlier identity is known to differ
    // from.
    EXPECT_EQ(s.Teams().size(), c.changed ? 0u : 2u);
    EXPECT_EQ(s.selected, c.changed ? "" : "t1");
    EXPECT_EQ(s.hidden_plans.size(), 1u);
    EXPECT_TRUE(s.plans_mine);
    EXPECT_EQ(s.service, c.address);
    EXPECT_EQ(s.key.Reveal(), "new-key");
    EXPECT_EQ(s.login, c.login);
    EXPECT_EQ(s.email, "");
    EXPECT_EQ(s.signed_in_at, now);
    EXPECT_EQ(s.mode, c.was_login.empty() ? "team" : "solo");
    // The old host, the old login and the count are filled in only for a change, so they are not
    // checked otherwise.
    if (c.changed) {
      EXPECT_EQ(ch.dropped, 2);
      EXPECT_EQ(ch.was_host, hostOf(c.was_service));
      EXPECT_EQ(ch.was_login, c.was_login);
    }
  }
}

}  // namespace
}  // namespace kesh::team
