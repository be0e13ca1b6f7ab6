// The multicast DNS question and the answer reader, on hand-built bytes:
// the question layout, name reading with its limits, each record type, the
// section walk, every truncation of a real answer, the services a datagram
// describes (records joined by their names, and layouts captured from a
// stock responder), and the decision on what a service names.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lookup/LiteLookupService.h"
#include "lookup/MdnsCache.h"
#include "lookup/MdnsCodec.h"
#include "tests/lookup/MdnsBytes.h"

using namespace zvtest;
using mdns::MdnsAnswerRecord;

namespace {

// Every record the reader keeps, applied in datagram order with their
// names not looked at; `ignored` gets the number of address records it left
// out.
MdnsAnswerRecord readAll(const std::vector<uint8_t>& bytes, unsigned* ignored = nullptr)
{
    // An exactly sized heap copy: a read past the end is a sanitizer error.
    std::vector<uint8_t> copy(bytes);
    // data() of an empty vector may or may not be null, so the zero-length case is fixed to a null
    // pointer with size 0. The truncation test reaches it with its first length.
    const uint8_t* data = copy.empty() ? nullptr : copy.data();
    auto records = std::make_unique<mdns::MdnsRecords>();
    records->clear();
    mdns::readMdnsAnswers(data, copy.size(), *records);
    MdnsAnswerRecord record;
    record.clear();
    // Each record holds a type and the offset and length of its data within the datagram. The
    // whole buffer is therefore passed along with them: a name inside the data may point back to
    // an earlier offset. Applying the records in index order is what lets a later one override an
    // earlier one.
    for (size_t i = 0; i < records->count; ++i)
    {
        const mdns::MdnsRecord& r = records->records[i];
        mdns::handleMdnsRecord(data, copy.size(), r.type, r.offset, r.length, record);
    }
    // The address records left out are counted while the sections are read, not while the records
    // are applied, so the number comes from the record list and not from the answer.
    if (ignored)
        *ignored = records->ignoredAddresses;
    return record;
}

// The services of a datagram, as a lookup that heard only it sees them.
std::vector<MdnsAnswerRecord> services(const std::vector<uint8_t>& bytes)
{
    // The cache is handed the same exactly sized copy the reader saw, because the offsets in the
    // record list mean something only together with those bytes.
    std::vector<uint8_t> copy(bytes);
    auto records = std::make_unique<mdns::MdnsRecords>();
    records->clear();
    mdns::readMdnsAnswers(copy.data(), copy.size(), *records);
    mdns::MdnsCache cache;
    // One time serves for adding, listing and describing, so no record can run out between the
    // steps, however slowly the test runs.
    const auto now = mdns::MdnsCache::Clock::now();
    cache.add(copy.data(), copy.size(), *records, 0, now);
    std::vector<MdnsAnswerRecord> out;
    // The cache lists services by the key of their instance name, and describe() turns each key
    // into a full answer. The order of the list is kept, as the tests compare services by
    // position.
    for (const std::string& instance : cache.services(now))
    {
        out.emplace_back();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result does not allow.
        EXPECT_TRUE(cache.describe(instance, now, out.back()));
    }
    return out;
}

bool skip(const DnsBytes& d, size_t at, size_t* end)
{
    // On success `end` gets the offset just after the name as it stands at `at`. On failure it
    // must stay as it was, which the name test checks with a marker value.
    std::vector<uint8_t> copy(d.bytes);
    return mdns::skipName(copy.data(), copy.size(), at, end);
}

// The extracted name, or "<invalid>".
std::string extract(const DnsBytes& d, size_t at)
{
    std::vector<uint8_t> copy(d.bytes);
    // Room for 254 characters and the terminator, which is the length at which the long name in
    // the test below is cut.
    char out[255];
    // The marker text proves that a refused name leaves the output alone: had the reader written a
    // part of the name before giving up, the comparison after the call would fail.
    std::strcpy(out, "<untouched>");
    if (!mdns::extractName(copy.data(), copy.size(), at, out, sizeof out))
    {
        EXPECT_STREQ(out, "<untouched>");
        return "<invalid>";
    }
    return out;
}

std::vector<uint8_t> hex(std::initializer_list<unsigned> values)
{
    std::vector<uint8_t> out;
    for (unsigned v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

} // namespace

TEST(MdnsQuery, QuestionLayout)
{
    uint8_t buffer[mdns::kBufferSize];
    const std::vector<uint8_t> plainName = hex({6, '_', 'z', 'v', 'u', 's', 'b', 4, '_', 't', 'c', 'p', 5, 'l', 'o',
                                                'c', 'a', 'l', 0});
    // The 12-byte header: id 0, flags 0 for a query, one question, and no records in the other
    // three sections.
    std::vector<uint8_t> expected = hex({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    expected.insert(expected.end(), plainName.begin(), plainName.end());
    // Type 12 (PTR), then class IN with its top bit set. In a multicast DNS question that bit asks
    // for a unicast answer.
    expected.insert(expected.end(), {0x00, 0x0C, 0x80, 0x01});
    // 12 bytes of header, 19 of name (7 + 5 + 6 + 1 for the empty label) and 4 of type and class.
    ASSERT_EQ(expected.size(), 35u);

    int length = mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, sizeof buffer);
    ASSERT_EQ(length, 35);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);

    // Asked from port 5353: plain class IN; the trailing dot is optional.
    expected[33] = 0x00;
    // Byte 33 is the high half of the class: 12 header bytes, 19 name bytes and 2 type bytes come
    // before it. It is the one byte in which the two forms of the question differ.
    length = mdns::buildMdnsQuery("_zvusb._tcp.local", false, buffer, sizeof buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);

    // The first label has ten characters in place of six, so the question grows from 35 to 39
    // bytes.
    length = mdns::buildMdnsQuery("_ssl_zvusb._tcp.local.", true, buffer, sizeof buffer);
    ASSERT_EQ(length, 39);
    EXPECT_EQ(buffer[12], 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 13), 10), "_ssl_zvusb");

    // Names that cannot be written.
    EXPECT_EQ(mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, 34), -1);
    // 35 bytes are exactly enough. With 34 the name still fits, as it ends at 31, but the type and
    // class after it do not.
    EXPECT_EQ(mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, 35), 35);
    EXPECT_EQ(mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, 30), -1); // name fills the buffer
    // An empty label in the middle would be written as a zero byte, which is the end of the name
    // on the wire, so the builder refuses it.
    EXPECT_EQ(mdns::buildMdnsQuery("a..local.", true, buffer, sizeof buffer), -1);
    // A label has at most 63 characters, since the two top bits of its length byte are taken by
    // the pointer mark. 64 is refused and 63, on the next line, is the longest accepted.
    EXPECT_EQ(mdns::buildMdnsQuery(std::string(64, 'x') + ".local.", true, buffer, sizeof buffer), -1);
    // The name takes 1 + 63 for the long label, 1 + 5 for "local" and 1 for the empty label, 71 in
    // all.
    EXPECT_EQ(mdns::buildMdnsQuery(std::string(63, 'x') + ".local.", true, buffer, sizeof buffer), 12 + 71 + 4);
}

