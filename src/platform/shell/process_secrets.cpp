/*
 * Limits how secrets in memory can leave the process, by turning off core dumps and by wiping
 * argument strings in place.
 */
#include "platform/shell/process_secrets.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vrn::platform::shell {

Result<void> forbid_core_dumps() {
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0)
    return fail(std::string("setrlimit(RLIMIT_CORE): ") + std::strerror(errno));
  // The size limit does not bind when the kernel pipes cores to a handler program; this flag
  // covers that case.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(errno));
  return {};
}

void erase_arguments(std::span<char* const> arguments) {
  for (char* argument : arguments) {
    // Unlike a plain memset, this write is not optimized away. Null entries are skipped.
    if (argument != nullptr)
      explicit_bzero(argument, std::strlen(argument));
  }
}

}  // namespace vrn::platform::shell
