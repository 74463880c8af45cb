// Parsing and printing of the units the tool shows people: durations, byte sizes, rates and dates.
// Tables use these human forms; JSON output always carries the exact numbers instead.
//
// Pure functions; any thread.
#pragma once

#include "CoreMinimal.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace LocalReplayTool
{
	// "90" (seconds), "1.5s", "500ms", "10m", "2min", "1h", "1m30s", "1:30", "1:02:03.5".
	// False for anything else, negative values or more than 2^32-1 milliseconds.
	bool ParseDurationMs(std::string_view Text, uint32_t& OutMs);

	// "4096", "64K", "64KiB", "1.5M", "2MB", "1G"; K, M and G are powers of 1024, with or without
	// "B"/"iB". A trailing "/s" is accepted so that rates read naturally ("64K/s").
	bool ParseByteSize(std::string_view Text, uint64_t& OutBytes);

	// "512 B", "1.5 KiB", "11.9 MiB", "2.00 GiB".
	std::string FormatBytes(int64_t Bytes);
	// "12,683,211".
	std::string FormatCount(int64_t Value);
	// Replay times: "0:06.123", "10:00.000", "1:02:03.500".
	std::string FormatReplayTime(uint64_t Ms);
	// Signed offsets such as a seek's extra time: "+7.500 s", "-1".
	std::string FormatSecondsMs(int64_t Ms);
	// Real durations: "850 us", "12.3 ms", "1.25 s", "2 min 5 s".
	std::string FormatElapsed(double Seconds);
	// "14.1 MiB/s"; "-" when Seconds is not positive.
	std::string FormatRate(double Bytes, double Seconds);
	// Replay files store the recording machine's wall-clock time without a zone. The tool reads it
	// in this machine's time zone (TZ): the instant in milliseconds since 1970-01-01 UTC, and the
	// zone's offset from UTC at that instant in seconds. False for zero ticks.
	bool LocalDateTimeToEpoch(const FDateTime& LocalTime, int64_t& OutEpochMs, int32_t& OutOffsetSeconds);
	// Standard base64 with padding.
	std::string EncodeBase64(const TArray<uint8>& Data);
	// "2024-05-01 12:34:56 +02:00"; "-" for zero.
	std::string FormatDateTime(const FDateTime& Time);
	// "2024-05-01T12:34:56.789" (as stored, no zone) for JSON; empty for zero.
	std::string FormatDateTimeIso(const FDateTime& Time);
	// "2024-05-01T12:34:56.789+02:00" for JSON; empty for zero.
	std::string FormatDateTimeIsoWithOffset(const FDateTime& Time);
	// "+02:00", "-05:30", "+00:00".
	std::string FormatUtcOffset(int32_t OffsetSeconds);
}
