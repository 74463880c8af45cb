// The listing cache, in memory and in each demo folder's cache file.
//
// Cache file, little-endian:
//   magic "LRLS"  version:u32 = 1  count:u32
//   count x entry:
//     name:u16 + UTF-8 bytes (the file's name in the folder)
//     size:i64 modified_ns:i64 changed_ns:i64 device:u64 inode:u64
//     listed:u8; when 1: network_version:u32 changelist:u32 length_ms:u32 live:u8
//                        timestamp_ticks:i64 stream_size:i64 friendly:u16 + UTF-16 units
//   check:u64 (FNV-1a of every byte before it)
// Anything else (another magic or version, a wrong check, a short or long file, a name twice) is
// no cache at all: the folder is read as if it had none, and the file is written anew.
#include "LocalFileListingCache.h"

#include "HAL/FileManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayNames.h"
#include "Misc/Paths.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace
{
	constexpr uint8 Magic[4] = {'L', 'R', 'L', 'S'};
	constexpr uint32 Version = 1;
	// Well above the coarsest time stamps of the usual file systems and the spread between their
	// clock and the system's.
	constexpr int64 SettleNs = 2'000'000'000;
	// A cache file larger than this is not read (a folder of a million replays stays below it).
	constexpr int64 MaxFileBytes = 256ll * 1024 * 1024;
	constexpr int32 MaxNameBytes = 4096;
	constexpr int32 MaxFriendlyUnits = 65535;
	// A cache file's writer takes milliseconds: a temporary this old was left by a killed one.
	constexpr int64 StaleTemporaryNs = 600ll * 1'000'000'000;
	constexpr const TCHAR* TemporarySuffix = u".tmp";

	// Entries whose name or friendly name does not fit the file's fields are left out of it.
	bool FitsTheFile(const std::string& Name, const FReplayListingCache::FEntry& Entry)
	{
		return !Name.empty() && Name.size() <= MaxNameBytes && Entry.Replay.Stream.FriendlyName.Len() <= MaxFriendlyUnits;
	}

	std::string ToUtf8(const std::u16string& Name) { return FString(std::u16string_view(Name)).ToUtf8(); }

	// A new process decodes every name of a large folder's file: plain ASCII names, the usual
	// kind, are widened as they are, without a string between.
	std::u16string NameFromUtf8(const uint8* Bytes, size_t Num)
	{
		std::u16string Name(Num, u'\0');
		for (size_t Index = 0; Index < Num; ++Index)
		{
			if (Bytes[Index] >= 0x80)
			{
				return FString::FromUtf8(std::string_view(reinterpret_cast<const char*>(Bytes), Num)).GetStdString();
			}
			Name[Index] = static_cast<char16_t>(Bytes[Index]);
		}
		return Name;
	}

	uint64 Fnv1a(const uint8* Bytes, size_t Num)
	{
		uint64 Hash = 0xcbf29ce484222325ull;
		for (size_t Index = 0; Index < Num; ++Index)
		{
			Hash = (Hash ^ Bytes[Index]) * 0x100000001b3ull;
		}
		return Hash;
	}

	class FWriter
	{
	public:
		explicit FWriter(std::vector<uint8>& InOut) : Out(InOut) {}
		template <typename T>
		void Put(T Value)
		{
			PutBytes(&Value, sizeof(T));
		}
		void PutBytes(const void* Bytes, size_t Num)
		{
			const size_t At = Out.size();
			Out.resize(At + Num);
			if (Num != 0)
			{
				std::memcpy(Out.data() + At, Bytes, Num);
			}
		}

	private:
		std::vector<uint8>& Out;
	};

	// Reads within the bytes given; once a read would pass their end, every later one fails too.
	class FReader
	{
	public:
		FReader(const uint8* InBytes, size_t InNum) : Bytes(InBytes), Num(InNum) {}
		template <typename T>
		bool Get(T& Value)
		{
			if (!Take(sizeof(T)))
			{
				return false;
			}
			std::memcpy(&Value, Bytes + Pos - sizeof(T), sizeof(T));
			return true;
		}
		const uint8* GetBytes(size_t Count) { return Take(Count) ? Bytes + Pos - Count : nullptr; }
		size_t Remaining() const { return Num - Pos; }

	private:
		bool Take(size_t Count)
		{
			if (bFailed || Count > Num - Pos)
			{
				bFailed = true;
				return false;
			}
			Pos += Count;
			return true;
		}
		const uint8* Bytes;
		size_t Num;
		size_t Pos = 0;
		bool bFailed = false;
	};

	FString CacheFilename(const FString& DemoPath) { return LocalFileReplayNames::GetListingCacheFilename(DemoPath); }
}

