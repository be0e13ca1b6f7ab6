#include "connection/ClientCertificate.h"

#include <wx/log.h>

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <string>

#include "connection/KeyPasswordCache.h"

namespace clientcert {

bool selectPath(const wxString& setting, const wxString& host, int port, wxString* path)
{
    const wxString key = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Lower();
    const wxString lowered = setting.Lower();

    // An entry for this server, at the start of the setting or after a ",".
    size_t from = 0;
    while (from <= lowered.length())
    {
        const size_t at = lowered.find(key, from);
        if (at == wxString::npos)
            break;
        if (at == 0 || lowered[at - 1] == ',')
        {
            const size_t start = at + key.length();
            const size_t end = setting.find(',', start);
            *path = setting.Mid(start, end == wxString::npos ? wxString::npos : end - start);
            wxLogMessage("Using ClientSSLCert at %s", *path);
            return true;
        }
        from = at + 1;
    }
    return selectPathForAnyServer(setting, path);
}

bool selectPathForAnyServer(const wxString& setting, wxString* path)
{
    // The first entry that names a file for any server.
    size_t start = 0;
    for (;;)
    {
        const size_t end = setting.find(',', start);
        const wxString entry = setting.Mid(start, end == wxString::npos ? wxString::npos : end - start);
        if (entry.find('|') == wxString::npos)
        {
            *path = entry;
            wxLogMessage("Using ClientSSLCert at %s", *path);
            return true;
        }
        if (end == wxString::npos)
            return false;
        start = end + 1;
    }
}

namespace {

// Whether the key of `path` can only be read with a password.
bool isEncrypted(const wxString& path)
{
    tls::PrivateKey probe;
    return mbedtls_pk_parse_keyfile(probe.get(), path.utf8_str(), nullptr) == MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
}

} // namespace

KeyResult loadKey(tls::PrivateKey& key, const wxString& path, const PasswordRequest& requestPassword,
                  int* errorCode)
{
    constexpr int kAttempts = 4;
    char password[kPasswordBufferSize] = {};
    std::string cached;
    if (KeyPasswordCache::instance().lookup(path, &cached) && cached.size() < sizeof password)
        std::memcpy(password, cached.data(), cached.size());
    mbedtls_platform_zeroize(&cached[0], cached.size());

    KeyResult result = KeyResult::OtherError;
    *errorCode = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt)
    {
        key.reset();
        int code = mbedtls_pk_parse_keyfile(key.get(), path.utf8_str(), password[0] ? password : nullptr);
        if (code != 0 && code != MBEDTLS_ERR_PK_PASSWORD_MISMATCH && password[0] && isEncrypted(path))
        {
            // The library tells a wrong password only by the first bytes it
            // decrypts; now and then those look right and the rest fails to
            // parse. For a key that needs a password, that is still a wrong
            // password, not a broken file.
            code = MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
        }
        if (code == 0)
        {
            if (password[0])
                KeyPasswordCache::instance().store(path, std::string(password));
            result = KeyResult::Loaded;
            break;
        }
        if (code == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
        {
            wxLogMessage("Invalid password for Client Certificate %s", path);
            result = KeyResult::PasswordIncorrect;
        }
        else if (code == MBEDTLS_ERR_PK_PASSWORD_REQUIRED)
        {
            wxLogMessage("Password is required for Client Certificate %s", path);
            result = KeyResult::PasswordMissing;
        }
        else
        {
            *errorCode = code;
            result = KeyResult::OtherError;
            break;
        }
        if (attempt == kAttempts)
            break;
        std::memset(password, 0, sizeof password);
        if (requestPassword)
            requestPassword(password);
        password[sizeof password - 1] = '\0';
    }
    mbedtls_platform_zeroize(password, sizeof password);
    return result;
}

} // namespace clientcert
