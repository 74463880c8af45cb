// A read-only folder over an S3 bucket and prefix, as a file manager: paths under a mount point
// name the objects under the prefix ("<mount>/name.replay" is "s3://bucket/prefix/name.replay"),
// every other path goes to the manager underneath. Readers fetch ranges on demand through a
// bounded cache of blocks shared by all readers, so a player reads the index with a few ranges and
// chunks as it needs them.
//
// A reader going forward has the blocks after its read fetched ahead by helper threads, and a large
// read fetches its ranges on several connections at once; a block some fetch has taken on is
// waited for, never asked for twice.
//
// Every read of an object asks for the ETag the object had when it was first seen (If-Match): an
// object replaced meanwhile fails the read instead of mixing old and new bytes, and a network
// failure fails it too; the reader's error state is set and nothing is copied. LastError() says
// what went wrong, for a message. Writing, deleting and moving under the mount fail.
//
// Threads: any, as every file manager (a pool of clients, the caches behind a lock).
#pragma once

#include "HAL/FileManager.h"
#include "ObjectStore/S3Client.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ObjectStore
{
struct FS3FileManagerSettings
{
	// The unit of the cache and of every range asked for.
	int64_t BlockBytes = 256 << 10;
	// The cache holds at most this many blocks (all readers together, what is read ahead included).
	int32_t MaxCachedBlocks = 128;
	// One GET asks for at most this much: a run of blocks the cache lacks.
	int64_t MaxRangeBytes = 4 << 20;
	// GETs at a time: for one large read, and for the reading ahead of all readers together.
	int32_t ParallelFetches = 4;
	// A reader going forward has blocks after its read fetched ahead in the background: 2 at first,
	// twice as many with each read that follows the last, up to this (0: no reading ahead; never
	// more than half the cache).
	int32_t MaxReadAheadBlocks = 32;
};

class FS3ReadOnlyFileManager : public FFileManagerWrapper
{
public:
	// Prefix is a key prefix ("replays/" or ""); a missing trailing slash is added. MountPoint is an
	// absolute path that names no local folder, without a trailing separator.
	FS3ReadOnlyFileManager(FS3Options InOptions, FS3Credentials InCredentials, std::string InBucket, std::string InPrefix, FString InMountPoint,
		FS3FileManagerSettings InSettings = {}, IFileManager& InInner = IFileManager::GetDefault());
	~FS3ReadOnlyFileManager() override;

	const FString& GetMountPoint() const { return MountPoint; }
	// The last failure talking to the store, for a message; empty when there was none.
	std::string LastError() const;
	// Blocks fetched from the store, blocks served from the cache, and GETs of ranges so far; the
	// blocks the cache holds now.
	int64_t BlocksFetched() const;
	int64_t BlocksFromCache() const;
	int64_t RangesFetched() const;
	int32_t BlocksCached() const;

	std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = FILEREAD_None) override;
	std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags = FILEWRITE_None) override;
	std::unique_ptr<FArchive> CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode = -1) override;
	bool Delete(const FString& Filename, bool bRequireExists = false, bool bEvenReadOnly = false, bool bQuiet = false) override;
	bool Move(const FString& Dest, const FString& Src, bool bReplace = true, bool bEvenIfReadOnly = false, bool bAttributes = false, bool bDoNotRetryOrError = false) override;
	void FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories) override;
	FDateTime GetTimeStamp(const FString& Filename) override;
	bool SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp) override;
	bool DirectoryExists(const FString& Path) override;
	bool MakeDirectory(const FString& Path, bool bTree = false) override;
	int64 FileSize(const FString& Filename) override;
	bool FileExists(const FString& Filename) override;
	bool GetFileStamp(const FString& Filename, FFileStamp& OutStamp) override;
	bool IsSymbolicLink(const FString& Path) override;
	bool IsFileLocked(const FString& Filename) override;
	EFileLockHolder GetLockHolder(const FString& Filename) override;
	bool GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity) override;
	bool SyncFile(const FString& Filename) override;
	bool SyncDirectory(const FString& Path) override;
	bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes) override;

	struct FObjectInfo
	{
		std::string Key;
		int64_t Size = 0;
		std::string ETag;
		int64_t LastModified = 0;
	};
	// Fills Out with the blocks First..Last of the object as Info describes it (one entry each), and
	// has up to Ahead blocks after them fetched in the background; false (and LastError) when one of
	// the blocks asked for could not be fetched. For the readers.
	bool ReadBlocks(const FObjectInfo& Info, int64_t First, int64_t Last, int64_t Ahead, std::vector<std::shared_ptr<const std::string>>& Out);
	int32_t GetMaxReadAheadBlocks() const { return Settings.MaxReadAheadBlocks; }
	// Has the blocks First..First + Count - 1 that are neither kept nor being fetched fetched in
	// the background (topped up once half of them were read).
	void ReadAhead(const FObjectInfo& Info, int64_t First, int64_t Count);
	int64_t GetBlockBytes() const { return Settings.BlockBytes; }

