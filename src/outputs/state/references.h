#pragma once
// The one normal form of an output's reference (a path, a commit or a web
// address), so that ids and comparisons agree whichever side a reference
// came from. Lexical only: no file system is consulted. Pure functions,
// safe from any thread.

#include <string>
#include <string_view>

namespace kesh::outputs {

// Trimmed of white space; an "http://" or "https://" address (lower case
// exactly) loses every trailing "/", a path beginning with "/" is cleaned,
// anything else stays as trimmed.
std::string Normalise(std::string_view ref);

// The path cleaned when it is absolute or folder is empty; otherwise folder
// and path joined and cleaned.
std::string Abs(std::string_view folder, std::string_view path);

// The reference resolved against folder: empty stays empty, an address is
// normalised, anything else (a relative path, a commit hash) goes through
// Abs.
std::string Resolve(std::string_view folder, std::string_view ref);

}  // namespace kesh::outputs
