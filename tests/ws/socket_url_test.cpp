/*
 * Checks how a socket URL is split into the parts a connection needs, and that a rejected URL does
 * not leak its credentials through the error text. A separate test compares the number of
 * certificates in the compiled-in root set with the root files installed on the machine that runs
 * it, so it needs that directory to exist.
 */
#include "ws/socket_url.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>

#include "ws/tls_roots.hpp"

namespace vrn::ws {
namespace {

TEST(SocketUrl, SplitsWhatAConnectionNeeds) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  };
  // A missing port becomes 443 for wss and 80 for ws, but the authority shows a port only where
  // the URL gives one. IPv6 brackets stay in the authority and leave the host. An empty path
  // becomes "/", the fragment is cut off, and escapes such as %2F pass through undecoded.
  const Case cases[] = {
      {"wss://api.corvane.example/ws/meeting/s%2F1?role=audio&token=a+b%2F", true,
       "api.corvane.example", "443", "api.corvane.example",
       "/ws/meeting/s%2F1?role=audio&token=a+b%2F"},
      {"ws://localhost:8765/ws/meeting/x?role=audio&token=t", false, "localhost", "8765",
       "localhost:8765", "/ws/meeting/x?role=audio&token=t"},
      {"ws://127.0.0.1:9/", false, "127.0.0.1", "9", "127.0.0.1:9", "/"},
      {"ws://example.test", false, "example.test", "80", "example.test", "/"},
      {"ws://example.test?q=1", false, "example.test", "80", "example.test", "/?q=1"},
      {"wss://[::1]:4443/p#frag", true, "::1", "4443", "[::1]:4443", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_socket_url(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->authority, c.authority);
    EXPECT_EQ(parsed->target, c.target);
  }
}

TEST(SocketUrl, RejectsWithoutRepeatingTheUrl) {
  const char* bad[] = {
      "http://host/ws?token=secret", "ws://",
      "ws://:80/?token=secret",      "ws://host:99999/?token=secret",
      "ws://host:8a/?token=secret",  "ws://user:secret@host/",
      "wss://[::1/?token=secret",    "ws://host:/?token=secret",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    auto parsed = parse_socket_url(url);
    ASSERT_FALSE(parsed.ok());
    // Tokens and the password in these URLs all contain this word, so finding it would mean that
    // the error quotes the input.
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos);
  }
}

TEST(TlsRoots, CompiledInSetHoldsEveryMozillaRootOfTheBuildMachine) {
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    files += entry.path().extension() == ".crt" ? 1 : 0;
  }
  const std::string_view pem = public_web_roots_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(infos, nullptr);
  std::size_t certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    // An entry can hold a key or a revocation list without a certificate, so only those with an
    // x509 are counted.
    certificates += sk_X509_INFO_value(infos, i)->x509 != nullptr ? 1 : 0;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // Without a lower bound an empty directory and an empty set would agree at 0 and pass.
  EXPECT_GT(files, 50u);
  EXPECT_EQ(certificates, files);
}

}  // namespace
}  // namespace vrn::ws
