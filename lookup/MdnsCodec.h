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

// What one datagram says about a server: the last record of each type wins.
// All texts are NUL-terminated and zero-filled before a datagram is read.
struct MdnsAnswerRecord
{
    char ipv4Address[255]; // numeric text of the last A record
    char ipv6Address[255]; // numeric text of the last AAAA record
    uint16_t port;         // port of the last SRV record
    char txt[37];          // first character-string of the last TXT record
    char ptrName[255];     // target of the last PTR record, each label followed by "."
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

// Reads one datagram into `record` (which the caller cleared): skips the
// questions, then hands every answer, authority and additional record whose
// data lies within the datagram to handleMdnsRecord. A malformed datagram
// stops the reading where it breaks; nothing outside it is ever read.
void readMdnsAnswers(const uint8_t* data, size_t size, MdnsAnswerRecord& record);

// Applies one record (type, data at `offset`, `length` bytes within the
// datagram) to the answer record; types other than A, AAAA, PTR, TXT and SRV
// are ignored.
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

} // namespace mdns
