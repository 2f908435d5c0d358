// Elevated scheduling for an audio thread, asked for the way desktop audio
// clients ask: real-time round-robin first, a raised nice level otherwise;
// each directly where the process may set it (root, RLIMIT_RTPRIO,
// RLIMIT_NICE), else through rtkit (org.freedesktop.RealtimeKit1 on the
// system bus). Real-time scheduling is only taken with SCHED_RESET_ON_FORK
// and a hard RLIMIT_RTTIME no higher than rtkit allows, so that a runaway
// thread cannot freeze the machine; the soft limit at a quarter of it moves a
// thread that overran back to normal scheduling (SIGXCPU, handled here
// unless the process handles it) instead of letting the hard limit kill
// the process.
//
// It waits for the system bus (bounded by kBusTimeoutMs), so it runs on a
// thread that may wait, never in an audio callback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace vrn::platform::pulse {

enum class Scheduling { Realtime, HighPriority };

struct PriorityRequest {
  // SCHED_RR priority: under the audio servers' own (PulseAudio 5 and up,
  // PipeWire 88), over every normal thread.
  std::uint32_t realtime_priority = 4;
  // Nice level when real-time is refused.
  int nice_level = -11;
  // RLIMIT_RTTIME when rtkit does not say its own maximum, microseconds.
  std::uint64_t rttime_us = 200'000;
};

inline constexpr int kBusTimeoutMs = 1000;

// Raises thread `thread` of this process. The error says what each way
// answered; the thread then keeps its scheduling.
Result<Scheduling> raise_thread_priority(pid_t thread, const PriorityRequest& request = {});

// For the threads that run audio callbacks: raises `thread` unless
// VRN_AUDIO_THREAD_PRIORITY=normal asks to leave it (for measuring without);
// the first refusal in the process writes one diagnostic line, later ones
// none. The thread runs on either way.
void raise_audio_thread(pid_t thread);

}  // namespace vrn::platform::pulse
