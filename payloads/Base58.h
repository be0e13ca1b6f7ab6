#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Base58 with the Bitcoin alphabet, the text form of rendezvous ids and PINs.

// Writes the Base58 text of `length` bytes, each leading zero byte as "1",
// followed by a terminating zero byte, into `out`. Returns false and writes
// nothing when `outSize` cannot hold the text and its terminator.
bool base58Encode(const uint8_t* data, size_t length, char* out, size_t outSize);

// The Base58 text of `length` bytes.
std::string base58Encode(const uint8_t* data, size_t length);

// Reads `text` as one Base58 number (leading "1" digits add nothing, an empty
// text is 0) into `width` bytes, most significant byte first. Returns false,
// leaving `out` unchanged, when the text holds a character outside the
// alphabet or the value does not fit in `width` bytes.
bool base58DecodeNumber(const std::string& text, uint8_t* out, size_t width);
