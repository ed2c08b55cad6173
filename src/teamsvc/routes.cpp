#include "teamsvc/routes.h"

#include "base/strings.h"
#include "teamsvc/idempotency.h"
#include "teamsvc/keys.h"
#include "teamsvc/replies.h"

namespace kesh::teamsvc {
namespace {

struct TeamBody {
  std::string team;
};
KESH_JSON_RECORD(TeamBody, KESH_F(team, "team"));

RouteTable build() {
  RouteTable t;
  t.open.push_back({"POST", "/v1/login", [](Call& c) { Reply(c.res, c.svc.StartLogin(c.ctx)); }});
  t.open.push_back({"POST", "/v1/login:finish", [](Call& c) {
                      FinishLoginReq req;
                      if (Status st = ReadJSON(c.req, req); !st) return ReplyError(c.res, st.error());
                      Reply(c.res, c.svc.FinishLogin(c.ctx, req));
                    }});
  t.keyed.push_back({"GET", "/v1/repos:candidates", [](Call& c) { Reply(c.res, c.svc.Candidates(c.ctx, c.caller)); }});
  t.keyed.push_back({"GET", "/v1/teams", [](Call& c) {
                       Result<std::vector<TeamView>> r = c.svc.Teams(c.ctx, c.caller);
                       if (!r) return ReplyError(c.res, r.error());
                       ReplyJSON(c.res, std::optional<std::vector<TeamView>>(std::move(*r)));
                     }});
  t.keyed.push_back({"POST", "/v1/teams", [](Call& c) {
                       Write<TeamView>(c, [&]() -> Result<TeamView> {
                         CreateTeamReq req;
                         KESH_TRY(ReadJSON(c.req, req));
                         return c.svc.CreateTeam(c.ctx, req, c.caller);
                       });
                     }});
  t.team_actions.push_back({"rename", [](Call& c) {
                              Write<TeamView>(c, [&]() -> Result<TeamView> {
                                NameReq req;
                                KESH_TRY(ReadJSON(c.req, req));
                                return c.svc.RenameTeam(c.ctx, c.team, req.name, c.caller);
                              });
                            }});
  t.team_actions.push_back({"delete", [](Call& c) {
                              Write<SentenceReply>(c, [&]() -> Result<SentenceReply> {
                                KESH_ASSIGN_OR_RETURN(std::string s, c.svc.DeleteTeam(c.ctx, c.team, c.caller));
                                return SentenceReply{std::move(s)};
                              });
                            }});
  t.add_repo = [](Call& c) {
    Write<TeamView>(c, [&]() -> Result<TeamView> {
      RemoteReq req;
      KESH_TRY(ReadJSON(c.req, req));
      return c.svc.AddRepo(c.ctx, c.team, req.remote, c.caller);
    });
  };
  t.remove_repo = [](Call& c) {
    Write<TeamView>(c, [&]() -> Result<TeamView> { return c.svc.RemoveRepo(c.ctx, c.team, c.remote, c.caller); });
  };
  t.team_actions.push_back({"checkin", [](Call& c) {
                              CheckInReq req;
                              if (Status st = ReadJSON(c.req, req); !st) return ReplyError(c.res, st.error());
                              ReplyBoard(c.res, c.svc.CheckIn(c.ctx, c.team, c.caller, req));
                            }});
  t.checkin = [](Call& c) {
    const std::string_view key = c.req.Header("Authorization");
    if (BearerOf(key).empty()) return ReplyError(c.res, NoKeyRefusal());
    CheckInReq req;
    if (Status st = ReadJSON(c.req, req); !st) {
      // A call whose key is not known hears that first, as every keyed
      // call does.
      if (Result<Caller> who = c.svc.Authenticate(c.ctx, key); !who) return ReplyError(c.res, who.error());
      return ReplyError(c.res, st.error());
    }
    ReplyBoard(c.res, c.svc.CheckInWithKey(c.ctx, c.team, key, req));
  };
  t.put_plan = [](Call& c) {
    Result<std::string> body = ReadAll(c.req);
    if (!body) return ReplyError(c.res, body.error());
    if (Status st = c.svc.PutPlanCopy(c.ctx, c.team, c.pieces[0], *body, c.caller); !st)
      return ReplyError(c.res, st.error());
    c.res.SetHeader("Content-Type", "application/json");
    c.res.Write("{\"kept\":true}\n");
  };
  t.get_plan = [](Call& c) {
    Result<Service::StoredCopy> copy = c.svc.PlanCopy(c.ctx, c.team, c.pieces[0], c.pieces[1], c.caller);
    if (!copy) return ReplyError(c.res, copy.error());
    const std::string etag = "\"" + copy->hash + "\"";
    c.res.SetHeader("ETag", etag);
    const std::string_view asked = c.req.Header("If-None-Match");
    if (asked == etag || asked == copy->hash) return c.res.SetStatus(304);
    c.res.SetHeader("Content-Type", "application/json");
    c.res.Write(copy->body);
  };
  t.keyed.push_back({"GET", "/v1/invites", [](Call& c) {
                       Result<std::vector<InviteView>> r = c.svc.PendingInvites(c.ctx, c.caller);
                       if (!r) return ReplyError(c.res, r.error());
                       ReplyJSON(c.res, std::optional<std::vector<InviteView>>(std::move(*r)));
                     }});
  t.keyed.push_back({"POST", "/v1/invites", [](Call& c) {
                       Write<InviteView>(c, [&]() -> Result<InviteView> {
                         InviteReq req;
                         KESH_TRY(ReadJSON(c.req, req));
                         if (TrimSpace(req.team).empty())
                           return Fail(Unprocessable(
                               "an invitation names the team it is to — send `team` with the team's id."));
                         return c.svc.Invite(c.ctx, std::string(TrimSpace(req.team)), req, c.caller);
                       });
                     }});
  t.keyed.push_back({"POST", "/v1/join", [](Call& c) {
                       Write<TeamView>(c, [&]() -> Result<TeamView> {
                         JoinReq req;
                         KESH_TRY(ReadJSON(c.req, req));
                         return c.svc.Join(c.ctx, req.code, c.caller);
                       });
                     }});
  t.keyed.push_back({"POST", "/v1/leave", [](Call& c) {
                       Write<SentenceReply>(c, [&]() -> Result<SentenceReply> {
                         TeamBody req;
                         KESH_TRY(ReadJSON(c.req, req));
                         KESH_ASSIGN_OR_RETURN(std::string s, c.svc.Leave(c.ctx, req.team, c.caller));
                         return SentenceReply{std::move(s)};
                       });
                     }});
  using Action = Result<std::string> (Service::*)(const Context&, const std::string&, const std::string&,
                                                  const Caller&);
  const std::pair<std::string_view, Action> actions[] = {{"remove", &Service::RemovePerson},
                                                         {"promote", &Service::Promote},
                                                         {"demote", &Service::Demote},
                                                         {"unsuspend", &Service::Unsuspend}};
  for (const auto& [word, action] : actions) {
    t.person_verbs.push_back({word, [action](Call& c) {
                                Write<SentenceReply>(c, [&]() -> Result<SentenceReply> {
                                  TeamBody req;
                                  KESH_TRY(ReadJSON(c.req, req));
                                  if (TrimSpace(req.team).empty())
                                    return Fail(Unprocessable(
                                        "that call is about one team — send `team` with the team's id."));
                                  KESH_ASSIGN_OR_RETURN(std::string s,
                                                        (c.svc.*action)(c.ctx, req.team, c.person, c.caller));
                                  return SentenceReply{std::move(s)};
                                });
                              }});
  }
  return t;
}

}  // namespace

const RouteTable& BuiltRoutes() {
  static const RouteTable table = build();
  return table;
}

}  // namespace kesh::teamsvc
