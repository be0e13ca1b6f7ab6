#include "app/SettingsLines.h"

#include <cstdio>
#include <random>
#include <string_view>
#include <unordered_map>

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
    size_t ends[3] = {0, 0, 0}; // "\n", "\r\n", "\r"
    size_t number = 1;
    size_t start = 0;
    while (start < utf8.size())
    {
        size_t end = start;
        while (end < utf8.size() && utf8[end] != '\n' && utf8[end] != '\r')
            ++end;
        size_t next = end;
        if (next < utf8.size())
        {
            const bool crlf = utf8[next] == '\r' && next + 1 < utf8.size() && utf8[next + 1] == '\n';
            ++ends[utf8[next] == '\n' ? 0 : crlf ? 1 : 2];
            next += crlf ? 2 : 1;
        }
        const std::string line = utf8.substr(start, end - start);
        std::string text;
        look(line, number, &text);
        forLibrary_ += text;
        forLibrary_.append(utf8, end, next - end);
        lines_.push_back({std::move(text), line + utf8.substr(end, next - end)});
        start = next;
        ++number;
    }
    if (ends[1] > ends[0] && ends[1] >= ends[2])
        newLineEnd_ = "\r\n";
    else if (ends[2] > ends[0] && ends[2] > ends[1])
        newLineEnd_ = "\r";
    firstSeen_.clear();
    group_.clear();
}

void SettingsLines::look(const std::string& line, size_t number, std::string* out)
{
    const auto standIn = [&] { *out += standInPrefix_ + std::to_string(standIns_++); };
    const auto keep = [&](const wxString& why) {
        problems_.push_back({number, why, true});
        ++unread_;
        standIn();
    };
    const auto note = [&](const wxString& text) { problems_.push_back({number, text, false}); };

    // The library drops empty lines as it reads; a comment it keeps stands
    // in for each.
    if (line.empty())
        return standIn();
    if (line.size() > kMaxLineBytes)
        return keep(
            wxString::Format("is %zu bytes long, more than the %zu a line may have", line.size(), kMaxLineBytes));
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

std::string SettingsLines::restore(const std::string& written)
{
    // The library's lines, each ended by "\n" (the last perhaps not).
    std::vector<std::string_view> out;
    for (size_t start = 0; start < written.size();)
    {
        size_t end = written.find('\n', start);
        if (end == std::string::npos)
            end = written.size();
        out.emplace_back(written.data() + start, end - start);
        start = end + 1;
    }

    // Which line of the file each written line is, where it is one: the
    // library keeps the order of the lines it keeps, and a write changes a
    // few lines in one place, so the same lines at both ends are matched at
    // once and the few in between by their text, in order.
    const size_t n = out.size();
    const size_t m = lines_.size();
    std::vector<size_t> from(n, m);
    size_t head = 0;
    while (head < n && head < m && out[head] == lines_[head].text)
    {
        from[head] = head;
        ++head;
    }
    size_t tail = 0;
    while (tail < n - head && tail < m - head && out[n - 1 - tail] == lines_[m - 1 - tail].text)
    {
        from[n - 1 - tail] = m - 1 - tail;
        ++tail;
    }
    if (head + tail < n && head + tail < m)
    {
        std::unordered_map<std::string_view, std::vector<size_t>> places;
        for (size_t k = m - tail; k-- > head;)
            places[lines_[k].text].push_back(k); // last first: the next one is at the back
        size_t next = head;
        for (size_t i = head; i < n - tail; ++i)
        {
            auto found = places.find(out[i]);
            if (found == places.end())
                continue;
            std::vector<size_t>& at = found->second;
            while (!at.empty() && at.back() < next)
                at.pop_back();
            if (at.empty())
                continue;
            from[i] = at.back();
            next = at.back() + 1;
            at.pop_back();
        }
    }

    std::vector<Line> lines;
    lines.reserve(n);
    std::string restored;
    restored.reserve(written.size() + n);
    for (size_t i = 0; i < n; ++i)
    {
        Line line{std::string(out[i]), std::string()};
        if (from[i] < m)
        {
            line.raw = lines_[from[i]].raw;
            // The file's last line had no end; it has one when others follow.
            const bool ended = !line.raw.empty() && (line.raw.back() == '\n' || line.raw.back() == '\r');
            if (!ended && i + 1 < n)
                line.raw += newLineEnd_;
        }
        else
        {
            line.raw = line.text + newLineEnd_;
        }
        restored += line.raw;
        lines.push_back(std::move(line));
    }
    lines_ = std::move(lines);
    return restored;
}
