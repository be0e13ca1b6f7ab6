#pragma once

#include <cstddef>

// The one random generator of all rendezvous code (an mbedTLS CTR-DRBG fed
// by the entropy collector), for key pairs, ids and PINs. Several rendezvous
// attempts negotiate at once, so every draw runs under one process-wide
// mutex. It lives while anyone holds it: the first holder initialises and
// seeds it, the last one frees it.

// Takes a hold; the first one seeds the generator. Returns 0, or the seeding
// error of the first hold (the generator then refuses every draw).
int rendaloRandom_acquire();
void rendaloRandom_release();

// Fills `out` from the generator, in the form the TLS library takes random
// sources (the context is unused). 0, or an error when nobody holds the
// generator or its seeding failed.
int rendaloRandom_draw(void* unused, unsigned char* out, size_t length);

// Random bytes for ids and PINs: from the generator, else from the kernel
// (getrandom); never all zero. False only when both sources failed.
bool rendaloRandom_nonZeroBytes(unsigned char* out, size_t length);
