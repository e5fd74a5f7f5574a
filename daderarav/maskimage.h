// A task's mask image in memory: the done bitmap, the finished size and the
// block digests, laid out as the mask file holds them (filestorage.h). The
// task owns the image; its storage fills it from the mask file and writes
// it back, through the task's file_storage_owner. Loop thread only.
#pragma once

#include <cstdint>

#include "daderarav/filestorage.h"

class mask_image {
 public:
  mask_image() = default;
  mask_image(const mask_image&) = delete;
  mask_image& operator=(const mask_image&) = delete;
  ~mask_image() { free(); }

  // An image for a file of file_size bytes, unless there is one; it is
  // filled by init(). False when there was one already.
  bool alloc(int64_t file_size);
  // Nothing done: zero, the file size written and the bits past the last
  // block preset.
  void init(int64_t file_size);
  // The layout stays as it was: a task reports its block count after.
  void free();

  bool exists() const { return image != nullptr; }
  uint8_t* bytes() { return image; }
  const mask_layout& layout() const { return shape; }
  const uint8_t* bitmap() const { return mask_bitmap(image); }
  int64_t finished_size() const { return image != nullptr ? mask_finished_size(image) : 0; }
  bool is_done(uint32_t index) const;
  const uint8_t* digest(uint32_t index) { return mask_digest(image, shape, index); }

  // A verified block of `length` bytes: done, counted, its digest kept.
  void mark_done(uint32_t index, int32_t length, const uint8_t* block_digest_bytes);
  // The block is claimed no more: not done, not counted, no digest. False
  // (nothing changed) when it was not done.
  bool unclaim(uint32_t index, int32_t length);

 private:
  uint8_t* image = nullptr;
  mask_layout shape;
};