TEST(MdnsQuery, SentAsOneDatagramAskingForAUnicastAnswer)
{
    // Both ends are sockets on the loopback address, so the test needs no multicast route and no
    // responder on the network.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is still 0 here, so the kernel picks a free one. The same holds for
    // the sender bound next, and the two get different ports.
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // `address` now takes the receiver's real port and becomes the destination. This has to come
    // after both binds: with the port filled in earlier, the sender would ask for the port the
    // receiver already holds.
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);

    // sendMdnsQuery() is given a pointer but no size, so the buffer has the full kBufferSize, the
    // size the builder is given elsewhere in these tests.
    std::vector<uint8_t> buffer(mdns::kBufferSize);
    EXPECT_EQ(mdns::sendMdnsQuery(sender, "_zvusb._tcp.local.", buffer.data(), address), 0);
    pollfd wait{receiver, POLLIN, 0};
    // The wait is limited to ten seconds, so a datagram that does not come fails the test here
    // instead of blocking in recv().
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    uint8_t got[100];
    // The length is that of the question for the plain type with its 19-byte name. The receiving
    // buffer is larger, so a longer datagram would show up as a different number.
    ASSERT_EQ(::recv(receiver, got, sizeof got, 0), 35);
    EXPECT_EQ(got[33], 0x80); // the sender's port is not 5353
    EXPECT_EQ(got[34], 0x01);

    // A socket without an address to ask for gives -1 and sends nothing.
    EXPECT_EQ(mdns::sendMdnsQuery(-1, "_zvusb._tcp.local.", buffer.data(), address), -1);
    ::close(receiver);
    ::close(sender);
}

