// A throw-away certificate authority for HTTPS tests and demos, made with
// the openssl command-line tool (EC P-256 keys, so it takes a few tens of
// milliseconds).
#pragma once

#include <string>
#include <string_view>

namespace devctl {

struct test_ca {
  std::string dir;
  std::string ca_cert, ca_key;          // "ca_crt.pem", "ca_key.pem"
  // Server certificate for 127.0.0.1: subjectAltName IP:127.0.0.1,
  // IP:::1 and DNS:localhost.
  std::string server_cert, server_key;  // "server_crt.pem", "server_key.pem"
  // Client certificate issued by the CA (extended key usage clientAuth).
  std::string client_cert, client_key;  // "client_crt.pem", "client_key.pem"
};

// Default subject of the client certificate.
inline constexpr std::string_view test_client_subject = "/CN=cv-devctl test client";

// Creates the CA, the server and the client certificates in `dir` (which
// must exist). Existing files of the same names are replaced. False with
// `error` (the failing openssl command and its output) on failure.
bool make_test_ca(const std::string &dir, test_ca &out, std::string *error,
                  std::string_view client_subject = test_client_subject);

// Issues one more client certificate from `ca` into `dir`, named
// "<name>_crt.pem" and "<name>_key.pem".
bool issue_client_cert(const test_ca &ca, const std::string &dir,
                       const std::string &name, std::string_view subject,
                       std::string &cert_path, std::string &key_path,
                       std::string *error);

}  // namespace devctl
