/*
 * Ends TLS on a loopback port and relays the bytes to and from a plain TCP receiver, with a way to
 * break the newest link on demand. start() prepares the sockets and queues the accept loop, the
 * constructor starts the one thread that runs it, and the destructor stops and joins that thread.
 * Each accepted client gets its own coroutine, which does the handshake, connects to the receiver
 * and then pumps both directions. Links are touched on that thread only, so they need no lock; the
 * counters are atomic because other threads read them.
 */
#include "soak/tls_front.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vrn::bench::soak {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values and not as exceptions, so a dropped connection simply ends a loop.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 16384;

// One relayed connection: TLS toward the client, plain TCP toward the receiver, both on the same
// executor.
struct Link {
  Link(tcp::socket accepted, ssl::context& context)
      : client(std::move(accepted), context), receiver(client.get_executor()) {}
  ssl::stream<tcp::socket> client;
  tcp::socket receiver;
};

// Ends the client's side without close_notify: what it sees when the
// network goes away under a live connection.
void end_toward_client(Link& link) {
  error_code ignored;
  // Only sending is shut down, so client_to_receiver can go on reading until the client closes.
  link.client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct TlsFront::Impl {
  // First, so that it goes last: pending links die with it.
  asio::io_context io;
  ssl::context context{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint receiver_endpoint;
  // Weak, so that serve() alone keeps a link alive and a cut after its end finds nothing.
  std::weak_ptr<Link> current;  // the I/O thread's only
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> closed_by_client{0};
  std::atomic<std::uint64_t> discarded{0};

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kAsResult);
      if (error)
        co_return;
      // Spawned and not awaited, so a slow handshake does not hold up the next client.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto link = std::make_shared<Link>(std::move(socket), context);
    if (auto [error] = co_await link->client.async_handshake(ssl::stream_base::server, kAsResult);
        error) {
      co_return;
    }
    // A client whose receiver cannot be reached is dropped here and never counted as opened.
    if (auto [error] = co_await link->receiver.async_connect(receiver_endpoint, kAsResult); error)
      co_return;
    // A newer link replaces the older one here, so cut() reaches only the latest.
    current = link;
    opened.fetch_add(1);
    // Waits for both directions, which keeps link alive for the references they hold. Neither
    // reports errors by throwing, so the end of one does not cancel the other.
    co_await (client_to_receiver(*link) && receiver_to_client(*link));
  }

  // Runs until the client lets its connection go; bytes the receiver's side
  // no longer takes are counted and dropped.
  asio::awaitable<void> client_to_receiver(Link& link) {
    std::array<char, kChunkBytes> buffer;
    for (;;) {
      auto [read_error, size] =
          co_await link.client.async_read_some(asio::buffer(buffer), kAsResult);
      if (read_error)
        break;
      bool delivered = false;
      if (link.receiver.is_open()) {
        auto [write_error, written] =
            co_await asio::async_write(link.receiver, asio::buffer(buffer.data(), size), kAsResult);
        delivered = !write_error;
      }
      // The whole chunk counts even if a failed write got part of it out: 16384 bytes with 4000
      // written still add 16384.
      if (!delivered)
        discarded.fetch_add(size);
    }
    error_code ignored;
    // Closing this socket fails the read pending in receiver_to_client, which lets that loop and
    // then serve() finish.
    link.receiver.close(ignored);
    link.client.next_layer().close(ignored);
    closed_by_client.fetch_add(1);
  }

  asio::awaitable<void> receiver_to_client(Link& link) {
    std::array<char, kChunkBytes> buffer;
    for (;;) {
      auto [read_error, size] =
          co_await link.receiver.async_read_some(asio::buffer(buffer), kAsResult);
      if (read_error)
        break;
      auto [write_error, written] =
          co_await asio::async_write(link.client, asio::buffer(buffer.data(), size), kAsResult);
      if (write_error)
        break;
    }
    // Reached when the receiver hangs up, when cut() closes its socket or when a write to the
    // client fails.
    end_toward_client(link);
  }
};

Result<std::unique_ptr<TlsFront>> TlsFront::start(const test::TestCertificates& certificates,
                                                  std::uint16_t receiver_port) {
  auto impl = std::make_shared<Impl>();
  error_code error;
  impl->context.use_certificate_chain(asio::buffer(certificates.server_cert_pem), error);
  if (!error) {
    impl->context.use_private_key(asio::buffer(certificates.server_key_pem), ssl::context::pem,
                                  error);
  }
  if (error)
    return fail("TLS front: certificate: " + error.message());
  // No session cache: it would grow with every reconnect in this process,
  // whose memory is what the soak watches.
  SSL_CTX_set_session_cache_mode(impl->context.native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(impl->context.native_handle(), SSL_OP_NO_TICKET);
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  impl->receiver_endpoint = tcp::endpoint(loopback, receiver_port);
  // Port 0 lets the system choose a free port, which is read back once the acceptor is bound.
  const tcp::endpoint listen_at(loopback, 0);
  impl->acceptor.open(listen_at.protocol(), error);
  if (!error)
    impl->acceptor.bind(listen_at, error);
  if (!error)
    impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    return fail("TLS front: cannot listen: " + error.message());
  const std::uint16_t port = impl->acceptor.local_endpoint().port();
  // Queued before the thread exists: run() would return at once if it found no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl), port));
}

TlsFront::TlsFront(std::shared_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port), thread_([impl = impl_] { impl->io.run(); }) {}

TlsFront::~TlsFront() {
  // Makes run() return even with links still open; after the join no handler is running.
  impl_->io.stop();
  thread_.join();
}

void TlsFront::cut() {
  // Sockets may be touched only on the I/O thread, so the cut is posted and may happen after this
  // call returns.
  asio::post(impl_->io, [impl = impl_] {
    if (auto link = impl->current.lock()) {
      error_code ignored;
      // With the receiver's side closed, whatever the client still sends is counted as discarded.
      link->receiver.close(ignored);
      end_toward_client(*link);
    }
  });
}

std::uint64_t TlsFront::links_opened() const {
  return impl_->opened.load();
}

std::uint64_t TlsFront::links_closed_by_client() const {
  return impl_->closed_by_client.load();
}

std::uint64_t TlsFront::bytes_discarded() const {
  return impl_->discarded.load();
}

}  // namespace vrn::bench::soak
