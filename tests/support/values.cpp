/*
 * Builds the byte strings that tests feed in and compare, with integers laid out byte by byte so
 * that the result does not depend on the host.
 */
#include "tests/support/values.h"

namespace test_support {

std::string Narrow(WideStringView text) { return os::NarrowForDisplay(text); }

std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // The low bits of this generator repeat quickly (bit 0 just alternates), so the byte is taken
    // from bits 16 to 23.
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> out;
  // The lowest byte goes first: 0x01020304 comes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

std::vector<uint8_t> U64(uint64_t value) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& more) {
  out->insert(out->end(), more.begin(), more.end());
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) Append(&out, part);
  return out;
}

}  // namespace test_support
