/*
 * Runs a scripted WebSocket peer on one background thread. The constructor binds a port picked by
 * the system and starts accept_loop, which gives a connection its record and its own serve
 * coroutine. That goes through TLS when it is set up and on to serve_http, which answers the
 * upgrade and hands the stream to a Connection; there the steps are played while a second
 * coroutine reads. The connection's index picks both its record and its script. Coroutines change
 * records under the mutex and signal `changed`; the test thread reads them through connections,
 * message_count and wait_until.
 */
#include "support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vrn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Awaited operations hand back their error code in a tuple instead of throwing, so an expected
// failure, such as a peer that went away, is a branch and not an exception leaving the coroutine.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
}

struct WsTestServer::Impl {
  // First, so that it goes last: pending connections die with it.
  asio::io_context io;
  Options options;
  // Null for a plain server; serve picks its path by this.
  std::unique_ptr<ssl::context> tls_context;
  tcp::acceptor acceptor{io};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ConnectionRecord> records;

  // Notifies after the lock is released, so a woken wait_until does not run straight into a held
  // mutex. `change` runs with the mutex held and must not call update itself.
  template <class Update>
  void update(std::size_t index, Update&& change) {
    {
      std::lock_guard lock(mutex);
      change(records[index]);
    }
    changed.notify_all();
  }

  // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1. The subtraction needs a
  // non-empty list, which the constructor ensures.
  const ConnectionScript& script_for(std::size_t index) const {
    return options.scripts[std::min(index, options.scripts.size() - 1)];
  }

