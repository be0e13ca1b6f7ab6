// zvvmtool: the guest-side helper of the real-kernel VM stage. Runs inside
// the VM (in the chroot that shares the host's /usr), so it is also the check
// that a host-built, dynamically linked C++ program works there.
//
//   zvvmtool version
//   zvvmtool pattern FILE SIZE             create FILE holding the emulated disk's pattern
//   zvvmtool verify PATH [SIZE]            PATH (block device or file) holds the pattern
//   zvvmtool fill PATH OFFSET SIZE SEED    write seeded bytes
//   zvvmtool check PATH OFFSET SIZE SEED   seeded bytes read back
//   zvvmtool serve-msd [--port N] [--dump FILE] [--verbose]
//                                          attach the emulated mass-storage device to
//                                          vhci_hcd and serve it until the kernel lets go
//   zvvmtool export BUSID [--port N]       hand a device bound to usbip-host to vhci_hcd
//                                          (the kernel's own USB/IP on both sides)
//   zvvmtool unlink BUSID                  cancel a request the mass-storage device holds
//                                          (usbfs), then check the device is still in step
//   zvvmtool loopback BUSID                every kind of transfer to the test server's
//                                          loopback device (usbfs)
// Results are printed as key=value pairs; the exit code is 0 on success.
#include "tests/massstorage/MassStorageDevice.h"
#include "tests/vm/DataCheck.h"
#include "tests/vm/UsbfsLoopbackCheck.h"
#include "tests/vm/UsbfsUnlinkCheck.h"
#include "tests/vm/UsbipDeviceLink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zvtest::DataCheck;

const char* const kVhci = "/sys/devices/platform/vhci_hcd.0";

int usage()
{
    std::fprintf(stderr, "usage: zvvmtool version | pattern FILE SIZE | verify PATH [SIZE] | fill PATH OFFSET SIZE SEED"
                         " | check PATH OFFSET SIZE SEED | serve-msd [--port N] [--dump FILE] [--verbose]"
                         " | export BUSID [--port N] | unlink BUSID | loopback BUSID\n");
    return 2;
}

bool number(const char* text, std::uint64_t& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

bool writeSysfs(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "zvvmtool: open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "zvvmtool: write '%s' to %s: %s\n", text.c_str(), path.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

std::string readLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// First free high-speed port of the first controller: the status lines are
// "hub port sta spd dev sockfd local_busid", free ports have status 4.
int freeHighSpeedPort()
{
    std::ifstream in(std::string(kVhci) + "/status");
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hub;
        int port = -1, status = -1;
        if (fields >> hub >> port >> status && hub == "hs" && status == 4)
            return port;
    }
    return -1;
}

int portOption(int argc, char** argv)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0)
            return std::atoi(argv[i + 1]);
    return freeHighSpeedPort();
}

const char* textOption(int argc, char** argv, const char* name)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return nullptr;
}

