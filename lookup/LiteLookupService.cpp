/*
 * Asks for one service type by multicast DNS and turns the answers into unconnected TCP
 * transports. The thread routine opens the sockets, sends the question and polls; a datagram that
 * passes the link check is parsed into the lookup's cache, each service it touches is reduced to a
 * host and port, and new or changed ones are posted. Once the network is quiet, services without
 * an address may cause one more round of questions. What belongs to a single lookup lives in Pass,
 * while the names posted before stay in the service for the limit on new servers.
 */
#include "lookup/LiteLookupService.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "connection/TCPTransport.h"
#include "lookup/MdnsCache.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/Translation.h"
#include "payloads/Utf8.h"

namespace {

constexpr size_t kMaxSockets = 32;
// Between two reads of the interface list for an interface it did not have.
constexpr auto kOffLinkInterval = std::chrono::seconds(1);

// Kinds of the lines answers cause.
enum LineKind : uint64_t
{
    kOffLinkLine,
    kWrongLengthLine,
};

using Clock = std::chrono::steady_clock;

// Set by ShowSearchingMessage, shared by both instances; cleared at the end
// of the next lookup that opened a socket.
std::atomic<bool> showSearchingMessage{false};

// The result is dropped, so a refused option does not stop the caller. Options that a socket
// cannot do without are set directly in openClientSocket and checked there.
void setIntOption(int fd, int level, int option, int value)
{
    ::setsockopt(fd, level, option, &value, sizeof value);
}

void setByteOption(int fd, int level, int option, unsigned char value)
{
    ::setsockopt(fd, level, option, &value, sizeof value);
}

// One socket for the interface address `local`, or none.
UniqueFd openClientSocket(const in_addr& local, uint16_t localPort)
{
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket)
        return socket;
    const int fd = socket.get();
    // Both must be set before bind: with a fixed port, the sockets of all the addresses bind to
    // the same one, and another multicast DNS program on the machine may hold it too.
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    // A TTL of 1 keeps the question on the local link, and the loop option lets a responder on
    // this same machine hear it.
    setByteOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    setByteOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);

    ip_mreq membership{};
    ::inet_pton(AF_INET, mdns::kGroup, &membership.imr_multiaddr);
    membership.imr_interface = local;
    // Bound to the wildcard address because on Linux a socket bound to a unicast address does not
    // get datagrams sent to the group. The interface is chosen by the membership and by
    // IP_MULTICAST_IF instead.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(localPort);
    const int flags = ::fcntl(fd, F_GETFL);
    // One failing step gives up this address only; openClientSockets goes on with the next. The
    // flags were read above and are tested before they are used.
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return UniqueFd();
    return socket;
}

bool contains(const char* text, const char* part)
{
    return std::strstr(text, part) != nullptr;
}

bool endsWith(const char* text, const std::string& suffix)
{
    // The length is compared first, since a text shorter than the suffix would put the start of
    // the comparison before the text.
    const size_t length = std::strlen(text);
    return length >= suffix.size() && std::memcmp(text + length - suffix.size(), suffix.data(), suffix.size()) == 0;
}

wxString senderText(const sockaddr_storage& sender)
{
    char host[NI_MAXHOST] = {};
    const socklen_t length = sender.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // NI_NUMERICHOST formats the address without a name query, which could hold up the lookup
    // thread for the sake of a log line.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sender), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return "an unknown sender";
    return wxString::FromUTF8(host);
}

// One datagram, with its sender and the interface it came in on (0 when
// the packet information is missing).
ssize_t receive(int fd, uint8_t* buffer, size_t size, sockaddr_storage* sender, unsigned* interfaceIndex)
{
    iovec part{buffer, size};
    // Aligned as a cmsghdr because the CMSG macros read headers directly out of this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = sender;
    message.msg_namelen = sizeof *sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, 0);
    *interfaceIndex = 0;
    if (got < 0)
        return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        {
            // Copied out rather than read through a cast pointer, as CMSG_DATA is not sure to be
            // aligned for the structure.
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
        }
    return got;
}

// The zone text of an interface: its name, else its number.
std::string zoneOf(unsigned interfaceIndex)
{
    if (interfaceIndex == 0)
        return std::string();
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(interfaceIndex, name))
        return name;
    return std::to_string(interfaceIndex);
}

