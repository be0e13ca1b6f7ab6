#pragma once

#include <string>

namespace zvts {

// Test certificates, made once per test program with the openssl command in
// a temporary directory (removed at exit). EC P-256 keys throughout.
struct Certificates
{
    std::string dir;
    std::string caCert;         // the CA the client trusts
    std::string otherCaCert;    // a second, unrelated CA
    std::string badCaFile;      // not a certificate at all
    // Server certificates signed by the CA: names DNS:127.0.0.1 and
    // DNS:localhost (the TLS library ignores IP names), or only
    // DNS:wrong.example.
    std::string serverCert, serverKey;
    std::string wrongNameCert, wrongNameKey;
    // Signed by the other CA, names as serverCert.
    std::string otherServerCert, otherServerKey;
    // Client certificate and key in one file (the form the client reads),
    // plain and with the key encrypted in traditional PEM encryption.
    std::string clientBundle;
    std::string clientEncryptedBundle;
    std::string clientPassword;
    std::string clientSubjectCn;

    // Makes the set on first use; aborts the program when openssl fails.
    static const Certificates& get();

    // A copy of the encrypted bundle under a new path (password caches are
    // keyed by path, so each test can start afresh).
    std::string freshEncryptedBundle() const;

    // A new server certificate signed by the CA that names `name` (a DNS
    // name, which is also how the client's TLS library matches an address
    // text); its paths go to `cert` and `key`.
    void makeServerCertificate(const std::string& name, std::string* cert, std::string* key) const;
};

} // namespace zvts
