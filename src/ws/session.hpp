// The meeting socket task: connects to the service, streams the audio queue,
// sends echo-canceller statistics, runs the canceller watchdog, reconnects
// with back-off, publishes the session's Status and tells on standard error
// the stretches of audio its queue's ledger counts as dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "aec/aec_processor.hpp"
#include "queue/audio_queue.hpp"
#include "ws/session_options.hpp"
#include "ws/status_channel.hpp"

namespace vrn::ws {

// Runs one meeting session until it gives up, the audio queue closes, or the
// awaiting task is cancelled. Must run on a strand (runtime::Runtime::spawn
// gives every task one): the socket's reader and timers share it. Releases `audio_rx` (closing the
// queue for the producers), `status_tx` (closing the channel) and `aec` when it ends.
boost::asio::awaitable<void> run_session(std::string url, std::string session,
                                         queue::AudioReceiver audio_rx, StatusPublisher status_tx,
                                         aec::AecHandle aec);

boost::asio::awaitable<void> run_session(std::string url, std::string session,
                                         queue::AudioReceiver audio_rx, StatusPublisher status_tx,
                                         aec::AecHandle aec, SessionOptions options);

}  // namespace vrn::ws
