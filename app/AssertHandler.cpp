/*
 * Joins the parts of a failed check into one line and sends it to the system log, then to standard
 * error, where a failing write ends the attempt.
 */
#include "app/AssertHandler.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

wxString assertText(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message)
{
    wxString text = "assert:";
    text << file << "," << wxString::Format("%i", line) << "," << function << "," << condition << "," << message;
    return text;
}

void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message)
{
    const std::string text(assertText(file, line, function, condition, message).utf8_str());
    // The text is an argument, so a percent sign in a condition is not read as a format.
    syslog(LOG_ERR, "%s", text.c_str());

    // One write for the whole line, so that lines of two threads do not mix.
    const std::string lineText = text + "\n";
    const char* data = lineText.data();
    size_t left = lineText.size();
    while (left > 0)
    {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        // A write may take only part of the line; the next turn sends the rest.
        data += written;
        left -= static_cast<size_t>(written);
    }
}
