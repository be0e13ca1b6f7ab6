/*
 * Turns a delayed use request into a UseDevice event posted when its timer action runs;
 * destruction cancels the actions still waiting.
 */
#include "app/DelayedUseScheduler.h"

#include "app/ThreadDelayTimer.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"

DelayedUseScheduler::DelayedUseScheduler(std::chrono::milliseconds unit, std::unique_ptr<DelayTimer> timer)
    : unit_(unit), timer_(timer ? std::move(timer) : std::make_unique<ThreadDelayTimer>())
{
}

DelayedUseScheduler::~DelayedUseScheduler()
{
    timer_->cancelAll();
}

void DelayedUseScheduler::scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds)
{
    QualifiedAddressPayload request;
    request.address = address;
    request.connectionId = connectionId;
    // A delay of zero or less becomes zero; 3 with the default unit gives 3000 ms. The action
    // holds its own copy of the request because it runs after this call has returned.
    timer_->schedule(delaySeconds > 0 ? unit_ * delaySeconds : std::chrono::milliseconds::zero(),
                     [request] { bus::postPayload(EventId::UseDevice, request); });
}
