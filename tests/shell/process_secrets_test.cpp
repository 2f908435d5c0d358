#include "platform/shell/process_secrets.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vrn::platform::shell {
namespace {

TEST(EraseArguments, LeavesNoByteOfTheArgumentsInTheirMemory) {
  // Arguments laid out as the kernel lays them out: one block, NUL-separated.
  char block[] = "prog\0vrn://pair?session=s&token=tok-secret&host=h\0--flag\0";
  std::vector<char*> argv;
  for (char* at = block; at < block + sizeof block - 1; at += std::strlen(at) + 1)
    argv.push_back(at);
  ASSERT_EQ(argv.size(), 3u);
  erase_arguments({argv.data() + 1, argv.size() - 1});
  EXPECT_STREQ(block, "prog");
  EXPECT_TRUE(std::all_of(block + 5, block + sizeof block, [](char c) { return c == '\0'; }));
  erase_arguments(std::vector<char*>{nullptr});  // nothing to erase
}

// Run in a child: the settings last for the life of a process.
TEST(ForbidCoreDumps, TurnsOffCoreFilesAndDumping) {
  const pid_t child = fork();
  if (child == 0) {
    if (!forbid_core_dumps().ok())
      _exit(1);
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0)
      _exit(2);
    _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vrn::platform::shell
