/*
 * Turns a reply's prefix into an exit code; an empty reply gives 0.
 */
#include "app/CommandOutput.h"

int exitCodeForReply(const wxString& reply)
{
    if (reply.StartsWith("FAILED"))
        return 1;
    if (reply.StartsWith("ERROR"))
        return 2;
    return 0;
}
