#pragma once

#include <string>

namespace zvts {

// Test certificates, made with the openssl command: once per test program in
// a temporary directory (removed at exit), or kept in a directory of their
// own for the program run by hand. EC P-256 keys throughout.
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

    // The set kept in `dir` for runs by hand (created owner-only when
    // missing): reused when every file is there and the certificates are
    // valid for at least another day, else made afresh, valid for ten years.
    // So a restarted server keeps its CA, and a client that was given the CA
    // file keeps trusting it. Aborts the program when openssl fails.
    static Certificates keptIn(const std::string& dir);

    // Where the program keeps its set unless told otherwise:
    // $XDG_CACHE_HOME/zvtestserver/certs, else ~/.cache/zvtestserver/certs.
    static std::string defaultKeptDir();

    // A copy of the encrypted bundle under a new path (password caches are
    // keyed by path, so each test can start afresh).
    std::string freshEncryptedBundle() const;

    // A new server certificate signed by the CA that names `name` (a DNS
    // name, which is also how the client's TLS library matches an address
    // text); its paths go to `cert` and `key`.
    void makeServerCertificate(const std::string& name, std::string* cert, std::string* key) const;
};

} // namespace zvts
