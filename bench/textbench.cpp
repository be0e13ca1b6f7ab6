// zvtextbench: how fast a server's text is written out for the log and the
// control replies (servertext::forLog) and for the client state document
// (its XML attribute form). Each text is N KiB of UTF-8 bytes as a server
// would send it (64, 1024 and 4096 unless --kib says otherwise); printed per
// size and kind of text, for each writer: the best of five runs, in MB of
// the text's UTF-8 bytes a second and in million characters a second, once
// with the client's allocator settings and once with freed memory kept for
// reuse. With the client's settings a written-out text of more than 1 MiB
// is fresh memory each time (a control character takes 16 bytes there: four
// wide characters), and on a virtual machine the page faults of that memory
// can cost more than the writing. Kinds:
//
//   c0:    every C0 control but NUL, again and again (one byte each);
//   c1:    the C1 controls and DEL (two bytes each but DEL);
//   mixed: "host:port" entries separated by control characters;
//   plain: printable ASCII, nothing to write out.
//
//   build/bench/zvtextbench [--kib N]...

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/AllocatorSettings.h"
#include "app/ClientStateDocument.h"
#include "payloads/ServerText.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string utf8Of(unsigned code)
{
    std::string out;
    if (code < 0x80)
    {
        out += static_cast<char>(code);
    }
    else
    {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::string repeatToSize(const std::string& pattern, size_t bytes)
{
    std::string out;
    out.reserve(bytes + pattern.size());
    while (out.size() + pattern.size() <= bytes)
        out += pattern;
    return out;
}

struct Kind
{
    const char* name;
    std::string utf8;
};

std::vector<Kind> kinds(size_t bytes)
{
    std::string c0, c1, mixed;
    for (unsigned code = 1; code < 0x20; ++code)
        c0 += utf8Of(code);
    for (unsigned code = 0x7F; code <= 0x9F; ++code)
        c1 += utf8Of(code);
    mixed = "client-a.example:7573\n\x01"
            "192.0.2.44:7573\t\x1b[2J";
    return {{"c0", repeatToSize(c0, bytes)},
            {"c1", repeatToSize(c1, bytes)},
            {"mixed", repeatToSize(mixed, bytes)},
            {"plain", repeatToSize("Widget 3.0 (rev. B) 192.0.2.44:7573 ", bytes)}};
}

// The best of five runs of `write` over the text, in seconds.
template <class Write>
double best(const wxString& text, Write write)
{
    double fastest = 1e9;
    for (int run = 0; run < 5; ++run)
    {
        const auto began = Clock::now();
        const size_t produced = write(text);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (produced == 0)
            std::fprintf(stderr, "nothing written\n");
        fastest = std::min(fastest, took);
    }
    return fastest;
}

void run(const std::vector<size_t>& sizes, const char* memory)
{
    for (size_t kib : sizes)
        for (const Kind& kind : kinds(kib << 10))
        {
            const wxString text = wxString::FromUTF8(kind.utf8.data(), kind.utf8.size());
            const double bytes = static_cast<double>(kind.utf8.size());
            const double chars = static_cast<double>(text.length());
            const double log = best(text, [](const wxString& t) { return servertext::forLog(t).length(); });
            const double xml =
                best(text, [](const wxString& t) {
                    wxString out;
                    ClientStateDocument::appendEscaped(out, t);
                    return out.length();
                });
            for (auto [writer, seconds] : {std::pair<const char*, double>{"forLog", log}, {"xml attribute", xml}})
                std::printf("%-6s %6zu %-6s %-14s %10.1f %10.1f %10.2f\n", memory, kib, kind.name, writer,
                            bytes / seconds / 1e6, chars / seconds / 1e6, seconds * 1000);
        }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> sizes;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--kib") == 0)
            sizes.push_back(static_cast<size_t>(std::atoi(argv[++i])));
    if (sizes.empty())
        sizes = {64, 1024, 4096};
    std::printf("best of 5 runs\n%-6s %6s %-6s %-14s %10s %10s %10s\n", "memory", "KiB", "text", "writer", "MB/s",
                "Mchar/s", "ms");
    // As the client has it: larger blocks are mapped afresh for each text.
    allocator::giveFreedMemoryBack();
    run(sizes, "client");
    // Freed memory stays with the program for the next run.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    run(sizes, "reused");
    return 0;
}
