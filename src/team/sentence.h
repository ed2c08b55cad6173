#pragma once
// The one sentence a failed team request or team verb shows the person.
// Pure; safe for concurrent use.

#include <string>

#include "base/error.h"

namespace kesh::team {

// The sentence of the first refusal in err's chain (the service's, the
// runner's or the client's own), else err's own text.
std::string SentenceOf(const Error& err);

}  // namespace kesh::team