wxString textOf(const std::string& bytes)
{
    const wxString text = utf8::decode(bytes.data(), bytes.size());
    // Not UTF-8: keep the bytes rather than an empty identifier.
    return text.empty() && !bytes.empty() ? wxString::From8BitData(bytes.data(), bytes.size()) : text;
}

} // namespace

LiteLookupService::Network LiteLookupService::Network::system()
{
    Network network;
    network.openSockets = &LiteLookupService::openClientSockets;
    network.destination.sin_family = AF_INET;
    network.destination.sin_port = htons(mdns::kPort);
    ::inet_pton(AF_INET, mdns::kGroup, &network.destination.sin_addr);
    return network;
}

// Every field takes part, so a change in any of them, even the fallback alone, makes offer() post
// the server again.
bool LiteLookupService::Found::operator==(const Found& other) const
{
    return host == other.host && fallbackHost == other.fallbackHost && port == other.port && secure == other.secure &&
           serverSerial == other.serverSerial;
}

// What one lookup keeps: the records heard, the servers it posted (as it
// posted them), the new ones it left out, and the link check.
struct LiteLookupService::Pass
{
    std::string queryName;
    bool preferIPv6 = false;
    mdns::MdnsCache cache;
    std::unique_ptr<mdns::MdnsRecords> records = std::make_unique<mdns::MdnsRecords>();
    std::map<std::string, Found> posted;
    size_t added = 0; // of the posted ones, those no earlier lookup posted
    std::unordered_set<std::string> leftOut;
    bool askedAddresses = false;
    LinkAddresses links;
    // When the interface list was last read; readDatagram uses it to space out further reads.
    Clock::time_point linksRead;
};

LiteLookupService::LiteLookupService(Application* application, const wxString& name, const wxString& description,
                                     const wxString& serviceType, AutoFindDefault autoFindDefault)
    : LiteLookupService(application, name, description, serviceType, Network::system(), std::move(autoFindDefault))
{
}

LiteLookupService::LiteLookupService(Application* application, const wxString& name, const wxString& description,
                                     const wxString& serviceType, Network network, AutoFindDefault autoFindDefault)
    : LookupService(application, name, description), serviceType_(serviceType), network_(std::move(network)),
      autoFindDefault_(std::move(autoFindDefault))
{
    // The number of silent waits that ends the listening, cut to its low eight bits: 4 stays 4 and
    // 300 becomes 44. At 0 the quiet test passes after the first poll.
    lookupTimeout_ = static_cast<unsigned>(application_->readLong("/General/BonjourLookupTimeout", 4)) & 0xFF;
    bus::bind(EventId::ShowSearchingMessage, &LiteLookupService::handleShowSearchingMessage, this);
    searchingBound_ = true;
    if (readAutoFind())
        start();
}

LiteLookupService::~LiteLookupService()
{
    // The thread works on this object's members, so it has to be gone before they are destroyed.
    // The qualified call names this class's own shutdown, which is as far down as virtual dispatch
    // reaches inside a destructor.
    stopLookupThread();
    LiteLookupService::shutdown();
}

bool LiteLookupService::readAutoFind() const
{
    // After the autofind-off option the setting's default is off.
    return application_->readBool("/General/AutoFind", autoFindDefault_ ? autoFindDefault_() : true);
}

void LiteLookupService::shutdown()
{
    // The destructor calls this again after an earlier shutdown; the flag makes the unbind happen
    // once.
    if (searchingBound_)
    {
        bus::unbind(EventId::ShowSearchingMessage, &LiteLookupService::handleShowSearchingMessage, this);
        searchingBound_ = false;
    }
    LookupService::shutdown();
}

void LiteLookupService::start()
{
    if (startLookupThread([this] { lookupThreadRoutine(); }))
        wxLogMessage("Auto-find (%s) on", getName());
}

void LiteLookupService::stop()
{
    if (stopLookupThread())
        wxLogMessage("Auto-find (%s) stopped", getName());
}

void LiteLookupService::restart()
{
    // The setting is read at each restart, so turning auto-find off keeps the next refresh from
    // starting a lookup but does not end one that is running.
    if (readAutoFind())
        restartLookupThread([this] { lookupThreadRoutine(); });
}

void LiteLookupService::handleShowSearchingMessage(wxThreadEvent&)
{
    showSearchingMessage.store(true);
}