TEST(MdnsNames, ReadingLimitsAndCompression)
{
    // Offsets: 0 "a.b" (0..4, ends 5), 5 label "c" + pointer to 0 (5..8),
    // 9 pointer to 5.
    DnsBytes d;
    // The bytes are 1 a 1 b 0, then 1 c C0 00, then C0 05. The name at 9 is thus reached through
    // two pointers: 9 to 5, and after the label "c" from 7 to 0.
    d.name({"a", "b"}).label("c").pointer(0).pointer(5);
    size_t end = 0;
    // Skipping gives the offset after the name where it stands, not after the place a pointer
    // leads to. Record fields follow at that offset, so a reader that went on from the pointer's
    // target would misread the rest of the record.
    ASSERT_TRUE(skip(d, 0, &end));
    EXPECT_EQ(end, 5u);
    ASSERT_TRUE(skip(d, 5, &end));
    EXPECT_EQ(end, 9u); // two bytes after the pointer
    ASSERT_TRUE(skip(d, 9, &end));
    EXPECT_EQ(end, 11u);
    // Extracted names end in a dot, also when the last part came through a pointer. The type names
    // compared against them later are written the same way.
    EXPECT_EQ(extract(d, 0), "a.b.");
    EXPECT_EQ(extract(d, 5), "c.a.b.");
    EXPECT_EQ(extract(d, 9), "c.a.b.");

    struct Case
    {
        const char* what;
        DnsBytes bytes;
        size_t at;
        bool valid;
    };
    // With 16 pointers, the last one stands at offset 30 and leads to the label at 32. The
    // pointers lead forward, so it is their number and not their direction that decides between 16
    // and 17.
    auto chain = [](int pointers) {
        // Pointer i at offset 2i points to offset 2i + 2; then "x".
        DnsBytes c;
        for (int i = 0; i < pointers; ++i)
            c.pointer(static_cast<unsigned>(2 * i + 2));
        return c.name({"x"});
    };
    // One-letter labels keep the name short: 65 of them take only 131 bytes, well below the 255
    // that DNS allows, so the refusal comes from the number of labels.
    auto labels = [](int count) {
        DnsBytes c;
        for (int i = 0; i < count; ++i)
            c.label("l");
        return c.u8(0);
    };
    // The cases come in pairs around a limit where there is one. Only a length byte with both top
    // bits set is a pointer; 0x41 has one of them and is read as a label of 65 characters, which
    // is why that case supplies exactly that many.
    std::vector<Case> cases = {
        {"16 pointers in a row", chain(16), 0, true},
        {"17 pointers in a row", chain(17), 0, false},
        {"64 labels", labels(64), 0, true},
        {"65 labels", labels(65), 0, false},
        {"pointer to itself", DnsBytes().pointer(0), 0, false},
        {"label and pointer back to it (a loop)", DnsBytes().label("a").pointer(0), 0, false},
        {"pointer past the end", DnsBytes().u8(0).pointer(3), 1, false},
        {"pointer cut after one byte", DnsBytes().u8(0).u8(0xC0), 1, false},
        {"label running past the end", DnsBytes().u8(5).raw("abc"), 0, false},
        {"no empty label", DnsBytes().label("abc"), 0, false},
        {"start at the end", DnsBytes().u8(0), 1, false},
        {"empty name", DnsBytes().u8(0), 0, true},
        {"0x40..0xBF read as lengths", DnsBytes().u8(0x41).raw(std::string(0x41, 'q')).u8(0), 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // An arbitrary start value that is no offset in these short messages, so a write to it by
        // a failed skip is noticed.
        size_t skipped = 12345;
        EXPECT_EQ(skip(c.bytes, c.at, &skipped), c.valid);
        if (!c.valid)
        {
            EXPECT_EQ(skipped, 12345u);
        }
        // Skipping and extracting must agree on each case. If skipping accepted a name that
        // extracting refuses, a record could be located but not read. A loop is therefore an error
        // for both, although skipping needs no target to find the end.
        EXPECT_EQ(extract(c.bytes, c.at) != "<invalid>", c.valid);
    }

    // A long name is cut at 254 characters, also inside a label.
    DnsBytes longName;
    // Five labels of 60 characters with their dots would give 305 characters. Each label has its
    // own letter, so the place of the cut can be told from the text.
    for (int i = 0; i < 5; ++i)
        longName.label(std::string(60, static_cast<char>('a' + i)));
    longName.u8(0);
    const std::string text = extract(longName, 0);
    // Four whole labels with dots make 244 characters, and ten of the fifth label fill the rest up
    // to 254. The name is shortened, not refused, unlike the key of a name, which does not exist
    // for one this long.
    ASSERT_EQ(text.size(), 254u);
    EXPECT_EQ(text.substr(0, 61), std::string(60, 'a') + ".");
    EXPECT_EQ(text.substr(244), std::string(10, 'e'));

    // Names compared by their keys: through pointers, letter case aside.
    // Offsets: 0 "Hub.local" (0..10), 11 "hub.LOCAL", 22 "hub" + pointer
    // to 4 ("local"), 28 "hubx.local", 40 "hub" + pointer to itself.
    DnsBytes names;
    names.name({"Hub", "local"}).name({"hub", "LOCAL"}).label("hub").pointer(4).name({"hubx", "local"});
    names.label("hub").pointer(40);
    // The comparisons below use fixed offsets, so the total is checked first: 11 + 11 + 6 + 12 + 6
    // = 46. A changed name above moves the offsets and stops the test here.
    ASSERT_EQ(names.size(), 46u);
    std::vector<uint8_t> copy(names.bytes);
    // Both keys must exist and be equal. A name without a key is therefore not even the same as
    // itself, which the loop at 40 relies on.
    auto same = [&](size_t a, size_t b) {
        std::string ka, kb;
        return mdns::nameKey(copy.data(), copy.size(), a, &ka) && mdns::nameKey(copy.data(), copy.size(), b, &kb) &&
               ka == kb;
    };
    EXPECT_TRUE(same(0, 0));
    EXPECT_TRUE(same(0, 11));
    EXPECT_TRUE(same(11, 22));
    EXPECT_FALSE(same(0, 28));
    // Offset 4 lies inside the first name, at its second label. It is a complete name of its own,
    // "local", and differs from "Hub.local".
    EXPECT_FALSE(same(0, 4));
    EXPECT_FALSE(same(40, 40)); // a loop is no name
    // 46 is the end of the buffer, where no name can start.
    EXPECT_FALSE(same(0, 46));
}

TEST(MdnsRecords, EachTypeAndItsLengths)
{
    // Each case: one answer record after a question-less header; the owner
    // is the empty name.
    struct Case
    {
        const char* what;
        unsigned type;
        std::vector<uint8_t> data;
        const char* ipv4;
        const char* ipv6;
        unsigned port;
        const char* txt;
        const char* ptr;
        // A good A (192.0.2.1) and AAAA (2001:db8::1) come first.
        bool afterGood = false;
        unsigned ignoredAddresses = 0;
    };
    const std::string fifty(50, 'S');
    // A character-string is a length byte and its characters. The text expected for this one is
    // shorter than the fifty sent: the reader cuts it to what the record keeps.
    std::vector<uint8_t> longTxt = {50};
    longTxt.insert(longTxt.end(), fifty.begin(), fifty.end());
    // For SRV the data is priority, weight, port and target: 0x1D97 is 7575. The case of 6 bytes
    // holds the same port but no target, and the port stays 0. Of several strings in a TXT only
    // the first is taken, so "abc" and not "de". A PTR whose data is only the empty name gives no
    // name.
    const std::vector<Case> cases = {
        {"A", 1, hex({192, 0, 2, 7}), "192.0.2.7", "", 0, "", ""},
        // An address record of the wrong length is no address at all: it
        // neither becomes the all-zero address nor replaces a good one.
        {"A of 5 bytes", 1, hex({192, 0, 2, 7, 1}), "", "", 0, "", "", false, 1},
        {"A of 0 bytes", 1, {}, "", "", 0, "", "", false, 1},
        {"A of 5 bytes after a good A", 1, hex({192, 0, 2, 7, 1}), "192.0.2.1", "2001:db8::1", 0, "", "", true, 1},
        {"AAAA", 28, hex({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "", "2001:db8::1", 0, "", ""},
        {"AAAA of 4 bytes", 28, hex({1, 2, 3, 4}), "", "", 0, "", "", false, 1},
        {"AAAA of 17 bytes after a good AAAA", 28, std::vector<uint8_t>(17, 0xFE), "192.0.2.1", "2001:db8::1", 0, "",
         "", true, 1},
        {"SRV", 33, hex({0, 1, 0, 2, 0x1D, 0x97, 0, 0}), "", "", 7575, "", ""},
        {"SRV of 6 bytes", 33, hex({0, 1, 0, 2, 0x1D, 0x97}), "", "", 0, "", ""},
        {"TXT", 16, hex({3, 'a', 'b', 'c', 2, 'd', 'e'}), "", "", 0, "abc", ""},
        {"TXT of 50 bytes", 16, longTxt, "", "", 0, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", ""},
        {"TXT whose string leaves the data", 16, hex({4, 'a', 'b', 'c'}), "", "", 0, "", ""},
        {"TXT empty", 16, {}, "", "", 0, "", ""},
        {"TXT with an empty string", 16, hex({0}), "", "", 0, "", ""},
        {"PTR", 12, hex({2, 'h', 'i', 0}), "", "", 0, "", "hi."},
        {"PTR of 1 byte", 12, hex({0}), "", "", 0, "", ""},
        {"PTR with a broken name", 12, hex({9, 'h', 'i'}), "", "", 0, "", ""},
        {"unknown type", 99, hex({1, 2, 3, 4}), "", "", 0, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DnsBytes d;
        // The header count must match the records written below, as the reader takes the number of
        // records from it: one, or three when two good addresses come first.
        d.header(0x8400, 0, c.afterGood ? 3 : 1, 0, 0);
        if (c.afterGood)
        {
            d.u8(0).fixed(1, 4).u8(192).u8(0).u8(2).u8(1);
            // Two 16-bit and three 32-bit values make the 16 bytes of 2001:db8::1.
            d.u8(0).fixed(28, 16).u16(0x2001).u16(0x0db8).u32(0).u32(0).u32(1);
        }
        // The length field is the real size of the data, so each case tests the check of a length
        // against its type, not a record that leaves the datagram.
        d.u8(0).fixed(c.type, static_cast<unsigned>(c.data.size()));
        d.bytes.insert(d.bytes.end(), c.data.begin(), c.data.end());
        unsigned ignored = 0;
        const MdnsAnswerRecord r = readAll(d.bytes, &ignored);
        EXPECT_EQ(ignored, c.ignoredAddresses);
        EXPECT_STREQ(r.ipv4Address, c.ipv4);
        EXPECT_STREQ(r.ipv6Address, c.ipv6);
        EXPECT_EQ(r.port, c.port);
        EXPECT_STREQ(r.txt, c.txt);
        EXPECT_STREQ(r.ptrName, c.ptr);
    }

    // A later record replaces what an earlier one of its type set; one that
    // is broken leaves PTR and TXT as they were but clears the port.
    DnsBytes d;
    d.header(0x8400, 0, 7, 0, 0);
    // The lengths given to fixed() are counted by hand and must match the names: 7 + 2 + 1 = 10
    // here and 3 + 1 = 4 for "ab". A wrong one would shift the start of the records after it.
    d.u8(0).fixed(12, 10).name({"longer", "x"});
    d.u8(0).fixed(12, 4).name({"ab"});
    d.u8(0).fixed(12, 1).u8(0);
    d.u8(0).fixed(16, 3).label("ab");
    d.u8(0).fixed(16, 2).u8(3).u8('a'); // string leaves the data: unchanged
    d.u8(0).fixed(33, 8).u16(0).u16(0).u16(9).u16(0);
    // The record before set port 9. This one carries the same 9 but lacks the target, so the
    // result is 0, which shows that a short SRV clears the port and does not merely leave it.
    d.u8(0).fixed(33, 6).u16(0).u16(0).u16(9);
    const MdnsAnswerRecord r = readAll(d.bytes);
    // The shorter name came second and nothing of "longer.x." is left after it; the one-byte PTR
    // that followed did not clear it.
    EXPECT_STREQ(r.ptrName, "ab.");
    EXPECT_STREQ(r.txt, "ab");
    EXPECT_EQ(r.port, 0);

    // A routable IPv6 address is kept over a link-local one, whatever the
    // order; between two of a kind the later wins.
    auto aaaa = [](DnsBytes& b, unsigned first, unsigned last) {
        b.u8(0).fixed(28, 16).u16(first).u16(0).u32(0).u32(0).u32(last);
    };
    struct Order
    {
        const char* what;
        std::vector<std::pair<unsigned, unsigned>> addresses;
        const char* ipv6;
        bool linkLocal;
    };
    // Link-local is fe80::/10, so the first ten bits decide: 0xfebf is the last first group in
    // that range and counts as link-local like 0xfe80. The flag must follow the address that is
    // kept, not the one heard last.
    const Order orders[] = {
        {"link-local alone", {{0xfe80, 1}}, "fe80::1", true},
        {"routable, then link-local", {{0x2001, 1}, {0xfe80, 2}}, "2001::1", false},
        {"link-local, then routable", {{0xfe80, 1}, {0x2001, 2}}, "2001::2", false},
        {"two link-local", {{0xfe80, 1}, {0xfebf, 2}}, "febf::2", true},
        {"two routable", {{0x2001, 1}, {0x2001, 2}}, "2001::2", false},
    };
    for (const Order& o : orders)
    {
        SCOPED_TRACE(o.what);
        DnsBytes b;
        b.header(0x8400, 0, static_cast<unsigned>(o.addresses.size()), 0, 0);
        for (const auto& address : o.addresses)
            aaaa(b, address.first, address.second);
        const MdnsAnswerRecord ordered = readAll(b.bytes);
        EXPECT_STREQ(ordered.ipv6Address, o.ipv6);
        EXPECT_EQ(ordered.ipv6LinkLocal, o.linkLocal);
    }
}

TEST(MdnsDatagrams, SectionsAndTheirCounts)
{
    // A whole server answer.
    const DnsBytes answer = serverAnswer("_zvusb", "Hub One", 7575, "SERIAL-1");
    // The names in this answer are compressed, so the instance name is put together from its own
    // label and the service type at offset 12.
    MdnsAnswerRecord r = readAll(answer.bytes);
    EXPECT_STREQ(r.ptrName, "Hub One._zvusb._tcp.local.");
    EXPECT_EQ(r.port, 7575);
    EXPECT_STREQ(r.txt, "SERIAL-1");
    EXPECT_STREQ(r.ipv4Address, "192.0.2.7");
    EXPECT_STREQ(r.ipv6Address, "");

    // 11 bytes: nothing at all.
    r = readAll(hex({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_STREQ(r.ptrName, "");

    // Questions are skipped (a question name with a pointer too); another
    // host's question with answers is read the same way.
    DnsBytes q;
    // The flags are 0, which marks a question, yet its answer record is read: the reader goes by
    // the counts and not by the response flag.
    q.header(0, 2, 1, 0, 0).name({"_zvusb", "_tcp", "local"}).u16(12).u16(1);
    q.label("x").pointer(12).u16(12).u16(1);
    // The data length 8 is 6 bytes of priority, weight and port and the 2 bytes of a pointer as
    // target.
    q.pointer(12).fixed(33, 8).u16(0).u16(0).u16(1234).pointer(12);
    EXPECT_EQ(readAll(q.bytes).port, 1234);

    // A broken question name: nothing of the datagram is read.
    DnsBytes bad;
    // The pointer leads to offset 1023, far past the end of this short datagram. Where a question
    // ends is found by walking its name, so after a bad one the start of the answers is unknown.
    bad.header(0, 1, 1, 0, 0).pointer(0x3FF).u16(12).u16(1);
    bad.u8(0).fixed(33, 8).u16(0).u16(0).u16(1234).pointer(12);
    EXPECT_EQ(readAll(bad.bytes).port, 0);

    // Answer count 3 with 2 answers present: both are read, the additional
    // count is not acted on.
    DnsBytes short3;
    // After the second record the datagram is at its end, so the walk stops at the missing third
    // answer. Going on to the additional section would mean guessing where it starts.
    short3.header(0x8400, 0, 3, 0, 1);
    short3.u8(0).fixed(33, 8).u16(0).u16(0).u16(77).pointer(12);
    short3.u8(0).fixed(16, 3).label("ok");
    r = readAll(short3.bytes);
    EXPECT_EQ(r.port, 77);
    EXPECT_STREQ(r.txt, "ok");

    // Authority and additional records count as well, in this order.
    DnsBytes sections;
    // Both SRV records have the empty name as owner. The port 2 expected below is that of the
    // authority record, so sections are applied in the order they stand in.
    sections.header(0x8400, 0, 1, 1, 1);
    sections.u8(0).fixed(33, 8).u16(0).u16(0).u16(1).pointer(12);
    sections.u8(0).fixed(33, 8).u16(0).u16(0).u16(2).pointer(12);
    sections.u8(0).fixed(1, 4).u8(10).u8(0).u8(0).u8(3);
    r = readAll(sections.bytes);
    EXPECT_EQ(r.port, 2);
    EXPECT_STREQ(r.ipv4Address, "10.0.0.3");

    // A record whose data length runs past the end is not handed on, and
    // nothing after it is read.
    DnsBytes past;
    past.header(0x8400, 0, 2, 0, 0);
    past.u8(0).fixed(16, 3).label("ok");
    // The length field claims 200 bytes where 3 follow. The text "ok" read before it stays.
    past.u8(0).fixed(16, 200).label("no");
    EXPECT_STREQ(readAll(past.bytes).txt, "ok");

    // Two PTR records, the first longer: exactly the second name.
    DnsBytes two;
    two.header(0x8400, 0, 2, 0, 0);
    // Twelve bytes for "much-longer", two for "x" and the empty label make 15. Were the first name
    // not ended anew by the second, its tail would show after "s.".
    two.u8(0).fixed(12, 15).name({"much-longer", "x"});
    two.u8(0).fixed(12, 3).name({"s"});
    EXPECT_STREQ(readAll(two.bytes).ptrName, "s.");
}

TEST(MdnsDatagrams, EveryTruncationOfAnAnswer)
{
    std::vector<size_t> ends;
    const DnsBytes answer = serverAnswer("_ssl_zvusb", "SSL Hub", 7574, "SERIAL-2", &ends);
    // The ends are used as indexes 0 to 3 in the loop, so their number is checked before it. The
    // next check makes sure no byte follows the last record.
    ASSERT_EQ(ends.size(), 4u);
    ASSERT_EQ(ends.back(), answer.size());
    // The bound is inclusive, so the last round reads the whole answer. With these names the
    // records end at 55, 85, 106 and 122: at 54 bytes nothing is known, at 55 the PTR name, at 85
    // the port as well.
    for (size_t length = 0; length <= answer.size(); ++length)
    {
        SCOPED_TRACE(length);
        const MdnsAnswerRecord r =
            readAll(std::vector<uint8_t>(answer.bytes.begin(), answer.bytes.begin() + static_cast<long>(length)));
        // A record counts only once it lies wholly within the datagram.
        EXPECT_STREQ(r.ptrName, length >= ends[0] ? "SSL Hub._ssl_zvusb._tcp.local." : "");
        EXPECT_EQ(r.port, length >= ends[1] ? 7574 : 0);
        EXPECT_STREQ(r.txt, length >= ends[2] ? "SERIAL-2" : "");
        EXPECT_STREQ(r.ipv4Address, length >= ends[3] ? "192.0.2.7" : "");
    }
    // And every single-byte corruption stays within the datagram (checked
    // by the sanitizers; the outcome varies).
    for (size_t at = 0; at < answer.size(); ++at)
        for (unsigned value : {0x00u, 0x3Fu, 0xC0u, 0xFFu})
        {
            // A fresh copy for each value, so exactly one byte differs from the good answer. The
            // values matter where a length is expected: 0x00 ends a name, 0x3F is the longest
            // label, and 0xC0 and 0xFF start a pointer.
            DnsBytes broken = answer;
            broken.bytes[at] = static_cast<uint8_t>(value);
            // The result is dropped on purpose, as it depends on which byte was changed. What
            // counts is that readAll() works on an exactly sized heap copy, where the sanitizer
            // sees a read beyond it.
            readAll(broken.bytes);
        }
}

namespace {

// A datagram of whole records, every name spelled out; answers come before
// additional records whatever order they were added in.
class Datagram
{
public:
    using Name = std::vector<std::string>;
    // The labels are kept apart instead of joined by dots, so an instance label may contain spaces
    // or dots without being split.
    static Name instance(const std::string& label, const std::string& type = "_zvusb")
    {
        return {label, type, "_tcp", "local"};
    }
    static Name host(const std::string& label) { return {label, "local"}; }

    Datagram& ptr(const Name& target, bool additional = false)
    {
        // A PTR record belongs to the service type, which is the instance name without its first
        // label: {"Hub One", "_zvusb", "_tcp", "local"} gives "_zvusb._tcp.local". The target must
        // have at least one label.
        Name owner(target.begin() + 1, target.end());
        return record(owner, 12, name(target), additional);
    }
    Datagram& srv(const Name& owner, unsigned port, const Name& target, bool additional = false)
    {
        DnsBytes data;
        // Priority and weight are 0; the target name is put after the port by append().
        data.u16(0).u16(0).u16(port);
        return record(owner, 33, append(data, name(target)), additional);
    }
    Datagram& txt(const Name& owner, const std::string& text, bool additional = false)
    {
        return record(owner, 16, DnsBytes().label(text), additional);
    }
    Datagram& a(const Name& owner, uint32_t address, bool additional = false)
    {
        return record(owner, 1, DnsBytes().u32(address), additional);
    }
    // Sets only the first and last of the eight groups: 0x2001 and 1 give 2001::1, 0xfe80 and 5
    // give fe80::5.
    Datagram& aaaa(const Name& owner, uint16_t first, uint16_t last, bool additional = false)
    {
        return record(owner, 28, DnsBytes().u16(first).u16(0).u32(0).u32(0).u16(0).u16(last), additional);
    }

    // The TTL of the records added from now on.
    Datagram& ttl(uint32_t seconds)
    {
        // Records are written to bytes as they are added, so those already there keep their TTL.
        ttl_ = seconds;
        return *this;
    }

    std::vector<uint8_t> bytes() const
    {
        DnsBytes d;
        d.header(0x8400, 0, answers_, 0, additional_);
        // The two sections are built apart and can be joined in any length because no name in them
        // is a pointer. An offset into one section would be wrong as soon as records were put
        // before it.
        append(append(d, answerBytes_), additionalBytes_);
        return d.bytes;
    }

private:
    // Writes the labels uncompressed. DnsBytes::name() cannot be used here, as it takes a list of
    // literals and not a vector.
    static DnsBytes name(const Name& labels)
    {
        DnsBytes d;
        for (const std::string& label : labels)
            d.label(label);
        return d.u8(0);
    }
    // Returns its first argument, so calls can be nested and the fixed part of a record can follow
    // the owner name directly. The second argument is only read.
    static DnsBytes& append(DnsBytes& to, const DnsBytes& more)
    {
        to.bytes.insert(to.bytes.end(), more.bytes.begin(), more.bytes.end());
        return to;
    }
    Datagram& record(const Name& owner, unsigned type, const DnsBytes& data, bool additional)
    {
        DnsBytes& section = additional ? additionalBytes_ : answerBytes_;
        // Raises the count that belongs to the section chosen above. The counts go into the
        // header, and the reader believes them, so a record must not be added without passing
        // through here.
        ++(additional ? additional_ : answers_);
        // The data is complete before the fixed part is written, so the length field is its real
        // size and need not be counted by hand as in the tests above.
        append(section, name(owner)).fixed(type, static_cast<unsigned>(data.size()), 0x0001, ttl_);
        append(section, data);
        return *this;
    }

    DnsBytes answerBytes_;
    DnsBytes additionalBytes_;
    unsigned answers_ = 0;
    unsigned additional_ = 0;
    uint32_t ttl_ = 120;
};

// Captured from a stock responder (Debian's avahi-daemon 0.8) publishing
// "Hub Two" (port 7576, "SERIAL-3"), "Hub One" (7575, "SERIAL-1") and, over
// TLS, "SSL Hub" (7574, "SERIAL-2") on host zvresp.local, with the
// addresses 10.77.0.1 and fe80::7800:7dff:fea5:5058. Its unicast answer to
// the plain question, and its multicast answer to both questions asked at
// once from port 5353.
const char* const kCapturedUnicast =
    "000084000001000800000000065f7a76757362045f746370056c6f63616c00000c8001c00c000c00010000000a000a07487562"
    "2054776fc00cc02f001000010000000a00090853455249414c2d33c02f002100010000000a000f000000001d98067a76726573"
    "70c018c060001c00010000000a0010fe8000000000000078007dfffea55058c060000100010000000a00040a4d0001c00c000c"
    "00010000000a000a07487562204f6e65c00cc0a1001000010000000a00090853455249414c2d31c0a1002100010000000a0008"
    "000000001d97c060";
// The lines are joined into one text. fromHex() takes two digits at a time, so an edit must keep
// an even number of them; a lost digit would shift each byte after it.
const char* const kCapturedMulticast =
    "000084000000000b00000000065f7a76757362045f746370056c6f63616c00000c000100001194000a074875622054776fc00c"
    "c029001080010000119400090853455249414c2d33c0290021800100000078000f000000001d98067a7672657370c018c05a00"
    "1c8001000000780010fe8000000000000078007dfffea55058c05a000180010000007800040a4d00010a5f73736c5f7a767573"
    "62c013000c000100001194000a0753534c20487562c08fc0a6001080010000119400090853455249414c2d32c0a60021800100"
    "0000780008000000001d96c05ac00c000c000100001194000a07487562204f6e65c00cc0e50010800100001194000908534552"
    "49414c2d31c0e500218001000000780008000000001d97c05a";

} // namespace

TEST(MdnsServices, OnePerPtrRecordMadeOfTheRecordsOfItsNames)
{
    struct Service
    {
        std::string ptr;
        unsigned port;
        std::string txt;
        std::string ipv4;
        std::string ipv6;
        bool linkLocal = false;
    };
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<Service> expected;
    };
    const auto one = Datagram::instance("Hub One");
    const auto two = Datagram::instance("Hub Two");
    const auto tls = Datagram::instance("SSL Hub", "_ssl_zvusb");
    const auto host = Datagram::host("hub");
    const auto other = Datagram::host("other");
    const std::string oneName = "Hub One._zvusb._tcp.local.";
    const std::string twoName = "Hub Two._zvusb._tcp.local.";
    const std::string hubV6 = "2001::1";
    // A service is joined in three steps: the PTR names the instance, the SRV and TXT are those
    // owned by the instance name, and the addresses are those owned by the SRV's target. Each case
    // leaves out, doubles or reorders one link of this chain. The expected services stand in the
    // order in which their PTR records first appear.
    const std::vector<Case> cases = {
        {"one service", serverAnswer("_zvusb", "Hub One", 7575, "S1").bytes,
         {{oneName, 7575, "S1", "192.0.2.7", ""}}},
        {"two services on one host in the answer section",
         Datagram()
             .ptr(one).txt(one, "S1").srv(one, 7575, host).aaaa(host, 0x2001, 1).a(host, 0xC0000207)
             .ptr(two).txt(two, "S2").srv(two, 7576, host)
             .bytes(),
         {{oneName, 7575, "S1", "192.0.2.7", hubV6}, {twoName, 7576, "S2", "192.0.2.7", hubV6}}},
        {"two services, their records in the additional section",
         Datagram()
             .ptr(one).ptr(two)
             .srv(one, 7575, host, true).txt(one, "S1", true).srv(two, 7576, other, true).txt(two, "S2", true)
             .a(host, 0xC0000207, true).a(other, 0xC0000208, true)
             .bytes(),
         {{oneName, 7575, "S1", "192.0.2.7", ""}, {twoName, 7576, "S2", "192.0.2.8", ""}}},
        {"records out of order",
         Datagram().a(host, 0xC0000207).txt(one, "S1").aaaa(host, 0x2001, 1).srv(one, 7575, host).ptr(one).bytes(),
         {{oneName, 7575, "S1", "192.0.2.7", hubV6}}},
        {"an A record of another host name is left out",
         Datagram().ptr(one).srv(one, 7575, host).txt(one, "S1").a(other, 0x7F000001).a(host, 0xC0000207)
             .a(other, 0x7F000002).bytes(),
         {{oneName, 7575, "S1", "192.0.2.7", ""}}},
        {"only another host's address: none",
         Datagram().ptr(one).srv(one, 7575, host).a(other, 0x7F000001).aaaa(other, 0x2001, 9).bytes(),
         {{oneName, 7575, "", "", ""}}},
        {"a link-local AAAA next to an A",
         Datagram().ptr(one).srv(one, 7575, host).txt(one, "S1").aaaa(host, 0xfe80, 5).a(host, 0xC0000207).bytes(),
         {{oneName, 7575, "S1", "192.0.2.7", "fe80::5", true}}},
        {"SRV and TXT of another instance are not mixed in",
         Datagram().ptr(one).srv(two, 2, other).txt(two, "S2").srv(one, 7575, host).txt(one, "S1")
             .srv(two, 3, other).txt(two, "S3").a(host, 0xC0000207).bytes(),
         {{oneName, 7575, "S1", "192.0.2.7", ""}}},
        {"the same instance named twice: one service",
         Datagram().ptr(one).ptr(one).srv(one, 7575, host).a(host, 0xC0000207).bytes(),
         {{oneName, 7575, "", "192.0.2.7", ""}}},
        {"names that differ in letter case only are one name",
         Datagram().ptr(one).srv({"hub one", "_ZVUSB", "_tcp", "LOCAL"}, 7575, {"HUB", "local"})
             .a(host, 0xC0000207).bytes(),
         {{oneName, 7575, "", "192.0.2.7", ""}}},
        {"a PTR without SRV: no port, no address",
         Datagram().ptr(one).txt(one, "S1").a(host, 0xC0000207).bytes(), {{oneName, 0, "S1", "", ""}}},
        {"an SRV too short for a target: no port, no address",
         [&] {
             // Datagram::srv() writes a target name each time, so an SRV without one has to be put
             // together by hand.
             Datagram d;
             d.ptr(one).a(host, 0xC0000207);
             std::vector<uint8_t> bytes = d.bytes();
             // Appended by hand: SRV of one, 6 bytes.
             DnsBytes tail;
             tail.label("Hub One").label("_zvusb").label("_tcp").label("local").u8(0);
             tail.fixed(33, 6).u16(0).u16(0).u16(7575);
             bytes.insert(bytes.end(), tail.bytes.begin(), tail.bytes.end());
             // Byte 7 is the low half of the answer count, which goes from 2 to 3. The tail counts
             // as an answer because the datagram has no additional records that would stand before
             // it.
             bytes[7] += 1;
             return bytes;
         }(),
         {{oneName, 0, "", "", ""}}},
        {"no PTR: no service", Datagram().srv(one, 7575, host).a(host, 0xC0000207).bytes(), {}},
        {"a TLS and a plain service",
         Datagram().ptr(tls).srv(tls, 7574, host).txt(tls, "S2").ptr(one).srv(one, 7575, host).txt(one, "S1")
             .a(host, 0xC0000207).bytes(),
         {{"SSL Hub._ssl_zvusb._tcp.local.", 7574, "S2", "192.0.2.7", ""}, {oneName, 7575, "S1", "192.0.2.7", ""}}},
        {"captured: unicast answer for two plain services", fromHex(kCapturedUnicast),
         {{twoName, 7576, "SERIAL-3", "10.77.0.1", "fe80::7800:7dff:fea5:5058", true},
          {oneName, 7575, "SERIAL-1", "10.77.0.1", "fe80::7800:7dff:fea5:5058", true}}},
        {"captured: multicast answer to both questions", fromHex(kCapturedMulticast),
         {{twoName, 7576, "SERIAL-3", "10.77.0.1", "fe80::7800:7dff:fea5:5058", true},
          {"SSL Hub._ssl_zvusb._tcp.local.", 7574, "SERIAL-2", "10.77.0.1", "fe80::7800:7dff:fea5:5058", true},
          {oneName, 7575, "SERIAL-1", "10.77.0.1", "fe80::7800:7dff:fea5:5058", true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto found = services(c.bytes);
        // Fatal, since the loop below uses the same index for both lists.
        ASSERT_EQ(found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(found[i].ptrName, c.expected[i].ptr);
            EXPECT_EQ(found[i].port, c.expected[i].port);
            EXPECT_EQ(found[i].txt, c.expected[i].txt);
            EXPECT_EQ(found[i].ipv4Address, c.expected[i].ipv4);
            EXPECT_EQ(found[i].ipv6Address, c.expected[i].ipv6);
            EXPECT_EQ(found[i].ipv6LinkLocal, c.expected[i].linkLocal);
        }
    }
}

// The records of several datagrams kept together (the lookup's cache):
// each step is one datagram heard at a time in seconds on an interface;
// the service "Hub One" is then described at `at` seconds.
TEST(MdnsCache, AServiceFromTheDatagramsOfOneLookup)
{
    struct Step
    {
        std::vector<uint8_t> bytes;
        int at = 0;
        // Counted from what add() returns, so it covers all services a datagram touches, not just
        // "Hub One". An address heard before a PTR counts 0, as there is no service yet that it
        // could belong to.
        size_t changed = 0; // services the datagram reports completed or changed
        unsigned interfaceIndex = 2;
    };
    // The interface stays 0 unless the address is link-local, as only such an address needs to be
    // told apart by the link it was heard on.
    struct Expected
    {
        unsigned port;
        std::string txt;
        std::string ipv4;
        std::string ipv6;
        bool linkLocal = false;
        unsigned ipv6Interface = 0;
    };
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        int at;
        bool named; // a PTR record names the service
        Expected expected;
    };
    const auto one = Datagram::instance("Hub One");
    const auto two = Datagram::instance("Hub Two");
    const auto host = Datagram::host("hub");
    // Names, port and text but no address, so each case can add the address before, after or not
    // at all.
    const auto service = Datagram().ptr(one).srv(one, 7575, host).txt(one, "S1").bytes();
    const auto address = Datagram().a(host, 0xC0000207).bytes();
    // Times are inclusive at the end: an address with TTL 2 heard at 0 is already gone at 2. A
    // goodbye lives one second, so it is there at 0 and gone at 1. In the case of the routable
    // address the link-local one still reports a changed service, though the description keeps
    // 2001::1.
    const std::vector<Case> cases = {
        {"the address first", {{address, 0, 0}, {service, 1, 1}}, 1, true, {7575, "S1", "192.0.2.7", ""}},
        {"the address last", {{service, 0, 1}, {address, 1, 1}}, 1, true, {7575, "S1", "192.0.2.7", ""}},
        {"an address past its TTL",
         {{Datagram().ttl(2).a(host, 0xC0000207).bytes(), 0, 0}, {service, 2, 1}},
         2,
         true,
         {7575, "S1", "", ""}},
        {"a goodbye (TTL 0) counts for one second",
         {{service, 0, 1}, {Datagram().ttl(0).a(host, 0xC0000207).bytes(), 0, 1}},
         0,
         true,
         {7575, "S1", "192.0.2.7", ""}},
        {"a goodbye one second on",
         {{service, 0, 1}, {Datagram().ttl(0).a(host, 0xC0000207).bytes(), 0, 1}},
         1,
         true,
         {7575, "S1", "", ""}},
        {"a later SRV and TXT take the place of the earlier",
         {{service, 0, 1}, {Datagram().srv(one, 7576, host).txt(one, "S9").bytes(), 1, 1}},
         1,
         true,
         {7576, "S9", "", ""}},
        {"names that differ in letter case only",
         {{service, 0, 1}, {Datagram().a({"HUB", "Local"}, 0xC0000207).bytes(), 0, 1}},
         0,
         true,
         {7575, "S1", "192.0.2.7", ""}},
        {"a routable AAAA is kept over a link-local one heard later",
         {{service, 0, 1},
          {Datagram().aaaa(host, 0x2001, 1).bytes(), 0, 1},
          {Datagram().aaaa(host, 0xfe80, 5).bytes(), 0, 1, 3}},
         0,
         true,
         {7575, "S1", "", "2001::1"}},
        {"a link-local AAAA keeps the interface it came in on",
         {{service, 0, 1}, {Datagram().aaaa(host, 0xfe80, 5).bytes(), 0, 1, 3}},
         0,
         true,
         {7575, "S1", "", "fe80::5", true, 3}},
        {"another host's address changes nothing",
         {{service, 0, 1}, {Datagram().a(Datagram::host("other"), 0xC0000208).bytes(), 0, 0}},
         0,
         true,
         {7575, "S1", "", ""}},
        {"another service's records change nothing of this one",
         {{service, 0, 1}, {Datagram().ptr(two).srv(two, 2, host).txt(two, "S2").bytes(), 0, 1}},
         0,
         true,
         {7575, "S1", "", ""}},
        {"SRV, TXT and address without PTR: no service",
         {{Datagram().srv(one, 7575, host).txt(one, "S1").bytes(), 0, 0}, {address, 0, 0}},
         0,
         false,
         {}},
        {"a TXT whose string runs past its data leaves the earlier one",
         {{service, 0, 1},
          {[] {
               // The data is 3 bytes long but its string claims 9 characters. The record fits the
               // datagram, so it is the TXT check and not the section walk that refuses it, and
               // the earlier "S1" remains.
               DnsBytes broken;
               broken.header(0x8400, 0, 1, 0, 0).name({"Hub One", "_zvusb", "_tcp", "local"}).fixed(16, 3).u8(9);
               broken.u8('x').u8('y');
               return broken.bytes;
           }(),
           0, 0}},
         0,
         true,
         {7575, "S1", "", ""}},
    };
    // The instance's name as a key: labels after their lengths, lower case.
    const std::string instance = std::string("\x07hub one\x06_zvusb\x04_tcp\x05local") + std::string(1, '\0');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The clock is read once and the steps are offsets from it. Seconds pass only in the
        // arguments, so the test does not sleep and does not depend on its own speed.
        const auto start = mdns::MdnsCache::Clock::now();
        auto time = [&](int seconds) { return start + std::chrono::seconds(seconds); };
        mdns::MdnsCache cache;
        auto records = std::make_unique<mdns::MdnsRecords>();
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            // The record list is used again for each datagram and is emptied first, so that
            // records of the step before are not given to the cache with offsets into other bytes.
            records->clear();
            mdns::readMdnsAnswers(step.bytes.data(), step.bytes.size(), *records);
            const auto changed =
                cache.add(step.bytes.data(), step.bytes.size(), *records, step.interfaceIndex, time(step.at));
            EXPECT_EQ(changed.size(), step.changed);
        }
        const auto services = cache.services(time(c.at));
        // Counted and not compared with the whole list, since a case may also have named "Hub
        // Two". The count of 1 also rules out a service listed twice.
        EXPECT_EQ(std::count(services.begin(), services.end(), instance), c.named ? 1 : 0);
        MdnsAnswerRecord record;
        // describe() returns false for an instance that no PTR names, even when its SRV, TXT and
        // address are known. The check is fatal because the fields below mean nothing after a
        // failure.
        ASSERT_EQ(cache.describe(instance, time(c.at), record), c.named);
        if (!c.named)
            continue;
        // The key is in lower case, but the description gives the name in the letters the
        // responder sent.
        EXPECT_STREQ(record.ptrName, "Hub One._zvusb._tcp.local.");
        EXPECT_EQ(record.port, c.expected.port);
        EXPECT_EQ(record.txt, c.expected.txt);
        EXPECT_EQ(record.ipv4Address, c.expected.ipv4);
        EXPECT_EQ(record.ipv6Address, c.expected.ipv6);
        EXPECT_EQ(record.ipv6LinkLocal, c.expected.linkLocal);
        EXPECT_EQ(record.ipv6Interface, c.expected.ipv6Interface);
    }
}

TEST(MdnsCache, KeepsAtMostItsCapacityDroppingTheOldestFirst)
{
    mdns::MdnsCache cache;
    auto records = std::make_unique<mdns::MdnsRecords>();
    // All datagrams are added at the same time, so none of the records runs out and only the
    // capacity can remove one.
    const auto now = mdns::MdnsCache::Clock::now();
    // PTR records of 1100 services, 100 to a datagram.
    for (int datagram = 0; datagram < 11; ++datagram)
    {
        Datagram d;
        for (int i = 0; i < 100; ++i)
            d.ptr(Datagram::instance("H" + std::to_string(datagram * 100 + i)));
        const auto bytes = d.bytes();
        records->clear();
        mdns::readMdnsAnswers(bytes.data(), bytes.size(), *records);
        // Makes sure the reader kept all hundred records; otherwise a shorter list from the cache
        // could come from the reader and not from dropping.
        ASSERT_EQ(records->count, 100u);
        cache.add(bytes.data(), bytes.size(), *records, 2, now);
        // Checked after each datagram, so the limit has to hold while the cache fills and not just
        // at the end.
        EXPECT_LE(cache.size(), mdns::MdnsCache::kCapacity);
    }
    const auto services = cache.services(now);
    // Each record here is a PTR of a different instance, so the number of services equals the
    // number of records kept.
    ASSERT_EQ(services.size(), mdns::MdnsCache::kCapacity);
    MdnsAnswerRecord first, last;
    ASSERT_TRUE(cache.describe(services.front(), now, first));
    ASSERT_TRUE(cache.describe(services.back(), now, last));
    // H0 to H75 were dropped: 1100 names less the first 76 leave 1024. The list starts with the
    // oldest one left and ends with the one added last.
    EXPECT_STREQ(first.ptrName, "H76._zvusb._tcp.local.");
    EXPECT_STREQ(last.ptrName, "H1099._zvusb._tcp.local.");
}

TEST(MdnsQuery, AddressQuestionLayout)
{
    DnsBytes host;
    host.name({"hub", "local"});
    // A name's key is its wire form in lower case: length bytes, labels and the empty label. These
    // names are lower case already, so the bytes serve as the key without a call to nameKey().
    const std::string key(host.bytes.begin(), host.bytes.end());
    uint8_t buffer[mdns::kBufferSize];
    for (bool unicast : {true, false})
    {
        const int length = mdns::buildMdnsAddressQuery(key, unicast, buffer, sizeof buffer);
        DnsBytes expected;
        const unsigned questionClass = unicast ? 0x8001 : 0x0001;
        // Two questions in one datagram, for type 1 (A) and type 28 (AAAA). The second does not
        // repeat the name but points to offset 12, right after the header, where the first one
        // stands.
        expected.header(0, 2, 0, 0, 0).name({"hub", "local"}).u16(1).u16(questionClass);
        expected.pointer(12).u16(28).u16(questionClass);
        ASSERT_EQ(length, static_cast<int>(expected.size()));
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected.bytes);
    }
    // What is no name in key form, and a buffer too small.
    EXPECT_EQ(mdns::buildMdnsAddressQuery(std::string(), true, buffer, sizeof buffer), -1);
    // A length byte and its three letters but no empty label, so the name has no end.
    EXPECT_EQ(mdns::buildMdnsAddressQuery(std::string("\x03hub", 4), true, buffer, sizeof buffer), -1);
    // 0x40 is a label length of 64, one more than a question may hold. The name reader above takes
    // such lengths, the builder does not.
    EXPECT_EQ(mdns::buildMdnsAddressQuery(std::string("\x40", 1) + std::string(64, 'a') + std::string(1, '\0'), true,
                                          buffer, sizeof buffer),
              -1);
    EXPECT_EQ(mdns::buildMdnsAddressQuery(key, true, buffer, 12 + key.size() + 9), -1);
    // The ten bytes beside header and name are type and class of the first question (4) and
    // pointer, type and class of the second (6). One byte less fails on the line before.
    EXPECT_EQ(mdns::buildMdnsAddressQuery(key, true, buffer, 12 + key.size() + 10),
              12 + static_cast<int>(key.size()) + 10);

    // A name longer than the 255 bytes DNS allows has no key (pointers
    // let a short datagram spell one).
    DnsBytes longName;
    // Five labels of 60 characters take 5 * 61 + 1 = 306 bytes. The same length is only cut short
    // when the name is extracted as text; a shortened key could match a different name.
    for (int i = 0; i < 5; ++i)
        longName.label(std::string(60, 'a'));
    longName.u8(0);
    std::string out = "untouched";
    EXPECT_FALSE(mdns::nameKey(longName.bytes.data(), longName.size(), 0, &out));
    EXPECT_EQ(out, "untouched");
    DnsBytes fourLabels;
    // Capital letters, so that the same name also shows the change to lower case below.
    for (int i = 0; i < 4; ++i)
        fourLabels.label(std::string(62, 'A'));
    fourLabels.u8(0); // 4 * 63 + 1 = 253 bytes
    ASSERT_TRUE(mdns::nameKey(fourLabels.bytes.data(), fourLabels.size(), 0, &out));
    EXPECT_EQ(out.size(), 253u);
    // Byte 0 is the length of the first label, so its first letter is at 1.
    EXPECT_EQ(out[1], 'a');
}

TEST(MdnsDecision, WhatAnAnswerNames)
{
    struct Case
    {
        const char* what;
        const char* ipv4;
        const char* ipv6;
        unsigned port;
        const char* ptr;
        bool preferIPv6;
        bool found;
        const char* host;
        bool secure;
        const char* fallback = "";
        bool linkLocal = false;
        const char* zone = "eth0";
    };
    const char* plain = "Hub._zvusb._tcp.local.";
    // IPv4 is taken unless IPv6 is preferred and routable; then the IPv4 address becomes the
    // fallback. A link-local address is used only when there is no other, and needs its zone:
    // "fe80::1" with "eth0" gives "fe80::1%eth0", and without an interface name nothing is found.
    // The secure flag follows a capital "SSL" in the instance name, not the service type.
    const Case cases[] = {
        {"A, SRV, TXT, PTR", "192.0.2.7", "", 7575, plain, false, true, "192.0.2.7", false},
        {"no SRV", "192.0.2.7", "", 0, plain, false, false, "", false},
        {"AAAA only", "", "2001:db8::1", 7575, plain, false, true, "2001:db8::1", false},
        {"AAAA only, port 0", "", "2001:db8::1", 0, plain, false, false, "", false},
        {"A and AAAA, IPv6 preferred", "192.0.2.7", "2001:db8::1", 7575, plain, true, true, "2001:db8::1", false,
         "192.0.2.7"},
        {"link-local AAAA only", "", "fe80::1", 7575, plain, false, true, "fe80::1%eth0", false, "", true},
        {"link-local AAAA only, interface unknown", "", "fe80::1", 7575, plain, true, false, "", false, "", true, ""},
        {"A and link-local AAAA, IPv6 preferred", "192.0.2.7", "fe80::1", 7575, plain, true, true, "192.0.2.7",
         false, "", true},
        {"A and link-local AAAA, IPv6 preferred, interface unknown", "192.0.2.7", "fe80::1", 7575, plain, true, true,
         "192.0.2.7", false, "", true, ""},
        {"A and link-local AAAA", "192.0.2.7", "fe80::1", 7575, plain, false, true, "192.0.2.7", false, "", true},
        {"A and AAAA", "192.0.2.7", "2001:db8::1", 7575, plain, false, true, "192.0.2.7", false},
        {"A only, IPv6 preferred", "192.0.2.7", "", 7575, plain, true, true, "192.0.2.7", false},
        {"no address", "", "", 7575, plain, false, false, "", false},
        {"no PTR", "192.0.2.7", "", 7575, "", false, false, "", false},
        {"PTR of another type", "192.0.2.7", "", 7575, "Hub._http._tcp.local.", false, false, "", false},
        {"PTR matching only when case is ignored", "192.0.2.7", "", 7575, "Hub._ZVUSB._tcp.local.", false, false, "",
         false},
        {"SSL in the instance", "192.0.2.7", "", 7574, "SSL Hub._ssl_zvusb._tcp.local.", false, true, "192.0.2.7",
         true},
        {"the TLS type alone does not say SSL", "192.0.2.7", "", 7574, "Hub._ssl_zvusb._tcp.local.", false, true,
         "192.0.2.7", false},
        {"ssl in lower case", "192.0.2.7", "", 7574, "ssl hub._zvusb._tcp.local.", false, true, "192.0.2.7", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MdnsAnswerRecord record;
        // Clearing comes first, as only some fields are set below and the strings must be ended
        // even where a case leaves them empty.
        record.clear();
        std::strcpy(record.ipv4Address, c.ipv4);
        std::strcpy(record.ipv6Address, c.ipv6);
        record.port = static_cast<uint16_t>(c.port);
        std::strcpy(record.ptrName, c.ptr);
        // The reader sets this flag together with the address. Here the address is copied in
        // directly, so each case has to state it itself; the text alone does not set it.
        record.ipv6LinkLocal = c.linkLocal;
        std::strcpy(record.txt, "SERIAL");
        // The plain lookup accepts the TLS type's names as well (its name
        // ends with the plain one).
        const auto found = LiteLookupService::decideAnswer(record, "_zvusb._tcp.local.", c.preferIPv6, c.zone);
        // Fatal, because the result is dereferenced below. A case that expects nothing ends at the
        // `continue`, and its host and secure columns are not looked at.
        ASSERT_EQ(found.has_value(), c.found);
        if (!found)
            continue;
        EXPECT_EQ(found->host, c.host);
        EXPECT_EQ(found->fallbackHost, c.fallback);
        EXPECT_EQ(found->port, c.port);
        EXPECT_EQ(found->secure, c.secure);
        EXPECT_EQ(found->serverSerial, "SERIAL");
    }

    // The TLS lookup does not accept the plain type's names.
    MdnsAnswerRecord record;
    record.clear();
    std::strcpy(record.ipv4Address, "192.0.2.7");
    record.port = 7575;
    std::strcpy(record.ptrName, plain);
    // "Hub._zvusb._tcp.local." does not end in the longer TLS name, so the port and address,
    // though complete, name nothing for this lookup.
    EXPECT_FALSE(LiteLookupService::decideAnswer(record, "_ssl_zvusb._tcp.local.", false, "eth0"));
}
