// TLS in front of the development receiver, which speaks plain WebSocket:
// accepts TLS connections on loopback with a given certificate, opens one
// plain connection to the receiver for each and forwards the bytes both
// ways. `cut` drops the current link the way a network failure does: the
// receiver's side is closed and the client's side ends without a TLS
// close_notify.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/result.hpp"
#include "support/test_certificates.hpp"

namespace vrn::bench::soak {

class TlsFront {
 public:
  // Listens on an ephemeral loopback port; forwards to the receiver's.
  static Result<std::unique_ptr<TlsFront>> start(const test::TestCertificates& certificates,
                                                 std::uint16_t receiver_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }

  // Any thread. Drops the link that is open now, if any.
  void cut();

  // Links whose TLS handshake and receiver connection succeeded.
  std::uint64_t links_opened() const;
  // Links the client has closed its end of (after a cut: the client has
  // noticed and let the connection go).
  std::uint64_t links_closed_by_client() const;
  // Bytes from the client that found the receiver's side closed.
  std::uint64_t bytes_discarded() const;

  struct Impl;

 private:
  TlsFront(std::shared_ptr<Impl> impl, std::uint16_t port);

  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vrn::bench::soak
