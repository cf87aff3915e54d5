/*
 * Plays the verifying side of TPM attestation for tests, with the TSS library parsing TPM
 * structures and OpenSSL doing the cryptography. A binding blob carries an attestation key (AK)
 * and the proof of its creation; once that proof holds, make_activation encrypts a random secret
 * to an endorsement key (EK) for that AK's name and remembers it in secrets_ under the challenge.
 * verify later compares the returned secret and follows a chain from the AK's signature through a
 * certified key to the expected statement and point. It does not repeat the creation checks, so
 * check_binding or make_activation has to pass on the same binding first. Checks that return a
 * string return an empty one on success and the reason otherwise.
 */
#include "testing/tpm/tpm_verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <tss2/tss2_mu.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace norvale::testing {
namespace {

// The free function is a template argument, so the deleter holds no state and one template serves
// each OpenSSL type below.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

// TPM structures are big-endian: 68 becomes 00 44. Just the low 16 bits are kept, so sizes passed
// here must stay below 65536.
void put_be16(TpmBlob& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_be32(TpmBlob& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The members stand in the order in which they follow each other in the blob. attest stays as raw
// bytes because the signature covers exactly those.
struct Binding {
  TPM2B_PUBLIC pub{};
  TPM2B_CREATION_DATA creation{};
  TPM2B_ATTEST attest{};
  TPMT_SIGNATURE signature{};
};

// Each call moves offset past the part it read, so the order is fixed. The final comparison
// refuses a blob with bytes left over.
std::optional<Binding> read_binding(const TpmBlob& in) {
  Binding b;
  std::size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(in.data(), in.size(), &offset, &b.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_CREATION_DATA_Unmarshal(in.data(), in.size(), &offset, &b.creation) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_ATTEST_Unmarshal(in.data(), in.size(), &offset, &b.attest) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPMT_SIGNATURE_Unmarshal(in.data(), in.size(), &offset, &b.signature) != TSS2_RC_SUCCESS ||
      offset != in.size()) {
    return std::nullopt;
  }
  return b;
}

// Returns null for a key that is not RSA or that OpenSSL refuses; callers test for that.
Pkey rsa_public_key(const TPM2B_PUBLIC& pub) {
  if (pub.publicArea.type != TPM2_ALG_RSA) return nullptr;
  const std::uint32_t exponent = pub.publicArea.parameters.rsaDetail.exponent;
  Bn n(BN_bin2bn(pub.publicArea.unique.rsa.buffer, pub.publicArea.unique.rsa.size, nullptr));
  Bn e(BN_new());
  // A TPM writes 0 for the default exponent, 65537.
  BN_set_word(e.get(), exponent == 0 ? 65537 : exponent);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get());
  // The builder keeps pointers to the numbers until this call copies them, so n and e must still
  // be alive here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return Pkey(key);
}

TpmBlob hmac_sha256(const TpmBlob& key, const TpmBlob& data) {
  TpmBlob out(SHA256_DIGEST_LENGTH);
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size);
  out.resize(size);
  return out;
}

// KDFa with SHA-256, as the TPM 2.0 architecture defines it; the label's
// terminating NUL is part of the input.
TpmBlob kdfa(const TpmBlob& key, std::string_view label, const TpmBlob& context_u, std::uint32_t bits) {
  TpmBlob out;
  // Each round adds 32 bytes, with the counter starting at 1. For 128 bits one round suffices and
  // the resize keeps its first 16 bytes; 256 bits use one whole round.
  for (std::uint32_t counter = 1; out.size() * 8 < bits; ++counter) {
    TpmBlob data;
    put_be32(data, counter);
    data.insert(data.end(), label.begin(), label.end());
    data.push_back(0);
    data.insert(data.end(), context_u.begin(), context_u.end());
    // The requested length is hashed too, so a shorter key is not a prefix of a longer one derived
    // from the same input.
    put_be32(data, bits);
    const TpmBlob block = hmac_sha256(key, data);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(bits / 8);
  return out;
}

bool equal(const std::uint8_t* a, std::size_t a_size, const TpmBlob& b) {
  // The sizes are compared first, so memcmp stays within both buffers. Size 0 skips it, since an
  // empty vector may hand out a null pointer.
  return a_size == b.size() && (a_size == 0 || std::memcmp(a, b.data(), a_size) == 0);
}

}  // namespace

// A name is the two-byte algorithm identifier, 00 0B for SHA-256, followed by the hash of the
// marshalled public area, 34 bytes in all. Another name algorithm or a marshalling failure gives
// an empty blob.
TpmBlob tpm_object_name(const TPM2B_PUBLIC& pub) {
  if (pub.publicArea.nameAlg != TPM2_ALG_SHA256) return {};
  std::uint8_t area[sizeof(TPMT_PUBLIC)];
  std::size_t size = 0;
  if (Tss2_MU_TPMT_PUBLIC_Marshal(&pub.publicArea, area, sizeof area, &size) != TSS2_RC_SUCCESS) return {};
  TpmBlob name = {0x00, 0x0B};
  name.resize(2 + SHA256_DIGEST_LENGTH);
  SHA256(area, size, name.data() + 2);
  return name;
}

bool rsassa_sha256_verifies(const TPM2B_PUBLIC& pub, const std::uint8_t* data, std::size_t size,
                            const TPMT_SIGNATURE& signature) {
  // The scheme decides which member of the signature union is valid, so it is checked before
  // rsassa is used further.
  if (signature.sigAlg != TPM2_ALG_RSASSA || signature.signature.rsassa.hash != TPM2_ALG_SHA256) return false;
  const Pkey key = rsa_public_key(pub);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Hashes the data itself, so callers pass the signed bytes and not a digest.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md, signature.signature.rsassa.sig.buffer, signature.signature.rsassa.sig.size,
                                   data, size) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The checks build on each other: the key has the right attributes, the attestation names this
// key, its hash covers this creation data, and the key's own signature covers the attestation.
std::string TpmVerifier::check_binding(const TpmBlob& bytes) {
  const std::optional<Binding> b = read_binding(bytes);
  if (!b) return "binding does not read";
  const TPMT_PUBLIC& ak = b->pub.publicArea;
  // Both bits must be set, hence the comparison with the whole mask. A restricted key does not
  // sign outside data that starts with the TPM's magic value, so a signed attestation structure
  // comes from the TPM.
  constexpr TPMA_OBJECT kSigning = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT;
  if (ak.type != TPM2_ALG_RSA || (ak.objectAttributes & kSigning) != kSigning ||
      (ak.objectAttributes & TPMA_OBJECT_DECRYPT) != 0) {
    return "attestation key is not a restricted RSA signing key";
  }
  TPMS_ATTEST attest{};
  std::size_t offset = 0;
  // The type selects the member of the attested union, so creation may be read only after this
  // check.
  if (Tss2_MU_TPMS_ATTEST_Unmarshal(b->attest.attestationData, b->attest.size, &offset, &attest) != TSS2_RC_SUCCESS ||
      attest.magic != TPM2_GENERATED_VALUE || attest.type != TPM2_ST_ATTEST_CREATION) {
    return "creation certification does not read";
  }
  const TpmBlob name = tpm_object_name(b->pub);
  if (!equal(attest.attested.creation.objectName.name, attest.attested.creation.objectName.size, name)) {
    return "creation certification names another key";
  }
  std::uint8_t creation[sizeof(TPMS_CREATION_DATA)];
  std::size_t creation_size = 0;
  // The hash covers the creation data without the two-byte size that precedes it in the binding,
  // so the inner structure is marshalled again.
  if (Tss2_MU_TPMS_CREATION_DATA_Marshal(&b->creation.creationData, creation, sizeof creation, &creation_size) !=
      TSS2_RC_SUCCESS) {
    return "creation data does not marshal";
  }
  TpmBlob digest(SHA256_DIGEST_LENGTH);
  SHA256(creation, creation_size, digest.data());
  if (!equal(attest.attested.creation.creationHash.buffer, attest.attested.creation.creationHash.size, digest)) {
    return "creation certification covers other creation data";
  }
  // The signature is over the attestation bytes as received, again without their size prefix.
  if (!rsassa_sha256_verifies(b->pub, b->attest.attestationData, b->attest.size, b->signature)) {
    return "creation certification does not verify under the attestation key";
  }
  return {};
}

// Reads the name without judging the binding; make_activation calls check_binding before it.
std::optional<TpmBlob> TpmVerifier::ak_name(const TpmBlob& binding) {
  const std::optional<Binding> b = read_binding(binding);
  if (!b) return std::nullopt;
  TpmBlob name = tpm_object_name(b->pub);
  if (name.empty()) return std::nullopt;
  return name;
}

// Returns the encrypted credential followed by the encrypted seed, each with a two-byte size. With
// a 32-byte secret and a 2048-bit EK, the identity is 34 bytes, the credential part 2 + 32 + 34 =
// 68, and the result 2 + 68 + 2 + 256 = 328.
std::optional<TpmBlob> TpmVerifier::make_credential(const TpmBlob& ek_public, const TpmBlob& name,
                                                    const TpmBlob& secret) {
  TPM2B_PUBLIC ek{};
  std::size_t offset = 0;
  // The steps below are fixed to SHA-256 and AES-128, so an EK with other parameters is refused.
  // The secret has to fit into a SHA-256 digest.
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(ek_public.data(), ek_public.size(), &offset, &ek) != TSS2_RC_SUCCESS ||
      offset != ek_public.size() || ek.publicArea.nameAlg != TPM2_ALG_SHA256 ||
      ek.publicArea.parameters.rsaDetail.symmetric.algorithm != TPM2_ALG_AES ||
      ek.publicArea.parameters.rsaDetail.symmetric.keyBits.aes != 128 || secret.size() > SHA256_DIGEST_LENGTH) {
    return std::nullopt;
  }
  const Pkey key = rsa_public_key(ek);
  if (!key) return std::nullopt;

