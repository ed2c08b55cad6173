#include "health/certificate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "health/testing/inputs.h"

namespace kesh::health {
namespace {

const Time kCertT = FromCivil(2026, 3, 5, 12, 0, 0);
const std::string kName = "Developer ID Application: Ada (ABC123)";

class CertificateCardTest : public ::testing::Test {
 protected:
  void Use(IdentityLookup id, ExpiryLookup exp) {
    internal::SetSigningForTesting(
        [this, id = std::move(id)]() -> Result<std::string> {
          ++identity_calls_;
          return id();
        },
        [this, exp = std::move(exp)](const std::string& n) -> Result<Time> {
          ++expiry_calls_;
          return exp(n);
        },
        [this] { return now_; });
  }
  void TearDown() override { internal::SetSigningForTesting({}, {}, {}); }
  wire::Card Card(Duration every = 2 * kMinute) {
    Inputs in = testing::Healthy(now_);
    in.RefreshEvery = every;
    clock_ = FlipClock{now_, Time{}};
    in.clk = &clock_;
    return CertificateCard(in, now_);
  }

  Time now_ = kCertT;
  FlipClock clock_;
  int identity_calls_ = 0;
  int expiry_calls_ = 0;
};

TEST_F(CertificateCardTest, ThisPlatformHasNoIdentityAndStartsNothing) {
  internal::SetSigningForTesting({}, {}, [this] { return now_; });
  wire::Card c = Card();
  EXPECT_EQ(c.state, "ok");
  EXPECT_EQ(c.headline, "signing is not set up here — it is only needed to ship notarized builds of Kesh");
  EXPECT_EQ(c.detail, "no Developer ID Application identity in the keychain");
  EXPECT_EQ(clock_.next, now_ + 24 * kHour);
}

TEST_F(CertificateCardTest, ExpiryBranches) {
  struct Case {
    std::string name;
    Duration left;
    std::string state, headline;
  } cases[] = {
      {"valid", 200 * 24 * kHour, "ok", "builds can be notarized until 21 Sep 2026"},
      {"30 days left", 30 * 24 * kHour, "ok", "builds can be notarized until 4 Apr 2026"},
      {"a nanosecond less", 30 * 24 * kHour - kNanosecond, "degraded", "builds can be notarized only until 4 Apr 2026"},
      {"expired", Duration::zero(), "blocked", "builds can no longer be notarized — the certificate expired 5 Mar 2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use([] { return kName; }, [&](const std::string&) { return kCertT + c.left; });
    wire::Card card = Card();
    EXPECT_EQ(card.state, c.state);
    EXPECT_EQ(card.headline, c.headline);
    EXPECT_EQ(card.detail, kName);
    EXPECT_EQ(card.expires_at, kCertT + c.left);
    if (c.name == "30 days left") {
      EXPECT_EQ(clock_.next, kCertT + kNanosecond);
    }
    if (c.state != "ok") {
      EXPECT_EQ(card.remediation->text, "security find-identity -v -p codesigning");
    }
  }
}

TEST_F(CertificateCardTest, FailedExpiryReadRetriesOnlyTheExpiry) {
  bool fail = true;
  Use([] { return kName; }, [&](const std::string&) -> Result<Time> {
    if (fail) return Fail(Error("security find-certificate failed"));
    return kCertT + 400 * 24 * kHour;
  });
  LogCapture log;
  wire::Card c = Card();
  EXPECT_EQ(c.state, "degraded");
  EXPECT_EQ(c.headline, "the signing certificate's expiry could not be read");
  EXPECT_EQ(c.detail, kName + " · security find-certificate failed");
  EXPECT_EQ(c.remediation->text, "security find-certificate -c \"" + kName + "\" -p | openssl x509 -noout -enddate");
  EXPECT_EQ(c.next_attempt_at, kCertT + 5 * kMinute);
  EXPECT_EQ(c.kesh_action, "asking the keychain again every 5 min");
  EXPECT_TRUE(log.Contains("health: certificate: could not ask the keychain: security find-certificate "
                           "failed; asking again in 5 min"));
  // Within the five minutes the memo answers; the second failure is not logged.
  now_ += 4 * kMinute;
  (void)Card();
  EXPECT_EQ(expiry_calls_, 1);
  now_ += kMinute;
  log.Clear();
  (void)Card();
  EXPECT_EQ(expiry_calls_, 2);
  EXPECT_FALSE(log.Contains("certificate"));
  fail = false;
  now_ += 5 * kMinute;
  EXPECT_EQ(Card().state, "ok");
  EXPECT_EQ(identity_calls_, 1);
}

TEST_F(CertificateCardTest, NeverAnsweredAndOneShot) {
  Use([]() -> Result<std::string> { return Fail(KeychainTimedOut()); }, [](const std::string&) { return kCertT; });
  wire::Card c = Card(Duration::zero());
  EXPECT_EQ(c.state, "degraded");
  EXPECT_EQ(c.headline, "Kesh cannot tell whether builds made here can be notarized");
  EXPECT_EQ(c.detail, "could not ask the keychain: timed out after 2 s");
  EXPECT_EQ(c.kesh_action, "not asking again — this check runs once and exits");
  EXPECT_FALSE(c.next_attempt_at.has_value());
}

TEST_F(CertificateCardTest, AnOldAnswerIsAskedForAtEveryBuildUntilItAnswers) {
  bool fail = false;
  Use([&]() -> Result<std::string> {
    if (fail) return Fail(Error("security: no keychain"));
    return kName;
  }, [](const std::string&) { return kCertT + 400 * 24 * kHour; });
  EXPECT_EQ(Card().state, "ok");
  fail = true;
  now_ += 24 * kHour;
  EXPECT_EQ(Card().state, "ok");  // the old answer stays on the card
  now_ += kMinute;
  EXPECT_EQ(Card().state, "ok");
  EXPECT_EQ(identity_calls_, 3);
}

TEST(SigningParsers, DeveloperIDAndPEM) {
  EXPECT_EQ(ParseDeveloperID("  1) AB \"Apple Development: x\"\n"
                             "  2) CD \"Developer ID Application: Old (1)\" (CSSMERR_TP_CERT_EXPIRED)\n"
                             "  3) EF \"Developer ID Application: New (2)\"\n"),
            "Developer ID Application: New (2)");
  EXPECT_EQ(ParseDeveloperID("  2) CD \"Developer ID Application: Old (1)\" (CSSMERR_TP_CERT_EXPIRED)\n"),
            "Developer ID Application: Old (1)");
  EXPECT_EQ(ParseDeveloperID("0 valid identities found\n"), "");

  std::ifstream f(std::string(KESH_HEALTH_TESTDATA) + "/identity.pem");
  std::stringstream pem;
  pem << f.rdbuf();
  Result<Time> t = ParsePEMNotAfter(pem.str());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(FormatRFC3339(*t), "2027-01-16T20:10:16Z");

  Result<Time> none = ParsePEMNotAfter("no certificate here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no PEM block in keychain export");
  // A block cut short is not a certificate.
  std::string cut = pem.str();
  cut.erase(cut.size() / 2, 80);
  EXPECT_FALSE(ParsePEMNotAfter(cut));
}

}  // namespace
}  // namespace kesh::health
