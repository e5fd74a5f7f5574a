/*
 * Builds the pair of files a finished download leaves behind: the plain file bytes at store_path,
 * and at mask_path a mask image that marks every block present and holds each block's digest. Each
 * block is copied into one reused buffer, scrambled with the key made from id_text, and digested
 * into the mask. Only after all blocks are done are the finished size and checksum stamped and the
 * two files written.
 */
#include "lab/seedpair.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"

namespace {

// Truncates any existing file. False when the file cannot be opened or when a write or the close
// fails, since close flushes and sets the stream's fail bit on error.
bool write_whole(const std::string& path, const char* data, size_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data, static_cast<std::streamsize>(len));
  out.close();
  return !out.fail();
}

}  // namespace

bool write_seed_pair(const std::string& data, const std::string& id_text,
                     const std::string& store_path, const std::string& mask_path) {
  int64_t file_size = static_cast<int64_t>(data.size());
  mask_layout layout = layout_for(file_size);
  std::vector<uint8_t> image(static_cast<size_t>(layout.image_size));
  init_mask_image(image.data(), file_size);
  aes_key key;
  make_content_key(id_text.c_str(), &key);
  // The digest is taken over the block as it travels, scrambled.
  auto buffer = std::make_unique<file_block_buffer>();
  // Every block index below n_blocks is filled, digested and marked once, so the mask claims the
  // whole file.
  for (int32_t i = 0; i < layout.n_blocks; ++i) {
    buffer->index = static_cast<uint32_t>(i);
    buffer->set_length(block_length(file_size, buffer->index));
    // The offset is widened to 64 bits before multiplying, so block offsets past 2 GiB do not
    // overflow.
    memcpy(buffer->data, data.data() + static_cast<int64_t>(i) * block_size,
           static_cast<size_t>(buffer->length));
    scramble_block(buffer.get(), &key);
    block_digest(buffer.get(), id_text.c_str(), mask_digest(image.data(), layout, buffer->index));
    bitmap_set(mask_bitmap(image.data()), buffer->index);
  }
  set_mask_finished_size(image.data(), file_size);
  // Stamped after every other change to the image, so nothing written afterwards changes the
  // checksummed bytes.
  stamp_mask_checksum(image.data(), layout.image_size);
  // The store file goes first; if it cannot be written, the mask is never written.
  return write_whole(store_path, data.data(), data.size()) &&
         write_whole(mask_path, reinterpret_cast<const char*>(image.data()), image.size());
}
