/*
 * Makes throwaway X.509 certificates with OpenSSL: a self-signed root, then server or client
 * certificates signed by it, all written as PEM files. Every certificate takes the same path:
 * MakeCert fills the plain fields, AddExtension appends the extensions, and X509_sign comes last
 * because the signature covers all that precedes it. Issue reads the issuer name, signing key and
 * next serial from the state that Create filled. The root's private key stays in memory; only its
 * certificate is written.
 */
#include "testing/testca/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace testca {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey NewKey() { return Pkey(EVP_EC_gen("P-256")); }

// The context tells OpenSSL where to look: "hash" digests the public key of `cert`, and "keyid"
// copies the key identifier of `issuer`, so both must be set by then. A root passes itself as
// both. X509_add_ext stores a copy, hence the free on either outcome.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool IsIP(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

// Returns a certificate that is not yet signed. With a null `issuer` the subject name also becomes
// the issuer name, which makes it self-issued.
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
              SysTime not_before, SysTime not_after, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before.time_since_epoch().count());
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after.time_since_epoch().count());
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

// Writes the certificate if `cert` is set, otherwise the key, unencrypted. The file is closed even
// after a failed write, and the result of fclose counts because buffered data may fail only then.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

struct Authority::Keys {
  // The root itself takes serial 1, so issued certificates start at 2.
  Pkey key;
  Cert cert;
  long serial = 2;
};

// Defined here because destroying the unique_ptr needs the complete Keys type.
Authority::~Authority() = default;

SysTime Date(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / month / day);
}

base::Result<std::unique_ptr<Authority>> Authority::Create(const std::string& dir,
                                                           const std::string& name) {
  std::unique_ptr<Authority> ca(new Authority());
  ca->dir_ = dir;
  ca->keys_ = std::make_unique<Keys>();
  ca->keys_->key = NewKey();
  if (!ca->keys_->key) return base::Fail("test CA key failed");
  ca->keys_->cert = MakeCert(ca->keys_->key.get(), name, nullptr, nullptr, Date(2000, 1, 1),
                             Date(2100, 1, 1), 1);
  X509* cert = ca->keys_->cert.get();
  if (!cert || !AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, ca->keys_->key.get(), EVP_sha256()) == 0) {
    return base::Fail("test CA certificate failed");
  }
  // For `dir` "/tmp/x" and `name` "lab" this is "/tmp/x/lab-ca.crt".
  ca->ca_file_ = dir + "/" + name + "-ca.crt";
  if (!WritePem(ca->ca_file_, cert, nullptr)) return base::Fail("test CA file failed");
  return ca;
}

base::Result<Issued> Authority::Issue(const std::string& stem, const LeafOptions& options) {
  Pkey key = NewKey();
  if (!key || options.names.empty()) return base::Fail("test certificate key failed");
  Cert cert = MakeCert(key.get(), options.names.front(), keys_->cert.get(), keys_->key.get(),
                       options.not_before, options.not_after, keys_->serial++);
  std::string alt;
  for (const std::string& name : options.names) {
    if (!alt.empty()) alt += ",";
    alt += (IsIP(name) ? "IP:" : "DNS:") + name;
  }
  if (!cert || !AddExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alt) ||
      !AddExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, options.usage.c_str()) ||
      !AddExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) {
    return base::Fail("test certificate failed");
  }
  Issued issued{dir_ + "/" + stem + ".crt", dir_ + "/" + stem + ".key"};
  if (!WritePem(issued.cert_file, cert.get(), nullptr) ||
      !WritePem(issued.key_file, nullptr, key.get())) {
    return base::Fail("test certificate files failed");
  }
  return issued;
}

base::Result<std::vector<uint8_t>> CertificateDER(const std::string& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "rb");
  if (f == nullptr) return base::Fail("certificate file unreadable");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return base::Fail("no PEM certificate");
  // A null pointer makes i2d_X509 allocate the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  X509_free(cert);
  if (size <= 0) return base::Fail("certificate encoding failed");
  std::vector<uint8_t> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

}  // namespace testca
