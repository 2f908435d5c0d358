#include "platform/pulse/connection.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/pulse/thread_priority.hpp"

namespace vrn::platform::pulse {
namespace {

// Good covers the connecting states as well as ready; failed and terminated contexts are not good.
bool context_alive(pa_context* context) {
  return context != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

// The result of an introspection query, filled on the event thread.
template <class Info>
struct Query {
  Connection* connection;
  bool found = false;
  Info info{};
};

}  // namespace

Connection::Connection(std::string client_name) : client_name_(std::move(client_name)) {}

Result<std::unique_ptr<Connection>> Connection::open(std::string client_name) {
  std::unique_ptr<Connection> connection(new Connection(std::move(client_name)));
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr)
    return fail("pulse: cannot create the event loop");
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return fail("pulse: cannot start the event thread");
  }
  {
    Lock lock(*connection);
    connection->event_thread_ = connection->find_event_thread();
    if (auto connected = connection->connect(); !connected)
      return fail(connected.error());
  }
  // Before any stream exists, and from this thread: the request may wait
  // for the system bus, which the event thread must never do.
  raise_audio_thread(connection->event_thread_);
  return connection;
}

pid_t Connection::find_event_thread() {
  struct Found {
    Connection* connection;
    pid_t thread = 0;
  } found{this};
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop_),
      [](pa_mainloop_api*, void* data) {
        auto* found = static_cast<Found*>(data);
        found->thread = gettid();
        found->connection->signal();
      },
      &found);
  while (found.thread == 0)
    wait();
  return found.thread;
}

Connection::~Connection() {
  if (loop_ == nullptr)
    return;
  {
    Lock lock(*this);
    drop_context();
  }
  // Must run without the lock: the event thread needs it to finish, and stopping waits for that
  // thread.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

Connection::Lock::Lock(Connection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
  pa_threaded_mainloop_unlock(loop_);
}

bool Connection::in_event_thread() const {
  return pa_threaded_mainloop_in_thread(loop_) != 0;
}

std::string Connection::error_text() const {
  if (context_ == nullptr)
    return "not connected";
  return pa_strerror(pa_context_errno(context_));
}

void Connection::drop_context() {
  if (context_ == nullptr)
    return;
  // Callbacks go first, because disconnecting changes the context's state and would otherwise call
  // back into this object.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

Result<void> Connection::connect() {
  drop_context();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name_.c_str());
  if (context_ == nullptr)
    return fail("pulse: cannot create a context");
  pa_context_set_state_callback(context_, &Connection::on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The text is taken before drop_context, after which error_text could only say "not
    // connected".
    std::string text = "pulse: cannot connect: " + error_text();
    drop_context();
    return fail(std::move(text));
  }
  for (;;) {
    // The state is read with the lock held and only wait() gives it up, so a change can't slip in
    // between the check and the sleep.
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY)
      break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      std::string text = "pulse: cannot connect: " + error_text();
      drop_context();
      return fail(std::move(text));
    }
    wait();
  }
  // Empty during open(); once watch_server has stored a callback, a new context needs its own
  // subscription.
  if (on_server_change_)
    return subscribe();
  return {};
}

// A context in any state but ready is replaced, which releases the old one. Callers must fetch
// context() again afterwards.
Result<void> Connection::ensure_connected() {
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY)
    return {};
  return connect();
}

void Connection::on_context_state(pa_context*, void* self) {
  static_cast<Connection*>(self)->signal();
}

bool Connection::wait_for(pa_operation* operation) {
  // libpulse returns null when it could not issue the request, so there is nothing to wait for or
  // unref.
  if (operation == nullptr)
    return false;
  // Any signal on this loop wakes the wait, including those of other callbacks, so the operation's
  // state is checked again each time.
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && context_alive(context_)) {
    wait();
  }
  // True means that the operation ran to its end; whether a query got an answer is told by
  // Query::found.
  bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

Result<ServerInfo> Connection::server_info() {
  Query<ServerInfo> query{this};
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<Query<ServerInfo>*>(data);
    if (info != nullptr) {
      query->found = true;
      // Copied because libpulse's strings last only for the callback. A missing default becomes an
      // empty name.
      query->info.sink_name = info->default_sink_name ? info->default_sink_name : "";
      query->info.source_name = info->default_source_name ? info->default_source_name : "";
      query->info.on_pipewire =
          info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
    }
    query->connection->signal();
  };
  if (!wait_for(pa_context_get_server_info(context_, on_info, &query)) || !query.found) {
    return fail("pulse: server information unavailable: " + error_text());
  }
  return std::move(query.info);
}

Result<SinkInfo> Connection::sink_info(const std::string& name) {
  Query<SinkInfo> query{this};
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* query = static_cast<Query<SinkInfo>*>(data);
    // A list callback runs once with the entry and eol 0, then again with eol set and no entry.
    // That last call must not touch the result.
    if (eol == 0 && info != nullptr) {
      query->found = true;
      query->info.monitor_source_name = info->monitor_source_name ? info->monitor_source_name : "";
      query->info.rate = info->sample_spec.rate;
      query->info.channels = info->sample_spec.channels;
    }
    query->connection->signal();
  };
  wait_for(pa_context_get_sink_info_by_name(context_, name.c_str(), on_info, &query));
  if (!query.found)
    return fail("pulse: no sink named " + name);
  return std::move(query.info);
}

Result<SourceInfo> Connection::source_info(const std::string& name,
                                           const std::string& missing_text) {
  Query<SourceInfo> query{this};
  auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<Query<SourceInfo>*>(data);
    if (eol == 0 && info != nullptr) {
      query->found = true;
      query->info.rate = info->sample_spec.rate;
      query->info.channels = info->sample_spec.channels;
      // monitor_of_sink holds a sink's index for a monitor and PA_INVALID_INDEX for other sources.
      query->info.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    query->connection->signal();
  };
  wait_for(pa_context_get_source_info_by_name(context_, name.c_str(), on_info, &query));
  if (!query.found)
    return fail(missing_text);
  return query.info;
}

Result<void> Connection::watch_server(ServerChanged on_change) {
  // Stored before connecting, so that it outlasts a failure here: the next successful connect()
  // subscribes for it.
  on_server_change_ = std::move(on_change);
  if (auto connected = ensure_connected(); !connected)
    return connected;
  return subscribe();
}

Result<void> Connection::subscribe() {
  // Set before the request goes out, so that an event arriving right after it finds its handler.
  pa_context_set_subscribe_callback(context_, &Connection::on_subscription, this);
  auto on_done = [](pa_context*, int, void* self) { static_cast<Connection*>(self)->signal(); };
  if (!wait_for(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, on_done, this))) {
    return fail("pulse: cannot subscribe to server events: " + error_text());
  }
  return {};
}

void Connection::on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                 void* self) {
  auto* connection = static_cast<Connection*>(self);
  // `type` packs the facility and the kind of event together; the mask leaves the facility for the
  // comparison.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER &&
      connection->on_server_change_) {
    // Runs on the event thread with the lock held, so the callback must not call wait_for or the
    // queries built on it.
    connection->on_server_change_();
  }
}

}  // namespace vrn::platform::pulse
