// All Beast and TLS code of the helper lives in this file: it is by far the
// slowest to compile, so it stays small and stable.
#include "ws/meeting_socket.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vrn::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes a co_await return a tuple that starts with the error code instead of throwing, so the
// caller must check it.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A TLS client context that trusts exactly the certificates in `pem`.
Result<std::unique_ptr<ssl::context>> make_tls_context(std::string_view pem) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  // The BIO reads pem in place; the parsed entries own their data, so it can be freed before they
  // are used.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr)
    return fail("TLS: out of memory");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int added = 0;
  if (infos != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      // Entries without a certificate, such as a lone key or CRL, are skipped. The store takes its
      // own reference, so freeing the list below leaves the added certificates in place.
      if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1)
        ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (added == 0)
    return fail("TLS: no trusted root certificates");
  return context;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

namespace detail {

// Hides the stream type, so MeetingSocket handles plain and TLS connections alike. close_seen is
// filled while the close frame is being read; end is copied from it when reading stops for
// whatever reason, so a lost connection sets end without a close frame.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::awaitable<Result<void>> send_text(std::string_view text) = 0;
  virtual asio::awaitable<void> close_without_code() = 0;
  virtual asio::awaitable<void> wait_ended() = 0;
  virtual void drop() = 0;

  // What the server's close frame said, as soon as it arrives.
  ConnectionEnd close_seen;
  // Set when the reader has finished.
  std::optional<ConnectionEnd> end;
};

// Must live in a shared_ptr: the reader launched by start() holds one until a read fails, so
// letting go of the other references does not free the object while the socket is open. Nothing
// here locks, so all calls belong on the stream's executor.
template <class Stream>
class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  template <class... StreamArgs>
  StreamConnection(const asio::any_io_executor& executor, const ConnectSettings& settings,
                   std::unique_ptr<ssl::context> tls_context, StreamArgs&&... stream_args)
      : settings_(settings),
        tls_context_(std::move(tls_context)),
        ws(executor, std::forward<StreamArgs>(stream_args)...),
        send_guard_(executor),
        end_signal_(executor) {}

  // After the upgrade: Beast's idle timer with keep-alive pings watches the
  // connection from now on, and a reader takes every inbound WebSocket frame.
  void start() {
    // The handshake deadline set by open_stream would otherwise still cut off later reads and
    // writes.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = settings_.idle_limit;  // the closing handshake
    timeout.idle_timeout = settings_.idle_limit;
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    ws.text(true);
    // Client WebSocket frames are masked through this buffer; Beast's 4 KiB
    // default splits an audio message into several writes, and without TCP
    // no-delay each later piece waits for the peer's delayed ACK.
    ws.write_buffer_bytes(kWriteBufferBytes);
    // Runs inside async_read, while the reader keeps this object alive, so a raw this is enough. A
    // close frame with code 1000 sets both fields; one without a code sets close_frame alone.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close)
        return;
      close_seen.close_frame = true;
      if (ws.reason().code != websocket::close_code::none)
        close_seen.close_code = ws.reason().code;
    });
    // Beast handles pings, pongs and close frames only during a read, so the reader must run for
    // the whole connection.
    asio::co_spawn(ws.get_executor(), read_until_end(this->shared_from_this()), asio::detached);
  }

  // The text is not copied and must stay valid until the awaitable completes. Beast allows one
  // write at a time, and a second call would also rearm the shared guard, so wait for each send
  // before starting the next.
  asio::awaitable<Result<void>> send_text(std::string_view text) override {
    if (end)
      co_return fail("connection ended");
    send_guard_.expires_after(settings_.send_limit);
    // When the limit passes, closing the socket makes the pending write fail, and the caller gets
    // "send failed". The weak pointer keeps a waiting timer from prolonging the connection's life.
    send_guard_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec)
        return;
      if (auto self = weak.lock())
        self->drop();
    });
    auto [ec, written] = co_await ws.async_write(asio::buffer(text), kAsResult);
    send_guard_.cancel();
    if (ec)
      co_return fail("send failed: " + ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<void> close_without_code() override {
    if (end)
      co_return;
    // An empty reason sends a close frame without a code. The wait for the peer's answer is
    // bounded by the handshake timeout set in start().
    co_await ws.async_close(websocket::close_reason{}, kAsResult);
  }

  asio::awaitable<void> wait_ended() override {
    if (end)
      co_return;
    // A timer that never expires serves as an event: the reader cancels it to wake the waiter.
    // Setting the expiry cancels an earlier wait, so a second waiter would make the first return
    // too soon.
    end_signal_.expires_at(asio::steady_timer::time_point::max());
    co_await end_signal_.async_wait(kAsResult);
  }

  // Ends the connection at once, without a close frame or TLS shutdown. The pending read then
  // fails, which lets the reader set end and release its reference.
  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

 private:
  static asio::awaitable<void> read_until_end(std::shared_ptr<StreamConnection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await self->ws.async_read(buffer, kAsResult);
      if (ec)
        break;
      buffer.clear();  // text, binary: nothing to act on
    }
    // Set before the cancel, so that a woken waiter finds it.
    self->end = self->close_seen;
    self->end_signal_.cancel();
  }

  ConnectSettings settings_;
  std::unique_ptr<ssl::context> tls_context_;  // outlives the stream that uses it

 public:
  Stream ws;

 private:
  asio::steady_timer send_guard_;
  asio::steady_timer end_signal_;
};

}  // namespace detail

