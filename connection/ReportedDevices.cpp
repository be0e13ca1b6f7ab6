/*
 * Keeps a map from device address to the bytes charged for it, and repeats those charges in a
 * shared ledger while one is attached. admit charges the ledger before it stores anything, so a
 * refusal leaves the map unchanged. Destruction gives back what is still charged.
 */
#include "connection/ReportedDevices.h"

ReportedDevices::~ReportedDevices() { leaveStrangers(); }

void ReportedDevices::countIn(std::shared_ptr<StrangerDevices> strangers)
{
    // Devices kept without a ledger carry a charge of 0, so one attached after them would miss
    // their bytes.
    if (present_.empty())
        strangers_ = std::move(strangers);
}

void ReportedDevices::leaveStrangers()
{
    if (!strangers_)
        return;
    for (auto& [address, bytes] : present_)
    {
        strangers_->give(bytes);
        bytes = 0;
    }
    strangers_.reset();
}

ReportedDevices::Outcome ReportedDevices::admit(uint32_t address, uint8_t state, size_t bytes)
{
    auto it = present_.find(address);
    if (state == 0)
    {
        if (it != present_.end())
        {
            if (strangers_)
                strangers_->give(it->second);
            present_.erase(it);
        }
        return Outcome::Kept;
    }
    if (it != present_.end())
    {
        if (strangers_ && !strangers_->retake(it->second, bytes))
            return Outcome::OverStrangersRoom;
        if (strangers_)
            it->second = bytes;
        return Outcome::Kept;
    }
    if (present_.size() >= bound_)
        return Outcome::OverBound;
    if (strangers_ && !strangers_->take(bytes))
        return Outcome::OverStrangersRoom;
    present_.emplace(address, strangers_ ? bytes : 0);
    return Outcome::Kept;
}
