// Certificates made with the openssl tool once per test process.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace norvane::testing {

// A test CA with a server certificate for 127.0.0.1 and localhost, a
// certificate from the same CA for another host, and a second, untrusted CA
// with its own certificate for 127.0.0.1.
class TestPki {
 public:
  static const TestPki& Get();

  std::string ca_pem, other_ca_pem, server_pem, server_key, wrong_host_pem, wrong_host_key, untrusted_pem,
      untrusted_key;

  // A server context presenting cert and key; throws when they do not load.
  static SSL_CTX* ServerContext(const std::string& cert, const std::string& key);

 private:
  TestPki();
  TempDir dir_;
};

// Owns a TLS server context.
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
inline SslCtxPtr OwnedServerContext(const std::string& cert, const std::string& key) {
  return SslCtxPtr(TestPki::ServerContext(cert, key), SSL_CTX_free);
}

}  // namespace norvane::testing