bool flag(int argc, char** argv, const char* name)
{
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

int report(const char* what, const DataCheck::Outcome& out)
{
    const double mib = static_cast<double>(out.bytes) / (1024.0 * 1024.0);
    std::printf("%s ok=%d bytes=%" PRIu64 " seconds=%.3f mibps=%.1f checksum=%016" PRIx64, what, out.ok ? 1 : 0,
                out.bytes, out.ioSeconds, out.ioSeconds > 0 ? mib / out.ioSeconds : 0.0, out.checksum);
    if (!out.error.empty())
        std::printf(" error=\"%s\"", out.error.c_str());
    else if (!out.ok)
        std::printf(" mismatch_at=%" PRIu64, out.mismatchAt);
    std::printf("\n");
    return out.ok ? 0 : 1;
}

int serveMassStorage(int argc, char** argv)
{
    const int port = portOption(argc, argv);
    if (port < 0) {
        std::fprintf(stderr, "zvvmtool: no free high-speed vhci port\n");
        return 1;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "zvvmtool: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    zvtest::MassStorageDevice device;
    // port, socket, device id, speed (3: high)
    const std::string line = std::to_string(port) + " " + std::to_string(pair[0]) + " " +
                             std::to_string((1u << 16) | 2u) + " 3";
    if (!writeSysfs(std::string(kVhci) + "/attach", line))
        return 1;
    ::close(pair[0]); // the kernel keeps its own reference
    std::printf("attached port=%d\n", port);
    std::fflush(stdout);

    zvtest::UsbipDeviceLink link(pair[1], device);
    link.setVerbose(flag(argc, argv, "--verbose"));
    const long handled = link.run();
    ::close(pair[1]);
    std::printf("served requests=%ld\n", handled);
    if (const char* dump = textOption(argc, argv, "--dump")) {
        std::vector<std::uint8_t> image = device.readImage(0, device.imageSize());
        std::ofstream out(dump, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out.good()) {
            std::fprintf(stderr, "zvvmtool: cannot write %s\n", dump);
            return 1;
        }
        std::printf("dumped bytes=%zu\n", image.size());
    }
    return handled < 0 ? 1 : 0;
}

int exportDevice(int argc, char** argv)
{
    const std::string busid = argv[2];
    const std::string dir = "/sys/bus/usb/devices/" + busid;
    std::uint64_t busnum = 0, devnum = 0;
    if (!number(readLine(dir + "/busnum").c_str(), busnum) || !number(readLine(dir + "/devnum").c_str(), devnum)) {
        std::fprintf(stderr, "zvvmtool: no device %s\n", busid.c_str());
        return 1;
    }
    const std::string speedText = readLine(dir + "/speed");
    const int speed = speedText == "5000" ? 5 : speedText == "480" ? 3 : speedText == "12" ? 2 : 1;
    const int port = portOption(argc, argv);
    int pair[2];
    if (port < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "zvvmtool: no free port or no socket pair\n");
        return 1;
    }
    // usbip-host checks that the device id names its device.
    const std::uint64_t devid = busnum << 16 | devnum;
    if (!writeSysfs(dir + "/usbip_sockfd", std::to_string(pair[1])) ||
        !writeSysfs(std::string(kVhci) + "/attach", std::to_string(port) + " " + std::to_string(pair[0]) + " " +
                                                        std::to_string(devid) + " " + std::to_string(speed)))
        return 1;
    std::printf("exported busid=%s port=%d\n", busid.c_str(), port);
    return 0; // both ends now belong to the kernel
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    std::uint64_t a = 0, b = 0, c = 0;
    if (command == "version") {
        // Exercise the C++ runtime a little: a thread and a string stream.
        std::ostringstream text;
        std::thread worker([&text] { text << "zvvmtool libstdc++ " << __GLIBCXX__; });
        worker.join();
        std::printf("%s\n", text.str().c_str());
        return 0;
    }
    if (command == "pattern" && argc == 4 && number(argv[3], a))
        return report("pattern", DataCheck::writePattern(argv[2], a));
    if (command == "verify" && (argc == 3 || (argc == 4 && number(argv[3], a))))
        return report("verify", DataCheck::verifyPattern(argv[2], a));
    if ((command == "fill" || command == "check") && argc == 6 && number(argv[3], a) && number(argv[4], b) &&
        number(argv[5], c)) {
        const auto seed = static_cast<std::uint32_t>(c);
        return command == "fill" ? report("fill", DataCheck::fillSeeded(argv[2], a, b, seed))
                                 : report("check", DataCheck::checkSeeded(argv[2], a, b, seed));
    }
    if (command == "serve-msd")
        return serveMassStorage(argc, argv);
    if (command == "export" && argc >= 3)
        return exportDevice(argc, argv);
    if (command == "unlink" && argc == 3) {
        const zvtest::UsbfsUnlinkCheck::Outcome out = zvtest::UsbfsUnlinkCheck::run(argv[2]);
        std::printf("unlink ok=%d status=%d seconds=%.3f", out.ok ? 1 : 0, out.cancelStatus, out.cancelSeconds);
        if (!out.ok)
            std::printf(" error=\"%s\"", out.error.c_str());
        std::printf("\n");
        std::fflush(stdout);
        if (out.stuck)
            _exit(3); // a thread sits in the kernel: no normal exit
        return out.ok ? 0 : 1;
    }
    if (command == "loopback" && argc == 3) {
        const zvtest::UsbfsLoopbackCheck::Outcome out = zvtest::UsbfsLoopbackCheck::run(argv[2]);
        std::string passed;
        for (const std::string& name : out.passed)
            passed += (passed.empty() ? "" : ",") + name;
        std::printf("loopback ok=%d passed=%s", out.ok ? 1 : 0, passed.empty() ? "-" : passed.c_str());
        if (!out.ok)
            std::printf(" error=\"%s\"", out.error.c_str());
        std::printf("\n");
        std::fflush(stdout);
        if (out.stuck)
            _exit(3); // a thread sits in the kernel: no normal exit
        return out.ok ? 0 : 1;
    }
    return usage();
}
