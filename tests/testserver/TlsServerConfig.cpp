/*
 * Loads a test server's certificate, key and optional client CA into one mbedTLS server
 * configuration. The constructor initialises the contexts, then runs setUp, whose text result
 * becomes the error state: empty means usable, anything else names the step that failed.
 */
#include "tests/testserver/TlsServerConfig.h"

#include <mbedtls/error.h>

#include <cstdio>

namespace zvts {

std::string tlsError(int code)
{
    char text[200] = {};
    mbedtls_strerror(code, text, sizeof text);
    char head[32];
    // The sign is written by hand because %x takes an unsigned value: -0x7200 is negated and
    // printed as "-0x7200 ".
    std::snprintf(head, sizeof head, "-0x%04x ", static_cast<unsigned>(code < 0 ? -code : code));
    return head + std::string(text);
}

TlsServerConfig::TlsServerConfig(const TlsServerOptions& options)
{
    // Every context is initialised before setUp can fail, so the destructor may free them all
    // however far setUp got.
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_x509_crt_init(&clientCa_);
    mbedtls_pk_init(&key_);
    mbedtls_ssl_config_init(&config_);

    error_ = setUp(options);
}

std::string TlsServerConfig::setUp(const TlsServerOptions& options)
{
    auto fail = [](const char* what, int code) { return std::string(what) + ": " + tlsError(code); };
    int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (ret != 0)
        return fail("seed", ret);
    // A positive return counts certificates in the file that did not parse, so a partly readable
    // file is refused too.
    if ((ret = mbedtls_x509_crt_parse_file(&cert_, options.certFile.c_str())) != 0)
        return fail("server certificate", ret);
    if ((ret = mbedtls_pk_parse_keyfile(&key_, options.keyFile.c_str(), nullptr)) != 0)
        return fail("server key", ret);
    ret = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0)
        return fail("defaults", ret);
    // config_ stores pointers to drbg_, the certificates and key_, not copies, so these members
    // must live as long as it is used.
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
    if ((ret = mbedtls_ssl_conf_own_cert(&config_, &cert_, &key_)) != 0)
        return fail("own certificate", ret);
    // Without a CA no client certificate is requested, and requireClientCert has no effect.
    if (options.clientCaFile.empty())
    {
        mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
        return std::string();
    }
    if ((ret = mbedtls_x509_crt_parse_file(&clientCa_, options.clientCaFile.c_str())) != 0)
        return fail("client CA", ret);
    mbedtls_ssl_conf_ca_chain(&config_, &clientCa_, nullptr);
    mbedtls_ssl_conf_authmode(&config_, options.requireClientCert ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                  : MBEDTLS_SSL_VERIFY_OPTIONAL);
    return std::string();
}

TlsServerConfig::~TlsServerConfig()
{
    mbedtls_ssl_config_free(&config_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&clientCa_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

} // namespace zvts
