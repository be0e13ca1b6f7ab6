/*
 * Fills a channel's certificate and key holders from the application settings before the channel
 * is configured. The client certificate is optional and comes first; the CA file is mandatory and
 * ends the work. The first failure returns its text at once, leaving in the channel whatever was
 * loaded before it.
 */
#include "connection/TlsCredentials.h"

#include <mbedtls/x509_crt.h>

#include "connection/TlsChannel.h"
#include "payloads/Application.h"

wxString loadTlsCredentials(Application* application, TlsChannel& channel, const CertificatePathSelector& selectPath,
                            const clientcert::PasswordRequest& requestPassword, const wxString& where,
                            bool* withClientCertificate)
{
    *withClientCertificate = false;
    // Without an application both settings read as empty, so the call ends with the missing CA
    // file message.
    const wxString certSetting = application ? application->readString("/General/SSLClientCert", "") : wxString();
    if (!certSetting.empty())
    {
        wxString path;
        if (!selectPath(certSetting, &path))
            return wxString::Format("Invalid SSLClientCert path %s", certSetting);
        // A positive result is the number of certificates in the file that could not be parsed;
        // only a negative one means failure here.
        int ret = mbedtls_x509_crt_parse_file(channel.clientCertChain().get(), path.utf8_str());
        if (ret < 0)
            return wxString::Format("Error -0x%04x loading client certificate when connecting %s, %s",
                                    tlsErrorMagnitude(ret), where, tlsErrorText(ret));
        // The key is loaded from the same file as the certificate. `ret` is reused for the library
        // code, which only the OtherError text prints.
        switch (clientcert::loadKey(channel.clientKey(), path, requestPassword, &ret))
        {
        case clientcert::KeyResult::Loaded:
            break;
        case clientcert::KeyResult::PasswordIncorrect:
            return wxString::Format("Error: Password incorrect for client certificate %s", path);
        case clientcert::KeyResult::PasswordMissing:
            return wxString::Format("Error, password required for certificate %s, but none provided", path);
        case clientcert::KeyResult::OtherError:
            return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting %s, %s",
                                    tlsErrorMagnitude(ret), path, where, tlsErrorText(ret));
        }
        *withClientCertificate = true;
    }

    const wxString caFile = application ? application->readString("/General/SSLCAFile", "") : wxString();
    if (caFile.empty())
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting %s. In the client "
                                "right click USB Servers->Advanced Settings->Certificate Authority File",
                                where);
    // Success is an empty text, not the flag: if this step fails after a client certificate was
    // loaded, withClientCertificate is already true.
    const int ret = mbedtls_x509_crt_parse_file(channel.caChain().get(), caFile.utf8_str());
    if (ret < 0)
        return wxString::Format("Error -0x%04x loading CA certificate when connecting %s, %s. Double-check the "
                                "setting USB Servers->Advanced Settings->Certificate Authority File",
                                tlsErrorMagnitude(ret), where, tlsErrorText(ret));
    return wxString();
}