  // Keeps the caller's connection open, doing nothing, until the server stops.
  asio::awaitable<void> hold() {
    // Stopping the io_context does not resume this wait. The suspended frames, and the sockets
    // they own, are freed when `io` is destroyed.
    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kAsResult);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(io, duration);
    co_await timer.async_wait(kAsResult);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsResult);
      // An accept error ends the loop for good; connections already being served go on.
      if (ec)
        co_return;
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        // Records are only ever appended, and only here, so the index stays valid. A reference
        // would not, since growing the vector can move its elements.
        index = records.size();
        records.emplace_back().accepted_at = Clock::now();
      }
      changed.notify_all();
      // Detached, so a connection that stalls does not keep the next one from being accepted.
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    const ConnectionScript& script = script_for(index);
    if (script.stall == ConnectionScript::Stall::AfterAccept) {
      co_await hold();
      co_return;
    }
    if (!tls_context) {
      co_await serve_http(beast::tcp_stream(std::move(socket)), index, script);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), *tls_context);
    if (script.stall == ConnectionScript::Stall::InsideTls) {
      char first_byte;
      // Reads from the TCP layer below TLS, so the handshake never starts on this side. One byte
      // is enough to know that the client has begun to send.
      co_await tls.next_layer().async_read_some(asio::buffer(&first_byte, 1), kAsResult);
      co_await hold();
      co_return;
    }
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kAsResult);
    // Reached, for example, when the client rejects the certificate. The record then has ended_at
    // but no upgraded_at.
    if (ec) {
      update(index, [](ConnectionRecord& r) { r.ended_at = Clock::now(); });
      co_return;
    }
    co_await serve_http(std::move(tls), index, script);
  }

  template <class Next>
  asio::awaitable<void> serve_http(Next next, std::size_t index, const ConnectionScript& script) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read_size] = co_await http::async_read(next, buffer, request, kAsResult);
    if (read_error) {
      update(index, [](ConnectionRecord& r) { r.ended_at = Clock::now(); });
      co_return;
    }
    // Recorded before any stall or delay, so a test can inspect the request even if it is never
    // answered.
    update(index, [&](ConnectionRecord& r) {
      r.request_target = std::string(request.target());
      for (const auto& field : request) {
        r.request_headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
      }
    });
    if (script.stall == ConnectionScript::Stall::BeforeUpgradeAnswer) {
      co_await hold();
      co_return;
    }
    if (script.upgrade_delay.count() > 0)
      co_await pause(script.upgrade_delay);
    if (script.upgrade_status != 101) {
      http::response<http::string_body> response{static_cast<http::status>(script.upgrade_status),
                                                 request.version()};
      response.set(http::field::connection, "close");
      response.body() = "refused";
      // Sets Content-Length from the body, 7 bytes here, so the client knows where the answer
      // ends.
      response.prepare_payload();
      co_await http::async_write(next, response, kAsResult);
      boost::system::error_code ignored;
      beast::get_lowest_layer(next).socket().shutdown(tcp::socket::shutdown_both, ignored);
      update(index, [](ConnectionRecord& r) { r.ended_at = Clock::now(); });
      co_return;
    }
    // Shared, because the reader coroutine holds the connection too; whichever of the two finishes
    // last frees it.
    auto connection = std::make_shared<Connection<Next>>(std::move(next), *this, index);
    co_await connection->run(request, script);
  }

  // One upgraded connection: the script's steps, and a reader that records
  // every message until the connection ends.
  template <class Next>
  struct Connection : std::enable_shared_from_this<Connection<Next>> {
    Connection(Next next, Impl& server, std::size_t index)
        : ws(std::move(next)), server(server), index(index), reader_done(server.io) {}

    asio::awaitable<void> run(const http::request<http::string_body>& request,
                              const ConnectionScript& script) {
      // Raises Beast's default limit to 64 MiB. A longer message fails the read and so ends the
      // reader.
      ws.read_message_max(64 * 1024 * 1024);
      // Beast calls this from inside a read, so noting the client's close frame relies on read_all
      // running.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close)
          return;
        const auto code = ws.reason().code;
        server.update(index, [code](ConnectionRecord& r) {
          r.close_received = true;
          // A close frame without a status leaves close_code empty while close_received still
          // turns true, which keeps it apart from no close frame at all.
          if (code != websocket::close_code::none)
            r.close_code = code;
        });
      });
      // serve_http has already taken the request off the stream, so it is passed in instead of
      // being read again.
      auto [accept_error] = co_await ws.async_accept(request, kAsResult);
      if (accept_error) {
        finish();
        co_return;
      }
      server.update(index, [](ConnectionRecord& r) { r.upgraded_at = Clock::now(); });
      // The reader starts before the steps because AwaitMessages depends on it. Beast allows one
      // read and one write at the same time, and the steps are awaited one by one, so their writes
      // do not overlap.
      if (script.read_messages) {
        reading = true;
        asio::co_spawn(server.io, read_all(this->shared_from_this()), asio::detached);
      }
      for (const ServerStep& step : script.steps) {
        if (ended)
          break;
        co_await std::visit([this](const auto& s) { return perform(s); }, step);
      }
      if (!reading)
        co_await server.hold();
      reader_done.expires_at(asio::steady_timer::time_point::max());
      // cancel() wakes only a wait that is already pending, so an earlier finish() must be caught
      // by `ended`, or this would wait forever. Nothing can slip in between check and wait, as
      // both run on the io thread without suspending.
      if (!ended)
        co_await reader_done.async_wait(kAsResult);
    }

    // Static with an owning pointer, so the coroutine frame itself keeps the connection alive.
    static asio::awaitable<void> read_all(std::shared_ptr<Connection> self) {
      beast::flat_buffer buffer;
      for (;;) {
        auto [ec, size] = co_await self->ws.async_read(buffer, kAsResult);
        if (ec)
          break;
        ReceivedMessage message{Clock::now(), self->ws.got_text(),
                                beast::buffers_to_string(buffer.data())};
        // async_read appends to the buffer; without this the second message would begin with the
        // first.
        buffer.clear();
        self->server.update(self->index,
                            [&](ConnectionRecord& r) { r.messages.push_back(std::move(message)); });
      }
      self->finish();
    }

    void note_ending_started() {
      server.update(index, [](ConnectionRecord& r) { r.ending_started_at = Clock::now(); });
    }

    void finish() {
      ended = true;
      reader_done.cancel();
      server.update(index, [](ConnectionRecord& r) { r.ended_at = Clock::now(); });
    }

    asio::awaitable<void> perform(const server_step::Wait& s) { co_await server.pause(s.duration); }
    asio::awaitable<void> perform(const server_step::AwaitMessages& s) {
      for (;;) {
        {
          // The lock's scope closes before the pause. The reader takes the same mutex on this same
          // thread, so holding it while suspended would deadlock.
          std::lock_guard lock(server.mutex);
          if (server.records[index].messages.size() >= s.count)
            co_return;
        }
        // No more messages can come, so the count may never be reached.
        if (ended)
          co_return;
        co_await server.pause(std::chrono::milliseconds(2));
      }
    }
    asio::awaitable<void> perform(const server_step::SendText& s) {
      // The text or binary mode sticks to the stream, hence each send sets its own.
      ws.text(true);
      co_await ws.async_write(asio::buffer(s.text), kAsResult);
    }
    asio::awaitable<void> perform(const server_step::SendBinary& s) {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(s.bytes), kAsResult);
    }
    asio::awaitable<void> perform(const server_step::SendPing&) {
      co_await ws.async_ping({}, kAsResult);
    }
    asio::awaitable<void> perform(const server_step::SendGarbage& s) {
      // Over TLS the next layer still encrypts, so the bytes arrive intact and are wrong only as
      // WebSocket frames.
      co_await asio::async_write(ws.next_layer(), asio::buffer(s.bytes), kAsResult);
    }
    asio::awaitable<void> perform(const server_step::Close& s) {
      note_ending_started();
      websocket::close_reason reason;
      if (s.code)
        reason.code = *s.code;
      co_await ws.async_close(reason, kAsResult);
    }
    asio::awaitable<void> perform(const server_step::Drop&) {
      note_ending_started();
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      // With a reader, closing the socket fails its pending read and read_all calls finish().
      // Without one, nobody else would record the end.
      if (!reading)
        finish();
      co_return;
    }

    websocket::stream<Next> ws;
    Impl& server;
    std::size_t index;
    // Used as a signal, not a clock: it never expires, and finish() cancels it to wake run().
    asio::steady_timer reader_done;
    // Both flags are touched on the io thread only and need no lock.
    bool reading = false;
    bool ended = false;
  };
};

