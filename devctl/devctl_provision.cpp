// Provisioning service of the development controller: certificates are
// issued in-process with OpenSSL (no openssl command per request), signed
// by the test CA's key.
#include "devctl_provision.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace devctl {

namespace {

template <typename T, void (*F)(T *)>
struct deleter {
  void operator()(T *p) const { F(p); }
};
using bio_ptr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The failing step and OpenSSL's queued error texts.
bool fail(std::string *error, const std::string &what) {
  if (error != nullptr) {
    *error = what;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      *error += std::string(": ") + buf;
    }
  }
  ERR_clear_error();
  return false;
}

std::string bio_text(BIO *b) {
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// "/K=v/K=v" into the name; false for a malformed subject.
bool add_subject(X509_NAME *name, std::string_view subject) {
  if (subject.empty() || subject[0] != '/') return false;
  size_t pos = 1;
  while (pos <= subject.size()) {
    size_t end = subject.find('/', pos);
    if (end == std::string_view::npos) end = subject.size();
    std::string part(subject.substr(pos, end - pos));
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string field = part.substr(0, eq);
    std::string value = part.substr(eq + 1);
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(value.c_str()),
                                   -1, -1, 0) != 1)
      return false;
    pos = end + 1;
  }
  return true;
}

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "00000000-0000-4000-8000-000000000000";
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                b[11], b[12], b[13], b[14], b[15]);
  return out;
}

answer text_answer(int status, std::string text) {
  return answer::with_status(status, std::move(text), std::string("text/plain"));
}

}  // namespace

bool issue_host_credentials(const test_ca &ca, std::string_view subject,
                            provisioning_key_form form, std::string &cert_pem,
                            std::string &key_pem, std::string *error) {
  bio_ptr cab(BIO_new_file(ca.ca_cert.c_str(), "r"));
  x509_ptr ca_cert(cab ? PEM_read_bio_X509(cab.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_cert) return fail(error, "cannot read CA certificate " + ca.ca_cert);
  bio_ptr kb(BIO_new_file(ca.ca_key.c_str(), "r"));
  pkey_ptr ca_key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_key) return fail(error, "cannot read CA key " + ca.ca_key);

  pkey_ptr key(form == provisioning_key_form::rsa_traditional ? EVP_RSA_gen(2048)
                                                              : EVP_EC_gen("P-256"));
  if (!key) return fail(error, "cannot generate a key");

  x509_ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(error, "X509_new");
  bn_ptr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return fail(error, "serial number");
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 86400) == nullptr)
    return fail(error, "validity");
  if (!add_subject(X509_get_subject_name(cert.get()), subject))
    return fail(error, "bad subject " + std::string(subject));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail(error, "issuer or public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char *> exts[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "clientAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"},
  };
  for (const auto &[nid, value] : exts) {
    ext_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
      return fail(error, std::string("extension ") + OBJ_nid2sn(nid));
  }
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) return fail(error, "X509_sign");

  bio_ptr cout(BIO_new(BIO_s_mem()));
  bio_ptr kout(BIO_new(BIO_s_mem()));
  if (!cout || !kout || PEM_write_bio_X509(cout.get(), cert.get()) != 1)
    return fail(error, "PEM_write_bio_X509");
  int written = form == provisioning_key_form::rsa_traditional
                    ? PEM_write_bio_PrivateKey_traditional(kout.get(), key.get(), nullptr,
                                                           nullptr, 0, nullptr, nullptr)
                    : PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0,
                                               nullptr, nullptr);
  if (written != 1) return fail(error, "writing the key");
  cert_pem = bio_text(cout.get());
  key_pem = bio_text(kout.get());
  return true;
}

bool parse_provisioning_path(std::string_view path, provisioning_request &out) {
  constexpr std::string_view prefix = "/quill/";
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::vector<std::string> parts;
  size_t pos = prefix.size();
  for (;;) {
    size_t end = path.find('/', pos);
    std::string_view part = path.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (part.empty()) return false;
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if ((parts.size() != 4 && parts.size() != 5) || parts.back() != "new") return false;
  out = provisioning_request{parts[0], parts[1], parts[2],
                             parts.size() == 5 ? parts[3] : std::string()};
  return true;
}

answer provisioning_answer(const provisioning_options &opts, const received &r,
                           const handler_fn &other) {
  provisioning_request req;
  if (!parse_provisioning_path(r.path, req)) {
    if (other) return other(r);
    return answer::not_found();
  }
  if (r.method != "GET") return text_answer(405, "provisioning takes a GET\n");
  const std::string *key = r.header("X-Corvane-API-Key");
  if (key == nullptr || key->empty() || (!opts.api_key.empty() && *key != opts.api_key))
    return text_answer(403, "unknown API key\n");
  const std::string *token = r.header("X-Corvane-Auth-Token");
  if (token != nullptr ? *token != opts.auth_token : !req.agent_uuid.empty())
    return text_answer(403, "bad authentication token\n");
  const std::string *inst = r.header("X-Corvane-Inst-Type");
  std::string subject = "/O=Corvane, inc./OU=" + (inst != nullptr ? *inst : std::string("host")) +
                        "/CN=" + (req.agent_uuid.empty() ? random_uuid() : req.agent_uuid);
  std::string cert, pem_key, err;
  if (!issue_host_credentials(opts.ca, subject, opts.key_form, cert, pem_key, &err))
    return text_answer(500, err + "\n");
  answer a;
  a.status = 200;
  a.content_type = opts.content_type;
  a.body = cert + pem_key;
  return a;
}

handler_fn provisioning_handler(provisioning_options opts, handler_fn other) {
  return [opts = std::move(opts), other = std::move(other)](const received &r) {
    return provisioning_answer(opts, r, other);
  };
}

}  // namespace devctl
