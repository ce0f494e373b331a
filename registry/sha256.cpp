/*
 * Wraps OpenSSL's EVP digest so that bytes can be hashed as they arrive: Add feeds one context,
 * Finish closes it and spells the result. The helpers for memory and files both run through that
 * class, so the same bytes get the same text from either.
 */
#include "registry/sha256.h"

#include <fstream>
#include <new>
#include <vector>

#include <openssl/evp.h>

namespace pelorin::registry {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Defined here because std::unique_ptr can destroy Context only where the type is complete; the
// header merely declares it.
Sha256::~Sha256() = default;

void Sha256::Add(const void* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(context_->ctx, data, size);
}

std::string Sha256::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

std::string DigestOf(const void* data, size_t size) {
  Sha256 sha;
  sha.Add(data, size);
  return sha.Finish();
}

Status DigestOfFile(const std::string& path, std::string* digest, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure(kNotFound, "cannot open " + path);
  Sha256 sha;
  std::vector<char> buffer(1u << 20);
  uint64_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A short last read sets eof and fail yet still delivers bytes, so the count decides: 2.5 MiB
    // comes as 1, 1 and 0.5 MiB.
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    sha.Add(buffer.data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  // End of file is no error, a bad stream is; the outputs then stay untouched.
  if (in.bad()) return Failure(kDamaged, "cannot read " + path);
  *digest = sha.Finish();
  *size = total;
  return Ok();
}

}  // namespace pelorin::registry
