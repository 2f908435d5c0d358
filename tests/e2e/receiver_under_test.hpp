// The development receiver as the end-to-end tests run it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/receiver_process.hpp"

namespace vrn::test {

using tools::ReceiverProcess;

// The receiver with `extra_args`, or null with the reason recorded as a test
// failure. One left behind by a crashed test ends by itself.
inline std::unique_ptr<ReceiverProcess> start_receiver(
    const std::string& session, const std::string& token,
    const std::vector<std::string>& extra_args = {}) {
  std::vector<std::string> args = {"--duration", "120"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto receiver = ReceiverProcess::start(VRN_RECEIVER_PATH, session, token, args);
  if (!receiver) {
    ADD_FAILURE() << receiver.error();
    return nullptr;
  }
  return std::move(*receiver);
}

// SIGTERM and the summary; an empty one, with the reason recorded as a test
// failure, when the receiver did not end cleanly.
inline std::map<std::string, std::string> stop_receiver(ReceiverProcess& receiver) {
  auto summary = receiver.stop();
  if (!summary) {
    ADD_FAILURE() << summary.error();
    return {};
  }
  return std::move(*summary);
}

}  // namespace vrn::test
