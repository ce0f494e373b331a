// ResultException: a failure that leaves the library as an exception.
//
// It carries its own copy of the FailureRecord; every text of that copy lives
// in one shared heap block, so copies made while the exception is thrown
// share it and allocate nothing. what() gives the narrow log line, made on the
// first call and kept in a second shared block. Copies may be destroyed on
// different threads; two threads must not make the first what() call on the
// same object at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "platform/types.h"
#include "result/failure_record.h"

namespace pelorin {

// A reference to a block on the process heap that starts with a 32-bit
// reference count followed by the data bytes. Copying shares the block;
// destroying or Release() drops this reference and frees the block with the
// last one.
class SharedTextBlock {
 public:
  SharedTextBlock() noexcept = default;
  // A new block with dataBytes of data, count 1; an empty reference when the
  // heap has no room. The data is not initialised.
  static SharedTextBlock Allocate(size_t dataBytes) noexcept;

  SharedTextBlock(const SharedTextBlock& other) noexcept;
  SharedTextBlock& operator=(const SharedTextBlock& other) noexcept;
  ~SharedTextBlock();

  void Release() noexcept;
  char* data() const noexcept;
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return block_ == nullptr; }
  // The current reference count, 0 for an empty reference.
  uint32_t referenceCount() const noexcept;

 private:
  void* block_ = nullptr;
  size_t size_ = 0;
};

class ResultException : public std::exception {
 public:
  // Deep copy: every text of the record goes into one new block.
  explicit ResultException(const FailureRecord& record) noexcept;
  // Shares both blocks.
  ResultException(const ResultException& other) noexcept = default;
  ResultException& operator=(const ResultException& other) noexcept = default;
  ~ResultException() override = default;

  const char* what() const noexcept override;

  const FailureRecord& failure() const noexcept { return failure_.record; }
  HRESULT code() const noexcept { return failure_.record.hr; }

 private:
  struct FailureCopy {
    FailureRecord record;
    SharedTextBlock texts;
  };

  FailureCopy failure_;
  // Declared after failure_, so it is released first.
  mutable SharedTextBlock whatText_;
};

// Makes a ResultException from the record and throws it. The routine installed
// in ResultExceptionHook.
[[noreturn]] void ThrowFailureAsException(const FailureRecord& record);

}  // namespace pelorin
