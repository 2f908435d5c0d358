// Development stand-in for the captioning service's meeting socket: accepts
// the helper's audio connection on loopback, checks every message strictly,
// records both channels and the statistics, and can end a connection with a
// chosen close code to exercise the helper's reconnects.
//
//   receiver --session S --token T --out DIR [--port N] [--duration SECONDS]
//            [--close-after SECONDS --close-code CODE [--close-times N]] [--captions]
//
// Prints "listening on 127.0.0.1:<port>" once ready, and a summary of
// "key: value" lines on SIGINT/SIGTERM or after --duration (also written to
// DIR/summary.txt). With --captions, each channel also runs through a local
// speech recogniser as it arrives, and caption lines ("[00:12] You: words")
// are printed between the two (and written to DIR/captions.txt); without it
// the recogniser is never loaded.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/diag.hpp"
#include "receiver/captions.hpp"
#include "receiver/recording.hpp"
#include "receiver/upgrade_target.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using vrn::tools::receiver::Captions;
using vrn::tools::receiver::Recording;
using vrn::tools::receiver::TargetVerdict;

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, hence the "auto [error, ...]" bindings below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Socket = websocket::stream<beast::tcp_stream>;

struct Options {
  unsigned port = 0;
  std::string session;
  std::string token;
  std::string out_dir;
  double duration_s = 0;      // 0: until a signal
  double close_after_s = -1;  // negative: never close from this side
  unsigned close_code = 1000;
  int close_times = 1;  // how many connections, from the first, are closed
  bool captions = false;
};

// Shared by reference with every connection's coroutine. The one thread in io.run() runs them all,
// so no lock is needed: they can interleave only where one suspends.
struct Server {
  Options options;
  Recording recording;
  std::unique_ptr<Captions> captions;  // with --captions only
};

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the whole text: "80" passes, while "80x" and an empty string fail.
  return status == std::errc() && end == text.data() + text.size();
}

vrn::Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // The one flag without a value, so it is handled before the next argument is taken as one.
    if (flag == "--captions") {
      options.captions = true;
      continue;
    }
    if (i + 1 >= argc)
      return vrn::fail("missing value after " + std::string(flag));
    // The argument after a flag is its value whatever it looks like, and the increment keeps the
    // loop from reading it as a flag.
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--port") {
      // The upper bound keeps the later cast to unsigned short from changing the number. Port 0 is
      // allowed and lets the system choose a free one.
      ok = parse_number(value, options.port) && options.port <= 65535;
    } else if (flag == "--session") {
      options.session = value;
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--out") {
      options.out_dir = value;
    } else if (flag == "--duration") {
      ok = parse_number(value, options.duration_s) && options.duration_s >= 0;
    } else if (flag == "--close-after") {
      ok = parse_number(value, options.close_after_s) && options.close_after_s >= 0;
    } else if (flag == "--close-code") {
      // 4999 is the end of the range WebSocket leaves to applications, so 4001 passes and 5000 is
      // rejected.
      ok = parse_number(value, options.close_code) && options.close_code <= 4999;
    } else if (flag == "--close-times") {
      // Connections are numbered from 1, so 0 means that none is closed from this side.
      ok = parse_number(value, options.close_times);
    } else {
      return vrn::fail("unknown option " + std::string(flag));
    }
    if (!ok)
      return vrn::fail("bad value for " + std::string(flag) + ": " + std::string(value));
  }
  // These three have no usable default; the other options may be left out.
  if (options.session.empty() || options.token.empty() || options.out_dir.empty()) {
    return vrn::fail(
        "usage: receiver --session S --token T --out DIR [--port N] [--duration S]"
        " [--close-after S --close-code CODE [--close-times N]] [--captions]");
  }
  return options;
}

// Answers a request that will not become a WebSocket. The body is the status's standard phrase,
// such as "Not Found", and prepare_payload() sets the length from it, so it has to come after the
// body is filled in.
asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, use_tuple);
  beast::error_code ignored;
  // Ends the sending direction so that the client sees the response is complete. The client may
  // have gone already, so an error here changes nothing.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads until the connection ends; every message is handed to the recording.
