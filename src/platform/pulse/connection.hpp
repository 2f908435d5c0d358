// One libpulse client connection with its own event thread (a threaded
// main loop). Callbacks of streams and subscriptions run on that thread with
// the loop's lock held; every other thread takes the lock through `Lock`.
// The event thread runs audio callbacks: when it starts, the opening thread
// asks for elevated scheduling for it (see thread_priority.hpp), so that a
// busy machine does not hold the audio back.
#pragma once

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace vrn::platform::pulse {

struct ServerInfo {
  std::string sink_name;     // the default sink
  std::string source_name;   // the default source
  bool on_pipewire = false;  // PipeWire's pulse server
};

struct SinkInfo {
  std::string monitor_source_name;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct SourceInfo {
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool is_monitor = false;
};

class Connection {
 public:
  // Called on the event thread for each server change event (the default
  // sink or source may have changed).
  using ServerChanged = std::function<void()>;

  // Starts the event thread and connects to the server named by the usual
  // client settings (PULSE_SERVER, client.conf); never spawns a server.
  static Result<std::unique_ptr<Connection>> open(std::string client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the event loop's lock. Never taken on the event thread itself.
  class Lock {
   public:
    explicit Lock(Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // The functions below require the lock.

  // Replaces a context that failed (for example after the server restarted)
  // by a new one; re-subscribes to server events.
  Result<void> ensure_connected();
  pa_context* context() { return context_; }
  bool in_event_thread() const;
  // The event thread's id (as gettid() gives it).
  pid_t event_thread() const { return event_thread_; }
  std::string error_text() const;

  Result<ServerInfo> server_info();
  Result<SinkInfo> sink_info(const std::string& name);
  // Fails with `missing_text` when the source does not exist.
  Result<SourceInfo> source_info(const std::string& name, const std::string& missing_text);

  // Subscribes to server change events, now and after every reconnect.
  Result<void> watch_server(ServerChanged on_change);

  // Waits until `operation` is done or the context has failed; unrefs it.
  bool wait_for(pa_operation* operation);
  // Waits for the next event of this connection (stream or context state).
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  explicit Connection(std::string client_name);
  Result<void> connect();
  pid_t find_event_thread();
  Result<void> subscribe();
  void drop_context();
  static void on_context_state(pa_context* context, void* self);
  static void on_subscription(pa_context* context, pa_subscription_event_type_t type,
                              std::uint32_t index, void* self);

  std::string client_name_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pid_t event_thread_ = 0;
  ServerChanged on_server_change_;
};

}  // namespace vrn::platform::pulse
