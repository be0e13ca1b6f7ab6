#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A local device that appeared on a vhci_hcd port.
class OSDeviceAddedPayload : public wxObject
{
public:
    wxString osDeviceName;
    uint16_t controllerPort = 0;
};
