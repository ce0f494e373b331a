// Image references: host[:port]/repository[:tag] or
// host[:port]/repository@sha256:<64 hex>.
#pragma once

#include <string>

#include "registry/status.h"

namespace pelorin::registry {

struct Reference {
  std::string host;        // with the port when given
  std::string repository;  // lower-case path components
  std::string tag;         // "latest" when neither tag nor digest is given
  std::string digest;      // "sha256:..." when given instead of a tag

  // The tag or the digest: what a manifest is fetched or stored under.
  const std::string& Target() const { return digest.empty() ? tag : digest; }
  std::string Text() const;
};

// The host alone ("host" or "host:port"), a registry on this machine.
bool IsLocalHost(const std::string& host);
Status ParseReference(const std::string& text, Reference* out);
// Whether `text` is a reference rather than a local path: it has a host part
// (with a '.', a ':' or "localhost") before the first '/'.
bool LooksLikeReference(const std::string& text);

}  // namespace pelorin::registry
