#pragma once
// A repository candidate of the install question, as the write-consent
// selection reads it. A plain value.

#include <string>

namespace kesh::onboard {

struct Candidate {
  std::string Path;      // the candidate's folder
  std::string Excluded;  // why it is excluded; empty when it is offered
};

}  // namespace kesh::onboard