std::vector<UniqueFd> LiteLookupService::openClientSockets(uint16_t localPort)
{
    std::vector<UniqueFd> sockets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        wxLogMessage("Unable to get interface addresses for quering mDNS");
        return sockets;
    }
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    for (ifaddrs* entry = list; entry && sockets.size() < kMaxSockets; entry = entry->ifa_next)
    {
        // An entry may have no address at all, so the pointer is tested before the family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr local = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (local.s_addr == loopback.s_addr)
            continue;
        // Works by address, not by interface: an interface with two IPv4 addresses gets two
        // sockets. An address whose socket cannot be set up is passed over and does not count
        // towards the maximum.
        UniqueFd fd = openClientSocket(local, localPort);
        if (fd)
            sockets.push_back(std::move(fd));
    }
    ::freeifaddrs(list);
    return sockets;
}

std::optional<LiteLookupService::Found> LiteLookupService::decideAnswer(const mdns::MdnsAnswerRecord& record,
                                                                         const std::string& queryName,
                                                                         bool preferIPv6, const std::string& zone)
{
    if (record.port == 0)
        return std::nullopt;
    const std::string ipv4 = record.ipv4Address;
    const std::string ipv6 = record.ipv6Address;
    Found found;
    // With both addresses present and a routable IPv6 one preferred, the host is the IPv6 address
    // and the IPv4 one becomes the fallback. If IPv6 is not preferred or is link-local, the host
    // is the IPv4 address and the fallback stays empty. With only fe80::1 heard on eth0, the host
    // becomes "fe80::1%eth0".
    if (!ipv4.empty())
    {
        // A link-local address is passed over for a routable one: it holds
        // only on one link, and no server certificate names it.
        const bool useIPv6 = preferIPv6 && !ipv6.empty() && !record.ipv6LinkLocal;
        found.host = useIPv6 ? ipv6 : ipv4;
        if (useIPv6)
            found.fallbackHost = ipv4;
    }
    else if (!ipv6.empty() && !record.ipv6LinkLocal)
        found.host = ipv6;
    else if (!ipv6.empty() && !zone.empty())
        found.host = ipv6 + "%" + zone; // the only way there: through the interface it was heard on
    else
        return std::nullopt;
    if (!endsWith(record.ptrName, queryName))
        return std::nullopt;
    found.port = record.port;
    found.secure = contains(record.ptrName, "SSL");
    found.serverSerial = record.txt;
    return found;
}

void LiteLookupService::readDatagram(Pass& pass, const uint8_t* data, size_t size, const sockaddr_storage& sender,
                                     unsigned interfaceIndex)
{
    const Clock::time_point now = Clock::now();
    // The list is read again only for an interface number it does not have, and at most once per
    // interval. A foreign sender on a known interface causes no new read, so a stream of such
    // datagrams stays cheap.
    if (!pass.links.isOnLink(sender, interfaceIndex) && !pass.links.knows(interfaceIndex) && interfaceIndex != 0 &&
        network_.linkAddresses && now - pass.linksRead >= kOffLinkInterval)
    {
        // An interface that came up during the lookup.
        pass.links = network_.linkAddresses();
        pass.linksRead = now;
    }
    // Tested again, against the fresh list if one was just read. Nothing of the datagram is parsed
    // before its sender has passed.
    if (!pass.links.isOnLink(sender, interfaceIndex))
    {
        if (const auto note = answerLines_.due(kOffLinkLine))
        {
            const std::string zone = zoneOf(interfaceIndex);
            wxLogMessage("Ignored a multicast DNS answer from %s: the sender is not on the link of %s%s",
                         senderText(sender), zone.empty() ? wxString("an unknown interface") : textOf(zone), *note);
        }
        return;
    }

    mdns::MdnsRecords& records = *pass.records;
    // One record store serves all datagrams of the lookup, so it is emptied before each; what has
    // to last goes into the cache.
    records.clear();
    mdns::readMdnsAnswers(data, size, records);
    if (records.ignoredAddresses > 0)
        if (const auto note = answerLines_.due(kWrongLengthLine))
            wxLogMessage("Ignored an address record of the wrong length in a multicast DNS answer from %s%s",
                         senderText(sender), *note);
    mdns::MdnsAnswerRecord record;
    // The record is built from everything the cache has heard, not from this datagram alone. A
    // service whose parts are still missing is skipped here and comes up again when a later
    // datagram adds to it.
    for (const std::string& instance : pass.cache.add(data, size, records, interfaceIndex, now))
    {
        if (!pass.cache.describe(instance, now, record))
            continue;
        // The zone comes from the interface stored with the IPv6 address, not from this datagram's
        // interface, because the address may have arrived earlier and elsewhere.
        const auto found = decideAnswer(record, pass.queryName, pass.preferIPv6, zoneOf(record.ipv6Interface));
        if (found)
            offer(pass, instance, *found);
    }
}

