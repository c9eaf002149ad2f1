// Little-endian loads and stores of 2, 4 and 8 bytes, the order in which the loader's code index
// keys its codes and the writer's pair tables hold two characters: one memcpy on a little-endian
// machine.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The values a byte takes, for tables indexed by one.
inline constexpr size_t XPM_BYTE_VALUES = 256;

inline uint32_t xpmLoad16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
  } else {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
  }
}

// Stores the low two bytes of value at p, the lower one first.
inline void xpmStore16(uint8_t* p, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    auto bytes = static_cast<uint16_t>(value);
    std::memcpy(p, &bytes, sizeof bytes);
  } else {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
  }
}

inline uint32_t xpmLoad32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
  } else {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

// Stores value at p, its lowest byte first.
inline void xpmStore32(uint8_t* p, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof value; ++i, value >>= 8)
      p[i] = static_cast<uint8_t>(value);
  }
}

inline uint64_t xpmLoad64(const uint8_t* p) {
  uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    for (size_t i = sizeof value; i-- > 0;)
      value = value << 8 | p[i];
  }
  return value;
}

inline void xpmStore64(uint8_t* p, uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof value; ++i, value >>= 8)
      p[i] = static_cast<uint8_t>(value);
  }
}
