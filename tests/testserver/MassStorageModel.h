#pragma once

#include <memory>
#include <string>

#include "tests/massstorage/MassStorageDevice.h"
#include "tests/testserver/UsbDeviceModel.h"

namespace zvts {

// The emulated mass-storage device (tests/massstorage) as a device of the
// device hub.
class MassStorageModel : public UsbDeviceModel
{
public:
    explicit MassStorageModel(std::shared_ptr<zvtest::MassStorageDevice> device =
                                  std::make_shared<zvtest::MassStorageDevice>());

    zvtest::MassStorageDevice& device() { return *device_; }

    uint8_t speed() const override { return device_->speed(); }
    std::vector<uint8_t> descriptors() const override;
    std::vector<zvtest::UsbCompletion> submit(zvtest::UsbTransfer transfer) override;
    bool cancel(uint32_t tag) override;
    int32_t clearHalt(uint8_t endpoint) override;
    void reset() override;

    // Writes the whole disk image to `path`, under a temporary name that is
    // then renamed, so a reader never sees a partial file.
    bool dumpImage(const std::string& path, std::string* error) const;

private:
    std::shared_ptr<zvtest::MassStorageDevice> device_;
};

} // namespace zvts
