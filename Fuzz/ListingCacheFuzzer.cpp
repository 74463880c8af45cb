// libFuzzer target for the listing cache file: any byte string is what a demo folder's cache file
// holds. It must never crash, read outside its bytes or allocate without bound; bytes it takes
// must give entries that write and read back as the same entries, and bytes it refuses must give
// none (a refused file is no cache at all).
#include "LocalFileListingCache.h"

#include <cstdio>
#include <cstdlib>

namespace
{
	[[noreturn]] void Fail(const char* What)
	{
		std::fprintf(stderr, "listing cache: %s\n", What);
		std::abort();
	}

	bool SameEntries(const FReplayListingCache::FEntries& A, const FReplayListingCache::FEntries& B)
	{
		if (A.size() != B.size())
		{
			return false;
		}
		for (const auto& [Name, Entry] : A)
		{
			const auto Found = B.find(Name);
			if (Found == B.end())
			{
				return false;
			}
			const FListedReplay& X = Entry.Replay;
			const FListedReplay& Y = Found->second.Replay;
			if (!(Entry.Stamp == Found->second.Stamp) || X.bListed != Y.bListed || X.NetworkVersion != Y.NetworkVersion || !(X.Stream.FriendlyName == Y.Stream.FriendlyName) ||
				X.Stream.Timestamp.GetTicks() != Y.Stream.Timestamp.GetTicks() || X.Stream.SizeInBytes != Y.Stream.SizeInBytes || X.Stream.LengthInMS != Y.Stream.LengthInMS ||
				X.Stream.Changelist != Y.Stream.Changelist || X.Stream.bIsLive != Y.Stream.bIsLive)
			{
				return false;
			}
		}
		return true;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
	FReplayListingCache::FEntries Entries;
	if (!FReplayListingCache::Decode(TArrayView<const uint8>(Data, static_cast<int32>(Size)), Entries))
	{
		if (!Entries.empty())
		{
			Fail("refused bytes gave entries");
		}
		return 0;
	}
	std::vector<uint8> Written;
	FReplayListingCache::Encode(Entries, Written);
	FReplayListingCache::FEntries Again;
	if (!FReplayListingCache::Decode(TArrayView<const uint8>(Written.data(), static_cast<int32>(Written.size())), Again) || !SameEntries(Entries, Again))
	{
		Fail("taken entries did not write and read back");
	}
	return 0;
}
