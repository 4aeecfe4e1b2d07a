// SPDX-License-Identifier: Apache-2.0
#include "engine/BlockBuffer.h"

#include <cstdlib>
#include <new>

namespace qvengine {

// Rounds up to whole pages, with one page as the minimum: 100 gives 4096, 5000 gives 8192.
// aligned_alloc in take() relies on a size that is a multiple of the alignment.
BlockPool::BlockPool(size_t blockBytes, size_t keepBlocks)
    : blockBytes_((blockBytes < kPageBytes ? kPageBytes : blockBytes + kPageBytes - 1) / kPageBytes *
                  kPageBytes),
      keepBlocks_(keepBlocks) {}

BlockPool::~BlockPool() {
    release();
}

char *BlockPool::take() {
    if (!free_.empty()) {
        char *block = free_.back();
        free_.pop_back();
        return block;
    }
    // Page-aligned, so that a block covers as few pages as it can and the kernel copies from
    // whole pages.
    return static_cast<char *>(std::aligned_alloc(kPageBytes, blockBytes_));
}

void BlockPool::give(char *block) {
    if (block == nullptr) return;
    // Past the limit, or when the list cannot grow, the block is freed instead, so no bad_alloc
    // leaves here and reserve() can call this while handling one.
    if (free_.size() < keepBlocks_) {
        try {
            free_.push_back(block);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    std::free(block);
}

void BlockPool::release() {
    for (char *block : free_) std::free(block);
    free_.clear();
    free_.shrink_to_fit();
}

// No pool is at hand here, so blocks still held go straight to the system.
BlockQueue::~BlockQueue() {
    for (Block &b : blocks_) std::free(b.data);
}

bool BlockQueue::reserve(size_t len, BlockPool &pool) {
    blockBytes_ = pool.blockBytes();
    // Counts the rest of the block being filled plus the untouched blocks behind it. With
    // 4096-byte blocks, 4000 used and len 5000, room starts at 96 and two blocks are added.
    size_t room = blocks_.empty() ? 0 : blockBytes_ - blocks_[fill_].used;
    if (!blocks_.empty()) room += (blocks_.size() - fill_ - 1) * blockBytes_;
    while (room < len) {
        char *block = pool.take();
        if (block == nullptr) return false;
        try {
            blocks_.push_back(Block{block, 0});
        } catch (const std::bad_alloc &) {
            // The queue does not hold this block yet, so it would leak.
            pool.give(block);
            return false;
        }
        room += blockBytes_;
    }
    return true;
}

void BlockQueue::gather(std::vector<struct iovec> &iov) const {
    for (const Block &b : blocks_) {
        if (b.used == 0) break;  // blocks after the filled ones are room only
        struct iovec v;
        v.iov_base = b.data;
        v.iov_len = b.used;
        iov.push_back(v);
    }
}

// Pieces from gather() point into these blocks, so call this only once they are written.
void BlockQueue::recycle(BlockPool &pool) {
    for (Block &b : blocks_) pool.give(b.data);
    blocks_.clear();
    fill_ = 0;
    bytes_ = 0;
}

// Exchanges block pointers without copying frame bytes; blockBytes_ goes along because put()
// measures room by it.
void BlockQueue::swap(BlockQueue &other) {
    blocks_.swap(other.blocks_);
    std::swap(fill_, other.fill_);
    std::swap(bytes_, other.bytes_);
    std::swap(blockBytes_, other.blockBytes_);
}

}  // namespace qvengine
