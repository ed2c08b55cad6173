/*
 * Makes invitations to a team, mails them, lists those waiting for a person and turns a code into
 * a membership. Invite checks the owner, the invitee's write access and an hourly email limit,
 * commits the row and its event, and only then sends mail, so a failed email leaves a usable code
 * in the reply. Only the hash of the normalized code is stored, which means the plain code can't
 * be read back from the invites table. Join hashes what was typed the same way, matches the
 * signed-in login, and spends the code in the transaction that adds the member.
 */
#include "teamsvc/invites.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/access.h"
#include "teamsvc/forge.h"
#include "teamsvc/keyed_write.h"
#include "teamsvc/keys.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

// Counted from the moment Invite runs: 7 * 24 hours is 168 hours. InviteMessage spells out "7
// days" in its own text, so the two have to change together.
constexpr Duration kInviteLife = 7 * 24 * kHour;
// Shared by both places in Join that find a code spent: the early read and the guarded update
// inside the transaction.
constexpr std::string_view kUsedCode = "that invitation code has already been used. An owner can make another.";

}  // namespace

// Write stores this form as the readable body of the idempotency row, while the full reply is
// sealed for the requesting machine. The sentence is replaced and not appended to, because the one
// Invite builds can contain the code as well.
InviteView InviteView::ForReplay() const {
  InviteView v = *this;
  v.code.clear();
  v.sentence = fmt::format(
      "{} was already invited to {}. The code was shown once, when the invitation was made, and goes again only to "
      "the machine that made it. {}",
      github_login, team,
      emailed ? "The invitation was emailed when it was made."
              : "No email went out, so the code has to come from whoever made the invitation.");
  return v;
}

// Only builds the text; Invite does the sending. The code appears in the commands and links as
// well as on its own line, so the whole message is as sensitive as the code.
Message InviteMessage(std::string_view address, std::string_view inviter, std::string_view team,
                      const std::vector<std::string>& remotes, std::string_view code, std::string_view public_host) {
  Message m;
  m.to = std::string(address);
  m.subject = fmt::format("{} invited you to {} on Kesh", inviter, team);
  std::string t = fmt::format("{} invited you to the Kesh team \"{}\".\n\n", inviter, team);
  t += fmt::format("The team is about {}.\n\n", Join(remotes, ", "));
  // The command first: it works on every machine; the link only where the
  // desktop app runs to open it.
  t += fmt::format("Join from a terminal:\n  kesh team join {}\n\n", code);
  t += fmt::format("Or, where the desktop app runs, open:\n  kesh://join/{}\n\n", code);
  // With no public host configured there is no web page to point at, so the paragraph is left out
  // and the command and the desktop link remain.
  if (!public_host.empty())
    t += fmt::format("Or open this page, which shows the same code:\n  https://{}/join/{}\n\n", public_host, code);
  t += fmt::format("Your invitation code is {}. It works once and expires in 7 days.\n\n", code);
  t += "If you do not have Kesh yet:\n";
  t += fmt::format("  1. Get it from {}\n", kWebSite);
  t += "  2. Run `kesh login` and sign in with GitHub\n";
  t += fmt::format("  3. Run `kesh team join {}` (the desktop app shows the invitation on its Team page too)\n\n", code);
  t += "This email proves nothing on its own. Signing in with GitHub is what tells Kesh who you are.\n";
  m.text = std::move(t);
  return m;
}

