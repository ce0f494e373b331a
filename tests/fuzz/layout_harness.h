// The body of the layout readers' fuzz harness, shared by its libFuzzer entry
// point and by the replay of the corpus in the ordinary test run. The checked
// readers of the Windows layouts and of Linux metadata get the same bytes
// each: whatever a reader accepts lies inside the input, an EA chain that
// reads well converts to the other form and back to the same bytes, and
// Linux metadata that checks well is built again to the same bytes. A broken
// promise traps.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/layout/ea.h"
#include "platform/layout/linux_metadata.h"
#include "platform/layout/reparse.h"
#include "platform/layout/security_descriptor.h"
#include "platform/layout/stream_information.h"

namespace layout_fuzz {

inline void Require(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ReadDescriptor(layout::Bytes bytes) {
  layout::DescriptorParts parts;
  if (!layout::ReadSelfRelativeDescriptor(bytes, &parts)) return;
  Require(parts.length >= sizeof(layout::SecurityDescriptorHeader) && parts.length <= bytes.size());
  layout::Sid sid;
  if (parts.owner != 0) Require(layout::ReadSid(bytes, parts.owner, parts.length, &sid));
  if (parts.group != 0) Require(layout::ReadSid(bytes, parts.group, parts.length, &sid));
  for (uint32_t offset : {parts.sacl, parts.dacl}) {
    if (offset == 0) continue;
    layout::AclView acl;
    std::vector<layout::AceView> aces;
    Require(layout::ReadAcl(bytes, offset, &acl) && acl.end <= parts.length);
    Require(layout::ReadAces(bytes, acl, &aces));
    for (const layout::AceView& ace : aces) {
      uint32_t mask = 0;
      (void)layout::ReadAccessAce(bytes, ace, &mask, &sid);
    }
  }
}

inline void ReadEaChains(layout::Bytes bytes) {
  using layout::EaForm;
  for (EaForm form : {EaForm::kFullEaInformation, EaForm::kNtfsRecords}) {
    const EaForm other = form == EaForm::kFullEaInformation ? EaForm::kNtfsRecords : EaForm::kFullEaInformation;
    std::vector<uint8_t> converted, back, again;
    if (!layout::ConvertEaChain(bytes, form, other, &converted)) continue;
    Require(layout::ConvertEaChain(converted, other, form, &back));
    Require(layout::ConvertEaChain(back, form, other, &again) && again == converted);
  }
}

inline void ReadReparse(layout::Bytes bytes) {
  layout::LinkReparseView link;
  if (layout::ReadLinkReparse(bytes, &link)) {
    const auto inside = [&](layout::Bytes part) {
      return part.empty() || (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
    };
    Require(inside(link.substituteName) && inside(link.printName));
  }
}

inline void ReadStreams(layout::Bytes bytes) {
  layout::StreamInformationIterator it(bytes);
  layout::StreamInformationView entry;
  while (it.Next(&entry)) Require(entry.name.size() % 2 == 0);
}

inline void ReadLinuxMetadata(layout::Bytes bytes) {
  layout::LinuxMetadataReader reader(bytes);
  std::vector<layout::LinuxAttribute> attributes;
  layout::LinuxAttributeView attribute;
  while (reader.Next(&attribute)) {
    Require(!attribute.name.empty() && attribute.name.size() <= layout::kMaximumLinuxAttributeName);
    Require(attribute.value.empty() || (attribute.value.data() >= bytes.data() &&
                                        attribute.value.data() + attribute.value.size() <= bytes.data() + bytes.size()));
    attributes.push_back({std::string(attribute.name), {attribute.value.begin(), attribute.value.end()}});
  }
  if (!layout::CheckLinuxMetadata(bytes)) return;
  const std::vector<uint8_t> again = layout::BuildLinuxMetadata(reader.header(), attributes);
  Require(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
}

inline void ReadLayouts(const uint8_t* data, size_t size) {
  const layout::Bytes bytes(data, size);
  ReadDescriptor(bytes);
  ReadEaChains(bytes);
  ReadReparse(bytes);
  ReadStreams(bytes);
  ReadLinuxMetadata(bytes);
}

}  // namespace layout_fuzz
