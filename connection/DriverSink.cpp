#include "connection/DriverSink.h"

#include "app/Application.h"

#if __has_include("usbip/ClientDriver.h")
#include "usbip/ClientDriver.h"

DriverSink* applicationDriverSink(Application* application)
{
    return application ? application->getClientDriver() : nullptr;
}
#else
// Built without the USB/IP bridge: there is never a driver to feed.
DriverSink* applicationDriverSink(Application*)
{
    return nullptr;
}
#endif

DriverLookup applicationDriverLookup(Application* application)
{
    return [application]() { return applicationDriverSink(application); };
}
