/*
 * Reads, generates and uses RSA-2048 keys through the OpenSSL EVP interface. Signing and modulus
 * extraction both start from ReadKey, which detects the file format, and then pass CheckRsa2048,
 * so they accept the same kind of key. Verification instead rebuilds a public key from the bare
 * modulus and the fixed exponent. OpenSSL keeps a per-thread error queue, so failures are either
 * turned into text or cleared, to keep them from showing up in a later call's message.
 */
#include "emulator/core/RsaKeys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zkemu {
namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter, so every early return below
// releases what was allocated. The function is a template argument, so the pointer needs no extra
// storage for it.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

constexpr unsigned long kExponent = 65537;

// Reports the oldest queued error, which is usually the root cause, and empties the rest of the
// queue so that the next failure starts fresh.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown OpenSSL error";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

PkeyPtr PublicKeyFromModulus(const std::vector<uint8_t>& modulus) {
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_new());
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || BN_set_word(e.get(), kExponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder only refers to n and e until this call copies their values, so both must stay
  // alive up to here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(key);
}

// Tries PEM private, PEM public, DER SubjectPublicKeyInfo, DER PKCS#1 public and DER private key
// in turn, and returns the first that parses. A null result means that no format matched, and
// *isPrivate has a meaning only when the result is not null. The error queue is cleared after each
// failed attempt, since a mismatch here is expected.
PkeyPtr ReadKey(const std::vector<uint8_t>& file, bool* isPrivate) {
  BioPtr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  EVP_PKEY* key = nullptr;
  *isPrivate = true;
  if (bio && (key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)) != nullptr) {
    return PkeyPtr(key);
  }
  ERR_clear_error();
  *isPrivate = false;
  // The failed PEM read has consumed the first BIO, so the next attempt needs a new one over the
  // same bytes.
  bio.reset(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  if (bio && (key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) != nullptr) {
    return PkeyPtr(key);
  }
  ERR_clear_error();
  const unsigned char* p = file.data();
  if ((key = d2i_PUBKEY(nullptr, &p, static_cast<long>(file.size()))) != nullptr) {
    return PkeyPtr(key);
  }
  ERR_clear_error();
  // The d2i functions take a pointer they can advance, so each attempt is given the start of the
  // file again.
  p = file.data();
  if ((key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(file.size()))) != nullptr) {
    return PkeyPtr(key);
  }
  ERR_clear_error();
  *isPrivate = true;
  p = file.data();
  key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(file.size()));
  ERR_clear_error();
  return PkeyPtr(key);
}

// An RSA-2048 key with the exponent 65537, or a reason why not.
std::string CheckRsa2048(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return "not an RSA key";
  }
  if (EVP_PKEY_get_bits(key) != 2048) {
    return "an RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits, not 2048";
  }
  BIGNUM* e = nullptr;
  // With e null on entry, OpenSSL allocates the number, and the caller must free it.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    ERR_clear_error();
    return "an RSA key without an exponent";
  }
  const bool f4 = BN_is_word(e, kExponent) == 1;
  BN_free(e);
  return f4 ? "" : "an RSA key whose exponent is not 65537";
}

}  // namespace

bool VerifyRsaSha256(const std::vector<uint8_t>& modulus, const std::vector<std::pair<const uint8_t*, size_t>>& parts,
                     const uint8_t* signature, size_t signatureSize) {
  PkeyPtr key = PublicKeyFromModulus(modulus);
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to the digest context and is freed with it, so it must not get an owner of its
  // own.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return false;
  }
  // Feeding the parts in order gives the same hash as one joined buffer. Empty parts are skipped,
  // so their pointer does not matter.
  for (const auto& [data, size] : parts) {
    if (size != 0 && EVP_DigestVerifyUpdate(md.get(), data, size) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so only
  // equality with 1 counts as valid.
  const bool valid = EVP_DigestVerifyFinal(md.get(), signature, signatureSize) == 1;
  ERR_clear_error();
  return valid;
}

std::optional<std::vector<uint8_t>> ReadRsaModulus(const std::vector<uint8_t>& keyFile, std::string* error) {
  bool isPrivate = false;
  PkeyPtr key = ReadKey(keyFile, &isPrivate);
  if (!key) {
    *error = "holds no key in PEM or DER form";
    return std::nullopt;
  }
  if (std::string wrong = CheckRsa2048(key.get()); !wrong.empty()) {
    *error = "holds " + wrong;
    return std::nullopt;
  }
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    *error = OpenSslError();
    return std::nullopt;
  }
  std::vector<uint8_t> modulus(kRsaModulusBytes);
  // Pads with leading zeros to the full buffer, and returns -1 when the number does not fit in 256
  // bytes.
  const int written = BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size()));
  BN_free(n);
  if (written != static_cast<int>(kRsaModulusBytes)) {
    *error = "holds a modulus that is not 256 bytes";
    return std::nullopt;
  }
  return modulus;
}

std::optional<std::vector<uint8_t>> SignRsaSha256(const std::vector<uint8_t>& privateKeyPem,
                                                  const std::vector<uint8_t>& data, std::string* error) {
  bool isPrivate = false;
  PkeyPtr key = ReadKey(privateKeyPem, &isPrivate);
  // ReadKey also accepts public keys, which cannot sign, so the flag is tested along with the
  // pointer.
  if (!key || !isPrivate) {
    *error = "holds no private key";
    return std::nullopt;
  }
  if (std::string wrong = CheckRsa2048(key.get()); !wrong.empty()) {
    *error = "holds " + wrong;
    return std::nullopt;
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t size = 0;
  // The last call passes no buffer and only asks for the largest signature size; the signature
  // itself is made by the second EVP_DigestSignFinal.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSignUpdate(md.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(md.get(), nullptr, &size) != 1) {
    *error = OpenSslError();
    return std::nullopt;
  }
  std::vector<uint8_t> signature(size);
  if (EVP_DigestSignFinal(md.get(), signature.data(), &size) != 1) {
    *error = OpenSslError();
    return std::nullopt;
  }
  // The second call stores the length really written in size, which may be below the maximum asked
  // for earlier.
  signature.resize(size);
  return signature;
}

bool GenerateRsaKeyPair(std::string* privatePem, std::string* publicPem, std::string* error) {
  PkeyPtr key(EVP_RSA_gen(2048));
  BioPtr priv(BIO_new(BIO_s_mem()));
  BioPtr pub(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the private key is written as unencrypted PEM.
  if (!key || !priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    *error = OpenSslError();
    return false;
  }
  // The data pointer refers to memory inside the BIO, so the text is copied out before priv and
  // pub are released.
  auto text = [](BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
  };
  *privatePem = text(priv.get());
  *publicPem = text(pub.get());
  return true;
}

}  // namespace zkemu