  // The seed, OAEP-encrypted to the EK with the label "IDENTITY" and its NUL.
  TpmBlob seed(SHA256_DIGEST_LENGTH);
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  static constexpr char kLabel[] = "IDENTITY";
  // On success the context takes ownership of the label and frees it with OpenSSL's allocator, so
  // it needs a heap copy. Setting it is the last step of the chain, so on failure the copy still
  // belongs to this function.
  void* label = OPENSSL_memdup(kLabel, sizeof kLabel);
  std::size_t encrypted_size = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, sizeof kLabel) != 1) {
    OPENSSL_free(label);
    return std::nullopt;
  }
  // With a null output the call only reports the room needed; the second call encrypts and sets
  // the actual size.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &encrypted_size, seed.data(), seed.size()) != 1) return std::nullopt;
  TpmBlob encrypted(encrypted_size);
  if (EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &encrypted_size, seed.data(), seed.size()) != 1) {
    return std::nullopt;
  }
  encrypted.resize(encrypted_size);

  // The credential (a TPM2B_DIGEST) under AES-128-CFB with a zero IV.
  const TpmBlob storage_key = kdfa(seed, "STORAGE", name, 128);
  TpmBlob plain;
  // The size prefix is encrypted along with the secret, which lets the receiver recover its
  // length: 32 bytes of secret become 34 of plaintext.
  put_be16(plain, secret.size());
  plain.insert(plain.end(), secret.begin(), secret.end());
  // CFB adds no padding, so the output is as long as the input and no final call is needed.
  TpmBlob enc_identity(plain.size());
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  // The fixed IV does not repeat a key stream, because the key comes from a seed drawn anew on
  // each call.
  const std::uint8_t iv[16] = {};
  int written = 0;
  const bool ok = EVP_EncryptInit_ex(cipher, EVP_aes_128_cfb128(), nullptr, storage_key.data(), iv) == 1 &&
                  EVP_EncryptUpdate(cipher, enc_identity.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1;
  EVP_CIPHER_CTX_free(cipher);
  if (!ok || written != static_cast<int>(plain.size())) return std::nullopt;

  // The outer HMAC over the encrypted identity and the AK's name.
  const TpmBlob integrity_key = kdfa(seed, "INTEGRITY", {}, 256);
  // The name enters both the storage key and this HMAC, so a credential made for one AK does not
  // open for another. It is authenticated here but not sent.
  TpmBlob hmac_input = enc_identity;
  hmac_input.insert(hmac_input.end(), name.begin(), name.end());
  const TpmBlob outer = hmac_sha256(integrity_key, hmac_input);

  TpmBlob id_object;
  // Only the HMAC has a size of its own; the encrypted identity runs to the end of the credential
  // part.
  put_be16(id_object, outer.size());
  id_object.insert(id_object.end(), outer.begin(), outer.end());
  id_object.insert(id_object.end(), enc_identity.begin(), enc_identity.end());
  TpmBlob out;
  put_be16(out, id_object.size());
  out.insert(out.end(), id_object.begin(), id_object.end());
  put_be16(out, encrypted.size());
  out.insert(out.end(), encrypted.begin(), encrypted.end());
  return out;
}

