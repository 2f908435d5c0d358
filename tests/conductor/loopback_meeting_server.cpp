/*
 * Plays the server side of a WebSocket connection with plain blocking sockets. The acceptor thread
 * starts one thread per connection, which reads the HTTP upgrade, answers it, then reads frames
 * until a close frame or the end of the stream. Counters are atomics that tests read from outside,
 * while the mutex guards the lists of descriptors and threads. A descriptor is in connections_
 * only while its serving thread keeps it open, which lets close_all and the destructor use it
 * under the lock.
 */
#include "loopback_meeting_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vrn::conductor::test {
namespace {

// A stream socket may hand over fewer bytes than asked for, so this loops until the buffer is
// full. End of stream and errors both give false.
bool read_exact(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    sent += static_cast<std::size_t>(n);
  }
}

// The handshake answer is the Base64 form of the SHA-1 of key and fixed GUID. The 20 digest bytes
// become 28 characters plus a terminator, well within the buffer.
std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

// The name must be given in lower case. Only the search uses the lowered copy; the value is cut
// from the original, since a WebSocket key is case-sensitive.
std::optional<std::string> header_value(const std::string& request, const std::string& name) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos)
    return std::nullopt;
  auto start = at + name.size() + 3;
  while (start < request.size() && request[start] == ' ')
    ++start;
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

LoopbackMeetingServer::LoopbackMeetingServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listen_fd_, 16);
  // The port was left at 0, so the kernel picked a free one, and getsockname reads it back for
  // url_for.
  socklen_t size = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackMeetingServer::~LoopbackMeetingServer() {
  // The order matters: the flag is set before the shutdown wakes accept4, and the acceptor is
  // joined first so that threads_ can no longer grow while it is walked.
  stopping_.store(true);
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_)
      shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_)
    thread.join();
  close(listen_fd_);
}

std::string LoopbackMeetingServer::url_for(const std::string& session) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/meeting/" + session +
         "?role=audio&token=test";
}

void LoopbackMeetingServer::close_all(std::uint16_t code) {
  // An unmasked final close frame with a two-byte payload, the code in network order: 4000 is
  // 0x0fa0, sent as 0x0f, 0xa0.
  const std::string close_frame{'\x88', '\x02', static_cast<char>(code >> 8),
                                static_cast<char>(code & 0xff)};
  std::lock_guard lock(mutex_);
  for (int fd : connections_)
    write_all(fd, close_frame);
}

void LoopbackMeetingServer::accept_loop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || stopping_.load()) {
      if (fd >= 0)
        close(fd);
      return;
    }
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackMeetingServer::serve(int fd) {
  std::string request;
  char byte;
  // Reads one byte at a time so that no frame bytes following the headers are swallowed.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    if (recv(fd, &byte, 1, 0) != 1) {
      close(fd);
      return;
    }
    request.push_back(byte);
  }
  const auto key = header_value(request, "sec-websocket-key");
  if (refuse_.load() || !key) {
    write_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(fd);
    return;
  }
  // Counted and registered before the answer, so that close_all reaches
  // every connection the client already sees as open.
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
  }
  upgrades_.fetch_add(1);
  open_.fetch_add(1);
  write_all(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                accept_key(*key) + "\r\n\r\n");
  for (;;) {
    unsigned char head[2];
    if (!read_exact(fd, head, 2))
      break;
    const int opcode = head[0] & 0x0f;
    std::uint64_t length = head[1] & 0x7f;
    // 126 means a 2-byte length follows, 127 an 8-byte one, both big-endian: 0x01, 0x2c gives 1 *
    // 256 + 44 = 300.
    if (length == 126 || length == 127) {
      unsigned char extended[8];
      const std::size_t count = length == 126 ? 2 : 8;
      if (!read_exact(fd, extended, count))
        break;
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | extended[i];
    }
    // A mask of zeros makes the XOR below change nothing for an unmasked frame.
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) != 0 && !read_exact(fd, mask, 4))
      break;
    std::string payload(length, '\0');
    if (length > 0 && !read_exact(fd, payload.data(), length))
      break;
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] ^= static_cast<char>(mask[i % 4]);
    if (opcode == 0x8)
      break;
    if (opcode == 0x1 && payload.find("\"audio_ch\"") != std::string::npos) {
      audio_messages_.fetch_add(1);
    }
  }
  {
    // Unregistered before the close, or close_all could write to a descriptor number already
    // reused.
    std::lock_guard lock(mutex_);
    std::erase(connections_, fd);
  }
  open_.fetch_sub(1);
  close(fd);
}

}  // namespace vrn::conductor::test
