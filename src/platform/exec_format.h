#pragma once
// What an executable file was built for, where a start refused it. On this
// platform a program for another processor fails to start with ENOEXEC, the
// same error a file that is no program at all gives; its ELF header tells
// the two apart. Pure reads, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace kesh::platform {

// The ELF machine number of the file's header, or none when the file is not
// a readable regular file starting with an ELF header.
std::optional<uint16_t> ELFMachine(const std::string& path);

// The ELF machine number this program was built for.
uint16_t ThisELFMachine();

// True when the file holds an ELF header for a machine other than this one.
bool BuiltForOtherProcessor(const std::string& path);

}  // namespace kesh::platform