FReplayListingCache& FReplayListingCache::Get()
{
	static FReplayListingCache Cache;
	return Cache;
}

void FReplayListingCache::ForgetMemory()
{
	FReplayListingCache& Cache = Get();
	std::lock_guard Lock(Cache.Mutex);
	Cache.Folders.clear();
}

int64 FReplayListingCache::NowNs()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<FReplayListingCache::FEntries::value_type*> FReplayListingCache::InNameOrder(FEntries& Entries)
{
	std::vector<FEntries::value_type*> Ordered;
	Ordered.reserve(Entries.size());
	for (FEntries::value_type& Entry : Entries)
	{
		Ordered.push_back(&Entry);
	}
	std::sort(Ordered.begin(), Ordered.end(), [](const FEntries::value_type* A, const FEntries::value_type* B) { return A->first < B->first; });
	return Ordered;
}

void FReplayListingCache::SetOrder(FFolder& Folder, std::vector<FEntries::value_type*>&& Ordered)
{
	for (size_t Index = 0; Index < Ordered.size(); ++Index)
	{
		Ordered[Index]->second.Order = Index;
	}
	Folder.Ordered = std::move(Ordered);
}

void FReplayListingCache::Encode(const FEntries& Entries, std::vector<uint8>& Out)
{
	std::vector<const FEntries::value_type*> Ordered;
	Ordered.reserve(Entries.size());
	for (const FEntries::value_type& Entry : Entries)
	{
		Ordered.push_back(&Entry);
	}
	std::sort(Ordered.begin(), Ordered.end(), [](const FEntries::value_type* A, const FEntries::value_type* B) { return A->first < B->first; });
	EncodeOrdered(Ordered, Out);
}

void FReplayListingCache::EncodeOrdered(const std::vector<const FEntries::value_type*>& Ordered, std::vector<uint8>& Out)
{
	Out.clear();
	Out.reserve(64 + Ordered.size() * 128);
	FWriter Writer(Out);
	Writer.PutBytes(Magic, 4);
	Writer.Put<uint32>(Version);
	std::vector<std::pair<std::string, const FEntry*>> Fitting;
	Fitting.reserve(Ordered.size());
	for (const FEntries::value_type* Entry : Ordered)
	{
		std::string Utf8 = ToUtf8(Entry->first);
		if (FitsTheFile(Utf8, Entry->second))
		{
			Fitting.emplace_back(std::move(Utf8), &Entry->second);
		}
	}
	Writer.Put<uint32>(static_cast<uint32>(Fitting.size()));
	for (const auto& [Name, EntryPointer] : Fitting)
	{
		const FEntry& Entry = *EntryPointer;
		Writer.Put<uint16>(static_cast<uint16>(Name.size()));
		Writer.PutBytes(Name.data(), Name.size());
		Writer.Put<int64>(Entry.Stamp.Size);
		Writer.Put<int64>(Entry.Stamp.ModifiedNs);
		Writer.Put<int64>(Entry.Stamp.ChangedNs);
		Writer.Put<uint64>(Entry.Stamp.Identity.Device);
		Writer.Put<uint64>(Entry.Stamp.Identity.Inode);
		Writer.Put<uint8>(Entry.Replay.bListed ? 1 : 0);
		if (Entry.Replay.bListed)
		{
			const FNetworkReplayStreamInfo& Stream = Entry.Replay.Stream;
			Writer.Put<uint32>(Entry.Replay.NetworkVersion);
			Writer.Put<uint32>(Stream.Changelist);
			Writer.Put<uint32>(Stream.LengthInMS);
			Writer.Put<uint8>(Stream.bIsLive ? 1 : 0);
			Writer.Put<int64>(Stream.Timestamp.GetTicks());
			Writer.Put<int64>(Stream.SizeInBytes);
			Writer.Put<uint16>(static_cast<uint16>(Stream.FriendlyName.Len()));
			Writer.PutBytes(*Stream.FriendlyName, static_cast<size_t>(Stream.FriendlyName.Len()) * sizeof(TCHAR));
		}
	}
	Writer.Put<uint64>(Fnv1a(Out.data(), Out.size()));
}

