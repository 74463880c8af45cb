// The wildcard rule of FindFiles, shared by the file managers.
#pragma once

namespace HostPrivate
{
	// Matches * (any run) and ? (one character); everything else literally.
	template <typename CharType>
	bool MatchesWildcard(const CharType* Pattern, const CharType* Name)
	{
		const CharType* StarPattern = nullptr;
		const CharType* StarName = nullptr;
		while (*Name)
		{
			if (*Pattern == CharType('*'))
			{
				StarPattern = ++Pattern;
				StarName = Name;
			}
			else if (*Pattern == CharType('?') || *Pattern == *Name)
			{
				++Pattern;
				++Name;
			}
			else if (StarPattern)
			{
				Pattern = StarPattern;
				Name = ++StarName;
			}
			else
			{
				return false;
			}
		}
		while (*Pattern == CharType('*'))
		{
			++Pattern;
		}
		return *Pattern == 0;
	}
}