Result<InviteView> Service::Invite(const Context& ctx, const std::string& team_id, const InviteReq& req,
                                   const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  KESH_TRY(RequireOwner(ctx, db(), team, c));
  // Two spellings are kept from here on: the typed one for messages, and the folded one for the
  // row, which PendingInvites matches against the caller's folded login.
  const std::string typed(TrimSpace(req.github_login));
  if (typed.empty()) return Fail(Unprocessable("an invitation names one person by their GitHub login."));
  const std::string stored_login = FoldLogin(typed);
  KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), team.id));
  const std::vector<std::string> remotes = RemotesOf(repos);
  if (remotes.empty())
    return Fail(Refuse(fmt::format(
        "{} has no repositories yet, so there is nothing to check {}'s write access against. Add a repository first.",
        team.name, typed)));
  std::string shown = typed;
  std::string published;
  // The person need not be known yet. When they are, their recorded spelling of the login replaces
  // the typed one and their email becomes the fallback address.
  KESH_ASSIGN_OR_RETURN(std::optional<Person> known, PersonByLogin(ctx, db(), typed));
  if (known) {
    Result<Membership> m = ReadMembership(ctx, db(), team.id, known->id);
    // The usual sense is reversed here: a membership that reads successfully is the refusal, "no
    // rows" is the way forward, and any other error is passed on.
    if (m) return Fail(Refuse(fmt::format("{} is already on {}.", known->login, team.name)));
    if (!Is(m.error(), sqldb::kErrNoRows)) return Fail(m.error());
    shown = known->login;
    published = known->email;
  }
  KESH_TRY(RequireWriteEverywhere(ctx, shown, remotes, team.name));
  const std::string email(TrimSpace(req.email));
  // A typed address wins over the published one. Both can be empty, for instance when the login is
  // unknown and no email was given; then nothing is mailed and the reply tells the owner to pass
  // on the code.
  const std::string address = email.empty() ? published : email;
  // Used in replies in place of the address itself, so an owner who typed no email is told "the
  // address GitHub publishes for" that login and doesn't see the address.
  const std::string words = email.empty() ? fmt::format("the address GitHub publishes for {}", shown) : email;
  const Time now = Now();
  if (!address.empty()) {
    // Counts per team and address, whatever login each invitation names. Rows whose email never
    // went out have no emailed_at and don't count. With 4 in the last hour this one goes ahead;
    // with 5 it is refused before a code is minted.
    Result<sqldb::Row> sent = db().QueryRow(
        ctx, "SELECT COUNT(*) FROM invites WHERE team_id = ? AND email = ? AND emailed_at > ?",
        {team.id, address, Stamp(now - kHour)});
    if (!sent) return Fail(Wrap(sent.error(), "teamsvc: counting recent invitations"));
    if (const int64_t n = sent->Int64(0); n >= 5)
      return Fail(Refuse(fmt::format(
          "{} has already been sent {} invitations to {} in the last hour, which is as many as Kesh will send one "
          "address. Try again later, or pass on a code you already made.",
          words, n, team.name)));
  }
  KESH_ASSIGN_OR_RETURN(std::string code, MintCode(Random()));
  // Normalized before hashing because Join does the same to what is typed; if the two differed, a
  // correct code would not be found.
  const std::string digest = HashOf(NormalizeCode(code));
  const Time expires = now + kInviteLife;
  InviteView v;
  v.team = team.name;
  v.team_id = team.id;
  v.from = c.login;
  v.github_login = shown;
  // Holds only what the owner typed. The row below stores the address actually chosen, which may
  // be the published one.
  v.email = email;
  v.repos = remotes;
  v.expires_at = expires;
  v.access = "write";
  v.code = code;
  v.sentence = fmt::format("{} can write to {}.", shown, EnglishList(remotes));
  {
    // What this machine's resend gets should the invitation commit and
    // its reply be lost before it is kept: the code, sealed for it.
    InviteView resend = v;
    // Worded as "was to be emailed" because this text is fixed before the send is tried, and its
    // outcome can't be known yet.
    resend.sentence += address.empty()
                           ? fmt::format(" GitHub publishes no address for {}, so no email was sent — pass them the "
                                         "code {}.",
                                         shown, code)
                           : fmt::format(" An invitation was to be emailed to {}; should it not arrive, pass them the "
                                         "code {}.",
                                         words, code);
    Result<std::string> text = json::Encode(resend);
    if (!text) return Fail(Wrap(text.error(), "teamsvc: keeping an invitation for a resend"));
    // Has to come before the transaction: MarkCommitted writes the sealed text along with the
    // key's committed mark. Without an idempotency key this does nothing.
    KESH_TRY(KeepSealedForResend(*text, Random()));
  }
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> put = tx.Exec(ctx,
                                  "INSERT INTO invites (code_hash, team_id, github_login, email, made_by, created_at, "
                                  "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                  {digest, team.id, stored_login, address, c.person_id, Stamp(now), Stamp(expires)});
    if (!put) return Fail(Wrap(put.error(), "teamsvc: making an invitation"));
    // Recorded in the same transaction as the row, so an invitation and its event commit together.
    // The event data carries the login and not the code.
    return Event(ctx, tx, "invited", team.id, c.person_id, c.login, EventData().Set("github_login", shown));
  }));
  if (address.empty()) {
    v.sentence += fmt::format(" GitHub publishes no address for {}, so no email was sent — pass them the code {}.",
                              shown, code);
    return v;
  }
  const std::string inviter = TrimSpace(c.name).empty() ? c.login : c.name;
  // Sent after the commit, so no email carries a code that was then rolled back.
  Status mailed = mailer().Send(ctx, InviteMessage(address, inviter, team.name, remotes, code, PublicHost()));
  // A mail failure is not a failed invitation: the row is committed, so the reply is still a
  // success, with the code and the reason in its sentence. emailed stays false, which also picks
  // the wording in ForReplay.
  if (!mailed) {
    v.sentence += fmt::format(" The email to {} did not go out ({}), so pass them the code {}.", words,
                              mailed.error().text(), code);
    return v;
  }
  v.emailed = true;
  // This stamp is what the hourly limit in Invite counts.
  Result<int64_t> marked =
      db().Exec(ctx, "UPDATE invites SET emailed_at = ? WHERE code_hash = ?", {Stamp(Now()), digest});
  if (!marked) return Fail(Wrap(marked.error(), "teamsvc: recording that an invitation was emailed"));
  v.sentence += fmt::format(" An invitation was emailed to {}.", words);
  return v;
}