void LiteLookupService::offer(Pass& pass, const std::string& instance, const Found& found)
{
    auto it = pass.posted.find(instance);
    if (it != pass.posted.end())
    {
        if (it->second == found)
            return; // heard again, nothing new
        // A changed server replaces its stored form and is posted again. It was counted, if at
        // all, when first posted, so it takes no further place under the limit.
        it->second = found;
    }
    else
    {
        // Only names unknown from earlier lookups use up the limit. After 32 new ones, a 33rd new
        // name is left out, while a remembered server that answers late is still posted.
        if (known_.count(instance) == 0)
        {
            if (pass.added >= kMaxServersPerLookup)
            {
                // Counted up to what the cache can hold: a lookup that keeps
                // hearing new names keeps no more of them.
                if (pass.leftOut.size() < mdns::MdnsCache::kCapacity)
                    pass.leftOut.insert(instance);
                return;
            }
            ++pass.added;
        }
        pass.posted.emplace(instance, found);
    }
    TCPTransport::Options options;
    options.fallbackHost = textOf(found.fallbackHost);
    auto* transport =
        new TCPTransport(-1, application_, textOf(found.host), found.port, found.secure, std::move(options));
    // The transport goes to the base class here and is not touched afterwards.
    postLookupStateChange(transport, textOf(found.serverSerial));
}

bool LiteLookupService::askForAddresses(Pass& pass, const std::vector<UniqueFd>& sockets, uint8_t* buffer)
{
    const Clock::time_point now = Clock::now();
    std::vector<std::string> hosts;
    mdns::MdnsAnswerRecord record;
    for (const std::string& instance : pass.cache.services(now))
    {
        // Limits the distinct hosts asked about, and with them the burst of questions sent below.
        if (hosts.size() == kMaxServersPerLookup)
            break;
        std::string host;
        // Picks the services that lack nothing but an address: the port is known, the name fits
        // the query, the host's name has been heard, and neither an IPv4 nor an IPv6 address has
        // come.
        if (!pass.cache.describe(instance, now, record) || record.port == 0 || record.ipv4Address[0] != '\0' ||
            record.ipv6Address[0] != '\0' || !endsWith(record.ptrName, pass.queryName) ||
            !pass.cache.hostOf(instance, now, &host))
            continue;
        // One this lookup could not take anyway.
        if (pass.posted.count(instance) == 0 && known_.count(instance) == 0 && pass.added >= kMaxServersPerLookup)
            continue;
        // Several services on one host need only one question.
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(host);
    }
    if (hosts.empty())
        return false;
    // Every host is asked for on every socket, as the interface that leads to it is not tracked
    // here: 2 hosts and 3 sockets make 6 calls. The receive buffer can be lent out because each
    // datagram is fully handled before this runs.
    for (const std::string& host : hosts)
        for (const UniqueFd& fd : sockets)
            mdns::sendMdnsAddressQuery(fd.get(), host, buffer, network_.destination);
    return true;
}

void LiteLookupService::endPass(const Pass& pass)
{
    for (const auto& item : pass.posted)
    {
        // Names enter known_ only when a lookup ends, so during one the limit looks at earlier
        // lookups alone. A name already there keeps its old place in the order.
        if (!known_.insert(item.first).second)
            continue;
        knownOrder_.push_back(item.first);
        // The set and the queue hold the same names. The 257th pushes out the one remembered
        // longest, even if it has just answered; if that one is posted in a later lookup, it
        // counts as new.
        if (knownOrder_.size() > kMaxKnownServers)
        {
            known_.erase(knownOrder_.front());
            knownOrder_.pop_front();
        }
    }
    // Said once while it goes on, not after every lookup.
    const bool leftOut = !pass.leftOut.empty();
    if (leftOut && !lastPassLeftOut_)
        wxLogMessage("Auto-find (%s) left out %u servers: one lookup takes at most %u new servers", getName(),
                     static_cast<unsigned>(pass.leftOut.size()), static_cast<unsigned>(kMaxServersPerLookup));
    lastPassLeftOut_ = leftOut;
}

