#pragma once
// What a verb asks of the terminal it runs in: whether it may ask the owner
// a question there, and how it shortens a path for the owner's eye. Plain
// functions, except TerminalCanAskFn, which tests replace before any thread
// starts.

#include <functional>
#include <string>
#include <string_view>

namespace kesh::cli {

// A character device that is not /dev/null.
bool IsTerminal(int fd);
// A character device and IsTerminal.
bool TerminalCanAsk(int fd);

// Replaced by tests.
std::function<bool(int fd)>& TerminalCanAskFn();

// A reference below the owner's home folder with the home written "~"; any
// other reference, the home itself included, as it is.
std::string ShortRef(std::string_view ref);
std::string ShortRef(std::string_view ref, std::string_view home);

}  // namespace kesh::cli
