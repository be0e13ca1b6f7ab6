#pragma once

// A settings file as FileTrust::open found it: the directory that holds it
// and the file itself as open descriptors, each judged as it was opened.
// What was judged is what is read (from the file's descriptor) and where the
// program writes (in that directory, by descriptor): a name that changes
// meanwhile cannot send a read or a write elsewhere.
//
// The file is replaced as a whole: a new file made owner-only in the same
// directory, written, synced and renamed over the name. The rename replaces
// whatever entry has the name, a link included, and never follows it; the
// other names of a file with hard links keep the old file. When the name was
// reached through a trusted link, "the same directory" is the one the link
// led to, where the file itself lies: the link stays and keeps leading to
// the file.

#include <wx/string.h>

#include <string>
#include <vector>

#include "app/FileTrust.h"
#include "payloads/UniqueFd.h"

class SettingsFile
{
public:
    // Nothing opened: not reachable, nothing to read or write.
    SettingsFile();

    struct Parts
    {
        wxString path;                    // the path as given, for log lines
        UniqueFd directory;               // the deepest existing directory
        wxString directoryPath;           // its path, for log lines
        std::vector<std::string> missing; // directories still to create below it
        std::string name;                 // the file's name in the last of them
        UniqueFd file;                    // the file; empty when missing
        wxString problem;                 // the first thing found wrong
        int error = 0;                    // errno when the walk could not go on
    };
    SettingsFile(const FileTrust& trust, Parts parts);

    SettingsFile(SettingsFile&&) = default;
    SettingsFile& operator=(SettingsFile&&) = default;

    const wxString& path() const { return parts_.path; }
    // Why the file may not be used as root; empty when it may.
    const wxString& problem() const { return parts_.problem; }
    // Whether the file exists (its descriptor is open).
    bool exists() const { return parts_.file.valid(); }
    // Whether the walk reached the file's directory, so that the file can be
    // read and written. Whether it should be is the caller's decision: run as
    // root, a file with a problem() is refused before anything is read.
    bool usable() const;

    // Reads the whole file from its descriptor. False with errno in `error`
    // (ENOENT for a missing file).
    bool read(std::string* bytes, int* error) const;

    // Makes a regular file that the trusted user owns and that group or
    // others may read or run owner-only (the owner's own bits stay), on the
    // descriptor. Returns the mode it had when it changed it, else -1.
    // `what` names the file in the one info line logged for the change
    // ("Config file", ...). A file with more than one name (hard links) is
    // left as it is, with a warning: its mode is that of every name.
    int makePrivate(const wxString& what) const;

    // Puts `bytes` in place of the file (see above); with
    // `createDirectories`, missing directories are made first (owner-only).
    // False with errno in `error`.
    bool replace(const std::string& bytes, bool createDirectories, int* error);
    // Removes the file's name; a missing file is no error.
    bool remove(int* error);

private:
    bool makeDirectories(int* error);

    FileTrust trust_;
    Parts parts_;
};
