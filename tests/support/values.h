// Small values the tests build their inputs and messages from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace test_support {

// Readable text of a wide name or path, for traces and failure messages.
std::string Narrow(WideStringView text);

// `size` bytes that do not repeat within any test-sized stream, so that a
// byte read from the wrong offset or the wrong chunk shows. Each is a prefix
// of every longer one with the same seed; other seeds give other bytes.
std::string Pattern(size_t size, uint32_t seed = 0);

std::vector<uint8_t> Bytes(std::initializer_list<int> values);
// Little-endian encodings.
std::vector<uint8_t> U32(uint32_t value);
std::vector<uint8_t> U64(uint64_t value);
void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& more);
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace test_support
