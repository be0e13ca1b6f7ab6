// The multicast DNS question and the answer reader, on hand-built bytes:
// the question layout, name reading with its limits, each record type, the
// section walk, every truncation of a real answer, and the decision on what
// an answer names.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lookup/LiteLookupService.h"
#include "lookup/MdnsCodec.h"
#include "tests/lookup/MdnsBytes.h"

using namespace zvtest;
using mdns::MdnsAnswerRecord;

namespace {

MdnsAnswerRecord readAll(const std::vector<uint8_t>& bytes)
{
    // An exactly sized heap copy: a read past the end is a sanitizer error.
    std::vector<uint8_t> copy(bytes);
    MdnsAnswerRecord record;
    record.clear();
    mdns::readMdnsAnswers(copy.empty() ? nullptr : copy.data(), copy.size(), record);
    return record;
}

bool skip(const DnsBytes& d, size_t at, size_t* end)
{
    std::vector<uint8_t> copy(d.bytes);
    return mdns::skipName(copy.data(), copy.size(), at, end);
}

// The extracted name, or "<invalid>".
std::string extract(const DnsBytes& d, size_t at)
{
    std::vector<uint8_t> copy(d.bytes);
    char out[255];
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
    std::vector<uint8_t> expected = hex({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    expected.insert(expected.end(), plainName.begin(), plainName.end());
    expected.insert(expected.end(), {0x00, 0x0C, 0x80, 0x01});
    ASSERT_EQ(expected.size(), 35u);

    int length = mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, sizeof buffer);
    ASSERT_EQ(length, 35);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);

    // Asked from port 5353: plain class IN; the trailing dot is optional.
    expected[33] = 0x00;
    length = mdns::buildMdnsQuery("_zvusb._tcp.local", false, buffer, sizeof buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);

    length = mdns::buildMdnsQuery("_ssl_zvusb._tcp.local.", true, buffer, sizeof buffer);
    ASSERT_EQ(length, 39);
    EXPECT_EQ(buffer[12], 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 13), 10), "_ssl_zvusb");

    // Names that cannot be written.
    EXPECT_EQ(mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, 34), -1);
    EXPECT_EQ(mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, 35), 35);
    EXPECT_EQ(mdns::buildMdnsQuery("_zvusb._tcp.local.", true, buffer, 30), -1); // name fills the buffer
    EXPECT_EQ(mdns::buildMdnsQuery("a..local.", true, buffer, sizeof buffer), -1);
    EXPECT_EQ(mdns::buildMdnsQuery(std::string(64, 'x') + ".local.", true, buffer, sizeof buffer), -1);
    EXPECT_EQ(mdns::buildMdnsQuery(std::string(63, 'x') + ".local.", true, buffer, sizeof buffer), 12 + 71 + 4);
}

TEST(MdnsQuery, SentAsOneDatagramAskingForAUnicastAnswer)
{
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);

    std::vector<uint8_t> buffer(mdns::kBufferSize);
    EXPECT_EQ(mdns::sendMdnsQuery(sender, "_zvusb._tcp.local.", buffer.data(), address), 0);
    pollfd wait{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    uint8_t got[100];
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
    d.name({"a", "b"}).label("c").pointer(0).pointer(5);
    size_t end = 0;
    ASSERT_TRUE(skip(d, 0, &end));
    EXPECT_EQ(end, 5u);
    ASSERT_TRUE(skip(d, 5, &end));
    EXPECT_EQ(end, 9u); // two bytes after the pointer
    ASSERT_TRUE(skip(d, 9, &end));
    EXPECT_EQ(end, 11u);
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
    auto chain = [](int pointers) {
        // Pointer i at offset 2i points to offset 2i + 2; then "x".
        DnsBytes c;
        for (int i = 0; i < pointers; ++i)
            c.pointer(static_cast<unsigned>(2 * i + 2));
        return c.name({"x"});
    };
    auto labels = [](int count) {
        DnsBytes c;
        for (int i = 0; i < count; ++i)
            c.label("l");
        return c.u8(0);
    };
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
        size_t skipped = 12345;
        EXPECT_EQ(skip(c.bytes, c.at, &skipped), c.valid);
        if (!c.valid)
        {
            EXPECT_EQ(skipped, 12345u);
        }
        EXPECT_EQ(extract(c.bytes, c.at) != "<invalid>", c.valid);
    }

    // A long name is cut at 254 characters, also inside a label.
    DnsBytes longName;
    for (int i = 0; i < 5; ++i)
        longName.label(std::string(60, static_cast<char>('a' + i)));
    longName.u8(0);
    const std::string text = extract(longName, 0);
    ASSERT_EQ(text.size(), 254u);
    EXPECT_EQ(text.substr(0, 61), std::string(60, 'a') + ".");
    EXPECT_EQ(text.substr(244), std::string(10, 'e'));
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
    std::vector<uint8_t> longTxt = {50};
    longTxt.insert(longTxt.end(), fifty.begin(), fifty.end());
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
        d.header(0x8400, 0, c.afterGood ? 3 : 1, 0, 0);
        if (c.afterGood)
        {
            d.u8(0).fixed(1, 4).u8(192).u8(0).u8(2).u8(1);
            d.u8(0).fixed(28, 16).u16(0x2001).u16(0x0db8).u32(0).u32(0).u32(1);
        }
        d.u8(0).fixed(c.type, static_cast<unsigned>(c.data.size()));
        d.bytes.insert(d.bytes.end(), c.data.begin(), c.data.end());
        const MdnsAnswerRecord r = readAll(d.bytes);
        EXPECT_EQ(r.ignoredAddresses, c.ignoredAddresses);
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
    d.u8(0).fixed(12, 10).name({"longer", "x"});
    d.u8(0).fixed(12, 4).name({"ab"});
    d.u8(0).fixed(12, 1).u8(0);
    d.u8(0).fixed(16, 3).label("ab");
    d.u8(0).fixed(16, 2).u8(3).u8('a'); // string leaves the data: unchanged
    d.u8(0).fixed(33, 8).u16(0).u16(0).u16(9).u16(0);
    d.u8(0).fixed(33, 6).u16(0).u16(0).u16(9);
    const MdnsAnswerRecord r = readAll(d.bytes);
    EXPECT_STREQ(r.ptrName, "ab.");
    EXPECT_STREQ(r.txt, "ab");
    EXPECT_EQ(r.port, 0);
}

