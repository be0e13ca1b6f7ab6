/*
 * Hands out random bytes from one generator shared by the process, behind one mutex and with a
 * count of its holders. A caller acquires, draws and then releases; a draw without a seeded
 * generator fails, and the non-zero variant then turns to the kernel.
 */
#include "lookup/RendaloRandom.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace {

struct Generator
{
    std::mutex mutex;
    int holders = 0;
    bool seeded = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

Generator& generator()
{
    static Generator* instance = new Generator; // outlives every static destructor
    return *instance;
}

bool allZero(const unsigned char* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

bool kernelRandom(unsigned char* out, size_t length)
{
    size_t done = 0;
    while (done < length)
    {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what is done.
        const ssize_t got = ::getrandom(out + done, length - done, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

int rendaloRandom_acquire()
{
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    // The hold counts even when seeding fails, so it must be released too; later holders get 0
    // without a new attempt to seed.
    if (g.holders++ > 0)
        return 0;
    mbedtls_entropy_init(&g.entropy);
    mbedtls_ctr_drbg_init(&g.drbg);
    const int result = mbedtls_ctr_drbg_seed(&g.drbg, mbedtls_entropy_func, &g.entropy, nullptr, 0);
    g.seeded = result == 0;
    return result;
}

void rendaloRandom_release()
{
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    // A release without a hold is ignored rather than taking the count below zero.
    if (g.holders == 0 || --g.holders > 0)
        return;
    mbedtls_ctr_drbg_free(&g.drbg);
    mbedtls_entropy_free(&g.entropy);
    g.seeded = false;
}

int rendaloRandom_draw(void*, unsigned char* out, size_t length)
{
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.seeded)
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    return mbedtls_ctr_drbg_random(&g.drbg, out, length);
}

bool rendaloRandom_nonZeroBytes(unsigned char* out, size_t length)
{
    // An all-zero draw is possible only for short outputs (a PIN); a few
    // more draws settle it.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        if (rendaloRandom_draw(nullptr, out, length) != 0 && !kernelRandom(out, length))
            return false;
        // A length of 0 counts as all zero and ends in false.
        if (!allZero(out, length))
            return true;
    }
    return false;
}
