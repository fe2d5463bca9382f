// Test support: a key pair and a self-signed certificate made in memory with OpenSSL, for a TLS
// server that a test starts on 127.0.0.1. No authority vouches for it, so a client that verifies
// its peer refuses it unless told to trust this very certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>
#include <string>

class SelfSignedCertificate {
 public:
  // `subjectAltName` in OpenSSL's configuration form, such as "IP:127.0.0.1" or "DNS:example.test".
  explicit SelfSignedCertificate(const std::string& subjectAltName)
      : key_(EVP_EC_gen("P-256")), certificate_(X509_new()) {
    if (key_ == nullptr || certificate_ == nullptr) throw std::runtime_error("OpenSSL could not make a key");
    X509_set_version(certificate_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400);
    X509_set_pubkey(certificate_, key_);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Canned Server"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate_, name);
    AddExtension(NID_subject_alt_name, subjectAltName);
    AddExtension(NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(NID_key_usage, "critical,digitalSignature,keyCertSign");
    if (X509_sign(certificate_, key_, EVP_sha256()) == 0) throw std::runtime_error("OpenSSL could not sign");
  }
  ~SelfSignedCertificate() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
  }
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  // Writes the certificate as PEM, for a client told to trust it.
  void WritePEM(const std::string& path) const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate_);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::ofstream(path, std::ios::binary).write(data, size);
    BIO_free(out);
  }

  // A new server context presenting the certificate; the caller frees it with SSL_CTX_free.
  SSL_CTX* NewServerContext() const {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, certificate_) != 1 ||
        SSL_CTX_use_PrivateKey(context, key_) != 1)
      throw std::runtime_error("OpenSSL could not make a server context");
    return context;
  }

 private:
  void AddExtension(int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate_, certificate_, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("OpenSSL refused the extension " + value);
    X509_add_ext(certificate_, extension, -1);
    X509_EXTENSION_free(extension);
  }

  EVP_PKEY* key_;
  X509* certificate_;
};
