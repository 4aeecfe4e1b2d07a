// SPDX-License-Identifier: Apache-2.0
// The write blocks of publishAsync: bytes put in pieces of any size come out of gather() in order
// and whole, across block edges; blocks are page-aligned and reused, and the pool keeps no more
// free blocks than its limit.

#include "engine/BlockBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qvengine::BlockPool;
using qvengine::BlockQueue;

std::string gathered(const BlockQueue &q) {
    std::vector<struct iovec> iov;
    q.gather(iov);
    std::string all;
    for (const struct iovec &v : iov) all.append(static_cast<const char *>(v.iov_base), v.iov_len);
    return all;
}

TEST(BlockBufferTest, PiecesComeOutInOrderAcrossBlockEdges) {
    struct Case {
        const char *name;
        std::vector<size_t> pieces;  // each reserved on its own, then put
        bool reserveAllFirst;        // one reserve for every piece, as a frame does
    } cases[] = {
        {"nothing", {0}, false},
        {"one byte", {1}, false},
        {"exactly one block", {4096}, false},
        {"one past a block", {4097}, false},
        {"pieces that end on the edge", {1000, 3096, 4096, 1}, false},
        {"pieces across edges", {3000, 3000, 3000, 3000}, false},
        {"one frame of many blocks", {16, 3, 9, 40000, 1}, true},
        {"empty pieces between", {5000, 0, 0, 3192, 0, 1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockPool pool(4096, 8);
        BlockQueue q;
        std::string expected;
        size_t total = 0;
        for (size_t n : c.pieces) total += n;
        if (c.reserveAllFirst) {
            ASSERT_TRUE(q.reserve(total, pool));
        }
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            std::string piece(c.pieces[i], '\0');
            for (size_t b = 0; b < piece.size(); ++b) piece[b] = static_cast<char>('a' + (b + i * 5) % 26);
            if (!c.reserveAllFirst) {
                ASSERT_TRUE(q.reserve(piece.size(), pool));
            }
            q.put(piece.data(), piece.size());
            expected += piece;
        }
        EXPECT_EQ(q.size(), expected.size());
        EXPECT_EQ(q.empty(), expected.empty());
        EXPECT_TRUE(gathered(q) == expected);
        q.recycle(pool);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(gathered(q), "");
    }
}

TEST(BlockBufferTest, BlocksArePageAlignedReusedAndKeptUpToTheLimit) {
    BlockPool pool(5000, 2);  // rounded up to two pages
    EXPECT_EQ(pool.blockBytes(), 8192u);
    BlockQueue q;
    ASSERT_TRUE(q.reserve(4 * 8192, pool));
    std::vector<struct iovec> iov;
    q.put(std::string(4 * 8192, 'x').data(), 4 * 8192);
    q.gather(iov);
    ASSERT_EQ(iov.size(), 4u);
    for (const struct iovec &v : iov) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v.iov_base) % BlockPool::kPageBytes, 0u);
        EXPECT_EQ(v.iov_len, 8192u);
    }
    q.recycle(pool);
    EXPECT_EQ(pool.freeBlocks(), 2u);  // the other two went back to the system
    // The kept blocks serve the next round before any new one.
    ASSERT_TRUE(q.reserve(2 * 8192, pool));
    EXPECT_EQ(pool.freeBlocks(), 0u);
    q.put(std::string(10, 'y').data(), 10);
    BlockQueue other;
    other.swap(q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(gathered(other), std::string(10, 'y'));
    other.recycle(pool);
    EXPECT_EQ(pool.freeBlocks(), 2u);
    pool.release();
    EXPECT_EQ(pool.freeBlocks(), 0u);
}

}  // namespace