private:
	// The key of a path under the mount, or false for a path elsewhere (MountPoint itself is the
	// prefix: OutKey empty, bOutIsFolder true).
	bool KeyOf(const FString& Path, std::string& OutKey, bool& bOutIsFolder) const;
	bool IsUnderMount(const FString& Path) const;
	// What the store says of Key now, or what it said when this manager first saw it.
	bool Describe(const std::string& Key, FObjectInfo& Out);
	void SetLastError(const std::string& Error);
	std::unique_ptr<FS3Client> AcquireClient();
	void ReleaseClient(std::unique_ptr<FS3Client> Client);

	// A block some fetch has taken on: readers that need it wait for it instead of asking again.
	struct FPendingBlock
	{
		bool bDone = false;
		std::shared_ptr<const std::string> Bytes;
	};
	struct FRange
	{
		int64_t First = 0;
		int64_t Count = 0;
	};
	static std::string CacheKey(const FObjectInfo& Info, int64_t Block);
	int64_t BlockCount(const FObjectInfo& Info) const;
	// Takes on the blocks of [First, First + Count) that nobody has or fetches (lock held); their
	// runs, cut to at most Pieces ranges of at most MaxRangeBytes each.
	std::vector<FRange> ClaimLocked(const FObjectInfo& Info, const std::vector<int64_t>& Blocks, int32_t Pieces);
	// One GET of a range: its blocks into the cache and to those waiting for them (Out, when given,
	// gets them too); false when it failed, and then LastError is set only when bReport.
	bool FetchRange(const FObjectInfo& Info, FRange Range, bool bReport, std::vector<std::shared_ptr<const std::string>>* Out);
	void InsertLocked(const std::string& Key, std::shared_ptr<const std::string> Bytes);
	// Fetches the ranges taken on for a read at once, into Out (whose first entry is block First).
	bool FetchMine(const FObjectInfo& Info, int64_t First, const std::vector<FRange>& Mine, std::vector<std::shared_ptr<const std::string>>& Out);
	void RunHelper();

	FS3Options Options;
	FS3Credentials Credentials;
	std::string Bucket;
	std::string Prefix;
	FString MountPoint;
	FS3FileManagerSettings Settings;

	mutable std::mutex Mutex;
	std::vector<std::unique_ptr<FS3Client>> IdleClients;
	std::unordered_map<std::string, FObjectInfo> Objects;
	std::string Error;
	// Most recently used first; the map points into the list.
	std::list<std::pair<std::string, std::shared_ptr<const std::string>>> Blocks;
	std::unordered_map<std::string, decltype(Blocks)::iterator> BlockIndex;
	std::unordered_map<std::string, std::shared_ptr<FPendingBlock>> Pending;
	std::condition_variable BlockArrived;
	int64_t Fetched = 0;
	int64_t FromCache = 0;
	int64_t Ranges = 0;

	// The read-ahead: ranges for the helper threads (started when first needed).
	std::deque<std::pair<FObjectInfo, FRange>> AheadJobs;
	std::condition_variable AheadQueued;
	std::vector<std::thread> Helpers;
	bool bShuttingDown = false;
};
} // namespace ObjectStore
