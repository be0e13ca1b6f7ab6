/*
 * Runs one side of an X25519 exchange on mbedTLS: init, loadGroup and generate in that order, then
 * writePublic and agree in either order, and free last, also after a failed step.
 */
#include "lookup/RendaloKeyAgreement.h"

#include <mbedtls/ecdh.h>

void rendaloKeyPair_init(RendaloKeyPair* pair)
{
    mbedtls_ecp_group_init(&pair->group);
    mbedtls_mpi_init(&pair->secret);
    mbedtls_ecp_point_init(&pair->publicPoint);
}

void rendaloKeyPair_free(RendaloKeyPair* pair)
{
    mbedtls_ecp_point_free(&pair->publicPoint);
    mbedtls_mpi_free(&pair->secret);
    mbedtls_ecp_group_free(&pair->group);
}

int rendaloKeyPair_loadGroup(RendaloKeyPair* pair)
{
    return mbedtls_ecp_group_load(&pair->group, MBEDTLS_ECP_DP_CURVE25519);
}

int rendaloKeyPair_generate(RendaloKeyPair* pair, RendaloRandomFunction random, void* randomContext)
{
    return mbedtls_ecdh_gen_public(&pair->group, &pair->secret, &pair->publicPoint, random, randomContext);
}

int rendaloKeyPair_writePublic(const RendaloKeyPair* pair, uint8_t out[32])
{
    // Only X is sent, padded with leading zeros: a value of 5 becomes 31 zero bytes, then 05.
    return mbedtls_mpi_write_binary(&pair->publicPoint.X, out, 32);
}

int rendaloKeyPair_agree(RendaloKeyPair* pair, const uint8_t peerPublic[32], RendaloRandomFunction random,
                         void* randomContext, uint8_t key[32])
{
    mbedtls_ecp_point peer;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi shared;
    mbedtls_mpi_init(&shared);
    int result = mbedtls_mpi_read_binary(&peer.X, peerPublic, 32);
    // The library accepts only an affine point, hence Z = 1; Y stays unset because Curve25519
    // multiplication uses X alone.
    if (result == 0)
        result = mbedtls_mpi_lset(&peer.Z, 1);
    if (result == 0)
        result = mbedtls_ecdh_compute_shared(&pair->group, &shared, &peer, &pair->secret, random, randomContext);
    if (result == 0)
        result = mbedtls_mpi_write_binary(&shared, key, 32);
    // Failed steps fall through to here, so both temporaries are released on every path.
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&peer);
    return result;
}
