#include "app/SettingsLines.h"

#include <cstdio>
#include <random>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A group or entry name as the library takes it: a backslash keeps the
// character after it, a last lone backslash is dropped.
std::string filterName(const std::string& raw)
{
    std::string name;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] == '\\' && ++i == raw.size())
            break;
        name += raw[i];
    }
    return name;
}

std::string trimRight(std::string text)
{
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// A marker no line of the file holds, so that a stand-in is never taken for
// a line of the user's.
std::string makeStandInPrefix(const std::string& text)
{
    std::random_device random;
    for (;;)
    {
        char nonce[17];
        std::snprintf(nonce, sizeof nonce, "%08x%08x", random(), random());
        const std::string prefix = std::string(";zvclient-kept-line-") + nonce + "-";
        if (text.find(prefix) == std::string::npos)
            return prefix;
    }
}

} // namespace

SettingsLines::SettingsLines(const std::string& utf8) : standInPrefix_(makeStandInPrefix(utf8))
{
    // Lines end as the library ends them: at "\n", "\r\n" or a lone "\r".
    size_t number = 1;
    size_t start = 0;
    while (start <= utf8.size())
    {
        size_t end = start;
        while (end < utf8.size() && utf8[end] != '\n' && utf8[end] != '\r')
            ++end;
        look(utf8.substr(start, end - start), number, &forLibrary_);
        if (end == utf8.size())
            break;
        size_t next = end + 1;
        if (utf8[end] == '\r' && next < utf8.size() && utf8[next] == '\n')
            ++next;
        forLibrary_.append(utf8, end, next - end);
        start = next;
        ++number;
    }
    firstSeen_.clear();
    group_.clear();
}

void SettingsLines::look(const std::string& line, size_t number, std::string* out)
{
    const auto keep = [&](const char* why) {
        problems_.push_back({number, why, true});
        *out += standInPrefix_ + std::to_string(kept_.size());
        kept_.push_back(line);
    };
    const auto note = [&](const wxString& text) { problems_.push_back({number, text, false}); };

    // Before anything else: the library would lose the rest of the file.
    if (line.find('\0') != std::string::npos)
        return keep("holds a NUL byte");
    size_t at = 0;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    if (at == line.size() || line[at] == ';' || line[at] == '#')
    {
        *out += line;
        return;
    }

    if (line[at] == '[')
    {
        size_t close = at + 1;
        for (; close < line.size() && line[close] != ']'; ++close)
            if (line[close] == '\\')
                ++close;
        if (close >= line.size())
            return keep("a group header without ']'");
        group_ = filterName(line.substr(at + 1, close - at - 1));
        size_t rest = close + 1;
        while (rest < line.size() && isBlank(line[rest]))
            ++rest;
        if (rest < line.size() && line[rest] != '#' && line[rest] != ';')
            note("text after the group header's ']' is ignored");
        *out += line;
        return;
    }

    size_t equals = at;
    for (; equals < line.size() && line[equals] != '='; ++equals)
        if (line[equals] == '\\')
            ++equals;
    if (equals >= line.size())
        return keep("no '=' after the entry's name");
    const std::string name = filterName(trimRight(line.substr(at, equals - at)));
    if (name.empty())
        return keep("no entry name before '='");
    *out += line;

    const auto first = firstSeen_.emplace(std::make_pair(group_, name), number);
    if (!first.second)
        note(wxString::Format("entry \"%s\" was set on line %zu already: this later value is used",
                              wxString::FromUTF8(name.data(), name.size()), first.first->second));

    size_t value = equals + 1;
    while (value < line.size() && isBlank(line[value]))
        ++value;
    const bool quoted = value < line.size() && line[value] == '"';
    for (size_t i = value + (quoted ? 1 : 0); i < line.size(); ++i)
    {
        if (line[i] == '\\')
        {
            if (++i == line.size())
                note("the value ends in a lone '\\', which is dropped");
        }
        else if (quoted && line[i] == '"' && i + 1 != line.size())
        {
            note("a '\"' inside the quoted value is dropped");
        }
    }
}

std::string SettingsLines::restore(const std::string& written) const
{
    if (kept_.empty())
        return written;
    std::string out;
    out.reserve(written.size());
    size_t start = 0;
    while (start < written.size())
    {
        size_t end = written.find('\n', start);
        if (end == std::string::npos)
            end = written.size();
        const std::string line = written.substr(start, end - start);
        size_t index = kept_.size();
        if (line.compare(0, standInPrefix_.size(), standInPrefix_) == 0)
        {
            const std::string digits = line.substr(standInPrefix_.size());
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 10)
                index = std::stoul(digits);
        }
        out += index < kept_.size() ? kept_[index] : line;
        if (end < written.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}
