/*
 * Wraps the application in a lookup that asks for its driver at each call; the application must
 * outlive it.
 */
#include "connection/DriverSink.h"

#include "app/Application.h"
#include "usbip/ClientDriver.h"

DriverSink* applicationDriverSink(Application* application)
{
    return application ? application->getClientDriver() : nullptr;
}

DriverLookup applicationDriverLookup(Application* application)
{
    return [application]() { return applicationDriverSink(application); };
}
