#pragma once
// The command line's arguments, parsed before the toolkit sees any, so that
// none of them is taken for one of its options. File names are bytes.

#include <optional>
#include <string>

struct Arguments {
    std::optional<std::string> user;  // bytes, compared with the names in User.db as they are
    bool quiet = false;
    std::string command, from, to;
};

// Exit statuses.
inline constexpr int kFailed = 1;  // a failed command or login
inline constexpr int kUsage = 2;   // a usage error

// Fills `args`; the exit status when the program should end at once (--help, a usage error).
std::optional<int> ParseArguments(int argc, char* argv[], Arguments& args);
