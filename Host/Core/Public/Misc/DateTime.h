// Date and time as a count of 100-nanosecond ticks since 0001-01-01 00:00:00.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"

// Holds a moment as one signed 64-bit tick count, so comparing two dates is a plain integer
// comparison. Calendar fields are not stored: the time-of-day getters divide the count down to
// their unit and take the remainder by the next larger one. That arithmetic relies on tick 0 being
// midnight and on a non-negative count, which the tick constructor does not check.
class HOSTCORE_API FDateTime
{
public:
	static constexpr int64 TicksPerMillisecond = 10000;
	static constexpr int64 TicksPerSecond = 10000000;
	static constexpr int64 TicksPerDay = 864000000000LL;
	// Ticks between 0001-01-01 and 1970-01-01.
	static constexpr int64 UnixEpochTicks = 621355968000000000LL;

	constexpr FDateTime() = default;
	constexpr explicit FDateTime(int64 InTicks) : Ticks(InTicks) {}
	FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour = 0, int32 Minute = 0, int32 Second = 0, int32 Millisecond = 0);

	constexpr int64 GetTicks() const { return Ticks; }

	static constexpr FDateTime MinValue() { return FDateTime(0); }
	// The last tick of 9999-12-31, one short of the following midnight.
	static constexpr FDateTime MaxValue() { return FDateTime(3155378975999999999LL); }
	// Local time of the host.
	static FDateTime Now();
	static FDateTime UtcNow();
	static FDateTime FromUnixTimestamp(int64 Seconds) { return FDateTime(UnixEpochTicks + Seconds * TicksPerSecond); }
	// Division truncates toward zero and drops the fraction: 1.9 seconds after the epoch gives 1.
	int64 ToUnixTimestamp() const { return (Ticks - UnixEpochTicks) / TicksPerSecond; }

	void GetDate(int32& OutYear, int32& OutMonth, int32& OutDay) const;
	// At 90061 seconds (one day, 01:01:01) the division gives 25 whole hours, and 25 % 24 leaves
	// 1.
	int32 GetHour() const { return static_cast<int32>((Ticks / (TicksPerSecond * 3600)) % 24); }
	int32 GetMinute() const { return static_cast<int32>((Ticks / (TicksPerSecond * 60)) % 60); }
	int32 GetSecond() const { return static_cast<int32>((Ticks / TicksPerSecond) % 60); }
	int32 GetMillisecond() const { return static_cast<int32>((Ticks / TicksPerMillisecond) % 1000); }

	// "YYYY.MM.DD-HH.MM.SS".
	FString ToString() const;
	// %Y %m %d %H %M %S %s (milliseconds) and %% are replaced; other text is kept.
	FString ToString(const TCHAR* Format) const;

	constexpr bool operator==(const FDateTime& O) const { return Ticks == O.Ticks; }
	constexpr bool operator!=(const FDateTime& O) const { return Ticks != O.Ticks; }
	constexpr bool operator<(const FDateTime& O) const { return Ticks < O.Ticks; }
	constexpr bool operator<=(const FDateTime& O) const { return Ticks <= O.Ticks; }
	constexpr bool operator>(const FDateTime& O) const { return Ticks > O.Ticks; }
	constexpr bool operator>=(const FDateTime& O) const { return Ticks >= O.Ticks; }

private:
	int64 Ticks = 0;
};
