#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "usbip/KernelSide.h"

// The kernel side on Linux. Every kernel file is taken below `root` (empty:
// the machine's own "/"), so tests run it against a tree of their own
// without root rights; module files in the working directory are taken from
// there as they are.
class LinuxKernelSide : public KernelSide
{
public:
    struct Options
    {
        // Prefix of every kernel path ("" or a directory without a trailing
        // slash).
        std::string root;
        // The driver's listener; a test gives a name of its own.
        std::string listenerName = "usbip_local";
        // The release text to report instead of uname's (tests of older
        // kernels); empty: uname's.
        std::string release;
        // The version text to report instead of uname's; empty: uname's.
        std::string version;
        // Who must own module files; a test that is not root names itself.
        uid_t moduleFileOwner = 0;
        // Where modprobe is looked for, in order.
        std::vector<std::string> modprobePrograms = {"/sbin/modprobe", "/usr/sbin/modprobe", "/bin/modprobe",
                                                     "/usr/bin/modprobe"};
    };

    LinuxKernelSide() : LinuxKernelSide(Options()) {}
    explicit LinuxKernelSide(Options options) : options_(std::move(options)) {}

    bool release(std::string* out) override;
    bool isAndroid(int* unameError) override;
    VhciStatusFile readVhciStatus(bool newLayout, int index) override;
    VhciStatusFile readControllerStatus(const std::string& controllerName) override;
    UniqueFd openVhciFile(VhciFile file, bool newLayout) override;
    bool vhciDriverPresent() override;
    bool vhciAccessible() override;
    ModprobeResult runModprobe() override;
    int insertModule(int fd, const void* image, size_t size) override;
    std::vector<ModuleFiles> moduleFileCandidates() override;
    uid_t moduleFileOwner() override { return options_.moduleFileOwner; }
    bool setUsbfsSnoop(bool on, int* error) override;
    std::string usbipListenerName() override { return options_.listenerName; }
    UeventSocket openUeventSocket() override;

    // A kernel path below the root.
    std::string path(const std::string& systemPath) const { return options_.root + systemPath; }

    // True when a kernel version text names Android, in any letter case.
    static bool versionNamesAndroid(const std::string& version);

private:
    // uname, once; false with errno when it failed.
    bool readUname(std::string* release, std::string* version);

    const Options options_;
    std::mutex unameMutex_;
    bool unameRead_ = false;
    int unameError_ = 0;
    std::string unameRelease_;
    std::string unameVersion_;
};

// A vhci_hcd status file read whole, at most 64 KiB.
VhciStatusFile readVhciStatusFile(const std::string& path);