namespace {

using Opened = std::variant<MeetingSocket, ConnectFailure>;

// Resolution, TCP, TLS and the upgrade, all before `deadline`.
template <class Stream>
asio::awaitable<Result<void>> open_stream(detail::StreamConnection<Stream>& connection,
                                          const SocketUrl& url,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::optional<unsigned>& upgrade_status) {
  auto executor = co_await asio::this_coro::executor;
  // One absolute deadline on this layer bounds TCP connect, TLS handshake and upgrade together; it
  // is not renewed between them.
  auto& tcp_layer = beast::get_lowest_layer(connection.ws);

  // The resolver has no deadline of its own: a guard cancels it.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer resolve_guard(executor, deadline);
  // Shares ownership of the resolver because the handler may run after this coroutine has left.
  resolve_guard.async_wait([resolver](boost::system::error_code ec) {
    if (!ec)
      resolver->cancel();
  });
  auto [resolve_error, endpoints] = co_await resolver->async_resolve(url.host, url.port, kAsResult);
  resolve_guard.cancel();
  if (resolve_error)
    co_return fail("name resolution failed: " + resolve_error.message());

  // Addresses are tried in the resolver's order.
  tcp_layer.expires_at(deadline);
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsResult);
  if (connect_error)
    co_return fail("TCP connect failed: " + connect_error.message());

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto& tls = connection.ws.next_layer();
    // SNI carries names only, never addresses.
    if (!is_ip_literal(url.host) &&
        SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1) {
      co_return fail("TLS: cannot set server name");
    }
    // verify_peer checks the certificate chain alone; this also rejects a valid certificate issued
    // for another host.
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kAsResult);
    if (tls_error)
      co_return fail("TLS handshake failed: " + tls_error.message());
  }

  websocket::response_type response;
  auto [upgrade_error] =
      co_await connection.ws.async_handshake(response, url.authority, url.target, kAsResult);
  if (upgrade_error) {
    const unsigned status = response.result_int();
    // A refusal such as 403 is passed on. 101 means the server agreed to switch, so the error lies
    // elsewhere and no status is reported.
    if (status != 0 && status != 101)
      upgrade_status = status;
    co_return fail("upgrade failed: " + upgrade_error.message());
  }
  co_return Result<void>{};
}

template <class Stream, class... StreamArgs>
asio::awaitable<Opened> connect_with(const SocketUrl& url, const ConnectSettings& settings,
                                     std::unique_ptr<ssl::context> tls_context,
                                     StreamArgs&&... stream_args) {
  auto executor = co_await asio::this_coro::executor;
  // With a limit of 10 s, a name lookup of 4 s leaves 6 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + settings.handshake_limit;
  auto connection = std::make_shared<detail::StreamConnection<Stream>>(
      executor, settings, std::move(tls_context), std::forward<StreamArgs>(stream_args)...);
  std::optional<unsigned> upgrade_status;
  auto opened = co_await open_stream(*connection, url, deadline, upgrade_status);
  if (!opened) {
    connection->drop();
    co_return ConnectFailure{upgrade_status, opened.error()};
  }
  connection->start();
  co_return MeetingSocket::adopt(std::move(connection));
}

}  // namespace

MeetingSocket::MeetingSocket(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}
MeetingSocket::MeetingSocket(MeetingSocket&&) noexcept = default;
// The reader's own reference would keep the old connection open, so it is dropped explicitly
// before being replaced.
MeetingSocket& MeetingSocket::operator=(MeetingSocket&& other) noexcept {
  if (this != &other) {
    if (connection_)
      connection_->drop();
    connection_ = std::move(other.connection_);
  }
  return *this;
}
// Cuts the connection off; for an orderly close, await close_without_code first.
MeetingSocket::~MeetingSocket() {
  if (connection_)
    connection_->drop();
}

MeetingSocket MeetingSocket::adopt(std::shared_ptr<detail::Connection> connection) {
  return MeetingSocket(std::move(connection));
}

asio::awaitable<std::variant<MeetingSocket, ConnectFailure>> MeetingSocket::connect(
    const SocketUrl& url, const ConnectSettings& settings) {
  if (!url.tls)
    co_return co_await connect_with<PlainStream>(url, settings, nullptr);
  auto tls_context = make_tls_context(settings.trusted_roots_pem);
  if (!tls_context)
    co_return ConnectFailure{std::nullopt, tls_context.error()};
  // Taken before the move below: moving the unique_ptr leaves the context where it is, so the
  // stream can refer to it while the connection owns it.
  ssl::context& context = **tls_context;
  co_return co_await connect_with<TlsStream>(url, settings, std::move(*tls_context), context);
}

// Needs a connection, which a moved-from socket no longer has. The awaitable does not own the
// connection, so keep the socket until it completes.
asio::awaitable<Result<void>> MeetingSocket::send_text(std::string_view text) {
  return connection_->send_text(text);
}
asio::awaitable<void> MeetingSocket::close_without_code() {
  return connection_->close_without_code();
}
std::optional<ConnectionEnd> MeetingSocket::ended() const {
  return connection_->end;
}
// Known as soon as the close frame is read, possibly before ended() has a value.
std::optional<std::uint16_t> MeetingSocket::close_code() const {
  return connection_->close_seen.close_code;
}
asio::awaitable<void> MeetingSocket::wait_ended() {
  return connection_->wait_ended();
}

}  // namespace vrn::ws
