/*
 * Sends one request over a Unix stream socket and collects the answer until the other side closes
 * the stream. Before the first byte leaves, the owner of the socket directory and then the user of
 * the listening process must each be root or the caller's effective user. Sending and receiving
 * try at once and wait in poll only when the kernel has no room or no data, and one deadline
 * covers the whole exchange. The result is a bool with either the reply or the error filled in.
 * Reading a command from a descriptor is a separate step without a deadline.
 */
#include "ipc/IPCClient.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ipc/ChannelWake.h"
#include "ipc/IPCPaths.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"
#include "payloads/Utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compares with the effective id, not the real one: a program started through sudo is judged as
// root.
bool trustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// "user root", "user nobody (65534)", "user 1234".
wxString userText(uid_t uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    // The name that found->pw_name points to lies in this buffer, so it is used only before the
    // return. An entry that does not fit makes the lookup fail, and the text falls back to the
    // bare number.
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return wxString::Format("user %lu", static_cast<unsigned long>(uid));
    if (uid == 0)
        return wxString::Format("user %s", found->pw_name);
    return wxString::Format("user %s (%lu)", found->pw_name, static_cast<unsigned long>(uid));
}

// Why a connect to the control socket failed, for the person who typed the
// command: the library's words, then what they mean here.
wxString connectErrorText(int error, const std::string& path)
{
    wxString text =
        wxString::Format("IPC client AF_UNIX connect error %lu (%s)", syserr::number(error), syserr::text(error));
    struct stat st;
    if (error == EACCES || error == EPERM)
    {
        // The owner of the socket file stands for the user the instance runs as. st is filled only
        // when lstat succeeds, so the flag guards its use.
        const bool known = lstat(path.c_str(), &st) == 0;
        return text + wxString::Format(": the socket %s of the running instance admits only root and the user it "
                                       "runs as (%s): run this command as that user or as root, e.g. with sudo",
                                       path.c_str(), known ? userText(st.st_uid) : wxString("not known"));
    }
    text += ". Make sure the client is already running before calling the IPC";
    // ENOENT means there is no socket file, ECONNREFUSED a file nobody listens on. Other errors,
    // such as EAGAIN after a timed-out connect, do not show that no instance is there, so the text
    // stops here.
    if (error != ENOENT && error != ECONNREFUSED)
        return text;
    text += wxString::Format(": no instance listens on %s", path.c_str());
    // An instance run as root refuses a directory of another user, and
    // runs without its control channels.
    if (lstat(kIpcSocketDirectory, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0)
        return text + wxString::Format("; the directory %s belongs to %s, which an instance run as root refuses: "
                                       "remove it (rm -r %s) and restart that instance",
                                       kIpcSocketDirectory, userText(st.st_uid), kIpcSocketDirectory);
    return text + " (an instance that could not set up its control channels said so when it started)";
}

// Waits until the descriptor is ready; false on time-out or failure.
bool waitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        // The remaining time is computed anew on each pass, so signals cannot stretch the wait:
        // interrupted after 10 of 30 seconds, poll gets the 20 that are left.
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // A hang-up or socket error also counts as ready; the caller's next send or recv then
        // reports what happened.
        return r > 0;
    }
}