// Returns nothing if the binding fails its checks or the credential cannot be made.
std::optional<TpmBlob> TpmVerifier::make_activation(const std::string& challenge, const TpmBlob& ek_public,
                                                    const TpmBlob& binding) {
  if (!check_binding(binding).empty()) return std::nullopt;
  const std::optional<TpmBlob> name = ak_name(binding);
  if (!name) return std::nullopt;
  TpmBlob secret(32);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return std::nullopt;
  std::optional<TpmBlob> blob = make_credential(ek_public, *name, secret);
  // Stored only when there is a blob to answer, since verify demands the secret for each stored
  // challenge. A second activation for the same challenge replaces the first secret.
  if (blob) secrets_[challenge] = std::move(secret);
  return blob;
}

// The cheap comparisons come first, then the certification's content, its signature, and last the
// certified key itself. The first failure decides the returned text.
std::string TpmVerifier::verify(const std::string& challenge, const TpmBlob& binding,
                                const TpmAttestationParts& attestation, const std::array<std::uint8_t, 32>& statement,
                                const std::array<std::uint8_t, 64>& installation_point) const {
  const auto remembered = secrets_.find(challenge);
  // A secret must be present exactly when one was issued for this challenge. A missing one
  // compares unequal to the remembered value, so it is refused as different.
  if (remembered == secrets_.end()) {
    if (attestation.activation_secret) return "activation secret for a challenge without activation";
  } else if (attestation.activation_secret != remembered->second) {
    return "activation secret differs";
  }
  const std::optional<Binding> b = read_binding(binding);
  if (!b) return "binding does not read";

  TPMS_ATTEST attest{};
  std::size_t offset = 0;
  const TpmBlob& info = attestation.certify_info;
  // The attestation must fill certify_info completely, as the signature is checked over all of it.
  if (Tss2_MU_TPMS_ATTEST_Unmarshal(info.data(), info.size(), &offset, &attest) != TSS2_RC_SUCCESS ||
      offset != info.size()) {
    return "certify_info does not read";
  }
  if (attest.magic != 0xff544347 || attest.type != TPM2_ST_ATTEST_CERTIFY) return "certify_info is no certification";
  // The key's certification carries the caller's data in extraData. Requiring the 32 statement
  // bytes there ties the signature to this statement.
  if (!equal(attest.extraData.buffer, attest.extraData.size, TpmBlob(statement.begin(), statement.end()))) {
    return "certify_info covers another statement";
  }
  const TpmBlob& key_public = attestation.key_public;
  // Guards the reads of bytes 2 and 3 below.
  if (key_public.size() < 4) return "key_public does not read";
  // A public area starts with two bytes of key type and then two of name algorithm, which also
  // open the name. The digest is SHA-256 regardless, so a key named with another algorithm does
  // not match.
  TpmBlob name = {key_public[2], key_public[3]};
  name.resize(2 + SHA256_DIGEST_LENGTH);
  SHA256(key_public.data(), key_public.size(), name.data() + 2);
  if (!equal(attest.attested.certify.name.name, attest.attested.certify.name.size, name)) {
    return "certify_info names another key";
  }

  TPMT_SIGNATURE signature{};
  offset = 0;
  const TpmBlob& sig = attestation.certify_signature;
  if (Tss2_MU_TPMT_SIGNATURE_Unmarshal(sig.data(), sig.size(), &offset, &signature) != TSS2_RC_SUCCESS ||
      offset != sig.size()) {
    return "certify_signature does not read";
  }
  // The key comes from the binding, which links this certification to the AK whose creation was
  // proved.
  if (!rsassa_sha256_verifies(b->pub, info.data(), info.size(), signature)) {
    return "certify_signature does not verify under the attestation key";
  }

  // The bytes were tied to the certified name above, so the point parsed from them is that of the
  // certified key. The size limits keep the copies below inside their halves.
  TPMT_PUBLIC area{};
  offset = 0;
  if (Tss2_MU_TPMT_PUBLIC_Unmarshal(key_public.data(), key_public.size(), &offset, &area) != TSS2_RC_SUCCESS ||
      offset != key_public.size() || area.type != TPM2_ALG_ECC || area.unique.ecc.x.size > 32 ||
      area.unique.ecc.y.size > 32) {
    return "key_public is no P-256 key";
  }
  std::array<std::uint8_t, 64> point{};
  // Coordinates may arrive without leading zeros, so each is right-aligned in its 32-byte half: a
  // 31-byte x starts at offset 1, a 32-byte y at offset 32.
  std::memcpy(point.data() + 32 - area.unique.ecc.x.size, area.unique.ecc.x.buffer, area.unique.ecc.x.size);
  std::memcpy(point.data() + 64 - area.unique.ecc.y.size, area.unique.ecc.y.buffer, area.unique.ecc.y.size);
  if (point != installation_point) return "key_public is not the installation's key";
  return {};
}