bool FReplayListingCache::Decode(TArrayView<const uint8> Bytes, FEntries& Out, std::vector<FEntries::value_type*>* OutOrder)
{
	Out.clear();
	if (OutOrder)
	{
		OutOrder->clear();
	}
	const size_t Num = static_cast<size_t>(Bytes.Num());
	if (Num < 4 + 4 + 4 + 8)
	{
		return false;
	}
	uint64 Check = 0;
	std::memcpy(&Check, Bytes.GetData() + Num - 8, 8);
	if (Check != Fnv1a(Bytes.GetData(), Num - 8))
	{
		return false;
	}
	FReader Reader(Bytes.GetData(), Num - 8);
	const uint8* FoundMagic = Reader.GetBytes(4);
	uint32 FoundVersion = 0;
	uint32 Count = 0;
	if (!FoundMagic || std::memcmp(FoundMagic, Magic, 4) != 0 || !Reader.Get(FoundVersion) || FoundVersion != Version || !Reader.Get(Count) ||
		Count > Reader.Remaining() / (2 + 40 + 1))
	{
		return false;
	}
	Out.reserve(Count);
	for (uint32 Index = 0; Index < Count; ++Index)
	{
		uint16 NameBytes = 0;
		const uint8* Name = Reader.Get(NameBytes) && NameBytes > 0 && NameBytes <= MaxNameBytes ? Reader.GetBytes(NameBytes) : nullptr;
		FEntry Entry;
		uint8 Listed = 0;
		if (!Name || !Reader.Get(Entry.Stamp.Size) || !Reader.Get(Entry.Stamp.ModifiedNs) || !Reader.Get(Entry.Stamp.ChangedNs) || !Reader.Get(Entry.Stamp.Identity.Device) ||
			!Reader.Get(Entry.Stamp.Identity.Inode) || !Reader.Get(Listed) || Listed > 1)
		{
			Out.clear();
			return false;
		}
		Entry.Replay.bListed = Listed == 1;
		if (Entry.Replay.bListed)
		{
			FNetworkReplayStreamInfo& Stream = Entry.Replay.Stream;
			uint8 Live = 0;
			int64 Ticks = 0;
			uint16 FriendlyUnits = 0;
			const uint8* Friendly = nullptr;
			if (!Reader.Get(Entry.Replay.NetworkVersion) || !Reader.Get(Stream.Changelist) || !Reader.Get(Stream.LengthInMS) || !Reader.Get(Live) || Live > 1 || !Reader.Get(Ticks) ||
				!Reader.Get(Stream.SizeInBytes) || Stream.SizeInBytes < 0 || !Reader.Get(FriendlyUnits) || FriendlyUnits > MaxFriendlyUnits ||
				!(Friendly = Reader.GetBytes(static_cast<size_t>(FriendlyUnits) * sizeof(TCHAR))))
			{
				Out.clear();
				return false;
			}
			Stream.bIsLive = Live == 1;
			Stream.Timestamp = FDateTime(Ticks);
			std::u16string Units(FriendlyUnits, u'\0');
			std::memcpy(Units.data(), Friendly, static_cast<size_t>(FriendlyUnits) * sizeof(TCHAR));
			Stream.FriendlyName = FString(std::move(Units));
		}
		const auto [Placed, bNew] = Out.emplace(NameFromUtf8(Name, NameBytes), std::move(Entry));
		if (!bNew)
		{
			Out.clear();
			return false;
		}
		if (OutOrder)
		{
			OutOrder->push_back(&*Placed);
		}
	}
	if (Reader.Remaining() != 0)
	{
		Out.clear();
		return false;
	}
	return true;
}