WsTestServer::WsTestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.scripts.empty())
    impl_->options.scripts.emplace_back();
  if (impl_->options.tls) {
    const TestCertificates& certs = *impl_->options.tls;
    impl_->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls_context->use_certificate_chain(
        asio::buffer(certs.server_cert_pem.data(), certs.server_cert_pem.size()));
    impl_->tls_context->use_private_key(
        asio::buffer(certs.server_key_pem.data(), certs.server_key_pem.size()), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, read back below once bind has fixed it.
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.listen_address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work. The
  // options and the TLS context are also complete by then, so the thread reads them without a
  // lock.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

WsTestServer::~WsTestServer() {
  // Coroutines are left where they are suspended, not finished, so open connections get no
  // ended_at. The join must follow, as destroying a joinable std::thread terminates the program.
  impl_->io.stop();
  thread_.join();
}

std::string WsTestServer::url(const std::string& target, const std::string& tls_host) const {
  if (impl_->options.tls)
    return "wss://" + tls_host + ":" + std::to_string(port_) + target;
  const std::string& address = impl_->options.listen_address;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" becomes
  // "[::1]".
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return "ws://" + host + ":" + std::to_string(port_) + target;
}

std::vector<ConnectionRecord> WsTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t WsTestServer::message_count() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& record : impl_->records)
    count += record.messages.size();
  return count;
}

// `condition` runs with the mutex held, so it must look only at its argument; calling
// connections() or message_count() from it would deadlock. A condition that already holds returns
// true without waiting.
bool WsTestServer::wait_until(
    const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->records); });
}

}  // namespace vrn::test
