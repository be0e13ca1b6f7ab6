#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The multicast DNS messages of the server lookup: the PTR question it asks
// and the reader of whatever DNS datagrams come back. Pure functions over
// byte buffers (apart from sendMdnsQuery, which also sends); every length is
// checked before it is read, and nothing is kept between calls.
namespace mdns {

constexpr size_t kBufferSize = 8192;
constexpr uint16_t kPort = 5353;
constexpr const char* kGroup = "224.0.0.251";

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;

// What a datagram says about one service: its instance (the target of a
// PTR record), the port and TXT text of that instance, and the addresses of
// the host its SRV record names. All texts are NUL-terminated.
struct MdnsAnswerRecord
{
    char ipv4Address[255];  // numeric text of the host's last A record
    char ipv6Address[255];  // numeric text of the host's last AAAA record; a routable one is kept over a link-local one
    bool ipv6LinkLocal;     // ipv6Address is link-local (fe80::/10): it needs the interface it was heard on
    unsigned ipv6Interface; // the interface a link-local ipv6Address was heard on (0: unknown)
    uint16_t port;         // port of the instance's last SRV record
    char txt[37];          // first character-string of the instance's last TXT record
    char ptrName[255];     // the instance: the PTR record's target, each label followed by "."

    void clear();
};

// Where one record lies in its datagram.
struct MdnsRecord
{
    uint16_t type;
    size_t owner;  // start of the owner name
    size_t offset; // start of the data
    size_t length; // of the data
    uint32_t ttl;  // seconds
};

// The records of one datagram that can describe a server (A, AAAA, PTR, TXT
// and SRV), in datagram order. Filled without allocating; a datagram of the
// lookup's buffer size cannot hold more records than there is room for.
struct MdnsRecords
{
    static constexpr size_t kCapacity = 744; // (8192 - header) / smallest record
    MdnsRecord records[kCapacity];
    size_t count;
    // A and AAAA records whose data is not 4 or 16 bytes long: left out,
    // since they carry no address.
    unsigned ignoredAddresses;

    void clear();
};

// Writes the PTR question for `name` ("_zvusb._tcp.local."); with
// `unicastResponse` the class asks for a unicast answer (0x8001), else it is
// plain IN (0x0001). Returns the message length, or -1 when the name does not
// fit the buffer or has an empty or over-long (> 63 bytes) label.
int buildMdnsQuery(const std::string& name, bool unicastResponse, uint8_t* buffer, size_t size);

// Builds the question in `buffer` (kBufferSize bytes) and sends it from
// `socket` as one datagram to `destination` (the program: 224.0.0.251:5353).
// A unicast answer is asked for unless the socket's local port is 5353.
// 0 when sent, -1 when not.
int sendMdnsQuery(int socket, const std::string& name, uint8_t* buffer, const sockaddr_in& destination);

// Writes the question for the A and AAAA records of `host`, a name in the
// form nameKey gives: two questions, the second naming the host by a
// pointer to the first. The class as in buildMdnsQuery. Returns the
// message length, or -1 when the name is no valid name or does not fit.
int buildMdnsAddressQuery(const std::string& host, bool unicastResponse, uint8_t* buffer, size_t size);

// Sends that question as sendMdnsQuery sends the PTR question.
int sendMdnsAddressQuery(int socket, const std::string& host, uint8_t* buffer, const sockaddr_in& destination);

// Reads one datagram into `records` (which the caller cleared): skips the
// questions, then keeps every answer, authority and additional record of a
// type that matters whose data lies within the datagram. A malformed
// datagram stops the reading where it breaks; nothing outside it is ever
// read.
void readMdnsAnswers(const uint8_t* data, size_t size, MdnsRecords& records);

// Applies the data of one record (type, data at `offset`, `length` bytes
// within the datagram) to an answer record; types other than A, AAAA, PTR,
// TXT and SRV, and addresses of the wrong length, are ignored. The owner
// name is not looked at.
void handleMdnsRecord(const uint8_t* data, size_t size, uint16_t type, size_t offset, size_t length,
                      MdnsAnswerRecord& record);

// Name reading, exposed for tests. A name is invalid when it leaves the
// datagram, follows more than 16 compression pointers in a row, or has more
// than 64 labels.
//
// The position right after the name that begins at `at` (after its first
// compression pointer, if any); false when the name is invalid.
bool skipName(const uint8_t* data, size_t size, size_t at, size_t* end);
// The name that begins at `at`, following every pointer, as labels each
// followed by "." and cut to `capacity` - 1 bytes, NUL-terminated in `out`;
// false (and `out` untouched) when the name is invalid.
bool extractName(const uint8_t* data, size_t size, size_t at, char* out, size_t capacity);
// The name that begins at `at` as a key under which names compare as DNS
// compares them: its labels uncompressed, each after its length byte, the
// empty label last, letters in lower case. False (and `out` untouched)
// when the name is invalid or longer than the 255 bytes DNS allows.
bool nameKey(const uint8_t* data, size_t size, size_t at, std::string* out);

} // namespace mdns
