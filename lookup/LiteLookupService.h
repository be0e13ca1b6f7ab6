#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lookup/LinkAddresses.h"
#include "lookup/LookupService.h"
#include "lookup/MdnsCodec.h"
#include "payloads/LogRateLimit.h"
#include "payloads/UniqueFd.h"

// Multicast DNS lookup of one service type: "Bonjour" asks for the plain
// servers ("_zvusb._tcp"), "Bonjour SSL" for the TLS ones
// ("_ssl_zvusb._tcp"). One lookup is one run of the lookup thread: it asks
// the question on every local IPv4 interface, reads every DNS datagram that
// arrives until the network has been quiet for /General/BonjourLookupTimeout
// seconds, and hands each server the answers name to the connection manager
// as an unconnected TCP transport. The manager's periodic refresh restarts
// the lookup while /General/AutoFind is on.
//
// Answers count only from senders on the link they came in on. The records
// of all answers of one lookup are kept together, so a service is found
// once its records have all come, in one datagram or in several; a service
// still without an address of its host at the end gets one question for
// the host's A and AAAA records. One lookup hands on at most
// kMaxServersPerLookup servers it did not hand on in an earlier lookup.
class LiteLookupService : public LookupService
{
public:
    // Where the lookup talks to. The program's: one socket per local IPv4
    // address joined to the multicast DNS group, questions to
    // 224.0.0.251:5353, one-second waits. Tests give loopback sockets and a
    // local responder.
    struct Network
    {
        // Opens the lookup's sockets, bound to `localPort` (0: any); each is
        // non-blocking and close-on-exec. Empty when none could be opened.
        std::function<std::vector<UniqueFd>(uint16_t localPort)> openSockets;
        sockaddr_in destination{};
        std::chrono::milliseconds quietWait{1000};
        // The local interfaces' addresses, for the link check of answers.
        std::function<LinkAddresses()> linkAddresses = &LinkAddresses::read;

        static Network system();
    };

    // A server that one datagram described.
    struct Found
    {
        std::string host;
        // The IPv4 address of the same answer, tried when the IPv6 host
        // cannot be reached; empty when there is none to try.
        std::string fallbackHost;
        uint16_t port = 0;
        bool secure = false;
        std::string serverSerial;

        bool operator==(const Found& other) const;
        bool operator!=(const Found& other) const { return !(*this == other); }
    };

    // New servers one lookup may hand on; the others wait for the next.
    static constexpr size_t kMaxServersPerLookup = 32;
    // Servers handed on in earlier lookups that are remembered (and so
    // count against no limit when they answer again).
    static constexpr size_t kMaxKnownServers = 256;

    // The default of every read of /General/AutoFind (off after the
    // autofind-off option); empty: on.
    using AutoFindDefault = std::function<bool()>;

    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType, AutoFindDefault autoFindDefault = AutoFindDefault());
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType, Network network,
                      AutoFindDefault autoFindDefault = AutoFindDefault());
    ~LiteLookupService() override;

    // Also unbinds ShowSearchingMessage.
    void shutdown() override;
    // Starts a lookup unless one runs (logs "Auto-find (<name>) on").
    void start() override;
    // Ends the lookup and joins its thread (logs "Auto-find (<name>) stopped").
    void stop() override;
    // With /General/AutoFind on and the service running: a new lookup.
    void restart() override;
    ServerOrigin serverOrigin() const override { return ServerOrigin::Announced; }

    // ShowSearchingMessage: the next lookups announce themselves with a
    // status text. Not passed on: both instances share the flag.
    void handleShowSearchingMessage(wxThreadEvent& event);

    const wxString& getServiceType() const { return serviceType_; }
    unsigned getLookupTimeout() const { return lookupTimeout_; }

    // The server that an answer record names, if any: it needs an address
    // (IPv6 when preferred and routable, with the IPv4 one as fallback, or
    // when there is no IPv4 one) and a port, and a PTR name ending with the
    // query name; it is reached over TLS when that name contains "SSL". A
    // link-local IPv6 address serves only when the answer has no other; it
    // gets `zone`, the interface the answer came in on, and is no address
    // at all when that is unknown (empty).
    static std::optional<Found> decideAnswer(const mdns::MdnsAnswerRecord& record, const std::string& queryName,
                                             bool preferIPv6, const std::string& zone);

    // The program's socket opener: every IPv4 address of the interface list
    // except 127.0.0.1, up to 32 sockets.
    static std::vector<UniqueFd> openClientSockets(uint16_t localPort);

private:
    struct Pass;

    void lookupThreadRoutine();
    // One received datagram, from `sender` on interface `interfaceIndex`
    // (0: unknown): every server it completes or changes is posted.
    void readDatagram(Pass& pass, const uint8_t* data, size_t size, const sockaddr_storage& sender,
                      unsigned interfaceIndex);
    // Posts a server unless this lookup posted it as it is, or it is new
    // and the lookup has posted as many new servers as it may.
    void offer(Pass& pass, const std::string& instance, const Found& found);
    // Asks for the A and AAAA records of the hosts of services that have
    // none; false when there is no such service.
    bool askForAddresses(Pass& pass, const std::vector<UniqueFd>& sockets, uint8_t* buffer);
    void endPass(const Pass& pass);
    bool readAutoFind() const;

    const wxString serviceType_;
    const Network network_;
    const AutoFindDefault autoFindDefault_;
    unsigned lookupTimeout_ = 4;
    bool searchingBound_ = false;

    // Kept from one lookup to the next; only the lookup thread uses them
    // (one at a time: a new one starts after the old one was joined).
    std::deque<std::string> knownOrder_;
    std::unordered_set<std::string> known_;
    bool lastPassLeftOut_ = false;
    // Anyone on the network can send answers: one line a second of each kind.
    LogRateLimit answerLines_;
};
