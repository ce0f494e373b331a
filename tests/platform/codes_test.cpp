/*
 * Checks the code table that joins Win32 errors, HRESULTs and NTSTATUS values to names, texts and
 * counterparts. Some tests walk codes::All() and hold the entries to rules on names, order and
 * lookups, so a new entry is covered without an edit here. Others compare chosen codes with values
 * and texts written out by hand, and ask for null where the table has no entry. Outside Windows,
 * further tests convert errno numbers and look the results up in the same table. The tests share
 * no mutable state and can run in any order.
 */
#include "platform/codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#if !defined(_WIN32)
#include "platform/errno_codes.h"
#endif

namespace {

using codes::Code;
using codes::Family;

// Builds the label for failure messages, such as "ERROR_FILE_NOT_FOUND 0x00000002". The number
// takes 11 bytes with its NUL, so 16 are enough. The name must not be null, as a std::string is
// built from it; the first test therefore asserts the name before it calls this.
std::string Describe(const Code& code) {
  char value[16];
  std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(code.value));
  return std::string(code.name) + " " + value;
}

// A family outside the three listed gives "?", so the name check in the first test fails for it
// instead of passing unnoticed.
const char* PrefixOf(Family family) {
  switch (family) {
    case Family::kWin32: return "ERROR_";
    case Family::kResult: return "E_";
    case Family::kStatus: return "STATUS_";
  }
  return "?";
}

TEST(CodeTable, EveryEntryHasItsNameAndAOneLineText) {
  for (const Code& code : codes::All()) {
    ASSERT_NE(code.name, nullptr);
    ASSERT_NE(code.text, nullptr) << Describe(code);
    EXPECT_EQ(std::strncmp(code.name, PrefixOf(code.family), std::strlen(PrefixOf(code.family))), 0)
        << Describe(code) << ": the name does not fit its family";
    EXPECT_GT(std::strlen(code.text), 0u) << Describe(code);
    EXPECT_EQ(std::strpbrk(code.text, "\r\n"), nullptr)
        << Describe(code) << ": FormatMessageW adds the line break itself";
  }
}

TEST(CodeTable, NamesAndValuesAreUniqueAndEachFamilyIsInOrder) {
  std::set<std::string> names;
  const Code* previous = nullptr;
  for (const Code& code : codes::All()) {
    EXPECT_TRUE(names.insert(code.name).second) << Describe(code) << " twice";
    // Strictly rising values inside a family rule out duplicates as well as disorder. The same
    // number may still occur in two families, so the comparison stops at a family's edge.
    if (previous != nullptr && previous->family == code.family) {
      EXPECT_LT(previous->value, code.value) << Describe(*previous) << " before " << Describe(code);
    }
    if (previous != nullptr) {
      // Families may not go back, so each forms one unbroken block. Without this, a family split
      // in two would escape the comparison of values above.
      EXPECT_LE(previous->family, code.family) << Describe(code) << " out of its family's block";
    }
    // Compares addresses: Find has to return the very entry that All() walks over, not an equal
    // copy.
    EXPECT_EQ(codes::Find(code.family, code.value), &code) << Describe(code);
    previous = &code;
  }
}

// A converted code must be one the table can describe too.
TEST(CodeTable, EveryCounterpartHasAnEntryOfItsOwn) {
  for (const Code& code : codes::All()) {
    // For a status, a counterpart of 0 is the Win32 error ERROR_SUCCESS and must have a text as
    // well. In the other families 0 means that there is no status to convert to, and is skipped.
    if (code.family == Family::kStatus) {
      EXPECT_NE(codes::Win32Text(code.counterpart), nullptr)
          << Describe(code) << " converts to Win32 error " << code.counterpart;
    } else if (code.counterpart != 0) {
      EXPECT_NE(codes::StatusText(static_cast<NTSTATUS>(code.counterpart)), nullptr)
          << Describe(code) << " converts to a status the table lacks";
    }
  }
}

TEST(CodeTable, AWin32ErrorIsFoundThroughItsHresult) {
  for (const Code& code : codes::All()) {
    if (code.family != Family::kWin32) continue;
    // HRESULT_FROM_WIN32 puts the low 16 bits of a positive value under 0x80070000, so 2 becomes
    // 0x80070002, but it leaves 0 as it is. An entry for ERROR_SUCCESS is therefore the one that
    // S_OK has to find.
    EXPECT_EQ(codes::FindResult(HRESULT_FROM_WIN32(code.value)), &code) << Describe(code);
    EXPECT_EQ(codes::ResultText(HRESULT_FROM_WIN32(code.value)), code.text) << Describe(code);
  }
}

