#pragma once

#include <mbedtls/ecp.h>

#include <cstddef>
#include <cstdint>

// X25519 as the rendezvous packets carry it: a public value and the agreed
// key travel as 32-byte big-endian integers, the reverse of the byte order
// of RFC 7748. The rendezvous server and the servers use the same form.

// The random source of key generation and of the blinding of the shared
// secret computation (the process-wide generator in the program).
using RendaloRandomFunction = int (*)(void* context, unsigned char* out, size_t length);

// One side's key pair on Curve25519 for one negotiation.
struct RendaloKeyPair
{
    mbedtls_ecp_group group;
    mbedtls_mpi secret;
    mbedtls_ecp_point publicPoint;
};

void rendaloKeyPair_init(RendaloKeyPair* pair);
void rendaloKeyPair_free(RendaloKeyPair* pair);

// Each returns 0 or the library's error code.
int rendaloKeyPair_loadGroup(RendaloKeyPair* pair);
int rendaloKeyPair_generate(RendaloKeyPair* pair, RendaloRandomFunction random, void* randomContext);
int rendaloKeyPair_writePublic(const RendaloKeyPair* pair, uint8_t out[32]);
// The agreed key with the holder of `peerPublic`.
int rendaloKeyPair_agree(RendaloKeyPair* pair, const uint8_t peerPublic[32], RendaloRandomFunction random,
                         void* randomContext, uint8_t key[32]);
