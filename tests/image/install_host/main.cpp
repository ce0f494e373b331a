// Builds an image of the tree given on the command line (in the Windows form
// that the library takes) and checks what the exports give back.
//   host IMAGE SOURCE
#include <pelorin.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

WideString Widen(const char* text) {
  WideString wide;
  for (const char* c = text; *c; ++c) {
    wide.push_back(static_cast<WideString::value_type>(*c == '/' ? '\\' : *c));
  }
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host IMAGE SOURCE\n");
    return 2;
  }
  const HRESULT hr = CreateAndAddToZARNFile(Widen(argv[1]), Widen(argv[2]), WideString());
  if (hr != 0) {
    std::fprintf(stderr, "CreateAndAddToZARNFile: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  try {
    MountZARN(WideString(), nullptr);
    std::fprintf(stderr, "MountZARN with an empty path did not throw\n");
    return 1;
  } catch (const std::exception&) {
  }
  std::printf("built\n");
  return 0;
}
