#include "health/certificate.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "health/words.h"

namespace kesh::health {
namespace {

// No keychain here: there is no signing identity to find.
Result<std::string> DeveloperIDName() { return std::string(); }
// Only reached with a name, which the default lookup never gives.
Result<Time> CertExpiry(const std::string&) { return Fail(Error("security find-certificate failed")); }

struct SigningMemo {
  std::mutex mu;
  SigningState st;  // guarded by mu
  IdentityLookup identity;
  ExpiryLookup expiry;
  std::function<Time()> now;
};

SigningMemo& Memo() {
  static SigningMemo m;
  return m;
}

std::pair<SigningState, std::optional<Error>> Failed(SigningState& st, Error err, Time now) {
  const bool edge = !st.err;
  st.err = err;
  st.failedAt = now;
  return {st, edge ? std::optional<Error>(std::move(err)) : std::nullopt};
}

std::string ErrText(const SigningState& m) { return m.err ? m.err->text() : "unknown error"; }

// "5 Mar 2027", in UTC.
std::string DateOf(Time t) { return FormatLayout(t, "2 Jan 2006", 0); }

}  // namespace

// The refresh, telling the present it ran on.
std::pair<SigningState, std::optional<Error>> RefreshSigningAt(Time& now);

bool SigningState::Stale(Time now) const {
  if (IsZero(answeredAt) && IsZero(failedAt)) return true;
  if (!IsZero(failedAt) && failedAt >= answeredAt && now - failedAt >= kSigningRetry) return true;
  if (!IsZero(answeredAt) && now - answeredAt >= kSigningKeep) return true;
  return false;
}

std::pair<SigningState, std::optional<Error>> RefreshSigning() {
  Time now;
  return RefreshSigningAt(now);
}

std::pair<SigningState, std::optional<Error>> RefreshSigningAt(Time& now) {
  SigningMemo& m = Memo();
  std::lock_guard lock(m.mu);
  now = m.now ? m.now() : kesh::Now();
  SigningState& st = m.st;
  if (!st.Stale(now)) return {st, std::nullopt};
  const bool expiry_only = !IsZero(st.answeredAt) && now - st.answeredAt < kSigningKeep && !st.name.empty();
  if (!expiry_only) {
    Result<std::string> name = m.identity ? m.identity() : DeveloperIDName();
    if (!name) return Failed(st, name.error(), now);
    if (IsZero(st.answeredAt) || *name != st.name) {
      st.expiry = Time{};
      st.expiryKnown = false;
    }
    st.answeredAt = now;
    st.name = *name;
    if (st.name.empty()) {
      st.err.reset();
      st.failedAt = Time{};
      return {st, std::nullopt};
    }
  }
  Result<Time> exp = m.expiry ? m.expiry(st.name) : CertExpiry(st.name);
  if (!exp) return Failed(st, exp.error(), now);
  st.answeredAt = now;
  st.expiry = *exp;
  st.expiryKnown = true;
  st.err.reset();
  st.failedAt = Time{};
  return {st, std::nullopt};
}

std::string SigningRetryText() { return fmt::format("{} min", kSigningRetry / kMinute); }

Error KeychainTimedOut() { return Error(Code::kDeadlineExceeded, "timed out after " + HumanAgo(kKeychainDeadline)); }

wire::Card CertificateCard(const Inputs& in, Time at) {
  wire::Card c = NewCard("certificate", "certificate", "", at);
  Time real_now;
  auto [m, probe_err] = RefreshSigningAt(real_now);
  if (!IsZero(m.failedAt)) At(in.clk, at + (m.failedAt + kSigningRetry - real_now));
  if (!IsZero(m.answeredAt)) At(in.clk, at + (m.answeredAt + kSigningKeep - real_now));
  const bool looping = in.RefreshEvery != Duration::zero();
  const std::string action = looping ? "asking the keychain again every " + SigningRetryText()
                                     : "not asking again — this check runs once and exits";
  std::optional<Time> next;
  if (looping && !IsZero(m.failedAt)) next = m.failedAt + kSigningRetry;
  if (probe_err) {
    std::string line = "health: certificate: could not ask the keychain: " + probe_err->text();
    if (looping) line += "; asking again in " + SigningRetryText();
    Log(line);
  }
  if (!IsZero(m.answeredAt)) {
    if (m.name.empty()) {
      c.state = "ok";
      c.headline = "signing is not set up here — it is only needed to ship notarized builds of Kesh";
      c.detail = "no Developer ID Application identity in the keychain";
      return c;
    }
    if (m.expiryKnown) {
      c.expires_at = m.expiry;
      At(in.clk, m.expiry - 30 * 24 * kHour + kNanosecond);
      At(in.clk, m.expiry);
      c.detail = m.name;
      const std::string date = DateOf(m.expiry);
      const wire::Remediation renew{"command", "security find-identity -v -p codesigning",
                                    "renewal means recreating the certificate in Xcode — Kesh "
                                    "cannot do that for you"};
      const int64_t days_left = (m.expiry - at) / kHour / 24;
      if (!(at < m.expiry)) {
        c.state = "blocked";
        c.headline = "builds can no longer be notarized — the certificate expired " + date;
        c.remediation = renew;
        c.meanwhile = "a build made here will not open on anybody else's Mac";
        c.kesh_action = "nothing for Kesh to fix — it cannot renew a certificate";
      } else if (days_left > 29) {
        c.state = "ok";
        c.headline = "builds can be notarized until " + date;
      } else {
        c.state = "degraded";
        c.headline = "builds can be notarized only until " + date;
        c.remediation = renew;
        c.meanwhile = "after " + date + " a build made here will not open on anybody else's Mac";
        c.kesh_action = "nothing for Kesh to fix — it cannot renew a certificate";
      }
      return c;
    }
    c.state = "degraded";
    c.headline = "the signing certificate's expiry could not be read";
    c.detail = m.name + " · " + ErrText(m);
    c.remediation = wire::Remediation{
        "command", "security find-certificate -c \"" + m.name + "\" -p | openssl x509 -noout -enddate", ""};
    c.meanwhile = "there is no telling how long builds from this machine can still be notarized";
    c.kesh_action = action;
    c.next_attempt_at = next;
    return c;
  }
  c.state = "degraded";
  c.headline = "Kesh cannot tell whether builds made here can be notarized";
  c.detail = "could not ask the keychain: " + ErrText(m);
  c.remediation = wire::Remediation{"command", "security find-identity -v -p codesigning",
                                    "Kesh cannot repair the keychain service for you"};
  c.meanwhile = "the signing state on this card is unknown until the keychain answers";
  c.kesh_action = action;
  c.next_attempt_at = next;
  return c;
}

std::string ParseDeveloperID(std::string_view output) {
  std::string invalid;
  for (const std::string& line : Split(output, "\n")) {
    const size_t first = line.find('"');
    const size_t last = line.rfind('"');
    if (first == std::string::npos || last == first) continue;
    std::string name = line.substr(first + 1, last - first - 1);
    if (!name.starts_with("Developer ID Application")) continue;
    if (line.find("(CSSMERR_", last + 1) == std::string::npos) return name;
    if (invalid.empty()) invalid = std::move(name);
  }
  return invalid;
}

Result<Time> ParsePEMNotAfter(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(Error(Code::kInternal, "no memory for the keychain export"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) return Fail(Error(Code::kInvalidArgument, "no PEM block in keychain export"));
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) return Fail(Error(Code::kInvalidArgument, "x509: malformed certificate"));
  struct tm tm {};
  const int got = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  X509_free(cert);
  if (!got) return Fail(Error(Code::kInvalidArgument, "x509: malformed validity"));
  return FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace internal {

void SetSigningForTesting(IdentityLookup identity, ExpiryLookup expiry, std::function<Time()> now) {
  SigningMemo& m = Memo();
  std::lock_guard lock(m.mu);
  m.identity = std::move(identity);
  m.expiry = std::move(expiry);
  m.now = std::move(now);
  m.st = SigningState{};
}

}  // namespace internal

}  // namespace kesh::health
