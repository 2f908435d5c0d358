/*
 * Routes the process-wide diagnostic sink to a static function that gets the capture back through
 * its context pointer; one mutex guards the lines, so a copy can be read while other threads
 * append.
 */
#include "support/diag_capture.hpp"

#include "common/diag.hpp"

namespace vrn::test {

DiagCapture::DiagCapture() {
  diag::set_sink(&DiagCapture::append, this);
}
DiagCapture::~DiagCapture() {
  diag::set_sink(nullptr, nullptr);
}

std::vector<std::string> DiagCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void DiagCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void DiagCapture::append(std::string_view line, void* self) {
  auto* capture = static_cast<DiagCapture*>(self);
  std::lock_guard lock(capture->mutex_);
  capture->lines_.emplace_back(line);
}

}  // namespace vrn::test