asio::awaitable<void> read_messages(Socket& socket, Server& server, int connection,
                                    const bool& we_closed) {
  for (;;) {
    // A new buffer for each message, because async_read appends to what the buffer already holds.
    beast::flat_buffer message;
    auto [error, bytes] = co_await socket.async_read(message, use_tuple);
    if (error) {
      // This error means a close handshake took place, unlike a connection that just broke. When
      // this side began it, the client's close frame is only the reply and is not counted as a
      // close of its own.
      if (error == websocket::error::closed && !we_closed) {
        server.recording.client_close_received(socket.reason().code);
      }
      // Returning also ends close_later() when the two run together, because serve() joins them
      // with ||.
      co_return;
    }
    if (socket.got_text()) {
      server.recording.text_message(connection, beast::buffers_to_string(message.data()));
    } else {
      server.recording.binary_message();
    }
  }
}

// Closes the connection after the configured time, then idles until the
// reader has seen the close handshake end and cancels it.
asio::awaitable<void> close_later(Socket& socket, Server& server, int connection, bool& we_closed) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(server.options.close_after_s)));
  // The wait fails when the reader finished first and the timer was cancelled; there is then
  // nothing left to close.
  if (auto [error] = co_await timer.async_wait(use_tuple); error)
    co_return;
  const auto code = static_cast<websocket::close_code>(server.options.close_code);
  vrn::diag::line("closing connection " + std::to_string(connection) + " with code " +
                  std::to_string(server.options.close_code));
  // Set before the close is sent, because the reader can see the handshake end while async_close
  // is still pending and must know by then who started it.
  we_closed = true;
  server.recording.server_close_sent();
  co_await socket.async_close(websocket::close_reason(code), use_tuple);
  // Returning straight after the close would complete the || in serve() and cancel the reader, so
  // the timer is set to a time that never comes.
  timer.expires_at(std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(use_tuple);
}

// Counts and reports these headers but does not refuse the connection. A header that appears
// several times in one request counts once.
void note_forbidden_headers(const http::request<http::string_body>& request, Recording& recording) {
  constexpr http::field kForbidden[] = {http::field::sec_websocket_protocol,
                                        http::field::sec_websocket_extensions, http::field::cookie,
                                        http::field::authorization};
  for (http::field field : kForbidden) {
    if (request.count(field) > 0)
      recording.handshake_violation(http::to_string(field));
  }
}

// Takes one TCP connection from its HTTP request to its end. Requests that are refused or fail
// before the WebSocket handshake completes get no connection number, so numbers and --close-times
// cover real WebSocket connections only.
asio::awaitable<void> serve(tcp::socket tcp_socket, Server& server) {
  beast::tcp_stream stream(std::move(tcp_socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  if (auto [error, bytes] = co_await http::async_read(stream, buffer, request, use_tuple); error) {
    co_return;
  }
  // Checked before the target, so a plain HTTP request gets 400 even if its session and token are
  // right.
  if (!websocket::is_upgrade(request)) {
    server.recording.upgrade_refused(400);
    co_await refuse(stream, request.version(), http::status::bad_request);
    co_return;
  }
  switch (vrn::tools::receiver::judge_target(request.target(), server.options.session,
                                             server.options.token)) {
    case TargetVerdict::NotFound:
      server.recording.upgrade_refused(404);
      co_await refuse(stream, request.version(), http::status::not_found);
      co_return;
    case TargetVerdict::Unauthorized:
      server.recording.upgrade_refused(401);
      co_await refuse(stream, request.version(), http::status::unauthorized);
      co_return;
    case TargetVerdict::Accept:
      break;
  }
  note_forbidden_headers(request, server.recording);

  // The stream moves into the WebSocket here, so refuse() can no longer be used below.
  Socket socket(std::move(stream));
  // Set before the accept so that the time limits cover the handshake too. Later they turn a peer
  // that has gone silent into a read error, which ends the coroutine.
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  if (auto [error] = co_await socket.async_accept(request, use_tuple); error)
    co_return;
  const int connection = server.recording.connection_opened();
  vrn::diag::line("connection " + std::to_string(connection) + " opened");
  // Lives in this coroutine's frame, which outlasts both coroutines that refer to it:
  // close_later() sets it and read_messages() reads it.
  bool we_closed = false;
  // With --close-times 2, connections 1 and 2 are closed from this side and connection 3 stays
  // open until the client ends it.
  if (server.options.close_after_s >= 0 && connection <= server.options.close_times) {
    co_await (read_messages(socket, server, connection, we_closed) ||
              close_later(socket, server, connection, we_closed));
  } else {
    co_await read_messages(socket, server, connection, we_closed);
  }
  // Must match the connection_opened() above one for one, since the recording counts open
  // connections to measure connected time.
  server.recording.connection_closed(connection);
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, Server& server) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) {
      // An aborted accept means the acceptor was closed or cancelled; after other errors the loop
      // goes on to the next client.
      if (error == asio::error::operation_aborted)
        co_return;
      continue;
    }
    // Each connection gets a coroutine of its own, so a reconnecting client is accepted even while
    // its old connection is still open.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), server), asio::detached);
  }
}

