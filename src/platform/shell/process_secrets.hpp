// Keeps the pairing token in the process's memory only. Every local user can
// read a process's command line (/proc/<pid>/cmdline), and a core file
// writes all of its memory to disk; a link handed over on the command line
// carries the token into both.
#pragma once

#include <span>

#include "common/result.hpp"

namespace vrn::platform::shell {

// No core file on a crash (core size limit 0, soft and hard) and not
// dumpable (which also keeps other processes of the user from reading this
// one's memory). Call first thing in main.
Result<void> forbid_core_dumps();

// Overwrites each argument's bytes with NULs in the process's own argument
// memory, the memory /proc/<pid>/cmdline shows. Pass the argument pointers
// as main received them (toolkits reorder argv), once every copy the
// program keeps has been made. Anything that reads argv later, Qt's
// arguments() included, sees empty arguments.
void erase_arguments(std::span<char* const> arguments);

}  // namespace vrn::platform::shell
