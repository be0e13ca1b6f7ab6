#pragma once

#include <wx/string.h>

#include <cstdlib>
#include <string>

namespace recordstest {

// A private directory below /tmp, removed with its files at the end.
class TempDir
{
public:
    TempDir()
    {
        char name[] = "/tmp/zvrecords.XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    wxString path() const { return wxString::FromUTF8(path_.c_str()); }

private:
    std::string path_;
};

} // namespace recordstest
