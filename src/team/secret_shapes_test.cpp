#include "team/internal/secret_shapes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "team/guard.h"

namespace kesh::team {
namespace {

using internal::SecretShapeIn;
using internal::SecretShapes;

// Tokens whose last six characters are the CRC32 of the thirty before
// them, written in base62, as GitHub and npm issue them.
constexpr std::string_view kGhp = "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";
constexpr std::string_view kGho = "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";
constexpr std::string_view kGhs = "ghs_Mn3Bv7Cx1Zl5Kj9Hg2Fd6Sa4Qw8Er00SwTPP";
constexpr std::string_view kGhr = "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";
constexpr std::string_view kGhu = "ghu_Pw9Ol3Ik7Uj1Yh5Tg8Rf2Ed6Ws0Qa42ZG460";
constexpr std::string_view kNpm = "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";

std::string S(std::string_view v) { return std::string(v); }

struct shapeCase {
  std::string shape;  // the row that must find the canary first
  std::string canary;
  std::string near;  // one step from the canary: passes every rule
};

std::vector<shapeCase> shapeCases() {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string hex64 = "b7e4c0a1d2f39586" + Repeat("0a1b2c3d", 6);
  const std::string sas =
      "https://acme.blob.core.windows.net/c/x.txt?sv=2022-11-02&ss=b&sp=r&se=2026-01-01&sig=";
  return {
      {"github token", "rotate " + S(kGhp) + " today", "rotate " + S(kGhp.substr(0, 39)) + " today"},
      {"github token", "(" + S(kGho) + ")", "the gho_ prefix names OAuth tokens"},
      {"github token", "fix_" + S(kGhs), "fix_ghs_short"},
      {"github token", S(kGhr) + " is the refresh token", "ghr_ tokens refresh a user token"},
      {"github token", S(kGhu), "the gh_pages branch"},
      // Inside a longer word only the checksum tells a token from letters.
      {"github token by its checksum", "x" + S(kGhp), "x" + S(kGhp.substr(0, 39)) + "6"},
      {"github fine-grained token",
       "github_pat_AbCdEfGhIjKlMnOpQrStUv_WxYz0123456789aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789AbCdEfGhI",
       "the github_pat_ prefix names fine-grained tokens"},
      {"gitlab token", "glpat-xYz12AbC34dEf56GhI7k", "glpat-short"},
      {"gitlab token", "runner GR1348941xYz12AbC34dEf56GhI7k", "the GR1348941 prefix"},
      {"slack token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "the xoxb prefix"},
      {"slack token", "xapp-1-A0B1C2D3-123-abcdef", "the xapp prefix"},
      {"slack webhook", "post to https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX",
       "Document the hooks.slack.com/services endpoint"},
      {"stripe key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "sk_live_short"},
      {"stripe key", "whsec_AbCdEf0123456789GhIjKl0123456789", "whsec_ is the webhook prefix"},
      {"google key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "AIza is where Google keys begin"},
      {"google key", "GOCSPX-AbCdEf0123456789GhIjKlMnOpQr", "GOCSPX-short"},
      {"aws access key id", "key AKIAIOSFODNN7EXAMPLE in the log", "key AKIAIOSFODNN7EXAMPL in the log"},
      {"aws access key id", "ASIAY34FZKBOKMUTVV7A", "ASIA and AKIA name prefixes only"},
      {"aws secret under its name", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key=${AWS_SECRET}"},
      // Alone: forty characters of base64 from random bytes, not from words.
      {"aws secret access key", "leaked wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY again",
       "decode VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVy in the test"},
      {"aws secret access key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "revert 9fceb02d0ae598e95dc970b74767f19372d61af8 first"},
      {"azure account key",
       "DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2"
       "UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==;EndpointSuffix=core.windows.net",
       "Rotate the AccountKey for staging"},
      {"azure account key", "Endpoint=sb://acme.servicebus.windows.net/;SharedAccessKey=AbCd0123EfGh4567IjKl89MnOp+Q=",
       "SharedAccessKey=short"},
      {"azure shared access signature", sas + "bW9ja1NpZ25hdHVyZVZhbHVlMTIzNDU2Nzg5MA%3D%3D", sas + "x"},
      {"hugging face token", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz12345678", "hf_hub_download is the helper"},
      {"anthropic key", "sk-ant-api03-AbCdEf0123456789_-GhIjKlMnOpQrStUvWxYz0123456789AbCdEf",
       "the sk-ant- prefix names Anthropic keys"},
      {"openai key", "sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34", "sk-proj-short"},
      {"openai key, older form", "use sk-T3BlbkFJaB1cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1wX2",
       "sk-learn-compatible-estimator-suite"},
      {"sendgrid key", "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",
       "SG.Ab1Cd2Ef3Gh4Ij5Kl6Mn7O is cut short"},
      {"twilio api key", "SK" + hex32, "SK" + hex32.substr(1)},
      {"digitalocean token", "dop_v1_" + hex64, "dop_v1_" + hex64.substr(1)},
      {"digitalocean token", "doo_v1_" + hex64, "doo_v1_ names OAuth tokens"},
      {"npm token", S(kNpm), "npm_install is a script name"},
      {"npm token by its checksum", "x" + S(kNpm), "x" + S(kNpm.substr(0, 39)) + "X"},
      {"pypi token", "pypi-AgEIcHlwaS5vcmcCJDk2ZTQ4MWY1LTU3YjgtNGQxNS1hMjQ0LTYwNjI1ZjEwN2ZkMQ", "pypi-mirror"},
      {"json web token",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "eyJhbGciOi.only two parts"},
      {"private key block", "-----BEGIN RSA PRIVATE KEY----- MIIEpAIBAAKCAQEA", "-----BEGIN PUBLIC KEY-----"},
      {"private key block", "-----BEGIN OPENSSH\nPRIVATE KEY-----\nb3BlbnNzaC1r", "Rotate the private key monthly"},
      {"private key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
      {"password in a url", "clone https://bob:hunter2@host/x", "clone https://bob@host/x"},
      {"password in a url", "ssh://git:pw@example.com/repo", "https://host:8080/x"},
      {"authorization header", "curl -H 'Authorization: token 8f2c1a9e7b'", "Authorization: rework the middleware"},
      {"authorization header", "Authorization: Bearer abc.DEF_abc.DEF_abc.DEF_", "Authorization: Bearer auth"},
      {"authorization header", "Proxy-Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l", "Proxy-Authorization header support"},
      {"bearer credential", "send bearer Zz09Zz09Zz09Zz09Zz09", "the bearer of bad news"},
      {"bearer credential", "Bearer eyJhbGciOiJIUzI1NiJ9x", "Bearer tokenization-pipeline-improvements"},
      {"basic credential", "Basic dXNlcjpodW50ZXIy", "Add basic iOS support"},
      {"basic credential", "try basic YWxhZGRpbjpvcGVuc2VzYW1l now", "Basic PostgreSQL setup"},
      // "zoë:pässwörd": a password need not be ASCII.
      {"basic credential", "Basic em/Dqzpww6Rzc3fDtnJk", "Basic MacBook setup"},
      {"secret assignment", "set password=hunter2 in staging", "set the password, then log in"},
      {"secret assignment", "db_password: s3cret!", "password: ask the owner"},
      {"secret assignment", "PASSWORD=letmein", "password=${DB_PASSWORD}"},
      {"secret assignment", "set password = 'qwerty' first", "password= is refused"},
      {"secret assignment", "\"password\": \"letmein\"", "\"password\": \"****\""},
      {"secret assignment", "{\"api_key\": \"9f8e7d6c5b4a\"}", "\"token\": is the field's name"},
      {"secret assignment", "client_secret = 'Zx81_qPw02'", "Secret = 'abc'"},
      {"secret assignment", "PRIVATE_KEY=Mx82Lp09Qz", "private key: rotate it"},
      {"secret assignment", "access key: Ab12Cd34Ef56Gh", "access key: v2 rotation plan"},
      {"secret assignment", "account_key=Zz81Yy72", "account key: staging only"},
      {"secret assignment", "token: x9K2mQ7pL4vR8sT1", "Token: v2 migration plan"},
      {"secret assignment", "Secret: re3-En4ble!x", "Secret: re-enable rotation"},
      {"secret assignment", "api key = 'k3y-9QzX'", "api key: OAuth2 flow"},
      {"secret assignment", "?sig=Ab12Cd34Ef56", "sig: Ana"},
  };
}

// Every row of the table is exercised, its canary found by that row first
// and withheld through the guard; its near miss passes the guard whole.
TEST(SecretShapes, EachShapeWithholdsItsCanaryAndPassesItsNearMiss) {
  std::set<std::string> seen;
  for (const shapeCase& c : shapeCases()) {
    SCOPED_TRACE(c.shape + ": " + c.canary + " / " + c.near);
    EXPECT_EQ(SecretShapeIn(c.canary), c.shape);
    EXPECT_NE(inspectRules(c.canary, kTitleLimit).fault, textFault::kNone);
    EXPECT_FALSE(allowsFreeText(c.canary));
    EXPECT_EQ(SecretShapeIn(c.near), "");
    const inspectAnswer near = inspectRules(c.near, kTitleLimit);
    EXPECT_EQ(near.fault, textFault::kNone) << near.why;
    seen.insert(c.shape);
  }
  for (const internal::secretShape& s : SecretShapes()) EXPECT_TRUE(seen.contains(std::string(s.name))) << s.name;
}

// An invisible character inside a token hides nothing: each format
// character is dropped before the shapes are looked for, and the text held
// back is the one that came, character for character.
TEST(SecretShapes, FormatCharactersInsideATokenAreDroppedFirst) {
  const std::string t(kGhp);
  for (std::string_view cf : {"\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF", "\u00AD", "\u202E", "\U000E0041"}) {
    SCOPED_TRACE(Quote(std::string(cf)));
    const std::string split = t.substr(0, 4) + std::string(cf) + t.substr(4, 10) + std::string(cf) + t.substr(14);
    EXPECT_EQ(SecretShapeIn(split), "github token");
    const inspectAnswer a = inspectRules(split, kTitleLimit);
    EXPECT_EQ(a.fault, textFault::kSecret);
    EXPECT_EQ(inspectAt("use " + split + " now", kTitleLimit).fault, textFault::kSecret);
    EXPECT_EQ(internal::WithoutFormatChars(split), t);
    // The character alone, or beside ordinary words, is no secret.
    EXPECT_EQ(inspectRules("Fix the" + std::string(cf) + " parser", kTitleLimit).fault, textFault::kNone);
  }
  // A shape split by a character that is not a format character stays
  // split: a space or a letter is seen.
  EXPECT_EQ(SecretShapeIn(t.substr(0, 4) + " " + t.substr(4)), "");
  EXPECT_EQ(internal::WithoutFormatChars("na\u00efve caf\u00e9 \xff"), "na\u00efve caf\u00e9 \xff");
}

// Real-looking task, plan and branch titles (product names, versions,
// acronyms, "basic …" and "token: …" prose, repository paths, commit hashes,
// UUIDs, colours, base64 of words) pass the guard whole: not one is held
// back, for a secret or for any other reason.
TEST(Inspect, OrdinaryTitlesPassWhole) {
  std::ifstream f(std::string(KESH_TEAM_TESTDATA) + "/prose_titles.txt");
  ASSERT_TRUE(f) << "no corpus";
  std::vector<std::string> titles;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) titles.push_back(line);
  ASSERT_GE(titles.size(), 300u);
  int withheld = 0;
  for (const std::string& t : titles) {
    const inspectAnswer a = inspectRules(t, kTitleLimit);
    if (a.fault == textFault::kNone) continue;
    ++withheld;
    ADD_FAILURE() << Quote(t) << " " << a.why << " (" << SecretShapeIn(t) << ")";
  }
  EXPECT_EQ(withheld, 0) << "of " << titles.size();
}

}  // namespace
}  // namespace kesh::team
