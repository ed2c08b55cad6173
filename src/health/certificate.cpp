/*
 * Ignores the Inputs and returns a fixed "ok" card whose headline is kNothingToSign.
 */
#include "health/certificate.h"

#include "health/words.h"

namespace kesh::health {

wire::Card CertificateCard(const Inputs&, Time at) {
  wire::Card c = NewCard("certificate", "certificate", "", at);
  c.state = "ok";
  c.headline = std::string(kNothingToSign);
  return c;
}

}  // namespace kesh::health
