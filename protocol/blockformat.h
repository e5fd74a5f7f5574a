// How a file is cut for transfer, as every agent and HTTP source must agree:
// blocks of block_size bytes numbered from 0 (the last one may be shorter),
// chunks of chunk_size bytes inside a block, and the "scrambled" units — the
// scramble_unit_size bytes at every page_step offset of a block, which travel
// AES-128 encrypted under the file's content key and are the only bytes the
// block digest covers. The storage, the download task, the peer packets and
// the lab's sources all take these values from here.
#pragma once

#include <cstdint>

#include "common/aes.h"

constexpr int32_t block_size = 262144;
constexpr int32_t chunk_size = 1376;
constexpr int32_t chunks_per_block = 191;  // 190 full chunks and a short last one
constexpr int32_t last_chunk_size = block_size - (chunks_per_block - 1) * chunk_size;  // 704
constexpr int32_t chunk_map_size = 24;  // bytes: one bit per chunk, 192 bits
constexpr int32_t page_step = 4096;     // spacing of the scrambled units
constexpr int32_t scramble_unit_size = aes_block_size;
constexpr int32_t block_digest_size = 16;  // also the block trailer of a peer's last chunk

static_assert(chunks_per_block <= chunk_map_size * 8, "a chunk map holds every chunk");
static_assert(last_chunk_size > 0 && last_chunk_size <= chunk_size, "chunk arithmetic");

// Calls f(unit offset - from) for every scrambled unit that lies wholly
// inside the block range [from, to): a whole block is [0, length), a chunk k
// [k * chunk_size, k * chunk_size + its length). Because chunk starts are
// multiples of 1376, a chunk holds at most one unit and no unit crosses two
// chunks.
template <class F>
void for_each_scrambled_unit(int64_t from, int64_t to, F f) {
  if (from < 0) return;
  for (int64_t unit = (from + page_step - 1) / page_step * page_step;
       unit + scramble_unit_size <= to; unit += page_step) {
    f(static_cast<int32_t>(unit - from));
  }
}
