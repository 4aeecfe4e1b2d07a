// SPDX-License-Identifier: Apache-2.0
// Frames waiting to be written, kept in fixed-size page-aligned blocks that are reused instead of
// returned to the system: a stream of large messages reaches its working set once and then faults
// no page in and zero-fills nothing. A frame may run across blocks; the writer sends the blocks in
// one gathered write. Internal: not installed, not exported.
//
// Threads: neither class locks; the owner's lock guards both (see AsyncPublisher).
#ifndef QUELVAR_ENGINE_BLOCKBUFFER_H
#define QUELVAR_ENGINE_BLOCKBUFFER_H

#include <sys/uio.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace qvengine {

// Free blocks, all of one size, kept for the next use up to a limit.
class BlockPool {
  public:
    static constexpr size_t kPageBytes = 4096;

    // blockBytes is rounded up to whole pages; at most keepBlocks free blocks are kept.
    BlockPool(size_t blockBytes, size_t keepBlocks);
    ~BlockPool();
    BlockPool(const BlockPool &) = delete;
    BlockPool &operator=(const BlockPool &) = delete;

    size_t blockBytes() const { return blockBytes_; }
    // A block from the free list, else a fresh one; null when out of memory. Its bytes are not
    // cleared.
    char *take();
    void give(char *block);
    // Returns every free block to the system (an idle connection keeps no buffers).
    void release();
    size_t freeBlocks() const { return free_.size(); }

  private:
    const size_t blockBytes_;
    const size_t keepBlocks_;
    std::vector<char *> free_;
};

// Bytes in order, in blocks of one pool.
class BlockQueue {
  public:
    BlockQueue() = default;
    ~BlockQueue();  // its blocks must have gone back with recycle()
    BlockQueue(const BlockQueue &) = delete;
    BlockQueue &operator=(const BlockQueue &) = delete;

    size_t size() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }
    // Makes room for len more bytes. False when out of memory: the queue is as it was, apart from
    // blocks it may already hold for later bytes.
    bool reserve(size_t len, BlockPool &pool);
    // Appends len bytes inside the room that reserve() made.
    void put(const char *bytes, size_t len) {
        while (len > 0) {
            Block &b = blocks_[fill_];
            size_t n = blockBytes_ - b.used;
            if (n == 0) {
                ++fill_;
                continue;
            }
            if (n > len) n = len;
            std::memcpy(b.data + b.used, bytes, n);
            b.used += n;
            bytes += n;
            len -= n;
            bytes_ += n;
        }
    }
    // The filled parts of the blocks, appended to iov.
    void gather(std::vector<struct iovec> &iov) const;
    // Gives every block back to the pool and empties the queue.
    void recycle(BlockPool &pool);
    void swap(BlockQueue &other);

  private:
    struct Block {
        char *data;
        size_t used;
    };
    std::vector<Block> blocks_;
    size_t fill_ = 0;  // the block that put() fills next
    size_t bytes_ = 0;
    size_t blockBytes_ = 0;  // of the pool the blocks came from
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_BLOCKBUFFER_H
