// SHA-256 digests in the registry's form ("sha256:<64 lower-case hex>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "registry/status.h"

namespace pelorin::registry {

class Sha256 {
 public:
  Sha256();  // std::bad_alloc when OpenSSL has no context to give
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* data, size_t size);
  // "sha256:..." of everything added; the object is spent afterwards.
  std::string Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string DigestOf(const void* data, size_t size);
// Digest and size of a file's bytes.
Status DigestOfFile(const std::string& path, std::string* digest, uint64_t* size);

}  // namespace pelorin::registry
