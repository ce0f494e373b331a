// ResultException: its deep copy of the record, its cached what(), and the
// routine that throws it.
#include "result/result_exception.h"

#include <cstring>

#include "platform/wide.h"
#include "result/failure_line.h"

namespace pelorin {
namespace {

constexpr size_t kWhatCapacity = 1024;

size_t NarrowLength(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

size_t WideLength(const WCHAR* text) { return text == nullptr ? 0 : os::WideLength(text); }

// Lays the texts of a record one after another into a block. Used twice:
// without a block to size it, then with the block to fill it.
class TextPacker {
 public:
  explicit TextPacker(char* base) : base_(base) {}

  // Room for the text and its terminator; a null text counts one terminator.
  void CountNarrow(const char* text) { used_ += NarrowLength(text) + 1; }
  void CountWide(const WCHAR* text, bool mayNeedAlignment) {
    used_ += (WideLength(text) + 1) * sizeof(WCHAR);
    // A UTF-16 text behind narrow ones may need one byte to sit on an even
    // offset; only present texts are ever placed, so only they need it.
    if (mayNeedAlignment && WideLength(text) != 0) used_ += 1;
  }

  const char* PlaceNarrow(const char* text) {
    size_t length = NarrowLength(text);
    if (length == 0) return nullptr;
    char* at = base_ + used_;
    std::memcpy(at, text, length + 1);
    used_ += length + 1;
    return at;
  }
  const WCHAR* PlaceWide(const WCHAR* text) {
    size_t length = WideLength(text);
    if (length == 0) return nullptr;
    used_ += used_ % sizeof(WCHAR);
    char* at = base_ + used_;
    std::memcpy(at, text, (length + 1) * sizeof(WCHAR));
    used_ += (length + 1) * sizeof(WCHAR);
    return reinterpret_cast<const WCHAR*>(at);
  }

  size_t used() const { return used_; }

 private:
  char* base_;
  size_t used_ = 0;
};

size_t TextBytes(const FailureRecord& record) {
  TextPacker sizer(nullptr);
  sizer.CountWide(record.message, false);
  sizer.CountNarrow(record.codeText);
  sizer.CountNarrow(record.functionName);
  sizer.CountNarrow(record.fileName);
  sizer.CountNarrow(record.callContext);
  sizer.CountNarrow(record.moduleName);
  sizer.CountNarrow(record.innerContext.name);
  sizer.CountWide(record.innerContext.text, true);
  sizer.CountNarrow(record.outerContext.name);
  sizer.CountWide(record.outerContext.text, true);
  return sizer.used();
}

// Points every text of copy into the block (or at null).
void PackTexts(const FailureRecord& record, FailureRecord& copy, SharedTextBlock& block) {
  TextPacker packer(block.data());
  copy.message = packer.PlaceWide(record.message);
  copy.codeText = packer.PlaceNarrow(record.codeText);
  copy.functionName = packer.PlaceNarrow(record.functionName);
  copy.fileName = packer.PlaceNarrow(record.fileName);
  copy.callContext = packer.PlaceNarrow(record.callContext);
  copy.moduleName = packer.PlaceNarrow(record.moduleName);
  copy.innerContext.name = packer.PlaceNarrow(record.innerContext.name);
  copy.innerContext.text = packer.PlaceWide(record.innerContext.text);
  copy.outerContext.name = packer.PlaceNarrow(record.outerContext.name);
  copy.outerContext.text = packer.PlaceWide(record.outerContext.text);
  std::memset(block.data() + packer.used(), 0, block.size() - packer.used());
}

void DropTexts(FailureRecord& copy) {
  copy.message = nullptr;
  copy.codeText = nullptr;
  copy.functionName = nullptr;
  copy.fileName = nullptr;
  copy.callContext = nullptr;
  copy.moduleName = nullptr;
  copy.innerContext.name = nullptr;
  copy.innerContext.text = nullptr;
  copy.outerContext.name = nullptr;
  copy.outerContext.text = nullptr;
}

// UTF-16 to UTF-8 into at most capacity - 1 bytes, never splitting a
// character; unpaired surrogates become U+FFFD.
size_t NarrowLine(const WCHAR* line, char* out, size_t capacity) {
  const WideStringView units(line, os::WideLength(line));
  size_t used = 0;
  size_t pos = 0;
  while (pos < units.size()) {
    char bytes[os::kMaxUtf8Bytes];
    const size_t count = os::EncodeUtf8(os::NextCodePointForDisplay(units, &pos), bytes);
    if (used + count > capacity - 1) break;
    std::memcpy(out + used, bytes, count);
    used += count;
  }
  out[used] = 0;
  return used;
}

}  // namespace

ResultException::ResultException(const FailureRecord& record) noexcept {
  failure_.record = record;
  failure_.texts = SharedTextBlock::Allocate(TextBytes(record));
  // Without a block the texts are dropped: the record's own point into the
  // reporting frame, which is gone while the exception travels.
  if (failure_.texts.empty()) {
    DropTexts(failure_.record);
    return;
  }
  PackTexts(record, failure_.record, failure_.texts);
}

const char* ResultException::what() const noexcept {
  if (!whatText_.empty()) return whatText_.data();
  WCHAR line[kFailureLineCapacity];
  FormatFailureLine(line, kFailureLineCapacity, failure_.record);
  char narrow[kWhatCapacity];
  size_t length = NarrowLine(line, narrow, kWhatCapacity);
  whatText_ = SharedTextBlock::Allocate(length + 1);
  // Without a block the text is empty, and made again at the next call.
  if (whatText_.empty()) return "";
  std::memcpy(whatText_.data(), narrow, length + 1);
  return whatText_.data();
}

void ThrowFailureAsException(const FailureRecord& record) { throw ResultException(record); }

}  // namespace pelorin
