// Streams both channels' frames through run_session over loopback TLS to the
// in-process test server and prints:
//  - CPU seconds the runtime's workers spend per second of audio sent, with
//    frames offered as fast as the server takes them;
//  - latency from try_send to the server having parsed the message, with
//    frames paced at the real rate and faster.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <barrier>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "queue/audio_queue.hpp"
#include "runtime/runtime.hpp"
#include "support/ws_test_server.hpp"
#include "ws/session.hpp"
#include "ws/status_channel.hpp"

namespace {

using namespace std::chrono_literals;
using vrn::test::Clock;

constexpr double kFramesPerAudioSecond = 2.0 * 16000.0 / vrn::queue::kFrameSamples;

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec now{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0)
    return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The pool's worker threads: two jobs that meet at a barrier must run on
// two different workers.
std::vector<pthread_t> worker_threads(vrn::runtime::Runtime& runtime) {
  std::vector<pthread_t> threads(vrn::runtime::Runtime::kDefaultThreads);
  std::barrier meeting(static_cast<std::ptrdiff_t>(threads.size() + 1));
  for (auto& thread : threads) {
    boost::asio::post(runtime.executor(), [&thread, &meeting] {
      thread = pthread_self();
      meeting.arrive_and_wait();
    });
  }
  meeting.arrive_and_wait();
  return threads;
}

struct Stream {
  vrn::test::WsTestServer& server;
  vrn::runtime::Runtime runtime;
  std::optional<vrn::queue::AudioSender> audio_tx;
  vrn::runtime::TaskHandle task;

  Stream(vrn::test::WsTestServer& server, const vrn::test::TestCertificates& certs)
      : server(server) {
    auto [tx, rx] = vrn::queue::make_audio_queue().value();
    audio_tx.emplace(std::move(tx));
    auto [status_tx, status_rx] = vrn::ws::make_status_channel();
    task = runtime.spawn(vrn::ws::run_session(server.url(), "bench", std::move(rx),
                                              std::move(status_tx), nullptr,
                                              {vrn::ws::SessionTiming{}, certs.ca_pem}));
    while (status_rx.current().kind != vrn::ws::Status::Kind::Streaming) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Stream() {
    task.cancel();
    while (!task.finished())
      std::this_thread::sleep_for(1ms);
  }

  std::size_t received() const { return server.message_count(); }
};

void measure_cpu(const vrn::test::TestCertificates& certs) {
  vrn::test::WsTestServer::Options options;
  options.tls = certs;
  vrn::test::WsTestServer server(options);
  Stream stream(server, certs);
  const auto workers = worker_threads(stream.runtime);
  auto cpu_now = [&] {
    double total = 0;
    for (auto thread : workers)
      total += thread_cpu_seconds(thread);
    return total;
  };

  constexpr std::size_t kFrames = 4000;  // about 8.5 minutes of audio
  std::vector<std::int16_t> samples(vrn::queue::kFrameSamples);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(i * 37);
  const double cpu_before = cpu_now();
  const auto wall_before = Clock::now();
  std::size_t sent = 0;
  while (stream.received() < kFrames) {
    // Keep a bounded number in flight so nothing is dropped at the queue.
    while (sent < kFrames && sent - stream.received() < 32) {
      const auto channel = sent % 2 ? vrn::Channel::Them : vrn::Channel::You;
      if (stream.audio_tx->try_send(channel, samples))
        ++sent;
    }
    std::this_thread::sleep_for(200us);
  }
  const double cpu = cpu_now() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double audio_seconds = kFrames / kFramesPerAudioSecond;
  std::printf("cpu: %zu frames (%.1f s of audio, both channels) in %.2f s wall\n", kFrames,
              audio_seconds, wall);
  std::printf("cpu: %.6f CPU seconds per second of audio (%.4f%% of one core)\n",
              cpu / audio_seconds, 100.0 * cpu / audio_seconds);
}

void measure_latency(const vrn::test::TestCertificates& certs, std::size_t frames,
                     std::chrono::milliseconds spacing) {
  vrn::test::WsTestServer::Options options;
  options.tls = certs;
  vrn::test::WsTestServer server(options);
  Stream stream(server, certs);

  const std::size_t kFrames = frames;
  std::vector<Clock::time_point> sent_at;
  sent_at.reserve(kFrames);
  std::vector<std::int16_t> samples(vrn::queue::kFrameSamples, 0);
  for (std::size_t i = 0; i < kFrames; ++i) {
    samples[0] = static_cast<std::int16_t>(i);
    sent_at.push_back(Clock::now());
    if (!stream.audio_tx->try_send(i % 2 ? vrn::Channel::Them : vrn::Channel::You, samples)) {
      std::printf("latency: frame %zu dropped at the queue\n", i);
      return;
    }
    std::this_thread::sleep_for(spacing);
  }
  server.wait_until(
      [&](const auto& c) { return !c.empty() && c.back().messages.size() >= kFrames; }, 10s);
  const auto messages = server.connections().back().messages;
  if (messages.size() < kFrames) {
    std::printf("latency: only %zu of %zu frames arrived\n", messages.size(), kFrames);
    return;
  }
  std::vector<double> latency_ms;
  for (std::size_t i = 0; i < kFrames; ++i) {
    latency_ms.push_back(
        std::chrono::duration<double, std::milli>(messages[i].at - sent_at[i]).count());
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  auto percentile = [&](double p) {
    return latency_ms[std::min(latency_ms.size() - 1,
                               static_cast<std::size_t>(p * latency_ms.size()))];
  };
  std::printf(
      "latency try_send -> server parsed, %zu frames over TLS: median %.3f ms, p99 %.3f ms, max "
      "%.3f ms\n",
      kFrames, percentile(0.5), percentile(0.99), latency_ms.back());
}

}  // namespace

int main() {
  const auto certs = vrn::test::make_test_certificates();
  measure_cpu(certs);
  // Both channels at their real rate: one frame every 128 ms each.
  measure_latency(certs, 500, 64ms);
  // Sixteen times faster, to see the connection under a steadier load.
  measure_latency(certs, 2000, 4ms);
  return 0;
}