void LiteLookupService::lookupThreadRoutine()
{
    if (showSearchingMessage.load())
        bus::postString(EventId::StatusMessage, translate("PLEASE_WAIT_SEARCHING_HUBS"));

    // From any port but the multicast DNS one, responders answer straight to the asking port. With
    // the setting on, the sockets share port 5353 and also hear answers sent to the group.
    const uint16_t localPort = application_->readBool("/General/AutoFindMulticastResponse", false) ? mdns::kPort : 0;
    const std::vector<UniqueFd> sockets =
        network_.openSockets ? network_.openSockets(localPort) : std::vector<UniqueFd>();
    // Leaves before endPass and before the searching flag is cleared, so the next lookup announces
    // itself again.
    if (sockets.empty())
        return;

    // The interface an answer came in on decides whether its sender is on
    // the link, and gives a link-local address its zone.
    for (const UniqueFd& fd : sockets)
        setIntOption(fd.get(), IPPROTO_IP, IP_PKTINFO, 1);

    Pass pass;
    pass.queryName = std::string(serviceType_.utf8_str()) + ".local.";
    pass.preferIPv6 = application_->isPreferIPv6();
    if (network_.linkAddresses)
        pass.links = network_.linkAddresses();
    pass.linksRead = Clock::now();

    std::vector<uint8_t> buffer(mdns::kBufferSize);
    for (const UniqueFd& fd : sockets)
        mdns::sendMdnsQuery(fd.get(), pass.queryName, buffer.data(), network_.destination);

    std::vector<pollfd> waits;
    for (const UniqueFd& fd : sockets)
        waits.push_back({fd.get(), POLLIN, 0});
    // Added last so that waits[i] belongs to sockets[i] in the loop below. It makes poll return at
    // once when the thread is woken, without waiting out the timeout.
    waits.push_back({wakeDescriptor(), POLLIN, 0});
    const int timeout = static_cast<int>(network_.quietWait.count());
    unsigned quiet = 0;
    for (;;)
    {
        for (pollfd& wait : waits)
            wait.revents = 0;
        const int ready = ::poll(waits.data(), waits.size(), timeout);
        // A failed poll, such as one interrupted by a signal, counts as a silent wait too, so
        // repeated failures still bring the lookup to its end.
        if (ready <= 0)
        {
            ++quiet;
        }
        else
        {
            for (size_t i = 0; i < sockets.size(); ++i)
            {
                // Error states are read as well: recvmsg fetches and clears a pending socket
                // error, which would otherwise make every following poll return at once.
                if (!(waits[i].revents & (POLLIN | POLLERR | POLLHUP)))
                    continue;
                sockaddr_storage sender{};
                unsigned interfaceIndex = 0;
                // Takes one datagram per socket and round; what still waits makes the next poll
                // return immediately.
                const ssize_t got = receive(sockets[i].get(), buffer.data(), buffer.size(), &sender, &interfaceIndex);
                if (got >= 1)
                    readDatagram(pass, buffer.data(), static_cast<size_t>(got), sender, interfaceIndex);
            }
        }
        // Tested before the quiet count, so a stop sends no further questions. It still passes
        // through endPass, and the servers posted so far are remembered.
        if (isStopRequested())
            break;
        // Silent waits add up over the lookup, and a datagram in between does not reset them: with
        // a timeout of 4 and waits of 1000 ms, four of them end this phase.
        if (quiet < lookupTimeout_)
            continue;
        // Quiet: the lookup ends, unless a service still lacks its host's
        // address. Then that is asked for once, and the lookup waits for
        // the answers as long again.
        if (pass.askedAddresses || !askForAddresses(pass, sockets, buffer.data()))
            break;
        // Set once and never cleared, so there are at most two phases: with a timeout of 4, no
        // more than eight silent waits.
        pass.askedAddresses = true;
        quiet = 0;
    }
    endPass(pass);
    // Cleared before the closing text goes out: a request for the notice
    // made once that text was seen is for the next lookup, not lost here.
    if (showSearchingMessage.exchange(false))
        bus::postString(EventId::StatusMessage, wxString());
}
