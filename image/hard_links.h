// The other names of written files, and the links they become after the walk.
#pragma once

#include <map>

#include "platform/wide.h"

namespace pelorin {

// Link path (a relativePath that is to become a hard link) to the relativePath
// under which the same file was written. Ordered by UTF-16 code unit, without
// case folding. Owned by one walk.
using HardLinkTable = std::map<WideString, WideString>;

// Lists the names of the file sourceRoot\relativePath, just written, and
// records each other name that lies inside the source tree with relativePath
// as its target; a key already present keeps its first target. Never fails:
// a file whose names cannot be listed is left without links.
void RecordHardLinks(const WideString& sourceRoot, const WideString& relativePath,
                     HardLinkTable& table);

// The path without anything up to its first colon, without one leading and
// one trailing backslash.
WideString NormalizeLinkPath(const WideString& path);

// Equal after NormalizeLinkPath, code unit for code unit.
bool SameLinkPath(const WideString& left, const WideString& right);

// The name (volume-relative, starting with '\') relative to sourceRoot, or
// empty when it does not start with sourceRoot's path (its drive part
// removed) and a backslash.
WideString RootRelativeName(const WideString& name, const WideString& sourceRoot);

// Whether relativePath was recorded as another name of a written file. A key
// lookup: entry paths and link paths are both relativePaths already.
bool IsRecordedLink(const HardLinkTable& table, const WideString& relativePath);

}  // namespace pelorin
