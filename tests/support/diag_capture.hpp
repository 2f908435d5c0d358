// Collects diagnostic lines while alive, instead of writing them to standard
// error. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vrn::test {

class DiagCapture {
 public:
  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<std::string> lines() const;
  void clear();

 private:
  static void append(std::string_view line, void* self);

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vrn::test
