// Stat ids name timed scopes for a profiler; this host has no profiler, so every id is empty.
#pragma once

struct TStatId
{
	constexpr bool IsValidStat() const { return false; }
	constexpr bool operator==(const TStatId&) const { return true; }
};

// Inside a GetStatId() body: returns the (empty) id of the named stat.
#define RETURN_QUICK_DECLARE_CYCLE_STAT(StatName, GroupName) return TStatId()
