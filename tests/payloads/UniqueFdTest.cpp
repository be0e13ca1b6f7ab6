// The descriptor owner closes exactly what it holds, once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

} // namespace

TEST(UniqueFd, ClosesWhatItHoldsOnceAndKeepsErrno)
{
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd owner(raw);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), raw);
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(isOpen(raw));
        errno = ENOENT; // a failure the caller is about to report
        assigned.reset();
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(isOpen(raw));
    }

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd owner(raw);
        EXPECT_EQ(owner.release(), raw);
    }
    EXPECT_TRUE(isOpen(raw)); // released: the caller's again
    UniqueFd again(raw);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(again.close(), 0); // nothing held any more
}

TEST(SystemError, NumberAndTextOfAnErrno)
{
    EXPECT_EQ(syserr::number(ENOENT), 2ul);
    EXPECT_EQ(syserr::text(ENOENT), "No such file or directory");
    EXPECT_EQ(syserr::text(12345), "Unknown error 12345");
}
