// Stat ids name timed scopes for a profiler; this host has no profiler, so every id is empty.
#pragma once

struct TStatId
{
	constexpr bool IsValidStat() const { return false; }
	constexpr bool operator==(const TStatId&) const { return true; }
};
