/*
 * Runs one worker thread per channel, which takes samples from a queue, passes them to the
 * recogniser and writes the captions it gets back. feed() appends to a channel's queue under that
 * stream's mutex and wakes its worker, so the caller waits for a short copy or swap and never for
 * recognition. The two workers share the output file, stdout and one output mutex. finish() marks
 * both streams as ended and joins the threads before it reads their figures, which is why those
 * need no lock.
 */
#include "receiver/captions.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/diag.hpp"

namespace vrn::tools::receiver {
namespace {

// On Linux the nice value belongs to a thread, and run() passes its own thread id, so the network
// thread keeps its normal priority.
constexpr int kCaptionsNice = 10;

// "[mm:ss]"; minutes go past 59 rather than adding hours.
std::string meeting_time(double seconds) {
  // The fraction is cut off, not rounded: 75.9 becomes 75 and prints as "[01:15]", and 3725 prints
  // as "[62:05]".
  const auto whole = static_cast<long>(seconds);
  char text[48];
  std::snprintf(text, sizeof text, "[%02ld:%02ld]", whole / 60, whole % 60);
  return text;
}

// The clock counts the calling thread alone, so differences mean something only between two calls
// on the same thread.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string lowercase_name(Channel channel) {
  return channel == Channel::You ? "you" : "them";
}

}  // namespace

Result<std::unique_ptr<Captions>> Captions::start(const std::string& out_dir) {
  const std::string path = out_dir + "/captions.txt";
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    return fail("cannot create " + path + ": " + std::strerror(errno));
  std::unique_ptr<Captions> captions(new Captions(file));
  // The lambda refers to the Captions object itself, not to the local unique_ptr, which is moved
  // out to the caller while the threads run.
  for (Stream* stream : {&captions->you_, &captions->them_})
    stream->thread = std::thread([&captions = *captions, stream] { captions.run(*stream); });
  return captions;
}

// The workers write to file_, so they must be joined before it is closed. After an explicit
// finish() the call here joins nothing again.
Captions::~Captions() {
  finish();
  std::fclose(file_);
}

void Captions::feed(Channel channel, std::span<const std::int16_t> samples) {
  Stream& stream = channel == Channel::You ? you_ : them_;
  {
    std::lock_guard lock(stream.mutex);
    stream.waiting.insert(stream.waiting.end(), samples.begin(), samples.end());
  }
  stream.wake.notify_one();
}

void Captions::run(Stream& stream) {
  // Captions are what the receiver can best let wait: on a busy machine the
  // helper, whose audio it stands in for, goes first.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCaptionsNice);
  using Clock = std::chrono::steady_clock;
  // Loaded here, so that the receiver listens at once; audio that arrives
  // meanwhile waits.
  auto recogniser = speech::make_recogniser();
  bool failed = !recogniser;
  if (failed) {
    diag::line("no captions of " + std::string(wire_name(stream.channel)) + ": " +
               recogniser.error());
  } else {
    // The demo starts its meeting after this line, so that loading the
    // model does not compete with the meeting's first seconds.
    diag::line("captions of " + std::string(wire_name(stream.channel)) + " ready");
  }
  std::vector<std::int16_t> batch;
  for (;;) {
    bool ended = false;
    {
      std::unique_lock lock(stream.mutex);
      // The predicate also covers samples or an end that came before the wait began, for instance
      // while the model loaded.
      stream.wake.wait(lock, [&] { return !stream.waiting.empty() || stream.ended; });
      // Taking the whole queue by swap keeps the lock short. The clear() then drops the previous
      // batch, which the swap has put into waiting. Since ended is read under the same lock, a
      // batch taken with ended set holds everything fed before the end.
      batch.swap(stream.waiting);
      stream.waiting.clear();
      ended = stream.ended;
    }
    // After a failure the loop goes on emptying the queue until the end, since feed() keeps adding
    // samples and they would otherwise pile up for the rest of the meeting.
    if (failed) {
      if (ended)
        return;
      continue;
    }
    stream.backlog_max_s = std::max(stream.backlog_max_s,
                                    static_cast<double>(batch.size()) / speech::kRecogniserRateHz);
    const Clock::time_point began = Clock::now();
    const double cpu_began = thread_cpu_seconds();
    auto heard = (*recogniser)->accept(batch);
    // The last batch may be empty, but finish() must still run to fetch captions the recogniser
    // was holding back for more audio.
    if (heard && ended) {
      auto rest = (*recogniser)->finish();
      if (rest) {
        heard->insert(heard->end(), rest->begin(), rest->end());
      } else {
        // Turning heard into the error lets the one failure branch below report both kinds of
        // failure.
        heard = fail(rest.error());
      }
    }
    stream.seconds_busy += std::chrono::duration<double>(Clock::now() - began).count();
    stream.cpu_seconds += thread_cpu_seconds() - cpu_began;
    stream.samples_recognised += batch.size();
    if (heard) {
      write(stream.channel, *heard);
      stream.lines += heard->size();
    } else {
      diag::line("captions of " + std::string(wire_name(stream.channel)) +
                 " stopped: " + heard.error());
      failed = true;
    }
    if (ended)
      return;
  }
}

void Captions::write(Channel channel, const std::vector<speech::Caption>& captions) {
  // Held for the whole batch, so captions of the two channels do not mix within it and stdout and
  // the file get the same order.
  std::lock_guard lock(output_mutex_);
  for (const speech::Caption& caption : captions) {
    std::string line = meeting_time(caption.start_s);
    line.append(" ").append(wire_name(channel)).append(": ").append(caption.text).append("\n");
    std::fputs(line.c_str(), stdout);
    std::fputs(line.c_str(), file_);
  }
  std::fflush(stdout);
  std::fflush(file_);
}

std::string Captions::finish() {
  if (!finished_) {
    finished_ = true;
    // Both streams are told to end before either is joined, so the two workers drain their queues
    // at the same time.
    for (Stream* stream : {&you_, &them_}) {
      {
        std::lock_guard lock(stream->mutex);
        stream->ended = true;
      }
      stream->wake.notify_one();
    }
    for (Stream* stream : {&you_, &them_}) {
      if (stream->thread.joinable())  // not when start() failed
        stream->thread.join();
    }
  }
  std::string text;
  for (const Stream* stream : {&you_, &them_}) {
    const std::string name = lowercase_name(stream->channel);
    const double audio_s =
        static_cast<double>(stream->samples_recognised) / speech::kRecogniserRateHz;
    const auto per_audio_second = [audio_s](double seconds) {
      // A channel without audio reports 0 rather than dividing by zero; 30 busy seconds over 120
      // seconds of audio give 0.250.
      return audio_s > 0 ? seconds / audio_s : 0.0;
    };
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "caption_lines_%s: %llu\ncaptions_real_time_factor_%s: %.3f\n"
                  "captions_cpu_factor_%s: %.3f\ncaptions_backlog_max_seconds_%s: %.3f\n",
                  name.c_str(), static_cast<unsigned long long>(stream->lines), name.c_str(),
                  per_audio_second(stream->seconds_busy), name.c_str(),
                  per_audio_second(stream->cpu_seconds), name.c_str(), stream->backlog_max_s);
    text += figures;
  }
  return text;
}

}  // namespace vrn::tools::receiver
