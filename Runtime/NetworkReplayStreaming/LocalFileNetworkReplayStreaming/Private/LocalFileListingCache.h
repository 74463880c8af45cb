// What listings have read of each replay file, kept in memory for every streamer of the process and
// in a small file of each demo folder for the next process, so that an unchanged file is not read
// again. An entry counts only while the file's stamp (size, modification and change times, device
// and inode) is the one it was read with; a file changed so recently that the file system's coarse
// clock could give its next change the same stamp is never kept.
#pragma once

#include "CoreMinimal.h"
#include "NetworkReplayStreamingTypes.h"
#include "Serialization/Archive.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What a listing takes from one replay file's index; bListed false for a file the listing leaves
// out (damaged, truncated, foreign). Stream.Name is not kept: it is the file's own name.
struct FListedReplay
{
	bool bListed = false;
	uint32 NetworkVersion = 0;
	FNetworkReplayStreamInfo Stream;
};

class FReplayListingCache
{
	struct FFolder;

public:
	// Folders kept in memory; the one listed longest ago goes first.
	static constexpr size_t MaxFolders = 8;

	static FReplayListingCache& Get();

	// One listing of one folder: the folder's entries are loaded from its cache file if memory
	// holds none, and the file is written again at the end when the listing changed them.
	class FListing
	{
	public:
		FListing(FReplayListingCache& Cache, const FString& DemoPath);
		~FListing();
		FListing(const FListing&) = delete;
		FListing& operator=(const FListing&) = delete;

		// Names are the files' names in the folder. Find and Store mark a name as found by this
		// listing; the entries of names no listing call marked are dropped at its end. Find gives
		// what the cache holds of Name, for the caller to use only while the file's stamp is the
		// entry's.
		struct FKnown
		{
			FFileStamp Stamp;
			FListedReplay Replay;
		};
		std::optional<FKnown> Find(std::u16string_view Name);
		void Store(std::u16string_view Name, const FFileStamp& Stamp, const FListedReplay& Replay);

	private:
		FReplayListingCache& Cache;
		FString DemoPath;
		std::string FolderKey;
		// The folder's entries, held for the whole listing even if other listings push the folder
		// out of memory meanwhile.
		std::shared_ptr<FFolder> Folder;
		int64 StartNs = 0;
		uint64 ListingId = 0;
		// Where in the folder's ordered entries the next name is looked for first.
		size_t Cursor = 0;
		bool bFoundAny = false;
	};

	// Forgets every folder held in memory (the cache files stay): for a host that needs the
	// memory back, and to list as a new process would.
	static void ForgetMemory();

	// The bytes of a cache file holding Entries, and their reverse; false (nothing taken) for bytes
	// that are not a whole, intact cache file of this version. Exposed for tests.
	struct FEntry
	{
		FFileStamp Stamp;
		FListedReplay Replay;
		// The listing that last found the file.
		uint64 FoundIn = 0;
		// Its place in its folder's Ordered entries, when it has one.
		size_t Order = 0;
	};
	// Looked up by a view of the name, with no string made for it.
	struct FNameHash
	{
		using is_transparent = void;
		size_t operator()(std::u16string_view Name) const { return std::hash<std::u16string_view>{}(Name); }
	};
	using FEntries = std::unordered_map<std::u16string, FEntry, FNameHash, std::equal_to<>>;
	// The file holds the entries in name order. Decode also gives them in the file's order
	// (OutOrder means nothing when it returns false).
	static void Encode(const FEntries& Entries, std::vector<uint8>& Out);
	static bool Decode(TArrayView<const uint8> Bytes, FEntries& Out, std::vector<FEntries::value_type*>* OutOrder = nullptr);

private:
	struct FFolder
	{
		FEntries Entries;
		// The entries in name order, which is the order listings find the files in (the file
		// manager's): a listing meets them one after another, without a hash look-up's scattered
		// reads of memory. Emptied when an entry goes (its pointer would dangle); made again from
		// the cache file and at every write of it.
		std::vector<FEntries::value_type*> Ordered;
		uint64 LastUse = 0;
		// Entries changed since the folder's cache file was read or written.
		bool bChanged = false;
		bool bHadFile = false;
		// This process looked for temporaries that killed writers left beside the cache file.
		bool bSwept = false;
	};

	static int64 NowNs();
	// Entries in name order.
	static std::vector<FEntries::value_type*> InNameOrder(FEntries& Entries);
	static void EncodeOrdered(const std::vector<const FEntries::value_type*>& Ordered, std::vector<uint8>& Out);
	// Takes Ordered as Folder's, numbering each entry's place.
	static void SetOrder(FFolder& Folder, std::vector<FEntries::value_type*>&& Ordered);
	std::shared_ptr<FFolder> TakeFolder(const std::string& Folder, const FString& DemoPath);
	void FinishListing(const FString& DemoPath, FFolder& Entries, uint64 ListingId, bool bFoundAny);
	// Deletes the temporaries of the folder's cache file older than a writer ever takes (what a
	// writer killed before its move left).
	static void DeleteStaleTemporaries(const FString& DemoPath);

	std::mutex Mutex;
	std::unordered_map<std::string, std::shared_ptr<FFolder>> Folders;
	uint64 UseCount = 0;
};
