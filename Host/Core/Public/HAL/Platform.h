// Fixed-width types and text macros shared by every host and module source.
#pragma once

#include <cstddef>
#include <cstdint>

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
using SIZE_T = std::size_t;

// Host text is UTF-16.
using TCHAR = char16_t;
using ANSICHAR = char;
using UTF8CHAR = char;

// Turns a narrow literal made by a macro (#x) into host text.
#define HOST_WIDE_LITERAL_(x) u##x
#define HOST_WIDE_LITERAL(x) HOST_WIDE_LITERAL_(x)

#define HOSTCORE_API __attribute__((visibility("default")))
#define HOST_EXPORT __attribute__((visibility("default")))

inline constexpr int32 INDEX_NONE = -1;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "replay files are little-endian; only little-endian hosts are supported");