// Lists unused, unexpired invitations for the caller's login, each with a fresh check of write
// access. The views carry no code, since the table has only its hash.
Result<std::vector<InviteView>> Service::PendingInvites(const Context& ctx, const Caller& c) {
  Result<sqldb::Rows> rows = db().Query(ctx,
                                        "SELECT i.team_id, t.name, i.email, p.github_login, i.expires_at FROM invites i "
                                        "JOIN teams t ON t.id = i.team_id JOIN people p ON p.id = i.made_by "
                                        "WHERE i.github_login = ? AND i.used_at IS NULL AND i.expires_at > ? "
                                        "ORDER BY i.created_at COLLATE \"C\", i.code_hash COLLATE \"C\"",
                                        {FoldLogin(c.login), Stamp(Now())});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading your invitations"));
  std::vector<InviteView> out;
  for (const sqldb::Row& r : rows->rows) {
    KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), r.Text(0)));
    InviteView v;
    v.team_id = r.Text(0);
    v.team = r.Text(1);
    v.email = r.Text(2);
    v.from = r.Text(3);
    v.expires_at = UnstampOrZero(r.Text(4));
    v.github_login = c.login;
    v.repos = RemotesOf(repos);
    Result<std::vector<std::string>> missing = PermissionsFor(ctx, c.login, v.repos);
    if (!missing) {
      // An unreachable forge must not hide the invitation, so it is listed with a sentence saying
      // the check is outstanding. Other errors fail the whole list.
      if (!ForgeUnreachable(missing.error())) return Fail(missing.error());
      v.access = "write";
      v.sentence = "GitHub could not be reached, so your write access could not be checked just now. Joining will "
                   "check it again.";
    } else if (!missing->empty()) {
      v.access = "lost";
      v.sentence = TeamSentence(NoWriteRefusal(c.login, *missing));
    } else {
      v.access = "write";
      v.sentence = "your write access: confirmed";
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<TeamView> Service::Join(const Context& ctx, const std::string& code_typed, const Caller& c) {
  const std::string code = NormalizeCode(code_typed);
  if (code.empty()) return Fail(Unprocessable("joining a team needs the code from the invitation."));
  const std::string digest = HashOf(code);
  Result<sqldb::Row> row = db().QueryRow(
      ctx, "SELECT team_id, github_login, expires_at, used_at FROM invites WHERE code_hash = ?", {digest});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows))
      return Fail(Refuse(
          "that is not an invitation code Kesh knows. Check it against the email, or ask an owner for another."));
    return Fail(Wrap(row.error(), "teamsvc: reading an invitation"));
  }
  const std::string team_id = row->Text(0), invited = row->Text(1);
  // Tested before expiry, so a code that is both used and expired is reported as used. This read
  // only gives an early answer; the update in the transaction decides.
  if (!row->IsNull(3)) return Fail(Refuse(std::string(kUsedCode)));
  const Time now = Now();
  if (Result<Time> expires = Unstamp(row->Text(2)); expires && now > *expires)
    return Fail(Refuse(fmt::format("that invitation expired on {}. An owner can make another.", FormatDate(*expires))));
  // Holding the code is not enough: the signed-in login must be the invited one, ignoring case.
  if (!EqualFold(invited, c.login))
    return Fail(Forbid(fmt::format(
        "that invitation was made for {}, and you are signed in as {}. An invitation is for one person — ask an owner "
        "for one of your own.",
        invited, c.login)));
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  Result<Membership> m = ReadMembership(ctx, db(), team.id, c.person_id);
  if (m) return Fail(Refuse(fmt::format("you are already on {}.", team.name)));
  if (!Is(m.error(), sqldb::kErrNoRows)) return Fail(m.error());
  KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), team.id));
  // Checked again although Invite did so, because access or the team's repositories may have
  // changed in the days between.
  KESH_TRY(RequireWriteEverywhere(ctx, c.login, RemotesOf(repos), team.name));
  const std::string at = Stamp(now);
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(JoinRoom(ctx, tx, team, c.person_id));
    Result<int64_t> used =
        tx.Exec(ctx, "UPDATE invites SET used_at = ? WHERE code_hash = ? AND used_at IS NULL", {at, digest});
    if (!used) return Fail(Wrap(used.error(), "teamsvc: using an invitation"));
    // Two joins can both pass the early check with one code. The used_at IS NULL condition lets
    // one update change a row; the other gets 0 and is refused before its membership is written.
    if (*used == 0) return Fail(Refuse(std::string(kUsedCode)));
    // The conflict branch handles someone whose earlier membership row still exists. It is reset
    // in full: role back to member whatever it was before, and the suspension and leaving marks
    // cleared.
    Result<int64_t> put = tx.Exec(ctx,
                                  "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, "
                                  "access_note, joined_at) VALUES (?, ?, 'member', 'write', ?, '', ?) "
                                  "ON CONFLICT (person_id, team_id) DO UPDATE SET role = 'member', access = 'write', "
                                  "access_checked_at = excluded.access_checked_at, access_note = '', "
                                  "joined_at = excluded.joined_at, suspended_since = NULL, left_at = NULL",
                                  {c.person_id, team.id, at, at});
    if (!put) return Fail(Wrap(put.error(), fmt::format("teamsvc: putting you on {}", team.name)));
    return Event(ctx, tx, "joined", team.id, c.person_id, c.login);
  }));
  return ViewTeam(ctx, team.id, c);
}

}  // namespace kesh::teamsvc
