#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

namespace zvts {

struct TlsServerOptions
{
    std::string certFile;
    std::string keyFile;
    // When set, client certificates are checked against this CA: required
    // with requireClientCert, else optional (the result is recorded).
    std::string clientCaFile;
    bool requireClientCert = false;
};

// The TLS server configuration shared by a test server's sessions.
class TlsServerConfig
{
public:
    explicit TlsServerConfig(const TlsServerOptions& options);
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const mbedtls_ssl_config* get() const { return &config_; }

private:
    std::string setUp(const TlsServerOptions& options);

    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cert_;
    mbedtls_x509_crt clientCa_;
    mbedtls_pk_context key_;
    mbedtls_ssl_config config_;
    std::string error_;
};

// "-0x%04x text" of a TLS library error.
std::string tlsError(int code);

} // namespace zvts
