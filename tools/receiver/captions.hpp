// Captions of the received channels, as a captioning engine would write them:
// each channel is recognised on a thread of its own as its frames arrive, so
// the network thread never waits for the recogniser. Caption lines
// ("[00:12] You: does the renewal include support", the time being the
// channel's own audio position) go to standard output and DIR/captions.txt.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "speech/recogniser.hpp"

namespace vrn::tools::receiver {

class Captions {
 public:
  // Starts one thread per channel, which loads its own recogniser.
  static Result<std::unique_ptr<Captions>> start(const std::string& out_dir);
  ~Captions();
  Captions(const Captions&) = delete;
  Captions& operator=(const Captions&) = delete;

  // Network thread: the channel's next samples, copied.
  void feed(Channel channel, std::span<const std::int16_t> samples);

  // Waits until every sample fed has been recognised and the last captions
  // written; returns the summary's "key: value" lines on the recogniser's
  // pace, per channel: its real-time factor (wall time spent recognising over
  // audio time; on a busy machine it includes time waiting for a core), its
  // processor time over audio time, and the most audio that ever waited.
  std::string finish();

 private:
  struct Stream {
    explicit Stream(Channel of) : channel(of) {}
    const Channel channel;
    std::thread thread;
    std::mutex mutex;  // guards waiting and ended
    std::condition_variable wake;
    std::vector<std::int16_t> waiting;
    bool ended = false;
    // Kept by the stream's thread, read after it ended. The backlog includes
    // what arrived while the recogniser loaded.
    std::uint64_t samples_recognised = 0;
    double seconds_busy = 0;  // wall time in the recogniser
    double cpu_seconds = 0;   // the thread's processor time in it
    double backlog_max_s = 0;
    std::uint64_t lines = 0;
  };

  explicit Captions(std::FILE* file) : file_(file) {}
  void run(Stream& stream);
  void write(Channel channel, const std::vector<speech::Caption>& captions);

  std::mutex output_mutex_;  // one line at a time on stdout and the file
  std::FILE* file_;
  Stream you_{Channel::You};
  Stream them_{Channel::Them};
  bool finished_ = false;
};

}  // namespace vrn::tools::receiver
