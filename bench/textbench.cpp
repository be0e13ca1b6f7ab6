// zvtextbench: how fast a server's text is written out for the log and the
// control replies (servertext::forLog) and for the client state document
// (its XML attribute form). Each text is 4 MiB of UTF-8 bytes as a server
// would send it; printed per kind of text: the best of five runs of each
// writer, in MB of the text's UTF-8 bytes a second and in million
// characters a second. Kinds:
//
//   c0:    every C0 control but NUL, again and again (one byte each);
//   c1:    the C1 controls and DEL (two bytes each but DEL);
//   mixed: "host:port" entries separated by control characters;
//   plain: printable ASCII, nothing to write out.
//
//   build/bench/zvtextbench [--mib N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

} // namespace

int main(int argc, char** argv)
{
    size_t mib = 4;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = static_cast<size_t>(std::atoi(argv[++i]));
    std::printf("writing out %zu MiB texts (best of 5 runs)\n", mib);
    std::printf("%-6s %-14s %12s %12s %10s\n", "text", "writer", "MB/s", "Mchar/s", "ms");
    for (const Kind& kind : kinds(mib << 20))
    {
        const wxString text = wxString::FromUTF8(kind.utf8.data(), kind.utf8.size());
        const double bytes = static_cast<double>(kind.utf8.size());
        const double chars = static_cast<double>(text.length());
        const double log = best(text, [](const wxString& t) { return servertext::forLog(t).length(); });
        const double xml = best(text, [](const wxString& t) { return ClientStateDocument::escapeAttribute(t).size(); });
        for (auto [writer, seconds] : {std::pair<const char*, double>{"forLog", log}, {"xml attribute", xml}})
            std::printf("%-6s %-14s %12.1f %12.1f %10.1f\n", kind.name, writer, bytes / seconds / 1e6,
                        chars / seconds / 1e6, seconds * 1000);
    }
    return 0;
}
