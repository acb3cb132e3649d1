// The tests' certificate authority.
#include "tests/support/test_pki.h"

#include <stdexcept>

#include "tests/support/child_process.h"

namespace norvane::testing {

const TestPki& TestPki::Get() {
  static TestPki pki;
  return pki;
}

SSL_CTX* TestPki::ServerContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load " + cert);
  }
  return ctx;
}

TestPki::TestPki() {
  const std::string d = dir_.path();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto makeCa = [&](const std::string& name, const std::string& cn) {
    MustRun("openssl req -x509 " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
            ".pem -days 2 -subj '/CN=" + cn + "' -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  auto makeLeaf = [&](const std::string& name, const std::string& ca, const std::string& san) {
    const std::string ext = dir_.Write(name + ".ext",
                                       "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                       "subjectAltName=" +
                                           san + "\n");
    MustRun("openssl req " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
            ".csr -subj '/CN=" + name + "'");
    MustRun("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
            "/" + ca + ".key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + ext);
  };
  makeCa("ca", "Norvane Test CA");
  makeCa("other-ca", "Untrusted Test CA");
  makeLeaf("server", "ca", "IP:127.0.0.1,DNS:localhost");
  makeLeaf("wrong", "ca", "DNS:wrong.example");
  makeLeaf("untrusted", "other-ca", "IP:127.0.0.1,DNS:localhost");
  ca_pem = d + "/ca.pem";
  other_ca_pem = d + "/other-ca.pem";
  server_pem = d + "/server.pem";
  server_key = d + "/server.key";
  wrong_host_pem = d + "/wrong.pem";
  wrong_host_key = d + "/wrong.key";
  untrusted_pem = d + "/untrusted.pem";
  untrusted_key = d + "/untrusted.key";
}

}  // namespace norvane::testing
