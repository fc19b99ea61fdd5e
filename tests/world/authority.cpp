/*
 * Builds a throwaway certificate authority for tests with OpenSSL: a self-signed CA and a server
 * certificate it signs, each on a fresh P-256 key, written out as PEM files. unique_ptr aliases
 * sharing one Deleter free each OpenSSL object or close the FILE on every path, including when
 * check throws. Each checked OpenSSL call goes through check, which throws with the text of the
 * first queued OpenSSL error. make_certificate fills only the fields both certificates share, and
 * make_authority then sets the issuer, adds the extensions and signs last, so the signature covers
 * the finished certificate.
 */
#include "world/authority.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace world {
namespace {

// One deleter type serves all four handles through overloads, so each alias calls the matching
// free function.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter>;
using File = std::unique_ptr<FILE, Deleter>;

// Takes the oldest error from OpenSSL's error queue. If the queue is empty, the reason stays
// "unknown reason", and ERR_error_string_n truncates longer texts to the 256-byte buffer.
[[noreturn]] void fail(const std::string& step) {
  char reason[256] = "unknown reason";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error("test authority: " + step + ": " + reason);
}

void check(bool ok, const std::string& step) {
  if (!ok) fail(step);
}

// P-256 keys: quick to make, and accepted by every TLS client the tests drive.
Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "making a key");
  return key;
}

// The context gives the extension code both the issuer and the subject, which the key identifier
// values need: "hash" hashes this certificate's key, and "keyid:always" takes the issuer's subject
// key identifier. With no config database, each value must be self-contained.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "making extension " + value);
  // -1 appends at the end. X509_add_ext stores its own copy, so ext is freed on return.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "adding extension " + value);
}

Cert make_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "allocating a certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  // The serial tells the CA (1) from the server certificate (2), since both carry the same issuer
  // name.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Back-dated by a day so that a clock skew between the peers never makes it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  // Valid for 30 days from now, which with the back-dating gives a 31-day window.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 means a NUL-terminated string, and a location of -1 appends the entry after the
  // ones already present.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvex test world"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

// write must return the PEM function's result of 1 for success; the FILE is closed when File
// leaves scope, after the write.
void write_pem(const std::filesystem::path& path, auto&& write) {
  File file(std::fopen(path.c_str(), "wb"));
  check(file != nullptr, "opening " + path.string());
  check(write(file.get()) == 1, "writing " + path.string());
}

}  // namespace

Authority make_authority(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  Key ca_key = make_key();
  Cert ca = make_certificate(ca_key.get(), "Quorvex test world authority", 1);
  // Self-signed, so the issuer name is the CA's own subject.
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "naming the issuer");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier must come before the authority key identifier: for this self-signed
  // certificate, "keyid:always" reads it back from the same certificate.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed only after every extension is in place, so all of them are covered.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  Key server_key = make_key();
  // The CN is the first host, or localhost when none are given; clients match names against the
  // subjectAltName list built below.
  Cert server = make_certificate(server_key.get(), hosts.empty() ? "localhost" : hosts.front(), 2);
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1,
        "naming the issuer");
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& host : hosts) names += ",DNS:" + host;
  // The CA is passed as issuer, so "keyid:always" copies the CA's subject key identifier into the
  // server certificate.
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, which is what ties this certificate to ca.pem.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  Authority authority{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(authority.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(authority.certificate_file, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
  // The private key is written unencrypted, with no cipher and no passphrase, so a server can load
  // it without a prompt.
  write_pem(authority.key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return authority;
}

}  // namespace world
