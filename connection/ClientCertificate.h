#pragma once

#include <wx/string.h>

#include <functional>

#include "connection/TlsContexts.h"

// Choosing and opening the client certificate of a TLS connection.
namespace clientcert {

constexpr size_t kPasswordBufferSize = 64;

// Picks the certificate file for a server from the /General/SSLClientCert
// setting: an entry "host:port|path" for this server (host and port compared
// without regard to case), else the first entry without "|" (a file for any
// server). Logs the chosen path. False when no entry applies.
bool selectPath(const wxString& setting, const wxString& host, int port, wxString* path);
// The same for a server known by no host and port of its own (one reached
// through the rendezvous service): only an entry without "|" applies.
bool selectPathForAnyServer(const wxString& setting, wxString* path);

enum class KeyResult
{
    Loaded,
    PasswordIncorrect, // still refused after every attempt
    PasswordMissing,   // a password is needed and none was given
    OtherError,        // errorCode holds the library's code
};

// Fills a 64-byte buffer with a password to try (all zero: none).
using PasswordRequest = std::function<void(char* buffer)>;

// Reads the private key of `path` into `key`. The key is tried first with
// the password that opened it before (or none), then once after each of up
// to three password requests. A password that opens it is remembered.
KeyResult loadKey(tls::PrivateKey& key, const wxString& path, const PasswordRequest& requestPassword,
                  int* errorCode);

} // namespace clientcert
