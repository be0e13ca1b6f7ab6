/*
 * Adapts an emulated disk to the hub's device interface by forwarding each call to the shared
 * device object, and can save the disk image to a file. The wrapper keeps no transfer state of its
 * own and adds no locking. dumpImage() copies the image in chunks to a temporary file, then syncs
 * and renames it.
 */
#include "tests/testserver/MassStorageModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zvts {

// The pointer must not be null, as the methods dereference it unchecked. Sharing it lets a caller
// keep its own handle.
MassStorageModel::MassStorageModel(std::shared_ptr<zvtest::MassStorageDevice> device) : device_(std::move(device)) {}

std::vector<uint8_t> MassStorageModel::descriptors() const
{
    std::vector<uint8_t> d = device_->deviceDescriptor();
    const std::vector<uint8_t> configuration = device_->configurationDescriptor();
    d.insert(d.end(), configuration.begin(), configuration.end());
    return d;
}

std::vector<zvtest::UsbCompletion> MassStorageModel::submit(zvtest::UsbTransfer transfer)
{
    return device_->submit(std::move(transfer));
}

bool MassStorageModel::cancel(uint32_t tag)
{
    return device_->cancel(tag);
}

int32_t MassStorageModel::clearHalt(uint8_t endpoint)
{
    return device_->clearHalt(endpoint);
}

void MassStorageModel::reset()
{
    device_->reset();
}

// On failure the error text is written through the pointer, so it must be valid, and an existing
// file at the path stays as it was.
bool MassStorageModel::dumpImage(const std::string& path, std::string* error) const
{
    const std::string temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        *error = "open " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const uint64_t size = device_->imageSize();
    constexpr size_t kChunk = 1 << 20;
    bool ok = true;
    // One chunk is in memory at a time: a 2.5 MiB image takes three rounds, at 0, 1 and 2 MiB.
    for (uint64_t offset = 0; ok && offset < size; offset += kChunk)
    {
        const std::vector<uint8_t> chunk = device_->readImage(offset, kChunk);
        size_t done = 0;
        while (done < chunk.size())
        {
            // A write may take only part of the buffer, so done tracks progress and the rest is
            // offered again; a call interrupted by a signal is repeated.
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                *error = "write " + temporary + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    // Syncing before the rename gets the contents to disk before the final name points at them.
    if (ok && ::fsync(fd) != 0)
    {
        *error = "fsync " + temporary + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        *error = "rename to " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace zvts
