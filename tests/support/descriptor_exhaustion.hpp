// Uses up every free file descriptor of the process while it lives, so that
// the next open, socket or eventfd fails with EMFILE. The soft limit is
// lowered first, so only a few hundred descriptors are needed; both are
// restored on destruction. Nothing else in the process should open files
// meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vrn::test {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLimit);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      held_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() {
    for (int fd : held_)
      ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

 private:
  static constexpr rlim_t kLimit = 512;
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace vrn::test