void finish(Server& server) {
  // Taken before the wait for the captions, so that the time spent on remaining recognition does
  // not count as connected time.
  std::string summary = server.recording.summary();
  if (server.captions)
    summary += server.captions->finish();
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
  std::ofstream(server.options.out_dir + "/summary.txt") << summary;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when files, captions or the port cannot be set up, and 0 after
// a normal stop.
int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    vrn::diag::line(options.error());
    return 2;
  }
  auto recording = Recording::create(options->out_dir);
  if (!recording) {
    vrn::diag::line(recording.error());
    return 1;
  }
  // Declared before the io_context, so it is destroyed after it: coroutines still suspended at the
  // end hold references to the server.
  Server server{std::move(*options), std::move(*recording), nullptr};
  if (server.options.captions) {
    auto captions = Captions::start(server.options.out_dir);
    if (!captions) {
      vrn::diag::line(captions.error());
      return 1;
    }
    server.captions = std::move(*captions);
    // The listener refers to the Captions object on the heap, which stays where it is when the
    // pointer to it moves.
    server.recording.listen_to_audio(
        [&captions = *server.captions](vrn::Channel channel,
                                       std::span<const std::int16_t> samples) {
          captions.feed(channel, samples);
        });
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(server.options.port));
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the ones before it worked, so error keeps the first failure for the
  // message below. Address reuse must be set before bind() to have effect; it allows a quick
  // restart on the same port.
  if (!error)
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    vrn::diag::line("cannot listen on 127.0.0.1:" + std::to_string(server.options.port) + ": " +
                    error.message());
    return 1;
  }
  // The port is read back from the socket, as with --port 0 the system has chosen it. The flush
  // matters when stdout is a pipe, where a script may be waiting for this line.
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer deadline(io);
  // Runs as an ordinary handler inside io.run(), also for signals, so it may block and use the
  // recording. Once it has stopped the context, the other trigger's handler does not run, and the
  // summary is printed once.
  auto stop = [&] {
    finish(server);
    io.stop();
  };
  signals.async_wait([&](const beast::error_code& failed, int) {
    // A cancelled wait also calls its handler, with an error, and must not count as a signal.
    if (!failed)
      stop();
  });
  // The time runs from here, when the port is already open, not from the first connection.
  if (server.options.duration_s > 0) {
    deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(server.options.duration_s)));
    deadline.async_wait([&](const beast::error_code& failed) {
      if (!failed)
        stop();
    });
  }
  asio::co_spawn(io, accept_connections(acceptor, server), asio::detached);
  io.run();
  return 0;
}