TEST(MdnsDatagrams, SectionsAndTheirCounts)
{
    // A whole server answer.
    const DnsBytes answer = serverAnswer("_zvusb", "Hub One", 7575, "SERIAL-1");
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
    q.header(0, 2, 1, 0, 0).name({"_zvusb", "_tcp", "local"}).u16(12).u16(1);
    q.label("x").pointer(12).u16(12).u16(1);
    q.pointer(12).fixed(33, 8).u16(0).u16(0).u16(1234).pointer(12);
    EXPECT_EQ(readAll(q.bytes).port, 1234);

    // A broken question name: nothing of the datagram is read.
    DnsBytes bad;
    bad.header(0, 1, 1, 0, 0).pointer(0x3FF).u16(12).u16(1);
    bad.u8(0).fixed(33, 8).u16(0).u16(0).u16(1234).pointer(12);
    EXPECT_EQ(readAll(bad.bytes).port, 0);

    // Answer count 3 with 2 answers present: both are read, the additional
    // count is not acted on.
    DnsBytes short3;
    short3.header(0x8400, 0, 3, 0, 1);
    short3.u8(0).fixed(33, 8).u16(0).u16(0).u16(77).pointer(12);
    short3.u8(0).fixed(16, 3).label("ok");
    r = readAll(short3.bytes);
    EXPECT_EQ(r.port, 77);
    EXPECT_STREQ(r.txt, "ok");

    // Authority and additional records count as well, in this order.
    DnsBytes sections;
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
    past.u8(0).fixed(16, 200).label("no");
    EXPECT_STREQ(readAll(past.bytes).txt, "ok");

    // Two PTR records, the first longer: exactly the second name.
    DnsBytes two;
    two.header(0x8400, 0, 2, 0, 0);
    two.u8(0).fixed(12, 15).name({"much-longer", "x"});
    two.u8(0).fixed(12, 3).name({"s"});
    EXPECT_STREQ(readAll(two.bytes).ptrName, "s.");
}

TEST(MdnsDatagrams, EveryTruncationOfAnAnswer)
{
    std::vector<size_t> ends;
    const DnsBytes answer = serverAnswer("_ssl_zvusb", "SSL Hub", 7574, "SERIAL-2", &ends);
    ASSERT_EQ(ends.size(), 4u);
    ASSERT_EQ(ends.back(), answer.size());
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
            DnsBytes broken = answer;
            broken.bytes[at] = static_cast<uint8_t>(value);
            readAll(broken.bytes);
        }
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
    };
    const char* plain = "Hub._zvusb._tcp.local.";
    const Case cases[] = {
        {"A, SRV, TXT, PTR", "192.0.2.7", "", 7575, plain, false, true, "192.0.2.7", false},
        {"no SRV", "192.0.2.7", "", 0, plain, false, false, "", false},
        {"AAAA only", "", "2001:db8::1", 7575, plain, false, true, "2001:db8::1", false},
        {"AAAA only, port 0", "", "2001:db8::1", 0, plain, false, false, "", false},
        {"A and AAAA, IPv6 preferred", "192.0.2.7", "2001:db8::1", 7575, plain, true, true, "2001:db8::1", false},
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
        record.clear();
        std::strcpy(record.ipv4Address, c.ipv4);
        std::strcpy(record.ipv6Address, c.ipv6);
        record.port = static_cast<uint16_t>(c.port);
        std::strcpy(record.ptrName, c.ptr);
        std::strcpy(record.txt, "SERIAL");
        // The plain lookup accepts the TLS type's names as well (its name
        // ends with the plain one).
        const auto found = LiteLookupService::decideAnswer(record, "_zvusb._tcp.local.", c.preferIPv6);
        ASSERT_EQ(found.has_value(), c.found);
        if (!found)
            continue;
        EXPECT_EQ(found->host, c.host);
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
    EXPECT_FALSE(LiteLookupService::decideAnswer(record, "_ssl_zvusb._tcp.local.", false));
}
