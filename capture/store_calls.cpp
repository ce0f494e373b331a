#include "capture/store_calls.h"

namespace store {
namespace {

Calls MakeDefaultCalls() {
  return Calls{
      .ZarnCreateImage = &::ZarnCreateImage,
      .ZarnCreateFile = &::ZarnCreateFile,
      .ZarnWriteStream = &::ZarnWriteStream,
      .ZarnCloseStream = &::ZarnCloseStream,
      .ZarnCreateAlternateStream = &::ZarnCreateAlternateStream,
      .ZarnSetLinuxMetadata = &::ZarnSetLinuxMetadata,
      .ZarnCreateHardLink = &::ZarnCreateHardLink,
      .ZarnCommitImage = &::ZarnCommitImage,
      .ZarnCloseImage = &::ZarnCloseImage,
      .ZarnMountImage = &::ZarnMountImage,
      .ZarnDismountImage = &::ZarnDismountImage,
  };
}

}  // namespace

Calls g_calls = MakeDefaultCalls();

const Calls& DefaultCalls() {
  // Built on first use from the functions themselves, not copied from g_calls, so entries replaced
  // earlier do not show up here.
  static const Calls defaults = MakeDefaultCalls();
  return defaults;
}

}  // namespace store
