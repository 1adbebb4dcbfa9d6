// SPDX-License-Identifier: MIT OR GPL-2.0
/* The module's integer names: 8, 16, 32 and 32 bits, as on the 32-bit board. */
#ifndef GLENT_TYPES_H
#define GLENT_TYPES_H

#include <stdint.h>

/* In a namespace of their own: a host's C library may define ulong as 64 bits. */
namespace glent {
typedef uint8_t uchar;
typedef uint16_t ushort;
typedef uint32_t uint;
typedef uint32_t ulong;
} // namespace glent

#endif
