#pragma once

#include <wx/string.h>

#include <functional>

#include "connection/ClientCertificate.h"

class Application;
class TlsChannel;

// Picks the client certificate file for this server from the
// /General/SSLClientCert setting; false when no entry applies.
using CertificatePathSelector = std::function<bool(const wxString& setting, wxString* path)>;

// Loads what a TLS client brings from the settings into `channel`: the
// client certificate and its key when /General/SSLClientCert names one for
// this server, and the CA chain of /General/SSLCAFile, which is required.
// `where` says how the server is reached ("to host:port", "via Rendalo")
// and completes the failure texts. Empty on success, else the failure text;
// `withClientCertificate` tells whether a certificate was loaded.
wxString loadTlsCredentials(Application* application, TlsChannel& channel, const CertificatePathSelector& selectPath,
                            const clientcert::PasswordRequest& requestPassword, const wxString& where,
                            bool* withClientCertificate);
