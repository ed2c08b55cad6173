/*
 * Frames values as length-prefixed fields, feeds them to one SHA-256 and gives the digest as text.
 * InputsFrom goes through Closure::inputsOf, which sets the roster, the fact hashes and the
 * closure's missing references side by side for Fingerprint to stream. rosterKey takes the same
 * path with the other two lists empty, while matcherKey builds a stream of its own.
 */
#include "agentmap/fingerprint.h"

#include <string_view>

#include "base/hash.h"

namespace kesh::agentmap {
namespace {

// Each field is its byte length, ":", its bytes and a zero byte, so no two
// different field lists can give the same stream.
void field(Sha256Hasher& h, std::string_view s) {
  h.Update(std::to_string(s.size()));
  h.Update(":");
  h.Update(s);
  // The length 1 is needed: a view of the bare literal would end before its zero byte and add
  // nothing.
  h.Update(std::string_view("\0", 1));
}

std::string counted(std::string_view name, size_t n) {
  return std::string(name) + std::to_string(n);
}

}  // namespace

std::string Inputs::Fingerprint() const {
  Sha256Hasher h;
  field(h, "schema=2");
  field(h, std::string("generator=") + std::string(kFingerprintGenerator));
  field(h, counted("roster=", Roster.size()));
  for (const RosterEntry& e : Roster) {
    field(h, e.ID);
    field(h, e.Name);
    field(h, e.Summary);
  }
  field(h, counted("facts=", Facts.size()));
  for (const FactHash& f : Facts) {
    field(h, f.Path);
    field(h, std::to_string(f.Line));
    field(h, f.Text);
  }
  field(h, counted("missing=", Missing.size()));
  for (const std::string& m : Missing) field(h, m);
  return "sha256:" + h.FinalHex();
}

Inputs Closure::inputsOf(const std::vector<RosterEntry>& roster, const Facts& facts) const {
  return Inputs{roster, facts.hashes(), Missing};
}

Inputs InputsFrom(const Closure& closure, const std::vector<RosterEntry>& roster) {
  return closure.inputsOf(roster, FactsFor(roster, closure, closure.ownerAliases(roster)));
}

std::string rosterKey(const std::vector<RosterEntry>& roster) {
  return Inputs{roster, {}, {}}.Fingerprint();
}

std::string matcherKey(const std::vector<RosterEntry>& roster,
                       const std::vector<FactAlias>& aliases) {
  Sha256Hasher h;
  for (const FactAlias& a : aliases) {
    field(h, a.alias);
    field(h, a.agent);
  }
  // A field opens with a digit, so a bare "|" can't be taken for one; below it closes an agent's
  // alias list, which has no count.
  h.Update("|roster|");
  for (const RosterEntry& e : roster) {
    field(h, e.ID);
    field(h, e.Name);
    for (const std::string& a : e.Aliases) field(h, a);
    h.Update("|");
  }
  return h.FinalHex();
}

}  // namespace kesh::agentmap
