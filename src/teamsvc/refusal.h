#pragma once
// The team service's refusal: one full sentence for a person, shown
// verbatim, and the HTTP status it is answered with (409 when it names
// none). It is a kesh::Refusal, so every component's refusal check sees it.
// Plain values; safe to share.

#include <string>

#include "base/error.h"

namespace kesh::teamsvc {

struct Refusal : kesh::Refusal {
  int status = 0;  // 0: none chosen
};

// The status a refusal is answered with: its own, else 409.
int HTTPStatus(const kesh::Refusal& r);

// A refusal with that sentence and status (0 for none).
Error MakeTeamRefusal(int status, std::string sentence);
inline Error Refuse(std::string s) { return MakeTeamRefusal(0, std::move(s)); }
inline Error Unauthorized(std::string s) { return MakeTeamRefusal(401, std::move(s)); }
inline Error Forbid(std::string s) { return MakeTeamRefusal(403, std::move(s)); }
inline Error NotFound(std::string s) { return MakeTeamRefusal(404, std::move(s)); }
inline Error TooLarge(std::string s) { return MakeTeamRefusal(413, std::move(s)); }
inline Error Unprocessable(std::string s) { return MakeTeamRefusal(422, std::move(s)); }
inline Error Unavailable(std::string s) { return MakeTeamRefusal(503, std::move(s)); }

// What a command shows for err: the sentence of its refusal, else its text.
std::string TeamSentence(const Error& err);

}  // namespace kesh::teamsvc
