/*
 * Asks the kernel which filesystem holds a sysfs path, and carries one request and its reply over
 * a Unix stream socket, blocking until the peer ends the reply.
 */
#include "bench/Sandbox.h"

#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

const char kControlSocket[] = "/tmp/zvclient_ipc/socket";

} // namespace

bool onPrivateSysfs()
{
    struct statfs fs
    {
    };
    return statfs("/sys/devices/platform", &fs) == 0 && fs.f_type == static_cast<decltype(fs.f_type)>(TMPFS_MAGIC);
}

std::string controlRequest(const std::string& command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "(no socket)";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves out the last byte, so the path always ends in
    // a null.
    std::strncpy(address.sun_path, kControlSocket, sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        const std::string bytes = command + '\x04';
        // A failed or short send skips the reading and gives an empty answer; otherwise the reply
        // runs until the peer closes or recv fails.
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()))
        {
            char piece[4096];
            ssize_t n;
            while ((n = recv(fd, piece, sizeof piece, 0)) > 0)
                answer.append(piece, static_cast<size_t>(n));
        }
    }
    else
    {
        answer = "(not connected)";
    }
    close(fd);
    return answer;
}
