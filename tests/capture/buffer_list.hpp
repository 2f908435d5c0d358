// Buffer lists and time stamps as a device hands them to an I/O procedure,
// built from plain sample vectors for tests.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/coreaudio/types.hpp"

namespace vrn::test {

class BufferList {
 public:
  // One buffer per vector, each with `channels` interleaved channels.
  BufferList(std::vector<std::vector<float>> buffers, std::uint32_t channels)
      : data_(std::move(buffers)) {
    using platform::coreaudio::AudioBuffer;
    using platform::coreaudio::AudioBufferList;
    std::size_t count = data_.empty() ? 1 : data_.size();
    storage_.reset(
        new std::byte[offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer)]());
    auto* list = reinterpret_cast<AudioBufferList*>(storage_.get());
    list->mNumberBuffers = static_cast<std::uint32_t>(data_.size());
    for (std::size_t i = 0; i < data_.size(); ++i) {
      list->mBuffers[i] = {channels, static_cast<std::uint32_t>(data_[i].size() * sizeof(float)),
                           data_[i].data()};
    }
  }
  void clear_data(std::size_t index) { mutable_list()->mBuffers[index].mData = nullptr; }
  const platform::coreaudio::AudioBufferList* list() const {
    return reinterpret_cast<const platform::coreaudio::AudioBufferList*>(storage_.get());
  }

 private:
  platform::coreaudio::AudioBufferList* mutable_list() {
    return reinterpret_cast<platform::coreaudio::AudioBufferList*>(storage_.get());
  }
  std::vector<std::vector<float>> data_;
  std::unique_ptr<std::byte[]> storage_;
};

// A time stamp with a valid sample time; valid until the next call.
inline const platform::coreaudio::AudioTimeStamp* timed(double sample_time) {
  static thread_local platform::coreaudio::AudioTimeStamp stamp{};
  stamp = {};
  stamp.mSampleTime = sample_time;
  stamp.mFlags = platform::coreaudio::kAudioTimeStampSampleTimeValid;
  return &stamp;
}

}  // namespace vrn::test
