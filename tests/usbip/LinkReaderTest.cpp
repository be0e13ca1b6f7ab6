// The receive thread's reads of a USB/IP connection: exact lengths through
// the read-ahead buffer or straight into place, several small requests per
// read, and the end of the stream inside a read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "usbip/LinkReader.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

TEST(LinkReader, ReadsExactLengthsWhateverTheWritesWere)
{
    // Headers, small and large bodies, as a kernel sends them.
    const std::vector<size_t> reads = {4, 48, 48, 512, 48, 70000, 48, 4095, 4096, 4097, 48, 1, 48};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < reads.size(); ++i)
    {
        const std::vector<uint8_t> part = pattern(reads[i], static_cast<uint8_t>(i));
        stream.insert(stream.end(), part.begin(), part.end());
    }
    for (const size_t writeSize : {size_t(1), size_t(48), size_t(3000), stream.size()})
    {
        SCOPED_TRACE("writes of " + std::to_string(writeSize) + " bytes");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < stream.size(); at += writeSize)
            {
                const size_t n = std::min(writeSize, stream.size() - at);
                ASSERT_EQ(send(fds[1], stream.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            }
            close(fds[1]);
        });
        LinkReader reader(fds[0]);
        for (size_t i = 0; i < reads.size(); ++i)
        {
            std::vector<uint8_t> got(reads[i]);
            ASSERT_EQ(reader.read(got.data(), got.size()), static_cast<ssize_t>(got.size())) << "read " << i;
            EXPECT_EQ(got, pattern(reads[i], static_cast<uint8_t>(i))) << "read " << i;
        }
        writer.join();
        // The end of the stream: nothing more, errno 0.
        uint8_t header[48];
        errno = EINVAL;
        EXPECT_EQ(reader.read(header, sizeof header), 0);
        EXPECT_EQ(errno, 0);
        close(fds[0]);
    }
}

TEST(LinkReader, EndOfStreamInsideAReadGivesTheBytesThatCame)
{
    for (const size_t length : {size_t(48), size_t(100000)})
    {
        SCOPED_TRACE(length);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const std::vector<uint8_t> part = pattern(20, 3);
        ASSERT_EQ(send(fds[1], part.data(), part.size(), 0), 20);
        close(fds[1]);
        LinkReader reader(fds[0]);
        std::vector<uint8_t> got(length);
        errno = EINVAL;
        EXPECT_EQ(reader.read(got.data(), got.size()), 20);
        EXPECT_EQ(errno, 0);
        close(fds[0]);
    }
    // A read that fails before any byte came.
    LinkReader closed(-1);
    uint8_t byte;
    EXPECT_EQ(closed.read(&byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
