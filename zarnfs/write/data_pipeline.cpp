/*
 * Carries stream bytes from the caller's thread to one data thread that stores them through the
 * data side. Add copies bytes into the batch being filled, as pieces; a full batch is queued,
 * stored by Run in order, then put back on the free list. One lock and one condition variable
 * guard the queues and the first failure, which stays set. Drain must come before the caller uses
 * the data side again, as it waits until the data thread is idle.
 */
#include "zarnfs/write/data_pipeline.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"
#include "zarnfs/write/data_side.h"

namespace zarnfs {
namespace {

// Each batch holds several pieces of the largest size; three let the caller
// fill one while the data thread stores another and a third waits.
constexpr size_t kBatchBytes = 4u * kChunkSize;
constexpr size_t kBatches = 3;

}  // namespace

DataPipeline::DataPipeline(std::unique_ptr<DataSide> side)
    : side_(std::move(side)), nextStream_(side_->StreamCount()) {}

DataPipeline::~DataPipeline() { Stop(); }

uint32_t DataPipeline::BeginStream() {
  // Ends the open piece, or the new stream's first bytes would be appended to the previous
  // stream's piece.
  EndPiece();
  if (nextStream_ == kNone) return kNone;
  stream_ = nextStream_++;
  firstPending_ = true;
  return stream_;
}

void DataPipeline::Add(const uint8_t* data, uint32_t size, uint32_t expected) {
  if (!pieceOpen_) {
    // With 3.5 chunks filled of 4 and a whole chunk expected, half a chunk is left, so the batch
    // goes out first.
    if (filling_ != nullptr && kBatchBytes - filling_->fill < expected) Submit();
    if (filling_ == nullptr) TakeFreeBatch();
    filling_->pieces.push_back(Piece{stream_, 0, filling_->fill, firstPending_});
    firstPending_ = false;
    pieceOpen_ = true;
  }
  // A piece must fit an empty batch; ImageWriter::Write ends one at each multiple of kChunkSize, a
  // quarter of a batch.
  if (kBatchBytes - filling_->fill < size) {
    // The piece outgrew what was expected of it: it moves to a batch of its
    // own, after the pieces before it.
    Piece piece = filling_->pieces.back();
    filling_->pieces.pop_back();
    std::unique_ptr<Batch> before = std::move(filling_);
    before->fill = piece.offset;
    TakeFreeBatch();
    std::memcpy(filling_->bytes.get(), before->bytes.get() + piece.offset, piece.length);
    filling_->fill = piece.length;
    piece.offset = 0;
    filling_->pieces.push_back(piece);
    // Handed over last, because the piece's bytes are still copied out of it above. If that piece
    // was its only one, Hand puts it straight on the free list.
    Hand(std::move(before));
  }
  std::memcpy(filling_->bytes.get() + filling_->fill, data, size);
  filling_->fill += size;
  filling_->pieces.back().length += size;
}

void DataPipeline::EndPiece() { pieceOpen_ = false; }

void DataPipeline::Submit() {
  if (filling_ != nullptr && !filling_->pieces.empty()) Hand(std::move(filling_));
}

void DataPipeline::Hand(std::unique_ptr<Batch> batch) {
  std::lock_guard<std::mutex> guard(lock_);
  if (batch->pieces.empty()) {
    batch->fill = 0;
    free_.push_back(std::move(batch));
    return;
  }
  // The thread starts with the first batch that holds pieces, so a build without data never has
  // one.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  full_.push_back(std::move(batch));
  changed_.notify_all();
}

void DataPipeline::TakeFreeBatch() {
  std::unique_lock<std::mutex> guard(lock_);
  if (free_.empty() && batches_ < kBatches) {
    ++batches_;
    guard.unlock();
    auto batch = std::make_unique<Batch>();
    batch->bytes = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
    filling_ = std::move(batch);
    return;
  }
  // Holds the caller back while all batches are in use.
  changed_.wait(guard, [this] { return !free_.empty(); });
  filling_ = std::move(free_.back());
  free_.pop_back();
}

HRESULT DataPipeline::Drain(DataSide** side) {
  EndPiece();
  Submit();
  std::unique_lock<std::mutex> guard(lock_);
  // Run takes a batch and sets busy_ under one hold of the lock, so a batch in hand is never
  // missed here.
  changed_.wait(guard, [this] { return full_.empty() && !busy_; });
  // The data thread is idle: the last stream's end is stored here.
  if (SUCCEEDED(failure_)) {
    try {
      failure_ = side_->EndStreams();
    } catch (const std::bad_alloc&) {
      failure_ = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(failure_)) *side = side_.get();
  return failure_;
}

HRESULT DataPipeline::Failure() {
  std::lock_guard<std::mutex> guard(lock_);
  return failure_;
}

void DataPipeline::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void DataPipeline::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !full_.empty(); });
    // Batches still queued are dropped unstored.
    if (stopping_) return;
    std::unique_ptr<Batch> batch = std::move(full_.front());
    full_.pop_front();
    busy_ = true;
    HRESULT hr = failure_;
    guard.unlock();
    // After a failure batches are still emptied and freed, unstored, so that a caller waiting for
    // one goes on.
    if (SUCCEEDED(hr)) {
      try {
        for (const Piece& piece : batch->pieces) {
          hr = side_->StorePiece(piece.stream, batch->bytes.get() + piece.offset, piece.length, piece.first);
          if (FAILED(hr)) break;
        }
      } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
      } catch (const std::length_error&) {
        hr = E_OUTOFMEMORY;
      }
    }
    batch->fill = 0;
    batch->pieces.clear();
    guard.lock();
    if (FAILED(hr) && SUCCEEDED(failure_)) failure_ = hr;
    free_.push_back(std::move(batch));
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace zarnfs
