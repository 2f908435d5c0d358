/*
 * Writes diagnostics as single lines, to standard error or to a sink set in its place. Both line
 * functions share one writer, which escapes control bytes into a stack buffer, so a newline inside
 * the text cannot start a new line. The escaping is also offered alone, as a string.
 */
#include "common/diag.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace vrn::diag {
namespace {

struct SinkSlot {
  Sink sink;
  void* context;
};
std::atomic<const SinkSlot*> g_sink{nullptr};
SinkSlot g_sink_storage;

// Escape of one byte into `out`; returns the number of bytes written (1..4).
std::size_t escape_byte(unsigned char byte, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
  if (byte >= 0x20 && byte != 0x7f) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  out[0] = '\\';
  switch (byte) {
    case '\n':
      out[1] = 'n';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    default:
      out[1] = 'x';
      // High nibble first: byte 0x1b gives the digits 1 and b.
      out[2] = kHex[byte >> 4];
      out[3] = kHex[byte & 0xf];
      return 4;
  }
}

void write_all(const char* data, std::size_t size) {
  // A write may take only part of the data, so the loop goes on from where it stopped; an error
  // other than an interruption drops the rest.
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Lines longer than the buffer are written in pieces; diagnostics are short.
void write_line(std::string_view text, const SinkSlot* sink) {
  std::array<char, 2048> buffer;
  std::size_t used = 0;
  for (char c : text) {
    // Keeps room for the longest escape, 4 bytes, and the final newline. A piece is flushed once
    // 2044 bytes are used, so no escape is split.
    if (used + 4 > buffer.size() - 1) {
      if (sink == nullptr)
        write_all(buffer.data(), used);
      if (sink != nullptr)
        break;  // a test sink gets the line cut, never split
      used = 0;
    }
    used += escape_byte(static_cast<unsigned char>(c), buffer.data() + used);
  }
  if (sink != nullptr) {
    // The sink gets no newline, and its view points into this stack buffer, so it is valid only
    // during the call.
    sink->sink(std::string_view(buffer.data(), used), sink->context);
    return;
  }
  buffer[used++] = '\n';
  write_all(buffer.data(), used);
}

}  // namespace

std::string escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  char buffer[4];
  for (char c : text) {
    escaped.append(buffer, escape_byte(static_cast<unsigned char>(c), buffer));
  }
  return escaped;
}

void line(std::string_view text) {
  write_line(text, g_sink.load(std::memory_order_acquire));
}

void line_to_stderr(std::string_view text) {
  write_line(text, nullptr);
}

void set_sink(Sink sink, void* context) {
  if (sink == nullptr) {
    g_sink.store(nullptr, std::memory_order_release);
    return;
  }
  g_sink_storage = SinkSlot{sink, context};
  // Published after the slot is filled: this release pairs with the acquire in line(), so whoever
  // sees the pointer also sees the sink and context.
  g_sink.store(&g_sink_storage, std::memory_order_release);
}

}  // namespace vrn::diag
