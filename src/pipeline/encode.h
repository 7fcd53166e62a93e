// Encoding a file for the volume as it streams in, chunk by chunk: read in
// order, digested in order on its own, encoded on every other worker (the
// eight planes, a parity row per parity stripe, the BCH bytes), each output
// written in order, every output at the same time. Memory is a few chunks
// whatever the file's size. The caller opens the files, makes the rounds
// of a write around this one (format/record_format.md) and words what
// failed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "digest/sha256.h"
#include "format/record_writer.h"
#include "format/volume_config.h"

struct encode_job {
  int input_fd = -1;
  std::uint64_t size = 0;  // the input's size when it was opened
  const volume_config* cfg = nullptr;
  std::array<int, kDataStripes> data_fd{};  // each plane written at stripe_off + its offset
  std::uint64_t stripe_off = 0;
  std::span<record_writer> writers;  // parity stripe p's rows and BCH bytes, through its record
  void (*on_chunk)(std::uint64_t bytes) = nullptr;  // a chunk's file bytes all written, in file order
  // A stream's (encode_stream): where each parity stripe's BCH bytes wait,
  // written from offset 0, and how long the span may grow.
  std::array<int, kMaxParityStripes> bch_fd{};
  std::uint64_t room = 0;
};

enum class encode_failure {
  none,
  input_failed,   // a read of the input failed (err)
  input_changed,  // the input gave fewer bytes than its size, or more
  data_failed,    // a write to data stripe index failed (err)
  parity_failed,  // a write to parity stripe index's record failed (err)
  bch_failed,     // a write to parity stripe index's waiting BCH bytes failed (err)
  too_large,      // a stream's span outgrew the room (size: the bytes read by then)
  interrupted,    // a signal asked the run to stop (io/interrupt.h)
};

struct encode_result {
  encode_failure failure = encode_failure::none;
  int index = -1;  // the stripe of a failed write
  int err = 0;     // errno of the failed call
  std::uint8_t sha256[kSha256Bytes] = {};  // of the bytes read (the file's, when none failed)
  std::uint64_t size = 0;                  // a stream's bytes read
};

encode_result encode_file(const encode_job& job);

// The same for an input of unknown length (a pipe, a FIFO, a socket),
// read once from its position to its end (job.size is not used): the
// planes and rows go where a file of that length puts them, each chunk's
// BCH bytes at their offsets in job.bch_fd[p] (their place in the record
// follows from the length, known only at the end). Chunks are the ones
// plan_chunks makes, so the bytes are those encode_file writes for the
// same contents.
encode_result encode_stream(const encode_job& job);