// What the peer sent before it closed, read without waiting; false when
// nothing came.
bool readWaiting(int fd, std::string* text)
{
    char piece[4096];
    for (;;)
    {
        ssize_t n = recv(fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n > 0 && text->size() + static_cast<size_t>(n) <= ipcClientMaxReplyBytes)
        {
            text->append(piece, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, no more data, an error and a piece that would pass the size limit all end
        // here, and what was gathered before still counts.
        return !text->empty();
    }
}

} // namespace

bool sendIPCRequest(const wxString& request, wxString* reply, wxString* error)
{
    return sendIPCRequest(request, reply, error, ipcClientTimeout);
}

bool sendIPCRequest(const wxString& request, wxString* reply, wxString* error, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Whole seconds, for the time-out message only: 2500 ms is shown as 2.
    const int timeoutSec = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());

    // The socket is only as trustworthy as the directory it lives in.
    struct stat dir;
    // lstat does not follow a symbolic link, so a link is refused even when it points to a proper
    // directory. A missing directory passes, and connect then reports it.
    if (lstat(kIpcSocketDirectory, &dir) == 0 && (!S_ISDIR(dir.st_mode) || !trustedUid(dir.st_uid)))
    {
        const char* kind = S_ISDIR(dir.st_mode) ? "a directory" : S_ISLNK(dir.st_mode) ? "a symbolic link" : "a file";
        *error = wxString::Format("IPC client refuses %s: it is not a directory owned by root or by this user, but %s "
                                  "of %s: remove it (sudo rm -r %s) when no instance runs, then start the client again",
                                  kIpcSocketDirectory, kind, userText(dir.st_uid), kIpcSocketDirectory);
        return false;
    }

    const UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
    {
        int e = errno;
        *error = wxString::Format("IPC client AF_UNIX socket error %lu (%s)", syserr::number(e), syserr::text(e));
        return false;
    }
    const std::string path = ipcSocketPath().utf8_string();
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the field, and the memset above leaves that byte zero, so
    // the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    // A full backlog makes connect wait; bound that wait by the time-out.
    struct timeval tv;
    // With 29750 ms left this gives 29 s and 750000 microseconds.
    tv.tv_sec = static_cast<time_t>(remainingMs(deadline) / 1000);
    tv.tv_usec = static_cast<suseconds_t>((remainingMs(deadline) % 1000) * 1000);
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r;
    do
        r = connect(sock.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    while (r != 0 && errno == EINTR);
    if (r != 0)
    {
        *error = connectErrorText(errno, path);
        return false;
    }

    // The credentials come from the kernel, not from anything the peer sends. Asking after connect
    // but before the first send keeps the request text from a process of another user; a failed
    // query counts as a refusal.
    struct ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !trustedUid(peer.uid))
    {
        *error = wxString::Format("IPC client: the process listening on %s is not run by root or by this user; "
                                  "request not sent",
                                  path.c_str());
        return false;
    }

    std::string bytes = request.utf8_string();
    // Length without the end mark, to tell the two write errors apart: for a 5-byte request 6
    // bytes go out, and a failure at sent == 5 concerns the mark alone.
    const size_t requestSize = bytes.size();
    // The sending side is not shut down after the request, so this byte is what marks its end.
    bytes.push_back('\x04');
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends
        // the program; this way send returns EPIPE. A partial send just moves the offset.
        ssize_t n = send(sock.get(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A send that returns 0 sets no errno; EIO gives it one and ends the loop.
        int e = n < 0 ? errno : EIO;
        if (e == EINTR)
            continue;
        if (e == EAGAIN && waitReady(sock.get(), POLLOUT, deadline))
            continue;
        if (e == EAGAIN)
            e = ETIMEDOUT;
        // An instance that refuses the request answers and closes without
        // reading it: its answer is waiting here.
        std::string refusal;
        // A refusal is an answer too, so it is returned as success with the text in reply.
        if (e != ETIMEDOUT && readWaiting(sock.get(), &refusal))
        {
            *reply = wxString::FromUTF8(refusal.data(), refusal.size());
            return true;
        }
        *error = wxString::Format(sent < requestSize ? "IPC AF_UNIX client write error %lu (%s)"
                                                     : "IPC AF_UNIX client writing delim error %lu (%s)",
                                  syserr::number(e), syserr::text(e));
        return false;
    }

    std::string answer;
    char piece[4096];
    for (;;)
    {
        ssize_t n = recv(sock.get(), piece, sizeof piece, MSG_DONTWAIT);
        if (n > 0)
        {
            // Checked before appending, so an answer of exactly the limit is accepted and one byte
            // more is not.
            if (answer.size() + static_cast<size_t>(n) > ipcClientMaxReplyBytes)
            {
                *error = wxString::Format("IPC client: the reply is larger than %d MiB, giving up",
                                          static_cast<int>(ipcClientMaxReplyBytes / (1024 * 1024)));
                return false;
            }
            answer.append(piece, static_cast<size_t>(n));
            continue;
        }
        // The close is the only sign that the answer is complete; a close without any data is a
        // valid empty answer.
        if (n == 0)
            break;
        int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN)
        {
            if (waitReady(sock.get(), POLLIN, deadline))
                continue;
            *error = wxString::Format("IPC client: no complete reply within %d sec", timeoutSec);
            return false;
        }
        if (answer.empty())
        {
            // The instance dropped the connection (it was stopping, say)
            // without answering: that is no empty answer.
            *error = wxString::Format("IPC AF_UNIX client read error %lu (%s), no answer received", syserr::number(e),
                                      syserr::text(e));
            return false;
        }
        break; // after part of an answer, a receive error ends it as the end of the stream does
    }
    *reply = wxString::FromUTF8(answer.data(), answer.size());
    return true;
}

bool readIPCCommand(int fd, wxString* command, wxString* error)
{
    std::string text;
    char piece[4096];
    for (;;)
    {
        // Blocks until data or end of input arrives, so a command typed by hand may take any time.
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            int e = errno;
            *error = wxString::Format("Cannot read the command from standard input, error %lu (%s)", syserr::number(e),
                                      syserr::text(e));
            return false;
        }
        if (n == 0)
            break;
        text.append(piece, static_cast<size_t>(n));
        // The two extra bytes leave room for a final "\r\n": 65536 bytes of text plus line end
        // make 65538 and pass. This check bounds memory while reading; the exact limit is tested
        // once the line end is gone.
        if (text.size() > ipcClientMaxCommandBytes + 2)
        {
            *error = wxString::Format("The command is longer than %d bytes", static_cast<int>(ipcClientMaxCommandBytes));
            return false;
        }
    }
    if (!text.empty() && text.back() == '\n')
    {
        // Only one line end goes: "LIST\n\n" keeps its first "\n", and a "\r" without "\n" after
        // it stays.
        text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
    if (text.size() > ipcClientMaxCommandBytes)
    {
        *error = wxString::Format("The command is longer than %d bytes", static_cast<int>(ipcClientMaxCommandBytes));
        return false;
    }
    wxString decoded = utf8::decode(text.data(), text.size());
    // An empty result from non-empty bytes is taken as a decoding failure, while empty input is
    // accepted as an empty command.
    if (decoded.empty() && !text.empty())
    {
        *error = "The command is not valid UTF-8 text";
        return false;
    }
    *command = decoded;
    return true;
}
