// 128-bit identifier made of four 32-bit parts A, B, C, D.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"

namespace EGuidFormats
{
	enum class Type
	{
		// 32 upper-case hexadecimal digits: A, B, C, D as %08X each.
		Digits = 0,
		// 00000000-0000-0000-0000-000000000000
		DigitsWithHyphens = 1,
	};
}

struct HOSTCORE_API FGuid
{
	uint32 A = 0;
	uint32 B = 0;
	uint32 C = 0;
	uint32 D = 0;

	constexpr FGuid() = default;
	constexpr FGuid(uint32 InA, uint32 InB, uint32 InC, uint32 InD) : A(InA), B(InB), C(InC), D(InD) {}

	static FGuid NewGuid();
	// All zeros is the reserved invalid value, which is also what default construction and
	// Invalidate() give.
	bool IsValid() const { return (A | B | C | D) != 0; }
	void Invalidate() { A = B = C = D = 0; }
	FString ToString(EGuidFormats::Type Format = EGuidFormats::Type::Digits) const;
	static bool Parse(const FString& Text, FGuid& OutGuid);

	constexpr bool operator==(const FGuid& O) const { return A == O.A && B == O.B && C == O.C && D == O.D; }
	constexpr bool operator!=(const FGuid& O) const { return !(*this == O); }
	constexpr bool operator<(const FGuid& O) const
	{
		// The first differing part decides, A being most significant: (1, 9, 0, 0) sorts before
		// (2, 0, 0, 0).
		return A != O.A ? A < O.A : B != O.B ? B < O.B : C != O.C ? C < O.C : D < O.D;
	}
};

inline uint32 GetTypeHash(const FGuid& Guid)
{
	// Different multipliers make the hash depend on which part holds a value; with a bare XOR,
	// equal parts would cancel out, as in 5 ^ 5 = 0. The unsigned products wrap.
	return Guid.A ^ (Guid.B * 0x9E3779B1u) ^ (Guid.C * 0x85EBCA77u) ^ (Guid.D * 0xC2B2AE3Du);
}
