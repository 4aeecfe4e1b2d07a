// SPDX-License-Identifier: Apache-2.0
// The vectored write of a message in pieces: through a socket that takes only a little at a time
// every byte arrives once and in order, and a closed peer fails the write instead of killing the
// process.
#include "engine/Transport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Transport, PiecesArriveWholeThroughASmallSocketBuffer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Pieces of very different sizes, an empty one among them.
    std::vector<std::string> pieces = {"head", "", std::string(700000, 'a'), "x", std::string(30000, 'b')};
    std::string expected;
    std::vector<struct iovec> iov;
    for (std::string &p : pieces) {
        expected += p;
        iov.push_back({const_cast<char *>(p.data()), p.size()});
    }
    std::string received;
    std::thread reader([&] {
        char buf[8192];
        while (received.size() < expected.size()) {
            const ssize_t n = read(sv[1], buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(qvengine::writeAll(sv[0], iov.data(), static_cast<int>(iov.size())),
              static_cast<ssize_t>(expected.size()));
    reader.join();
    EXPECT_TRUE(received == expected);
    close(sv[0]);
    close(sv[1]);
}

TEST(Transport, ClosedPeerFailsWithoutSignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    std::string data(100, 'z');
    struct iovec iov = {&data[0], data.size()};
    EXPECT_EQ(qvengine::writeAll(sv[0], &iov, 1), -1);  // EPIPE, and the test process lives on
    close(sv[0]);
}

}  // namespace