std::shared_ptr<FReplayListingCache::FFolder> FReplayListingCache::TakeFolder(const std::string& Folder, const FString& DemoPath)
{
	auto Found = Folders.find(Folder);
	if (Found == Folders.end())
	{
		// A folder new to this process starts from its cache file, when it has an intact one.
		auto Loaded = std::make_shared<FFolder>();
		FFileStamp CacheStamp;
		const FString Filename = CacheFilename(DemoPath);
		if (IFileManager::Get().GetFileStamp(Filename, CacheStamp) && CacheStamp.Size <= MaxFileBytes)
		{
			Loaded->bHadFile = true;
			// A link is never followed: it could name a file anywhere.
			if (std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Filename, FILEREAD_NoFollow))
			{
				const int64 Size = Reader->TotalSize();
				if (Size > 0 && Size <= MaxFileBytes)
				{
					TArray<uint8> Bytes;
					Bytes.SetNumUninitialized(static_cast<int32>(Size));
					Reader->Serialize(Bytes.GetData(), Size);
					std::vector<FEntries::value_type*> Order;
					if (!Reader->IsError() && Decode(Bytes, Loaded->Entries, &Order))
					{
						SetOrder(*Loaded, std::move(Order));
					}
					else
					{
						Loaded->Entries.clear();
					}
				}
			}
			// A damaged or foreign file is written anew.
			Loaded->bChanged = Loaded->Entries.empty();
		}
		while (Folders.size() >= MaxFolders)
		{
			Folders.erase(std::min_element(Folders.begin(), Folders.end(), [](const auto& A, const auto& B) { return A.second->LastUse < B.second->LastUse; }));
		}
		Found = Folders.emplace(Folder, std::move(Loaded)).first;
	}
	Found->second->LastUse = ++UseCount;
	return Found->second;
}

void FReplayListingCache::DeleteStaleTemporaries(const FString& DemoPath)
{
	const FString Stem = CacheFilename(DemoPath) + TemporarySuffix;
	TArray<FString> Found;
	IFileManager::Get().FindFiles(Found, Stem + u"-*", true, false);
	const int64 StaleBefore = NowNs() - StaleTemporaryNs;
	for (const FString& Name : Found)
	{
		const FString Temporary = FPaths::Combine(FPaths::GetPath(Stem), Name);
		FFileStamp Stamp;
		if (IFileManager::Get().GetFileStamp(Temporary, Stamp) && std::max(Stamp.ModifiedNs, Stamp.ChangedNs) < StaleBefore)
		{
			IFileManager::Get().Delete(Temporary, false, false, true);
		}
	}
}

