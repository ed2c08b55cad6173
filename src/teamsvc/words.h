#pragma once
// The team service's text helpers: the forms logins and repository remotes
// are compared in, the owner account of a remote, and the English lists and
// counts of its sentences. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::teamsvc {

// Trimmed and lower-cased: the form logins are compared in.
std::string FoldLogin(std::string_view login);
// host/owner/name with the host lower-cased, from an HTTPS, SSH or scp-like
// address: trimmed; one trailing "/" dropped; a leading "https://", then
// "http://", then "ssh://" dropped; a user part holding "git" dropped; the
// first ":" made "/"; one trailing ".git" dropped.
std::string NormalizeRemote(std::string_view remote);
// The owner of host/owner/name (the second-to-last "/" part); empty
// without a "/".
std::string AccountOf(std::string_view remote);
// "", "a", "a and b", "a, b and c".
std::string EnglishList(const std::vector<std::string>& texts);
// "1 repository", "0 repositories", "2 repositories".
std::string Plural(int64_t n, std::string_view one, std::string_view many);
// A new list of the texts in ascending byte order.
std::vector<std::string> SortedCopy(const std::vector<std::string>& texts);

}  // namespace kesh::teamsvc
