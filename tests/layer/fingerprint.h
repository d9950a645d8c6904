// The answer the test peer gives to plain data: proves that dwData and every
// byte arrived as sent.
#ifndef TOLVANE_TESTS_LAYER_FINGERPRINT_H
#define TOLVANE_TESTS_LAYER_FINGERPRINT_H

#include <cstddef>
#include <cstdint>

inline int32_t Fingerprint(uint64_t dw_data, const void *bytes, size_t count)
{
    uint32_t hash = 2166136261u ^ static_cast<uint32_t>(dw_data);
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ p[i]) * 16777619u;
    }
    return static_cast<int32_t>(hash & 0x7fffffff) ^ static_cast<int32_t>(count);
}

#endif
