/*
 * Matches replies to requests by a key of reply type and device address, each key holding the send
 * times of its open answers. sent() adds a time, and answered() takes the oldest one left after
 * expiry. Both must build the key the same way, through namesDevice(), or a reply would miss its
 * request.
 */
#include "connection/AskedReplies.h"

std::optional<MsgType> AskedReplies::replyTo(MsgType request)
{
    switch (request)
    {
    case MsgType::PortPowerControl:
        return MsgType::PortPowerControlAck;
    case MsgType::StartServerAdmin:
        return MsgType::StartServerAdminReply;
    case MsgType::EncryptedRequest:
    case MsgType::EncryptedRequestAlt:
        return MsgType::RemoteExecResponse;
    case MsgType::ListReverseClients:
        return MsgType::ListReverseClientsAck;
    case MsgType::Request78:
        return MsgType::Text79;
    case MsgType::AddressRequest81:
        return MsgType::AddressTimeReply82;
    case MsgType::AddressRequest85:
        return MsgType::AddressTimeReply86;
    case MsgType::ListAvailableGadgets:
        return MsgType::AvailableGadgets;
    default:
        return std::nullopt;
    }
}

bool AskedReplies::namesDevice(MsgType reply)
{
    switch (reply)
    {
    case MsgType::PortPowerControlAck:
    case MsgType::AddressTimeReply82:
    case MsgType::AddressTimeReply86:
    case MsgType::AvailableGadgets:
        return true;
    default:
        return false;
    }
}

void AskedReplies::expire(std::deque<Clock::time_point>& open, Clock::time_point now)
{
    // Times are stored oldest first, so the scan stops at the first one still in the window; an
    // answer exactly 30 s old is kept.
    while (!open.empty() && now - open.front() > kWindow)
        open.pop_front();
}

void AskedReplies::sent(MsgType request, uint32_t address, Clock::time_point now)
{
    const std::optional<MsgType> reply = replyTo(request);
    if (!reply)
        return;
    const Key key{toByte(*reply), namesDevice(*reply) ? address : 0};
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a new key can grow the map, so the sweep over all keys is left to that case.
    if (open_.size() >= kMaxKeys && open_.count(key) == 0)
    {
        for (auto it = open_.begin(); it != open_.end();)
        {
            expire(it->second, now);
            it = it->second.empty() ? open_.erase(it) : std::next(it);
        }
        // When nothing had expired, all open answers of the lowest key are given up.
        if (open_.size() >= kMaxKeys)
            open_.erase(open_.begin());
    }
    std::deque<Clock::time_point>& open = open_[key];
    if (open.size() >= kMaxOpen)
        open.pop_front();
    open.push_back(now);
}

bool AskedReplies::answered(MsgType reply, uint32_t address, Clock::time_point now)
{
    const Key key{toByte(reply), namesDevice(reply) ? address : 0};
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(key);
    if (it == open_.end())
        return false;
    expire(it->second, now);
    const bool open = !it->second.empty();
    if (open)
        it->second.pop_front();
    // Also removes a key whose answers had all expired, so that it no longer counts towards
    // kMaxKeys.
    if (it->second.empty())
        open_.erase(it);
    return open;
}
