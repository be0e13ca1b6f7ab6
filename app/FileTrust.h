#pragma once

// Whether the program may act on a settings file. Hook commands in the
// configuration run through the shell as the user the program runs as, in
// practice root: such a file must be one that no other user can change,
// neither by writing it nor by replacing it in its directory.
//
// A file is trusted when it is a regular file that the trusted user owns and
// that neither its group nor others may write, and when every directory on
// its way from "/" may be changed by nobody else: owned by root or the
// trusted user and not writable by group or others, unless it carries the
// sticky bit (like /tmp: there nobody but root and an entry's owner can
// remove or rename the entry, and the next step on the way is checked for
// its own owner). Symbolic links are followed one step at a time, each one
// found in a directory already judged, so a link cannot lead around the
// check. A file that does not exist is trusted when its directories are (the
// program creates it owner-only); missing directories are created the same
// way.

#include <wx/string.h>

#include <sys/types.h>

class FileTrust
{
public:
    // `owner`: the user the program runs as (root when the check matters).
    explicit FileTrust(uid_t owner) : owner_(owner) {}

    // Why the file may not be used, as a phrase ("it is writable by others",
    // "its directory /srv/zv is owned by user 1000"); empty when it may.
    wxString problem(const wxString& path) const;

    // Makes a regular file that `owner` owns and that group or others may
    // read or run owner-only (the owner's own bits stay). Returns the mode it
    // had when it changed it, else -1. `what` names the file in the one
    // info line logged for the change ("Config file", ...).
    int makePrivate(const wxString& path, const wxString& what) const;

private:
    uid_t owner_;
};
