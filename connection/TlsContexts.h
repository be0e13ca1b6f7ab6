#pragma once

// One owner per mbedTLS context: it runs the context's init on construction
// and its free on destruction, and is never copied or moved (several
// contexts hold mutexes or point at each other). Nothing else calls _free.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace tls {

template <class Context, void (*Init)(Context*), void (*Free)(Context*)>
class Owner
{
public:
    Owner() { Init(&context_); }
    ~Owner() { Free(&context_); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    Context* get() { return &context_; }
    const Context* get() const { return &context_; }
    // Frees and re-initialises the context (back to its empty state).
    void reset()
    {
        Free(&context_);
        Init(&context_);
    }

private:
    Context context_;
};

using SslContext = Owner<mbedtls_ssl_context, mbedtls_ssl_init, mbedtls_ssl_free>;
using SslConfig = Owner<mbedtls_ssl_config, mbedtls_ssl_config_init, mbedtls_ssl_config_free>;
using PrivateKey = Owner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using CertChain = Owner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using CtrDrbg = Owner<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;
using Entropy = Owner<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
// Freeing a socket context closes its descriptor.
using NetContext = Owner<mbedtls_net_context, mbedtls_net_init, mbedtls_net_free>;

} // namespace tls
