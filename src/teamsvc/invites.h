#pragma once
// Invitations and joining: an owner invites one GitHub login that can write
// to every repository of the team; a one-time code, kept only as a digest,
// is mailed or passed on by hand; the invited person joins with it.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "teamsvc/mailer.h"

namespace kesh::teamsvc {

// The product's web site, named on the join page and in the invitation mail.
inline constexpr std::string_view kWebSite = "https://kesh.dev";

struct InviteReq {
  std::string team, github_login, email;
};
KESH_JSON_RECORD(InviteReq, KESH_F(team, "team"), KESH_F(github_login, "github_login"),
                 KESH_F(email, "email", json::kOmitEmpty));

struct JoinReq {
  std::string code;
};
KESH_JSON_RECORD(JoinReq, KESH_F(code, "code"));

struct InviteView {
  std::string team, team_id, from, github_login, email;
  std::vector<std::string> repos;
  Time expires_at;
  std::string access, sentence, code;
  bool emailed = false;
  // The view a replay repeats: no code, and the sentence saying it was shown
  // once.
  InviteView ForReplay() const;
};
KESH_JSON_RECORD(InviteView, KESH_F(team, "team"), KESH_F(team_id, "team_id"), KESH_F(from, "from"),
                 KESH_F(github_login, "github_login"), KESH_F(email, "email", json::kOmitEmpty),
                 KESH_F(repos, "repos", json::kAlwaysArray), KESH_F(expires_at, "expires_at", json::kTimeNano),
                 KESH_F(access, "access"), KESH_F(sentence, "sentence"), KESH_F(code, "code", json::kOmitEmpty),
                 KESH_F(emailed, "emailed"));

// The invitation mail: recipient, subject and plain text.
Message InviteMessage(std::string_view address, std::string_view inviter, std::string_view team,
                      const std::vector<std::string>& remotes, std::string_view code, std::string_view public_host);

}  // namespace kesh::teamsvc
