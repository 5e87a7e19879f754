// The development controller's provisioning service: it answers an agent's
// provisioning request (a GET of "/quill/<product>/<mode>/<instance>
// [/<agent uuid>]/new") with a PEM bundle, the host certificate followed by
// its private key, issued by the test CA (devctl_test_ca.h).
//
//   devctl::provisioning_options po;
//   po.ca = ca;                // a test_ca made with make_test_ca
//   po.api_key = "K-1";
//   ctl.set_handler(devctl::provisioning_handler(po, other_requests));
//
// The request must carry "X-Corvane-API-Key" with the expected key (403
// otherwise); an "X-Corvane-Auth-Token" header, when sent, must hold the
// expected token (403 otherwise). The certificate's subject is
// "/O=Corvane, inc./OU=<X-Corvane-Inst-Type>/CN=<agent uuid or a new
// uuid>", valid for client authentication.
#pragma once

#include <string>
#include <string_view>

#include "devctl_controller.h"
#include "devctl_test_ca.h"

namespace devctl {

// The token agents send with an agent uuid unless an installation stores
// its own; the agent library carries the same default.
inline constexpr std::string_view default_provisioning_auth_token =
    "8c41c2ce93ff1399ed2c3b457f9d445f40600bb747325063de";

// How the private key is written: PKCS #8 ("BEGIN PRIVATE KEY", an EC
// P-256 key) or the traditional RSA form ("BEGIN RSA PRIVATE KEY", a
// 2048-bit RSA key).
enum class provisioning_key_form { pkcs8_ec, rsa_traditional };

struct provisioning_options {
  test_ca ca;           // the issuer (its ca_cert and ca_key files)
  std::string api_key;  // required key; empty: any non-empty key
  std::string auth_token = std::string(default_provisioning_auth_token);
  provisioning_key_form key_form = provisioning_key_form::pkcs8_ec;
  std::string content_type = "application/x-pem-file";
};

// A new key and a certificate for `subject` ("/A=v/B=v...") issued by the
// CA, as PEM texts. False with `error` set on failure.
bool issue_host_credentials(const test_ca &ca, std::string_view subject,
                            provisioning_key_form form, std::string &cert_pem,
                            std::string &key_pem, std::string *error);

// The path parts of a provisioning request, when `path` is one.
struct provisioning_request {
  std::string product, mode, instance, agent_uuid;
};
bool parse_provisioning_path(std::string_view path, provisioning_request &out);

// The answer to one request if it is a provisioning request; requests that
// are not go to `other` (404 when it is empty). Thread-safe.
answer provisioning_answer(const provisioning_options &opts, const received &r,
                           const handler_fn &other = {});

// A handler for controller::set_handler built on provisioning_answer.
handler_fn provisioning_handler(provisioning_options opts, handler_fn other = {});

}  // namespace devctl
