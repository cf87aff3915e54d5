/*
 * Builds a small signed PE image in memory: one fresh P-256 key signs the certificates and the
 * PKCS#7 data, and the DER result becomes the single entry of a certificate table behind mostly
 * zero headers. Options flow from make_installer_file through signed_data to make_certificate,
 * where the tag bytes become an extension. The tag blob is made separately and handed in through
 * the options, so a test can alter it first.
 */
#include "mivo/testing/installer/installer_files.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace mivo::testing {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Obj = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Subject and issuer are the same name and the key signs its own certificate. A null tag leaves
// the tag extension out. Signing comes last because the signature covers the extensions.
Cert make_certificate(EVP_PKEY* key, int serial, const std::vector<std::uint8_t>* tag, bool critical) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = "Installer Test " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  // An ordinary extension first, so the walk must look past it.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Ext basic(X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "CA:FALSE"));
  check(basic && X509_add_ext(cert.get(), basic.get(), -1) == 1, "basic constraints");
  if (tag) {
    Obj oid(OBJ_txt2obj("1.3.6.1.4.1.11129.2.1.9999", 1));
    Octets value(ASN1_OCTET_STRING_new());
    check(oid && value && ASN1_OCTET_STRING_set(value.get(), tag->data(), static_cast<int>(tag->size())) == 1,
          "tag value");
    Ext ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), critical ? 1 : 0, value.get()));
    check(ext && X509_add_ext(cert.get(), ext.get(), -1) == 1, "tag extension");
  }
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Needs at least one certificate, because certs[0] is the signer. A tag_certificate at or past the
// count matches no index and gives an untagged file even when a tag is set.
std::vector<std::uint8_t> signed_data(const InstallerFileOptions& o) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  std::vector<Cert> certs;
  for (std::size_t i = 0; i < o.certificates; ++i) {
    const std::vector<std::uint8_t>* tag = o.tag && i == o.tag_certificate ? &*o.tag : nullptr;
    certs.push_back(make_certificate(key.get(), static_cast<int>(i + 1), tag, o.critical));
  }
  // The stack borrows the certificates: sk_X509_push takes no reference and sk_X509_free releases
  // just the stack, so certs stays the owner.
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(extra, certs[i].get());
  static const char kContent[] = "installer";
  Bio data(BIO_new_mem_buf(kContent, sizeof kContent - 1));
  Pkcs7 p7(PKCS7_sign(certs[0].get(), key.get(), extra, data.get(), PKCS7_BINARY));
  sk_X509_free(extra);
  check(p7 != nullptr, "PKCS7_sign");
  unsigned char* der = nullptr;
  const int size = i2d_PKCS7(p7.get(), &der);
  check(size > 0, "i2d_PKCS7");
  std::vector<std::uint8_t> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// Writes little-endian, as PE fields are stored: 0x8664 becomes 64 86. There is no range check, so
// at + 1 must lie inside b.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> installer_tag_blob(const std::string& token) {
  // Layout: 8 marker bytes, the big-endian length 0x002B = 43, the token at offset 10 and 4 digest
  // bytes at 53. A longer token is cut at 43 bytes; a shorter one leaves 0xA5 filler in its field.
  std::vector<std::uint8_t> blob(8206, 0xA5);
  std::memcpy(blob.data(), "AttrTag1", 8);
  blob[8] = 0x00;
  blob[9] = 0x2B;
  std::memcpy(blob.data() + 10, token.data(), std::min<std::size_t>(token.size(), 43));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes bytes 0 to 52 (8 + 2 + 43), filler included, so the token must already be in place.
  SHA256(blob.data(), 53, digest);
  std::memcpy(blob.data() + 53, digest, 4);
  return blob;
}

// The security entry is number 4 of the 8-byte data directories: 96 + 32 = 128 for PE32, 112 + 32
// = 144 for PE32+.
std::size_t security_entry_offset(bool pe32_plus) { return kOptionalHeaderOffset + (pe32_plus ? 144 : 128); }

std::vector<std::uint8_t> make_installer_file(const InstallerFileOptions& o) {
  const std::size_t optional_size = o.pe32_plus ? 240 : 224;
  // Rounds the end of the headers up to 8 and leaves a 64-byte gap: 88 + 224 = 312 puts the table
  // at 376, 88 + 240 = 328 puts it at 392.
  const std::size_t table_offset = (kOptionalHeaderOffset + optional_size + 7) / 8 * 8 + 64;
  const std::vector<std::uint8_t> p7 = signed_data(o);
  const std::size_t entry_length = 8 + p7.size();
  // The entry's own length stays unpadded while the directory size includes the padding: 1001
  // bytes of PKCS#7 give 1009 and 1016.
  const std::size_t table_size = (entry_length + 7) / 8 * 8;
  std::vector<std::uint8_t> file(table_offset + table_size, 0);
  file[0] = 'M';
  file[1] = 'Z';
  put32(file, 60, static_cast<std::uint32_t>(kPeHeaderOffset));
  std::memcpy(file.data() + kPeHeaderOffset, "PE\0\0", 4);
  put16(file, kPeHeaderOffset + 4, o.pe32_plus ? 0x8664 : 0x014C);
  put16(file, kPeHeaderOffset + 20, static_cast<std::uint16_t>(optional_size));
  put16(file, kOptionalHeaderOffset, o.pe32_plus ? 0x20B : 0x10B);
  put32(file, kOptionalHeaderOffset + (o.pe32_plus ? 108 : 92), 16);
  // This directory entry takes a file offset, not a virtual address as the others do, so
  // table_offset goes in unchanged.
  put32(file, security_entry_offset(o.pe32_plus), static_cast<std::uint32_t>(table_offset));
  put32(file, security_entry_offset(o.pe32_plus) + 4, static_cast<std::uint32_t>(table_size));
  put32(file, table_offset, static_cast<std::uint32_t>(entry_length));
  put16(file, table_offset + 4, 0x0200);
  put16(file, table_offset + 6, 2);
  std::memcpy(file.data() + table_offset + 8, p7.data(), p7.size());
  return file;
}

}  // namespace mivo::testing
