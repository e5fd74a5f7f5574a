/*
 * Keeps the mask image as one heap buffer sized by the layout that alloc derives from the file
 * size. alloc must come before init and before any bit or digest access. free releases the buffer
 * but keeps the layout. Marking and unclaiming a block keep its bit, the finished size and its
 * digest slot in step.
 */
#include "daderarav/maskimage.h"

#include <cstring>

bool mask_image::alloc(int64_t file_size) {
  if (image != nullptr) return false;
  shape = layout_for(file_size);
  image = new uint8_t[shape.image_size];
  return true;
}

void mask_image::init(int64_t file_size) {
  if (image != nullptr) init_mask_image(image, file_size);
}

void mask_image::free() {
  delete[] image;
  image = nullptr;
}

bool mask_image::is_done(uint32_t index) const {
  return image != nullptr && index < static_cast<uint32_t>(shape.n_blocks) &&
         bitmap_test(mask_bitmap(image), index);
}

void mask_image::mark_done(uint32_t index, int32_t length, const uint8_t* block_digest_bytes) {
  // A block that is already done keeps its count, so marking it twice adds its length only once,
  // but its digest is still overwritten.
  if (!is_done(index)) {
    bitmap_set(mask_bitmap(image), index);
    set_mask_finished_size(image, finished_size() + length);
  }
  std::memcpy(mask_digest(image, shape, index), block_digest_bytes, block_digest_size);
}

bool mask_image::unclaim(uint32_t index, int32_t length) {
  if (!is_done(index)) return false;
  bitmap_clear(mask_bitmap(image), index);
  set_mask_finished_size(image, finished_size() - length);
  std::memset(mask_digest(image, shape, index), 0, block_digest_size);
  return true;
}