// The values the names stand for on every target, and the texts users and
// tests read in failure lines.
TEST(CodeTable, KnownCodesHaveTheirWindowsValuesAndTexts) {
  struct Row {
    HRESULT hr;
    uint32_t expected;
    const char* text;
  };
  const Row rows[] = {
      {HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), 0x80070459u,
       "No mapping for the Unicode character exists in the target multi-byte code page."},
      {HRESULT_FROM_WIN32(ERROR_INVALID_NAME), 0x8007007Bu,
       "The filename, directory name, or volume label syntax is incorrect."},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002u,
       "The system cannot find the file specified."},
      {HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT), 0x80070570u,
       "The file or directory is corrupted and unreadable."},
      {HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0x800705B4u,
       "This operation returned because the timeout period expired."},
      {HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE), 0x800710DFu, "The device is not ready for use."},
      {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), 0x8007139Fu,
       "The group or resource is not in the correct state to perform the requested operation."},
      {E_FAIL, 0x80004005u, "Unspecified error"},
      {E_UNEXPECTED, 0x8000FFFFu, "Catastrophic failure."},
      {E_OUTOFMEMORY, 0x8007000Eu,
       "Not enough memory resources are available to complete this operation."},
      {S_OK, 0x00000000u, "The operation completed successfully."},
  };
  for (const Row& row : rows) {
    // The expected value is spelled as a number so that a wrongly defined constant shows up:
    // ERROR_TIMEOUT is 1460, or 0x5B4, which gives 0x800705B4. HRESULT is signed, hence the cast.
    EXPECT_EQ(static_cast<uint32_t>(row.hr), row.expected) << row.text;
    const char* text = codes::ResultText(row.hr);
    ASSERT_NE(text, nullptr) << std::hex << row.expected;
    EXPECT_STREQ(text, row.text);
  }
}

TEST(CodeTable, StatusesConvertToTheirWin32Errors) {
  struct Row {
    NTSTATUS status;
    uint32_t expected;
    DWORD error;
  };
  // STATUS_PENDING has success severity and STATUS_BUFFER_OVERFLOW warning severity, yet both
  // convert to an error. ERROR_MR_MID_NOT_FOUND is what Windows gives for statuses that have no
  // error of their own.
  const Row rows[] = {
      {STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034u, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003Au, ERROR_PATH_NOT_FOUND},
      {STATUS_BUFFER_OVERFLOW, 0x80000005u, ERROR_MORE_DATA},
      {STATUS_NO_EAS_ON_FILE, 0xC0000052u, ERROR_FILE_CORRUPT},
      {STATUS_PENDING, 0x00000103u, ERROR_IO_PENDING},
      {STATUS_STACK_BUFFER_OVERRUN, 0xC0000409u, ERROR_MR_MID_NOT_FOUND},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(row.status), row.expected);
    const Code* code = codes::Find(Family::kStatus, static_cast<uint32_t>(row.status));
    ASSERT_NE(code, nullptr) << std::hex << row.expected;
    EXPECT_EQ(code->counterpart, static_cast<uint32_t>(row.error)) << code->name;
  }
}

TEST(CodeTable, ValuesOutsideTheTableHaveNoText) {
  // The lookup has to weigh the whole value. 0x00070005 differs from access denied, 0x80070005, in
  // the top bit alone, and 0xC0000034 is a status the table does hold, but in another family.
  const std::pair<HRESULT, const char*> results[] = {
      {HRESULT_FROM_WIN32(ERROR_SUCCESS + 9999), "a Win32 error the table lacks"},
      {static_cast<HRESULT>(0x00070005), "the Win32 facility with success severity"},
      {static_cast<HRESULT>(0xC0000034), "a status passed as an HRESULT"},
  };
  for (const auto& [hr, why] : results) EXPECT_EQ(codes::ResultText(hr), nullptr) << why;
  EXPECT_EQ(codes::StatusText(static_cast<NTSTATUS>(0xC0009999)), nullptr);
  EXPECT_EQ(codes::Win32Text(ERROR_SUCCESS + 9999), nullptr);
}

#if !defined(_WIN32)
TEST(ErrnoCodes, EachErrnoHasTheErrorAWindowsCallerExpects) {
  struct Row {
    int err;
    DWORD error;
  };
  const Row rows[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_DIRECTORY},
      {EEXIST, ERROR_FILE_EXISTS},
      {EISDIR, ERROR_INVALID_FUNCTION},
      {EIO, ERROR_IO_DEVICE},
      {EROFS, ERROR_WRITE_PROTECT},
      {EDQUOT, ERROR_DISK_FULL},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
      {EPROTO, ERROR_GEN_FAILURE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(codes::Win32FromErrno(row.err), row.error) << "errno " << row.err;
    EXPECT_NE(codes::Win32Text(codes::Win32FromErrno(row.err)), nullptr) << "errno " << row.err;
  }
  // The two conversions have to agree: ENOENT gives ERROR_FILE_NOT_FOUND above, and this status
  // converts to that same error in the status test.
  EXPECT_EQ(codes::NtStatusFromErrno(ENOENT), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(codes::NtStatusFromErrno(EPROTO), STATUS_UNSUCCESSFUL);
}

// Every errno value the kernel names converts to an error with a text.
TEST(ErrnoCodes, EveryErrnoConvertsToAnErrorWithAText) {
  // Linux leaves gaps in the numbering, 41 on x86 for one, so numbers without a name need an error
  // and a status with a text too.
  for (int err = 1; err <= EHWPOISON; ++err) {
    EXPECT_NE(codes::Win32Text(codes::Win32FromErrno(err)), nullptr) << "errno " << err;
    EXPECT_NE(codes::StatusText(codes::NtStatusFromErrno(err)), nullptr) << "errno " << err;
  }
}
#endif

}  // namespace
