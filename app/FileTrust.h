#pragma once

// Whether the program may act on a settings file, and the one way it opens
// one. Hook commands in the configuration run through the shell as the user
// the program runs as, in practice root: such a file must be one that no
// other user can change, neither by writing it nor by replacing it in its
// directory, nor by pointing a link somewhere else.
//
// A file is trusted when it is a regular file that the trusted user owns and
// that neither its group nor others may write, and when every directory on
// its way from "/" may be changed by nobody else: owned by root or the
// trusted user and not writable by group or others, unless it carries the
// sticky bit (like /tmp: there nobody but root and an entry's owner can
// remove or rename the entry, and the next step on the way is checked for
// its own owner). A file with more than one name (hard links) must lie in
// a directory that neither group nor others may write, sticky or not: there
// another user may have linked a file of root's under the name. A symbolic
// link on the way counts only when root or the trusted user owns it; it is
// read in its directory, already judged, so a link cannot lead around the
// check. A file that does not exist is trusted
// when its directories are (the program creates it owner-only); missing
// directories are created the same way.
//
// The walk does not judge names and then look them up again: it holds each
// directory open while it looks at the next entry, judges what it opened,
// and ends with the file's own descriptor (SettingsFile). Nobody can swap
// what was judged for something else before it is read.

#include <wx/string.h>

#include <sys/stat.h>
#include <sys/types.h>

class SettingsFile;

class FileTrust
{
public:
    // `owner`: the user the program runs as. Run as root, what the walk
    // finds wrong refuses the file (strict()); run as another user, the file
    // is still opened the same way, and its problems are only reported.
    explicit FileTrust(uid_t owner) : owner_(owner) {}

    uid_t owner() const { return owner_; }
    bool strict() const { return owner_ == 0; }

    enum class LastLink
    {
        Follow, // a trusted link at the file's own name leads to the file
        Refuse, // a link at the file's own name is not followed (read fails)
    };

    // Walks `path` from "/" (a relative path from the current directory).
    SettingsFile open(const wxString& path, LastLink lastLink = LastLink::Follow) const;

    // Why the file may not be used, as a phrase ("it is writable by others",
    // "its directory /srv/zv is owned by user 1000"); empty when it may.
    wxString problem(const wxString& path) const;

    // Why others could change a directory that the program is about to use
    // ("is owned by user 1000", ...); empty when nobody but root and the
    // owner can.
    wxString directoryProblem(const struct stat& st) const;

private:
    uid_t owner_;
};
