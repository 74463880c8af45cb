/*
 * Converts between calendar fields and a tick count that starts at 0001-01-01, and formats the
 * result. Both day helpers count years from March, which puts the leap day at the end of the year,
 * and work in 400-year blocks of 146097 days. The constructor turns fields into ticks, and
 * ToString takes them apart again.
 */
#include "Misc/DateTime.h"

#include <chrono>
#include <ctime>

namespace
{
	// Days from 0001-01-01 to the given civil date (proleptic Gregorian calendar).
	int64 DaysFromCivil(int64 Year, int64 Month, int64 Day)
	{
		// January and February belong to the previous year: 1970-01-01 is computed as day 306 of
		// 1969, and the result is 719162.
		Year -= Month <= 2;
		// Division truncates toward zero, so negative years are shifted first to round down: -1
		// falls in era -1, not 0.
		const int64 Era = (Year >= 0 ? Year : Year - 399) / 400;
		const int64 YearOfEra = Year - Era * 400;
		const int64 DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
		const int64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
		// 719468 is 1970-03-01 minus 0000-03-01; shift so that 0001-01-01 is day 0.
		return Era * 146097 + DayOfEra - 719468 + 719162;
	}

	// Inverse of DaysFromCivil: 719162 becomes 719468, era 4, year of era 369 and day of year 306,
	// which gives 1970-01-01.
	void CivilFromDays(int64 Days, int32& OutYear, int32& OutMonth, int32& OutDay)
	{
		Days += 719468 - 719162;
		const int64 Era = (Days >= 0 ? Days : Days - 146096) / 146097;
		const int64 DayOfEra = Days - Era * 146097;
		const int64 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
		const int64 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
		const int64 MonthPrime = (5 * DayOfYear + 2) / 153;
		OutDay = static_cast<int32>(DayOfYear - (153 * MonthPrime + 2) / 5 + 1);
		OutMonth = static_cast<int32>(MonthPrime < 10 ? MonthPrime + 3 : MonthPrime - 9);
		OutYear = static_cast<int32>(YearOfEra + Era * 400 + (OutMonth <= 2));
	}
}

FDateTime::FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second, int32 Millisecond)
	: Ticks(DaysFromCivil(Year, Month, Day) * TicksPerDay + (static_cast<int64>(Hour) * 3600 + Minute * 60 + Second) * TicksPerSecond + static_cast<int64>(Millisecond) * TicksPerMillisecond)
{
}

FDateTime FDateTime::UtcNow()
{
	const auto Since = std::chrono::system_clock::now().time_since_epoch();
	const int64 Micro = std::chrono::duration_cast<std::chrono::microseconds>(Since).count();
	// Ten ticks to the microsecond, so one tick is 100 nanoseconds.
	return FDateTime(UnixEpochTicks + Micro * 10);
}

FDateTime FDateTime::Now()
{
	const FDateTime Utc = UtcNow();
	const std::time_t Seconds = static_cast<std::time_t>(Utc.ToUnixTimestamp());
	std::tm Local{};
	localtime_r(&Seconds, &Local);
	// The offset, in seconds east of UTC, is added to the ticks themselves. The result holds local
	// wall time and no longer says which zone it came from.
	return FDateTime(Utc.Ticks + static_cast<int64>(Local.tm_gmtoff) * TicksPerSecond);
}

void FDateTime::GetDate(int32& OutYear, int32& OutMonth, int32& OutDay) const
{
	CivilFromDays(Ticks / TicksPerDay, OutYear, OutMonth, OutDay);
}

FString FDateTime::ToString() const
{
	return ToString(u"%Y.%m.%d-%H.%M.%S");
}

FString FDateTime::ToString(const TCHAR* Format) const
{
	int32 Year = 0, Month = 0, Day = 0;
	GetDate(Year, Month, Day);
	FString Result;
	for (const TCHAR* Cursor = Format; Cursor && *Cursor; ++Cursor)
	{
		// A '%' at the very end is copied as text; stepping past it would carry the loop beyond
		// the terminator. A null format gives an empty string.
		if (*Cursor != u'%' || Cursor[1] == 0)
		{
			Result += *Cursor;
			continue;
		}
		++Cursor;
		switch (*Cursor)
		{
		case u'Y': Result += FString::Printf(u"%04d", Year); break;
		case u'm': Result += FString::Printf(u"%02d", Month); break;
		case u'd': Result += FString::Printf(u"%02d", Day); break;
		case u'H': Result += FString::Printf(u"%02d", GetHour()); break;
		case u'M': Result += FString::Printf(u"%02d", GetMinute()); break;
		case u'S': Result += FString::Printf(u"%02d", GetSecond()); break;
		// Milliseconds, padded to three digits: 7 becomes "007".
		case u's': Result += FString::Printf(u"%03d", GetMillisecond()); break;
		case u'%': Result += u'%'; break;
		default:
			// Unknown codes stay visible, so "%q" comes out as "%q".
			Result += u'%';
			Result += *Cursor;
			break;
		}
	}
	return Result;
}
