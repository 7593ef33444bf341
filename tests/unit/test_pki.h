// A throw-away certificate authority for tests that speak TLS to local servers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace velloran::testing {

// A throw-away CA and a server certificate it signed for 127.0.0.1 and localhost.
class TestPki {
 public:
  // The directory must already exist, as opening a file does not create it. The CA's private key
  // is not written out, so nothing more can be signed by this CA once the constructor is done.
  explicit TestPki(const std::filesystem::path& dir)
      : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* caCert = make(caKey, caKey, nullptr, "Velloran Test CA", true);
    X509* serverCert = make(serverKey, caKey, caCert, "127.0.0.1", false);
    write(ca, [&](FILE* f) { return PEM_write_X509(f, caCert); });
    write(cert, [&](FILE* f) { return PEM_write_X509(f, serverCert); });
    write(key, [&](FILE* f) {
      return PEM_write_PrivateKey(f, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(serverCert);
    X509_free(caCert);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }
  std::filesystem::path ca, cert, key;

 private:
  // Without an issuer the certificate names itself as issuer; the caller then passes the same key
  // twice, which makes it self-signed.
  static X509* make(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool isCA) {
    // Shared by all instances, because their CAs have the same name and issuer plus serial should
    // stay unique.
    static long serial = 1;
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Starts an hour back, so a slightly late clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // Adds a copy, so the extension is freed here.
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    ext(NID_subject_key_identifier, "hash");
    if (isCA) {
      ext(NID_basic_constraints, "critical,CA:TRUE");
      ext(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      ext(NID_basic_constraints, "critical,CA:FALSE");
      ext(NID_key_usage, "critical,digitalSignature");
      ext(NID_ext_key_usage, "serverAuth");
      // Clients match the host against these entries, an address needing the IP form.
      ext(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      ext(NID_authority_key_identifier, "keyid");
    }
    // Must come last, since the signature covers everything set above.
    X509_sign(x, signer, EVP_sha256());
    return x;
  }
  template <typename F>
  static void write(const std::filesystem::path& p, F&& fn) {
    FILE* f = std::fopen(p.c_str(), "w");
    // ASSERT needs a function returning void, which a constructor is not.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fn(f), 1);
    std::fclose(f);
  }
};

}  // namespace velloran::testing
