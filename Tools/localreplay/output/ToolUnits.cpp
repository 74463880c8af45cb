/*
 * Converts between text that people read or type and the numbers the tool works with: durations,
 * byte sizes, counts, dates with their UTC offset, and base64. The duration and size parsers share
 * ParseNumber, return false for text they do not accept and write their output only on success.
 * The formatters return a string and show a dash or nothing for some unknown values. Dates with an
 * offset go through LocalDateTimeToEpoch, which depends on the time zone of the process.
 */
#include "output/ToolUnits.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace LocalReplayTool
{
	namespace
	{
		bool IsDigit(char C) { return C >= '0' && C <= '9'; }

		// A non-negative decimal number with an optional fraction; advances Pos past it.
		bool ParseNumber(std::string_view Text, size_t& Pos, double& Out)
		{
			const size_t Start = Pos;
			double Value = 0.0;
			while (Pos < Text.size() && IsDigit(Text[Pos]))
			{
				Value = Value * 10.0 + (Text[Pos] - '0');
				++Pos;
			}
			if (Pos < Text.size() && Text[Pos] == '.')
			{
				++Pos;
				double Scale = 0.1;
				while (Pos < Text.size() && IsDigit(Text[Pos]))
				{
					Value += (Text[Pos] - '0') * Scale;
					Scale *= 0.1;
					++Pos;
				}
			}
			// "5." and ".5" are both numbers, while an empty run or a lone dot is not. Signs and
			// exponents are never consumed, so "-1" fails here.
			const std::string_view Taken = Text.substr(Start, Pos - Start);
			if (Taken.empty() || Taken == ".")
			{
				return false;
			}
			Out = Value;
			return true;
		}

		bool ToMilliseconds(double Ms, uint32_t& OutMs)
		{
			const double Rounded = std::round(Ms);
			// Written as a negated comparison so that NaN is refused too. The upper limit is
			// 4294967295 ms, or 1193:02:47.295.
			if (!(Rounded >= 0.0) || Rounded > static_cast<double>(std::numeric_limits<uint32_t>::max()))
			{
				return false;
			}
			OutMs = static_cast<uint32_t>(Rounded);
			return true;
		}

		// "h:mm:ss(.fff)" or "m:ss(.fff)".
		bool ParseClock(std::string_view Text, uint32_t& OutMs)
		{
			double Parts[3] = {};
			int NumParts = 0;
			size_t Pos = 0;
			while (true)
			{
				// Refuses a fourth field before it could be stored past the end of Parts.
				if (NumParts == 3)
				{
					return false;
				}
				double Value = 0.0;
				if (!ParseNumber(Text, Pos, Value))
				{
					return false;
				}
				Parts[NumParts++] = Value;
				if (Pos == Text.size())
				{
					break;
				}
				if (Text[Pos] != ':')
				{
					return false;
				}
				++Pos;
			}
			if (NumParts < 2)
			{
				return false;
			}
			for (int i = 0; i + 1 < NumParts; ++i)
			{
				// Only the last field may have a fraction: "1:30.5" is accepted and "1.5:30" is
				// not.
				if (Parts[i] != std::floor(Parts[i]))
				{
					return false;
				}
			}
			double Seconds = 0.0;
			for (int i = 0; i < NumParts; ++i)
			{
				// Each step moves the earlier fields up by a factor of 60: "1:02:03.5" goes 1, 62,
				// 3723.5 seconds. Fields are not limited to 59, so "90:00" is 5400 seconds.
				Seconds = Seconds * 60.0 + Parts[i];
			}
			return ToMilliseconds(Seconds * 1000.0, OutMs);
		}

		void AppendFormat(std::string& Out, const char* Format, double Value)
		{
			char Buffer[64];
			std::snprintf(Buffer, sizeof(Buffer), Format, Value);
			Out += Buffer;
		}
	}

	bool ParseDurationMs(std::string_view Text, uint32_t& OutMs)
	{
		if (Text.empty())
		{
			return false;
		}
		if (Text.find(':') != std::string_view::npos)
		{
			return ParseClock(Text, OutMs);
		}

		// Adds up pairs of number and unit, in any order: "1h30m" is 3600000 + 1800000 = 5400000
		// ms.
		double TotalMs = 0.0;
		size_t Pos = 0;
		bool bAnyUnit = false;
		while (Pos < Text.size())
		{
			double Value = 0.0;
			if (!ParseNumber(Text, Pos, Value))
			{
				return false;
			}
			const size_t UnitStart = Pos;
			// The unit is everything up to the next digit or dot, spaces included, so "1h 30m"
			// yields the unit "h " and is refused.
			while (Pos < Text.size() && !IsDigit(Text[Pos]) && Text[Pos] != '.')
			{
				++Pos;
			}
			const std::string_view Unit = Text.substr(UnitStart, Pos - UnitStart);
			double Scale = 0.0;
			if (Unit.empty())
			{
				// A bare number is seconds, and only on its own.
				if (bAnyUnit || Pos != Text.size() || UnitStart != Text.size())
				{
					// Refuses "1m30", where a unit came earlier, and "1.2.3", where a second dot
					// ends the number before the text does.
					return false;
				}
				Scale = 1000.0;
			}
			else if (Unit == "ms")
			{
				Scale = 1.0;
			}
			else if (Unit == "s" || Unit == "sec")
			{
				Scale = 1000.0;
			}
			else if (Unit == "m" || Unit == "min")
			{
				Scale = 60000.0;
			}
			else if (Unit == "h")
			{
				Scale = 3600000.0;
			}
			else
			{
				return false;
			}
			bAnyUnit = bAnyUnit || !Unit.empty();
			TotalMs += Value * Scale;
		}
		return ToMilliseconds(TotalMs, OutMs);
	}

	bool ParseByteSize(std::string_view Text, uint64_t& OutBytes)
	{
		// A rate is read as a plain size, so "10MB/s" and "10MB" give the same value.
		if (Text.size() >= 2 && Text.substr(Text.size() - 2) == "/s")
		{
			Text.remove_suffix(2);
		}
		size_t Pos = 0;
		double Value = 0.0;
		if (!ParseNumber(Text, Pos, Value))
		{
			return false;
		}
		std::string_view Unit = Text.substr(Pos);
		if (!Unit.empty() && Unit.front() == ' ')
		{
			Unit.remove_prefix(1);
		}
		// Units are powers of 1024 however they are spelled: "1.5k", "1.5KB" and "1.5 KiB" all
		// give 1536. One space before the unit is allowed, and a lowercase "b" is not accepted.
		double Scale = 1.0;
		if (Unit.empty() || Unit == "B")
		{
			Scale = 1.0;
		}
		else
		{
			const char Prefix = Unit.front();
			const std::string_view Rest = Unit.substr(1);
			if (!(Rest.empty() || Rest == "B" || Rest == "iB"))
			{
				return false;
			}
			switch (Prefix)
			{
			case 'k':
			case 'K':
				Scale = 1024.0;
				break;
			case 'm':
			case 'M':
				Scale = 1024.0 * 1024.0;
				break;
			case 'g':
			case 'G':
				Scale = 1024.0 * 1024.0 * 1024.0;
				break;
			default:
				return false;
			}
		}
		const double Bytes = std::round(Value * Scale);
		// The limit lies below the largest int64_t, about 9.22e18, so an accepted size can also be
		// passed to functions that take a signed count, such as FormatBytes.
		if (!(Bytes >= 0.0) || Bytes > 9.0e18)
		{
			return false;
		}
		OutBytes = static_cast<uint64_t>(Bytes);
		return true;
	}

	std::string FormatBytes(int64_t Bytes)
	{
		if (Bytes < 0)
		{
			return "-";
		}
		if (Bytes < 1024)
		{
			return std::to_string(Bytes) + " B";
		}
		static const char* const Units[] = {"KiB", "MiB", "GiB", "TiB"};
		double Value = static_cast<double>(Bytes) / 1024.0;
		int UnitIndex = 0;
		// Stops at the last unit, so larger values just grow in front of it: 2048 TiB stays as it
		// is.
		while (Value >= 1024.0 && UnitIndex < 3)
		{
			Value /= 1024.0;
			++UnitIndex;
		}
		std::string Out;
		// Keeps about three significant digits: 1536 bytes give "1.50 KiB", 10240 give "10.0 KiB"
		// and 104857600 give "100 MiB".
		AppendFormat(Out, Value < 10.0 ? "%.2f" : (Value < 100.0 ? "%.1f" : "%.0f"), Value);
		return Out + " " + Units[UnitIndex];
	}

	std::string FormatCount(int64_t Value)
	{
		const bool bNegative = Value < 0;
		// Negating after the cast to unsigned gives the right magnitude for the lowest int64_t as
		// well, where a signed negation would overflow.
		std::string Digits = std::to_string(bNegative ? -static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value));
		std::string Out;
		const size_t Lead = Digits.size() % 3;
		for (size_t i = 0; i < Digits.size(); ++i)
		{
			// Lead is the size of the first, possibly short, group. For 1234567 it is 1, so commas
			// go before indexes 1 and 4: "1,234,567". Adding 3 first keeps the unsigned
			// subtraction from wrapping.
			if (i != 0 && (i + 3 - Lead) % 3 == 0)
			{
				Out += ',';
			}
			Out += Digits[i];
		}
		return bNegative ? "-" + Out : Out;
	}

	std::string FormatReplayTime(uint64_t Ms)
	{
		// 3723004 ms becomes "1:02:03.004", and 65250 ms becomes "1:05.250" without an hour field.
		// Hours are not wrapped into days.
		const uint64_t Hours = Ms / 3600000;
		const uint64_t Minutes = (Ms / 60000) % 60;
		const uint64_t Seconds = (Ms / 1000) % 60;
		const uint64_t Millis = Ms % 1000;
		char Buffer[64];
		if (Hours > 0)
		{
			std::snprintf(Buffer, sizeof(Buffer), "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(Hours), static_cast<unsigned long long>(Minutes),
				static_cast<unsigned long long>(Seconds), static_cast<unsigned long long>(Millis));
		}
		else
		{
			std::snprintf(Buffer, sizeof(Buffer), "%llu:%02llu.%03llu", static_cast<unsigned long long>(Minutes), static_cast<unsigned long long>(Seconds),
				static_cast<unsigned long long>(Millis));
		}
		return Buffer;
	}

	std::string FormatSecondsMs(int64_t Ms)
	{
		// A negative value comes back as the bare number, while 1500 becomes "+1.500 s".
		if (Ms < 0)
		{
			return std::to_string(Ms);
		}
		char Buffer[64];
		std::snprintf(Buffer, sizeof(Buffer), "+%lld.%03lld s", static_cast<long long>(Ms / 1000), static_cast<long long>(Ms % 1000));
		return Buffer;
	}

	std::string FormatElapsed(double Seconds)
	{
		std::string Out;
		// Catches NaN as well as negative times.
		if (!(Seconds >= 0.0))
		{
			return "-";
		}
		if (Seconds < 0.001)
		{
			AppendFormat(Out, "%.0f us", Seconds * 1.0e6);
		}
		else if (Seconds < 1.0)
		{
			AppendFormat(Out, Seconds < 0.01 ? "%.2f ms" : "%.1f ms", Seconds * 1000.0);
		}
		else if (Seconds < 120.0)
		{
			AppendFormat(Out, Seconds < 10.0 ? "%.2f s" : "%.1f s", Seconds);
		}
		else
		{
			// From two minutes on the fraction is cut, not rounded: 125.9 gives "2 min 5 s".
			const long long Whole = static_cast<long long>(Seconds);
			Out = std::to_string(Whole / 60) + " min " + std::to_string(Whole % 60) + " s";
		}
		return Out;
	}

	std::string FormatRate(double Bytes, double Seconds)
	{
		// Without this a zero time would divide to infinity or NaN, which cannot be converted to
		// int64_t.
		if (!(Seconds > 0.0))
		{
			return "-";
		}
		return FormatBytes(static_cast<int64_t>(Bytes / Seconds)) + "/s";
	}

	bool LocalDateTimeToEpoch(const FDateTime& LocalTime, int64_t& OutEpochMs, int32_t& OutOffsetSeconds)
	{
		// Zero ticks stand for a date that is not set.
		if (LocalTime.GetTicks() == 0)
		{
			return false;
		}
		// The wall-clock fields, read as if the ticks were UTC, then placed in the local zone.
		const int64_t WallMs = (LocalTime.GetTicks() - FDateTime::FromUnixTimestamp(0).GetTicks()) / (FDateTime::TicksPerSecond / 1000);
		// Rounds down for times before 1970 too, where plain division would round towards zero.
		// For -1500 ms this gives -2 seconds, and the 500 ms left over are added back to the
		// result below.
		const int64_t FloorSeconds = WallMs >= 0 ? WallMs / 1000 : -((-WallMs + 999) / 1000);
		const time_t WallSeconds = static_cast<time_t>(FloorSeconds);
		struct tm Fields = {};
		if (gmtime_r(&WallSeconds, &Fields) == nullptr)
		{
			return false;
		}
		// gmtime_r has set this to 0, meaning standard time. With -1, mktime works out from the
		// local zone's rules whether summer time applied; otherwise summer dates could come out an
		// hour off.
		Fields.tm_isdst = -1;
		const time_t Instant = mktime(&Fields);
		struct tm Local = {};
		if (Instant == static_cast<time_t>(-1) || localtime_r(&Instant, &Local) == nullptr)
		{
			return false;
		}
		OutEpochMs = static_cast<int64_t>(Instant) * 1000 + (WallMs - FloorSeconds * 1000);
		// The offset is the one in force at that instant, not today's.
		OutOffsetSeconds = static_cast<int32_t>(Local.tm_gmtoff);
		return true;
	}

	std::string FormatUtcOffset(int32_t OffsetSeconds)
	{
		// The sign is taken off before dividing so it is printed just once: -12600 seconds give
		// "-03:30". Seconds left over from a whole minute are dropped.
		const int32_t Minutes = (OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds) / 60;
		char Buffer[16];
		std::snprintf(Buffer, sizeof(Buffer), "%c%02d:%02d", OffsetSeconds < 0 ? '-' : '+', Minutes / 60, Minutes % 60);
		return Buffer;
	}

	std::string FormatDateTime(const FDateTime& Time)
	{
		int64_t EpochMs = 0;
		int32_t Offset = 0;
		if (!LocalDateTimeToEpoch(Time, EpochMs, Offset))
		{
			// A set date that cannot be placed in the local zone is still shown, only without an
			// offset.
			return Time.GetTicks() == 0 ? "-" : Time.ToString(u"%Y-%m-%d %H:%M:%S").ToUtf8();
		}
		return Time.ToString(u"%Y-%m-%d %H:%M:%S").ToUtf8() + " " + FormatUtcOffset(Offset);
	}

	std::string FormatDateTimeIsoWithOffset(const FDateTime& Time)
	{
		int64_t EpochMs = 0;
		int32_t Offset = 0;
		if (!LocalDateTimeToEpoch(Time, EpochMs, Offset))
		{
			// An empty string covers both an unset date and a failed conversion, so the time is
			// never given without its offset here.
			return std::string();
		}
		return FormatDateTimeIso(Time) + FormatUtcOffset(Offset);
	}

	std::string FormatDateTimeIso(const FDateTime& Time)
	{
		if (Time.GetTicks() == 0)
		{
			return std::string();
		}
		return Time.ToString(u"%Y-%m-%dT%H:%M:%S.%s").ToUtf8();
	}

	std::string EncodeBase64(const TArray<uint8>& Data)
	{
		static const char* const Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		std::string Out;
		int32 i = 0;
		for (; i + 2 < Data.Num(); i += 3)
		{
			// Packs three bytes into 24 bits and reads them as four groups of six, highest first:
			// "Man" becomes "TWFu".
			const uint32 V = (Data[i] << 16) | (Data[i + 1] << 8) | Data[i + 2];
			Out += Alphabet[(V >> 18) & 63];
			Out += Alphabet[(V >> 12) & 63];
			Out += Alphabet[(V >> 6) & 63];
			Out += Alphabet[V & 63];
		}
		if (i < Data.Num())
		{
			// One or two bytes are left over. The missing ones count as zero bits and '=' fills
			// the group up to four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
			const bool bTwo = i + 1 < Data.Num();
			const uint32 V = (Data[i] << 16) | (bTwo ? Data[i + 1] << 8 : 0);
			Out += Alphabet[(V >> 18) & 63];
			Out += Alphabet[(V >> 12) & 63];
			Out += bTwo ? Alphabet[(V >> 6) & 63] : '=';
			Out += '=';
		}
		return Out;
	}
}