void FReplayListingCache::FinishListing(const FString& DemoPath, FFolder& Entries, const uint64 ListingId, const bool bFoundAny)
{
	std::vector<uint8> Bytes;
	bool bSweep = false;
	{
		std::lock_guard Lock(Mutex);
		for (auto It = Entries.Entries.begin(); It != Entries.Entries.end();)
		{
			if (It->second.FoundIn != ListingId)
			{
				It = Entries.Entries.erase(It);
				Entries.Ordered.clear();
				Entries.bChanged = true;
			}
			else
			{
				++It;
			}
		}
		// A folder that has no replays and never had a cache file is left without one (it may not
		// even exist).
		if (!Entries.bChanged || (!bFoundAny && !Entries.bHadFile))
		{
			return;
		}
		SetOrder(Entries, InNameOrder(Entries.Entries));
		EncodeOrdered(std::vector<const FEntries::value_type*>(Entries.Ordered.begin(), Entries.Ordered.end()), Bytes);
		Entries.bChanged = false;
		Entries.bHadFile = true;
		bSweep = !std::exchange(Entries.bSwept, true);
	}
	if (bSweep)
	{
		DeleteStaleTemporaries(DemoPath);
	}

	// Written to a new file of its own beside it, synced, and moved over it, so that a reader never
	// meets half a file, not even after a power cut, and two processes never write into one. The
	// folder is synced too, so that the next process finds the new file. A failure costs only
	// speed: the next process reads the folder's files again.
	const FString Filename = CacheFilename(DemoPath);
	IFileManager& FileManager = IFileManager::Get();
	FString Temporary;
	bool bWritten = false;
	if (std::unique_ptr<FArchive> Writer = FileManager.CreateTemporaryFileWriter(Filename, FString(TemporarySuffix), Temporary))
	{
		Writer->Serialize(Bytes.data(), static_cast<int64>(Bytes.size()));
		bWritten = Writer->Close() && !Writer->IsError();
	}
	bWritten = bWritten && FileManager.SyncFile(Temporary) && FileManager.Move(Filename, Temporary, true, false, false, true);
	if (bWritten)
	{
		// Moved already: a failed folder sync leaves a whole file in place (the old or the new
		// one), which the next listing takes as it is.
		FileManager.SyncDirectory(FPaths::GetPath(Filename));
	}
	else
	{
		HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::EnumerateStreams: the listing cache %s could not be written", Filename);
		if (!Temporary.IsEmpty())
		{
			FileManager.Delete(Temporary, false, false, true);
		}
		std::lock_guard Lock(Mutex);
		Entries.bChanged = true;
	}
}

FReplayListingCache::FListing::FListing(FReplayListingCache& InCache, const FString& InDemoPath)
	: Cache(InCache), DemoPath(InDemoPath), FolderKey(InDemoPath.ToUtf8()), StartNs(NowNs())
{
	std::lock_guard Lock(Cache.Mutex);
	Folder = Cache.TakeFolder(FolderKey, DemoPath);
	ListingId = ++Cache.UseCount;
}

FReplayListingCache::FListing::~FListing()
{
	Cache.FinishListing(DemoPath, *Folder, ListingId, bFoundAny);
}

std::optional<FReplayListingCache::FListing::FKnown> FReplayListingCache::FListing::Find(std::u16string_view Name)
{
	bFoundAny = true;
	std::lock_guard Lock(Cache.Mutex);
	const std::vector<FEntries::value_type*>& Ordered = Folder->Ordered;
	FEntries::value_type* Known = nullptr;
	if (Cursor < Ordered.size() && Ordered[Cursor]->first == Name)
	{
		Known = Ordered[Cursor];
	}
	else if (const auto Found = Folder->Entries.find(Name); Found != Folder->Entries.end())
	{
		Known = &*Found;
	}
	else
	{
		return std::nullopt;
	}
	// The next name is most likely the one after it.
	const size_t Order = Known->second.Order;
	if (Order < Ordered.size() && Ordered[Order] == Known)
	{
		Cursor = Order + 1;
	}
	Known->second.FoundIn = ListingId;
	return FKnown{Known->second.Stamp, Known->second.Replay};
}

void FReplayListingCache::FListing::Store(std::u16string_view Name, const FFileStamp& Stamp, const FListedReplay& Replay)
{
	std::lock_guard Lock(Cache.Mutex);
	FFolder& Entries = *Folder;
	if (std::max(Stamp.ModifiedNs, Stamp.ChangedNs) > StartNs - SettleNs)
	{
		if (const auto Found = Entries.Entries.find(Name); Found != Entries.Entries.end())
		{
			Entries.Entries.erase(Found);
			Entries.Ordered.clear();
			Entries.bChanged = true;
		}
		return;
	}
	auto Found = Entries.Entries.find(Name);
	if (Found == Entries.Entries.end())
	{
		Found = Entries.Entries.emplace(std::u16string(Name), FEntry()).first;
	}
	FEntry& Entry = Found->second;
	Entry.Stamp = Stamp;
	Entry.Replay = Replay;
	Entry.Replay.Stream.Name = FString();
	Entry.FoundIn = ListingId;
	Entries.bChanged = true;
}
