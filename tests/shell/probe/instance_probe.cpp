// A second start for the single-instance tests.
// Usage: shell_instance_probe <instance dir> [arguments to hand over...]
// Exit status: 0 handed over, 3 became the instance, 1 failed.
#include <unistd.h>

#include <QCoreApplication>
#include <climits>
#include <cstdio>

#include "platform/shell/single_instance.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2)
    return 1;
  vrn::platform::shell::SecondStart start;
  for (int i = 2; i < argc; ++i)
    start.arguments.emplace_back(argv[i]);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr)
    start.working_dir = cwd;
  auto claimed = vrn::platform::shell::claim_single_instance(argv[1], start, [](auto) {});
  if (!claimed) {
    std::fprintf(stderr, "%s\n", claimed.error().c_str());
    return 1;
  }
  return *claimed ? 3 : 0;
}
