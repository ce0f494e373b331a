// Message texts of the codes the store and the platform return.
#include <cstdio>
#include <iterator>

#include "platform/wide.h"
#include "zarnfs/reader.h"

namespace zarnfs {
namespace {

// Turns a result code into display text by scanning a fixed table for an exact match, with a
// formatted hexadecimal fallback, so an unlisted code still gives a message rather than an error.
// The texts are narrow literals, widened only when one is returned.
struct Message {
  // Unsigned, because values from 0x80000000 up would be a narrowing error in a signed 32-bit
  // field's braces.
  uint32_t code;
  const char* text;
};

// The low 16 bits of an 0x8007xxxx row are the Win32 error: Win32Code(1392) in errors.h gives
// 0x80070570, the corrupted file row. Keep codes unique, since the scan stops at the first match;
// row order is otherwise free.
constexpr Message kMessages[] = {
    {0x00000000u, "The operation completed successfully."},
    {0x80004005u, "Unspecified error"},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80070003u, "The system cannot find the path specified."},
    {0x80070004u, "The system cannot open the file."},
    {0x80070005u, "Access is denied."},
    {0x80070006u, "The handle is invalid."},
    {0x80070008u, "Not enough memory resources are available to process this command."},
    {0x8007000Bu, "An attempt was made to load a program with an incorrect format."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x8007001Du, "The system cannot write to the specified device."},
    {0x8007001Fu, "A device attached to the system is not functioning."},
    {0x80070026u, "Reached the end of the file."},
    {0x80070032u, "The request is not supported."},
    {0x80070050u, "The file exists."},
    {0x80070057u, "The parameter is incorrect."},
    {0x80070070u, "There is not enough space on the disk."},
    {0x8007007Bu, "The filename, directory name, or volume label syntax is incorrect."},
    {0x8007007Eu, "The specified module could not be found."},
    {0x800700B7u, "Cannot create a file when that file already exists."},
    {0x800700CEu, "The filename or extension is too long."},
    {0x800700FFu, "The extended attributes are inconsistent."},
    {0x8007010Bu, "The directory name is invalid."},
    {0x80070216u, "Arithmetic result exceeded 32 bits."},
    {0x8007045Du, "The request could not be performed because of an I/O device error."},
    {0x80070490u, "Element not found."},
    {0x8007053Au, "The security descriptor structure is invalid."},
    {0x80070570u, "The file or directory is corrupted and unreadable."},
    {0x800705B4u, "This operation returned because the timeout period expired."},
    {0x800710DFu, "The device is not ready for use."},
    {0x80071128u, "The data present in the reparse point buffer is invalid."},
    {0x8007139Fu, "The group or resource is not in the correct state to perform the requested operation."},
};

}  // namespace

WideString DescribeResult(HRESULT hr) {
  for (const Message& m : kMessages) {
    // The cast brings the signed HRESULT to the table's unsigned form, keeping its bits.
    if (m.code == static_cast<uint32_t>(hr)) return os::WidenForDisplay(m.text);
  }
  // The longest result takes 25 bytes: 16 of prefix, 8 digits and the terminator.
  char text[48];
  std::snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(hr));
  return os::WidenForDisplay(text);
}

}  // namespace zarnfs
