// Image references: host[:port]/repository[:tag], or with @sha256:<64 hex>
// after the repository or after the tag (repository:tag@sha256:..., the
// digest then names the manifest and the tag is only shown).
#pragma once

#include <string>

#include "registry/status.h"

namespace pelorin::registry {

struct Reference {
  std::string host;        // with the port when given
  std::string repository;  // lower-case path components
  std::string tag;         // "latest" when neither tag nor digest is given; empty beside a digest alone
  std::string digest;      // "sha256:..." when given

  // The tag or the digest: what a manifest is fetched or stored under.
  const std::string& Target() const { return digest.empty() ? tag : digest; }
  std::string Text() const;
};

// The host alone ("host" or "host:port"), a registry on this machine.
bool IsLocalHost(const std::string& host);
Status ParseReference(const std::string& text, Reference* out);
// Whether `text` is a reference rather than a local path: it has a host part
// (with a '.', a ':' or "localhost") before the first '/', and it does not
// end in ".zarn" unless that host names a port (`v1.2/doc.zarn` and
// `localhost/doc.zarn` are paths; `localhost:5000/doc.zarn` and
// `host/doc.zarn:v1` are references). A caller takes a path that exists as a
// path first.
bool LooksLikeReference(const std::string& text);

}  // namespace pelorin::registry
