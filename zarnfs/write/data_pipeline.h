// Stream data handed from the caller's thread to the store's own data thread,
// which cuts, hashes, finds and writes it while the caller goes on with the
// next entry.
//
// The pipeline owns the data side (zarnfs/write/data_side.h), which only its
// thread touches until Drain hands it to the caller.
//
// The caller appends the bytes of its streams, one stream after the other,
// into a batch of pieces; a piece is what the data side cuts in one go (up to
// the next multiple of kChunkSize in its stream). Full batches go to the data
// thread, which takes them in the order given, so that the image is the same
// as one written on a single thread. A few batches circulate: the caller
// waits only when all of them are full.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wide.h"

namespace zarnfs {

class DataSide;

// One piece of a stream. `first`: the stream's first piece.
struct Piece {
  uint32_t stream = 0;
  uint32_t length = 0;
  size_t offset = 0;  // in the batch's bytes
  bool first = false;
};

struct Batch {
  // Not cleared when made: a small build touches only the pages it fills.
  std::unique_ptr<uint8_t[]> bytes;
  size_t fill = 0;
  std::vector<Piece> pieces;
};

class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // Called on the data thread, in order.
  virtual HRESULT StorePiece(uint32_t stream, const uint8_t* data, uint32_t length, bool first) = 0;
};

class DataPipeline {
 public:
  // Streams are numbered on from those `side` holds already.
  explicit DataPipeline(std::unique_ptr<DataSide> side);
  ~DataPipeline();
  DataPipeline(const DataPipeline&) = delete;
  DataPipeline& operator=(const DataPipeline&) = delete;

  // Caller's side, one stream at a time: the stream's number, in the order
  // streams begin; kNone when no number is left.
  uint32_t BeginStream();
  // Appends to the open piece, starting one when none is open; `expected` is
  // the length the piece is thought to reach (room for it is made at once).
  void Add(const uint8_t* data, uint32_t size, uint32_t expected);
  // The open piece is complete.
  void EndPiece();

  // Hands over what is gathered and waits until the data thread has stored
  // everything; returns the first failure of the data thread. On success
  // `*side` is the caller's until the next Add.
  HRESULT Drain(DataSide** side);
  // The first failure of the data thread so far.
  HRESULT Failure();
  // Ends the data thread; what is not stored yet is dropped.
  void Stop();

 private:
  void Submit();
  void Hand(std::unique_ptr<Batch> batch);
  void TakeFreeBatch();
  void Run();

  std::unique_ptr<DataSide> side_;
  std::unique_ptr<Batch> filling_;
  bool pieceOpen_ = false;
  uint32_t nextStream_ = 0;
  uint32_t stream_ = 0;
  bool firstPending_ = false;

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> full_;  // in order
  std::vector<std::unique_ptr<Batch>> free_;
  size_t batches_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  HRESULT failure_ = 0;
  std::thread thread_;
};

}  // namespace zarnfs
