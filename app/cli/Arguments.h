#pragma once
// The command line's arguments, parsed before the toolkit sees any, so that
// none of them is taken for one of its options. File names are bytes.
//
//   xiuling-cli [--user 名] [--quiet] 命令 [-r] [-f] [-t 目标文件夹] 文件…
//
// The command words and the forms of their names: Commands.h.

#include <optional>
#include <string>
#include <vector>

#include "Commands.h"

struct Arguments {
    std::optional<std::string> user;  // bytes, compared with the names in User.db as they are
    bool quiet = false;
    CommandId command = CommandId::Encrypt;  // parsed once: no other word gets past ParseArguments
    std::optional<std::string> target;       // -t: the folder many files go to
    bool recursive = false;          // -r: folders among the sources (upgrade, rekey: the files), with all they hold
    bool force = false;              // -f: with -t, existing files in the target are replaced
    bool plaintextOnDisk = false;    // edit: goes on where the plaintext may reach a disk, without asking
    std::vector<std::string> files;  // the source and destination; with -t the sources; verify, upgrade, rekey: the files
};

// Exit statuses.
inline constexpr int kFailed = 1;  // a failed command or login
inline constexpr int kUsage = 2;   // a usage error

// Fills `args`; the exit status when the program should end at once (--help, a usage error).
std::optional<int> ParseArguments(int argc, char* argv[], Arguments& args);
