#pragma once
// SaveCorrections with a step run between the location check and the
// write, so tests can change the checkout under the save.

#include <functional>
#include <string>

#include "agentmap/corrections.h"

namespace kesh::agentmap::internal {

[[nodiscard]] Status SaveCorrectionsWith(const std::string& checkout, Corrections doc,
                                         const std::function<void()>& before_write);

}  // namespace kesh::agentmap::internal
