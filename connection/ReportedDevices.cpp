#include "connection/ReportedDevices.h"

bool ReportedDevices::admit(uint32_t address, uint8_t state)
{
    if (state == 0)
    {
        present_.erase(address);
        return true;
    }
    if (present_.count(address) != 0)
        return true;
    if (present_.size() >= bound_)
        return false;
    present_.insert(address);
    return true;
}
