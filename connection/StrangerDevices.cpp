/*
 * Works out what a device weighs in the replies and keeps one running total under a mutex. The
 * static functions compute a weight without touching that state. A weight goes in through take(),
 * may change through retake() and leaves through give().
 */
#include "connection/StrangerDevices.h"

#include "payloads/DeviceEvent.h"
#include "payloads/ServerText.h"

size_t StrangerDevices::bytesOf(const DeviceEvent& device)
{
    return ownBytesOf(device) + serverBytesOf(device.serverSerial, device.serverName, device.serverInterfaceName);
}

size_t StrangerDevices::ownBytesOf(const DeviceEvent& device)
{
    size_t bytes = kDeviceBytes;
    for (const wxString* text : {&device.vendor, &device.product, &device.deviceSerial, &device.boundClientHostname,
                                 &device.nickname, &device.clientId, &device.boundTime})
        bytes += servertext::xmlAttributeBytes(*text);
    return bytes;
}

size_t StrangerDevices::serverBytesOf(const wxString& serial, const wxString& name, const wxString& interfaceName)
{
    return servertext::xmlAttributeBytes(serial) + servertext::xmlAttributeBytes(name) +
           servertext::xmlAttributeBytes(interfaceName);
}

bool StrangerDevices::take(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares with what is left instead of adding, so a huge count cannot wrap: with 48000 of
    // 49152 bytes held, 1152 fits and 1153 does not.
    if (devices_ >= maxDevices_ || bytes > maxBytes_ - bytes_)
        return false;
    ++devices_;
    bytes_ += bytes;
    return true;
}

bool StrangerDevices::retake(size_t held, size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only growth can be refused; a smaller report always fits.
    if (bytes > held && bytes - held > maxBytes_ - bytes_)
        return false;
    bytes_ = bytes_ - held + bytes;
    return true;
}

void StrangerDevices::give(size_t bytes)
{
    // Must match one successful take(), with the count last held: both totals are unsigned.
    std::lock_guard<std::mutex> lock(mutex_);
    --devices_;
    bytes_ -= bytes;
}

size_t StrangerDevices::devices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

size_t StrangerDevices::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}