// Links ek_public to the CA in two steps: the CA's key signed the certificate, and the certificate
// holds the same RSA modulus as ek_public.
std::string TpmVerifier::check_ek_certificate(const TpmBlob& certificate, const std::string& ca_pem_path,
                                               const TpmBlob& ek_public) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const std::uint8_t* der = certificate.data();
  const Cert cert(d2i_X509(nullptr, &der, static_cast<long>(certificate.size())));
  if (!cert) return "certificate does not read";
  FILE* file = std::fopen(ca_pem_path.c_str(), "r");
  if (file == nullptr) return "CA certificate cannot be read";
  const Cert ca(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!ca) return "CA certificate does not read";
  // X509_get0_pubkey lends the key, which stays owned by the certificate and is not freed here.
  if (X509_verify(cert.get(), X509_get0_pubkey(ca.get())) != 1) return "certificate is not signed by the CA";
  TPM2B_PUBLIC ek{};
  std::size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(ek_public.data(), ek_public.size(), &offset, &ek) != TSS2_RC_SUCCESS ||
      ek.publicArea.type != TPM2_ALG_RSA) {
    return "EK public part does not read";
  }
  // Starting from null makes OpenSSL allocate the number, which this function then frees.
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(X509_get0_pubkey(cert.get()), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return "certificate holds no RSA key";
  }
  // BN_num_bytes counts no leading zero bytes; a 2048-bit modulus has its top bit set and so gives
  // 256 bytes, the length of the TPM's buffer.
  TpmBlob modulus(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  if (!equal(ek.publicArea.unique.rsa.buffer, ek.publicArea.unique.rsa.size, modulus)) {
    return "certificate carries another key";
  }
  return {};
}

}  // namespace norvale::testing
