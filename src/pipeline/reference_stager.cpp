#include "pipeline/reference_stager.hpp"

#include <utility>

namespace vrn::pipeline {

ReferenceStager::ReferenceStager(aec::EchoPathHandle path) : path_(std::move(path)) {
  token_ = path_->reference().attach_producer(previous_token_);
}

ReferenceStager::~ReferenceStager() {
  if (path_ != nullptr)
    path_->reference().release_producer(token_, previous_token_);
}

void ReferenceStager::stage(std::span<const float> samples_16k, std::int64_t start_ns) {
  while (block_.fill(samples_16k, start_ns)) {
    // A full ring or a superseded source drops the block; it is counted.
    if (!path_->reference().write(token_, block_.start_ns(), block_.block()))
      path_->counters().reference_blocks_refused.fetch_add(1, std::memory_order_relaxed);
    block_.restart();
  }
}

}  // namespace vrn::pipeline
