#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstddef>

// The client side of the local control socket, used by a second invocation
// of the program (the `control` option) and by start-up's check for a
// running instance.

// Limits of one request made by the client.
constexpr std::chrono::seconds ipcClientTimeout{30};
constexpr size_t ipcClientMaxReplyBytes = 16 * 1024 * 1024;
constexpr size_t ipcClientMaxCommandBytes = 64 * 1024;

// Sends one request to the running instance and reads its whole answer.
// True with the answer in `reply`; false with an explanation in `error`
// when no instance could be reached, the socket or its owner is not to be
// trusted, or the request or its answer did not make it in time.
bool sendIPCRequest(const wxString& request, wxString* reply, wxString* error);
// The same with another overall time-out.
bool sendIPCRequest(const wxString& request, wxString* reply, wxString* error, std::chrono::milliseconds timeout);

// Reads a command text from a descriptor (standard input for "-t -"): all of
// it, at most ipcClientMaxCommandBytes, UTF-8, without one final line end
// ("\n" or "\r\n"). False with an explanation when it cannot.
bool readIPCCommand(int fd, wxString* command, wxString* error);
