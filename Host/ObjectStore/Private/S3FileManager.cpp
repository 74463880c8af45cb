/*
 * Serves files below a mount point read-only from an S3 bucket and passes other paths to the
 * wrapped file manager. KeyOf turns a path into an object key, Describe finds the object's size
 * and ETag, and a reader then copies bytes out of fixed-size blocks. ReadBlocks takes each block
 * from the cache, waits for one being fetched, or claims and fetches it, while ReadAhead queues
 * later blocks for helper threads. One Mutex guards descriptions, cache, claims, job queue, idle
 * clients and counters, and is not held during network requests. The manager must outlive its
 * readers, which keep a reference to it.
 */
#include "ObjectStore/S3FileManager.h"

#include <fnmatch.h>

#include <algorithm>
#include <functional>

namespace ObjectStore
{
namespace
{
// LastModified counts whole seconds and the stamp nanoseconds, so 5 becomes 5000000000. The reader
// and the manager's GetFileStamp both build their stamps here, so the same description gives equal
// stamps.
FFileStamp StampOf(const FS3ReadOnlyFileManager::FObjectInfo& Info)
{
	FFileStamp Stamp;
	Stamp.Size = Info.Size;
	Stamp.ModifiedNs = Info.LastModified * 1000000000LL;
	Stamp.ChangedNs = Stamp.ModifiedNs;
	// A replaced object has another ETag, so its stamp differs even within the same second.
	Stamp.Identity.Inode = std::hash<std::string>()(Info.ETag);
	return Stamp;
}

// Reads one object in the version described when it was opened. Serialize works out which blocks a
// read touches and keeps the last of them, so small reads that follow in that block are copied
// without going through ReadBlocks.
class FS3ObjectReader : public FArchive
{
public:
	FS3ObjectReader(FS3ReadOnlyFileManager& InManager, FS3ReadOnlyFileManager::FObjectInfo InInfo, FString InName)
		: Manager(InManager), Info(std::move(InInfo)), Name(std::move(InName))
	{
		SetIsLoading(true);
		SetIsPersistent(true);
	}

	// A read is all or nothing: one that reaches past the end of the object sets the error state,
	// copies nothing and leaves Pos where it was.
	void Serialize(void* V, int64 Num) override
	{
		if (Num <= 0 || IsError())
		{
			return;
		}
		if (Pos < 0 || Pos + Num > Info.Size)
		{
			SetError();
			return;
		}
		const int64 BlockBytes = Manager.GetBlockBytes();
		const int64 First = Pos / BlockBytes;
		// The last byte read is Pos + Num - 1, so a read ending exactly on a block boundary does
		// not touch the next block. With 4096-byte blocks, 200 bytes at 4000 cover blocks 0 and 1.
		const int64 Last = (Pos + Num - 1) / BlockBytes;
		// A read that starts where the last one ended, or a little after it (a walk over chunk
		// heads), goes forward: the blocks after it are fetched ahead, more each time.
		const bool bForward = LastEnd < 0 ? Pos == 0 : Pos >= LastEnd && Pos <= LastEnd + 4 * BlockBytes;
		const int64 MaxWindow = Manager.GetMaxReadAheadBlocks();
		// Successive forward reads get windows of 2, 4, 8 blocks and so on up to MaxWindow. A jump
		// drops the window to 0, so scattered reads fetch only the blocks they need.
		Window = bForward && MaxWindow > 0 ? std::min<int64>(std::max<int64>(Window * 2, 2), MaxWindow) : 0;
		// After a jump the next forward run starts with a small window again; a larger value left
		// over here would hold back its requests.
		AheadAsked = Window == 0 ? 0 : AheadAsked;
		LastEnd = Pos + Num;
		std::vector<std::shared_ptr<const std::string>> Needed;
		if (First == Last && Current && CurrentIndex == First)
		{
			Needed.push_back(Current);
			// Many small reads inside one block (a walk over chunk heads): the reading ahead starts
			// while this block is still being read, and grows with the window, not with each read.
			if (Window > AheadAsked)
			{
				Manager.ReadAhead(Info, First + 1, Window);
				AheadAsked = Window;
			}
		}
		else
		{
			// ReadBlocks is handed the whole window, so it counts as asked for. Later reads inside
			// the same block ask again only once the window has grown.
			AheadAsked = Window;
			// Every block first, then the copy: a failed fetch copies nothing.
			if (!Manager.ReadBlocks(Info, First, Last, Window, Needed))
			{
				SetError();
				return;
			}
		}
		uint8* Out = static_cast<uint8*>(V);
		int64 Copied = 0;
		for (size_t I = 0; I < Needed.size(); ++I)
		{
			const int64 BlockStart = (First + static_cast<int64>(I)) * BlockBytes;
			// Only the first block can be entered part way. Reading 200 bytes at 4000 with
			// 4096-byte blocks takes 96 bytes from offset 4000 of block 0, then 104 from offset 0
			// of block 1.
			const int64 From = std::max<int64>(Pos + Copied, BlockStart) - BlockStart;
			const int64 Take = std::min<int64>(static_cast<int64>(Needed[I]->size()) - From, Num - Copied);
			std::copy_n(reinterpret_cast<const uint8*>(Needed[I]->data()) + From, Take, Out + Copied);
			Copied += Take;
		}
		// Shared ownership keeps this block alive for the reader even after the cache has dropped
		// it.
		Current = Needed.back();
		CurrentIndex = Last;
		Pos += Num;
	}
	// The position is not checked here; Serialize refuses one that is out of range when bytes are
	// asked for.
	void Seek(int64 InPos) override { Pos = InPos; }
	int64 Tell() override { return Pos; }
	int64 TotalSize() override { return Info.Size; }
	bool Close() override { return !IsError(); }
	FString GetArchiveName() const override { return Name; }
	bool GetFileStamp(FFileStamp& OutStamp) override
	{
		OutStamp = StampOf(Info);
		return true;
	}
	// Gives direct access to the bytes from Pos to the end of the block held, without fetching or
	// moving Pos. The pointer is backed by Current, so take it as valid only until the next read
	// replaces that block. When 0 is returned, OutBytes has not been set.
	int64 GetLoadedBytes(const uint8*& OutBytes) override
	{
		const int64 BlockBytes = Manager.GetBlockBytes();
		if (IsError() || !Current || Pos < CurrentIndex * BlockBytes || Pos >= CurrentIndex * BlockBytes + static_cast<int64>(Current->size()))
		{
			return 0;
		}
		const int64 From = Pos - CurrentIndex * BlockBytes;
		OutBytes = reinterpret_cast<const uint8*>(Current->data()) + From;
		return static_cast<int64>(Current->size()) - From;
	}

private:
	FS3ReadOnlyFileManager& Manager;
	// A copy, so size and ETag stay fixed for the reader's whole life and its blocks all come from
	// one version of the object.
	const FS3ReadOnlyFileManager::FObjectInfo Info;
	const FString Name;
	int64 Pos = 0;
	std::shared_ptr<const std::string> Current;
	int64 CurrentIndex = -1;
	// Where the last read ended (-1: none yet), and how many blocks the next forward read has
	// fetched ahead.
	int64 LastEnd = -1;
	int64 Window = 0;
	// The window the last request to read ahead asked for.
	int64 AheadAsked = 0;
};
} // namespace

FS3ReadOnlyFileManager::FS3ReadOnlyFileManager(FS3Options InOptions, FS3Credentials InCredentials, std::string InBucket, std::string InPrefix, FString InMountPoint,
	FS3FileManagerSettings InSettings, IFileManager& InInner)
	: FFileManagerWrapper(InInner), Options(std::move(InOptions)), Credentials(std::move(InCredentials)), Bucket(std::move(InBucket)), Prefix(std::move(InPrefix)),
	  MountPoint(std::move(InMountPoint)), Settings(InSettings)
{
	// Empty or ending in a slash, so that KeyOf can simply append: "data" and "a/b" give
	// "data/a/b".
	if (!Prefix.empty() && Prefix.back() != '/') Prefix += '/';
	Settings.BlockBytes = std::max<int64_t>(Settings.BlockBytes, 4096);
	// At least 2, so that the half allowed for reading ahead is at least one block.
	Settings.MaxCachedBlocks = std::max<int32_t>(Settings.MaxCachedBlocks, 2);
	// A range must hold at least one block, or the block limit in ClaimLocked would become 0 and
	// its clamp would have no valid bounds.
	Settings.MaxRangeBytes = std::max<int64_t>(Settings.MaxRangeBytes, Settings.BlockBytes);
	// ClaimLocked divides by this number, so it must not be 0.
	Settings.ParallelFetches = std::max<int32_t>(Settings.ParallelFetches, 1);
	// Blocks read ahead must not push out of the cache what the reader is about to take.
	Settings.MaxReadAheadBlocks = std::clamp<int32_t>(Settings.MaxReadAheadBlocks, 0, Settings.MaxCachedBlocks / 2);
}

// The flag is set under Mutex so that a helper cannot miss it between testing its wait condition
// and going to sleep. The lock is dropped before the joins because each helper needs it to leave.
// A fetch already running is finished first; jobs still queued are dropped.
FS3ReadOnlyFileManager::~FS3ReadOnlyFileManager()
{
	{
		std::lock_guard Lock(Mutex);
		bShuttingDown = true;
	}
	AheadQueued.notify_all();
	for (std::thread& Helper : Helpers) Helper.join();
}

std::string FS3ReadOnlyFileManager::LastError() const
{
	std::lock_guard Lock(Mutex);
	return Error;
}

int64_t FS3ReadOnlyFileManager::BlocksFetched() const
{
	std::lock_guard Lock(Mutex);
	return Fetched;
}

int64_t FS3ReadOnlyFileManager::BlocksFromCache() const
{
	std::lock_guard Lock(Mutex);
	return FromCache;
}

int64_t FS3ReadOnlyFileManager::RangesFetched() const
{
	std::lock_guard Lock(Mutex);
	return Ranges;
}

int32_t FS3ReadOnlyFileManager::BlocksCached() const
{
	std::lock_guard Lock(Mutex);
	return static_cast<int32_t>(Blocks.size());
}

void FS3ReadOnlyFileManager::SetLastError(const std::string& InError)
{
	std::lock_guard Lock(Mutex);
	Error = InError;
}

// Hands out an idle client or makes a new one, so that each client serves one request at a time.
// Callers give it back with ReleaseClient, and the pool grows to the largest number of requests
// that ran at once.
std::unique_ptr<FS3Client> FS3ReadOnlyFileManager::AcquireClient()
{
	{
		std::lock_guard Lock(Mutex);
		if (!IdleClients.empty())
		{
			std::unique_ptr<FS3Client> Client = std::move(IdleClients.back());
			IdleClients.pop_back();
			return Client;
		}
	}
	return std::make_unique<FS3Client>(Options, Credentials);
}

void FS3ReadOnlyFileManager::ReleaseClient(std::unique_ptr<FS3Client> Client)
{
	std::lock_guard Lock(Mutex);
	IdleClients.push_back(std::move(Client));
}

// The slash after the mount point matters: with "/s3" mounted, "/s3/a" belongs to the store and
// "/s3x/a" does not.
bool FS3ReadOnlyFileManager::IsUnderMount(const FString& Path) const
{
	return Path == MountPoint || Path.StartsWith(MountPoint + u"/", ESearchCase::CaseSensitive);
}

// Returns false for a path outside the mount, which callers then pass to the wrapped manager. With
// mount "/s3" and prefix "data/", the path "/s3//a/./b/" gives the key "data/a/b" and is marked as
// a folder by its trailing slash.
bool FS3ReadOnlyFileManager::KeyOf(const FString& Path, std::string& OutKey, bool& bOutIsFolder) const
{
	if (!IsUnderMount(Path))
	{
		return false;
	}
	std::string Relative = Path.ToUtf8().substr(MountPoint.ToUtf8().size());
	while (!Relative.empty() && Relative.front() == '/') Relative.erase(Relative.begin());
	// "a//b" and "a/./b" name what the store calls "a/b".
	std::string Clean;
	size_t Start = 0;
	// The test includes the end itself, so the part after the last slash is handled too; an empty
	// part there is skipped like the others. Start then becomes size + 1 and ends the loop.
	while (Start <= Relative.size())
	{
		size_t End = Relative.find('/', Start);
		if (End == std::string::npos) End = Relative.size();
		const std::string Part = Relative.substr(Start, End - Start);
		if (!Part.empty() && Part != ".")
		{
			Clean += (Clean.empty() ? "" : "/") + Part;
		}
		Start = End + 1;
	}
	bOutIsFolder = Clean.empty() || (!Relative.empty() && Relative.back() == '/');
	OutKey = Prefix + Clean;
	return true;
}

// Answers from the descriptions gathered so far and otherwise sends a HEAD request. Successful
// answers are kept and later ones do not overwrite them, so a key keeps its first size and ETag. A
// missing object is not remembered and is asked for again next time.
bool FS3ReadOnlyFileManager::Describe(const std::string& Key, FObjectInfo& Out)
{
	{
		std::lock_guard Lock(Mutex);
		const auto Found = Objects.find(Key);
		if (Found != Objects.end())
		{
			Out = Found->second;
			return true;
		}
	}
	std::unique_ptr<FS3Client> Client = AcquireClient();
	const FS3Response Head = Client->HeadObject({Bucket, Key});
	ReleaseClient(std::move(Client));
	if (!Head.Ok())
	{
		// A 404 is an ordinary answer to the question whether a file exists, so it leaves
		// LastError alone.
		if (Head.Status != 404) SetLastError(Head.Error);
		return false;
	}
	Out.Key = Key;
	Out.Size = std::strtoll(Head.Header("content-length").c_str(), nullptr, 10);
	Out.ETag = Head.ETag();
	std::tm Time{};
	const std::string Modified = Head.Header("last-modified");
	// The header gives its time in GMT, hence timegm rather than mktime, which would apply the
	// local time zone. A date that does not parse becomes 0.
	Out.LastModified = strptime(Modified.c_str(), "%a, %d %b %Y %H:%M:%S", &Time) ? static_cast<int64_t>(timegm(&Time)) : 0;
	std::lock_guard Lock(Mutex);
	// The first description wins, so every reader of a key asks for the same ETag.
	Out = Objects.emplace(Key, Out).first->second;
	return true;
}

// With the ETag in the key, blocks from two versions of an object cannot be taken for one another.
std::string FS3ReadOnlyFileManager::CacheKey(const FObjectInfo& Info, int64_t Block)
{
	return Info.Key + '\n' + Info.ETag + '\n' + std::to_string(Block);
}

// Rounds up, so a short last block counts: 10000 bytes in 4096-byte blocks make 3. An empty object
// has none.
int64_t FS3ReadOnlyFileManager::BlockCount(const FObjectInfo& Info) const
{
	return (Info.Size + Settings.BlockBytes - 1) / Settings.BlockBytes;
}

// The caller holds Mutex. Blocks runs from most to least recently used, and BlockIndex maps each
// key to its list node, so the two must change together. A block that is already present keeps its
// bytes and its place.
void FS3ReadOnlyFileManager::InsertLocked(const std::string& Key, std::shared_ptr<const std::string> Bytes)
{
	if (BlockIndex.find(Key) != BlockIndex.end())
	{
		return;
	}
	Blocks.emplace_front(Key, std::move(Bytes));
	BlockIndex[Key] = Blocks.begin();
	while (static_cast<int32_t>(Blocks.size()) > Settings.MaxCachedBlocks)
	{
		// The index entry goes first, because its key is read from the list node that the next
		// line destroys. Readers that still share the bytes keep them.
		BlockIndex.erase(Blocks.back().first);
		Blocks.pop_back();
	}
}

// The caller holds Mutex and passes blocks in ascending order. Blocks that are cached or already
// claimed are left out; the rest are entered in Pending, where other readers will wait for them.
// Every range returned must therefore reach FetchRange, which settles the claims on success and on
// failure.
std::vector<FS3ReadOnlyFileManager::FRange> FS3ReadOnlyFileManager::ClaimLocked(const FObjectInfo& Info, const std::vector<int64_t>& Wanted, int32_t Pieces)
{
	std::vector<int64_t> Claimed;
	for (const int64_t Block : Wanted)
	{
		const std::string Key = CacheKey(Info, Block);
		if (BlockIndex.find(Key) == BlockIndex.end() && Pending.find(Key) == Pending.end())
		{
			Pending.emplace(Key, std::make_shared<FPendingBlock>());
			Claimed.push_back(Block);
		}
	}
	// Runs of consecutive blocks, each cut so that the whole makes about Pieces ranges.
	const int64_t MaxBlocks = Settings.MaxRangeBytes / Settings.BlockBytes;
	// Ten consecutive blocks in 4 pieces give (10 + 3) / 4 = 3, so ranges of 3, 3, 3 and 1. A gap
	// between blocks also starts a new range, and the lower bound of 1 covers an empty claim.
	const int64_t Share = std::clamp<int64_t>((static_cast<int64_t>(Claimed.size()) + Pieces - 1) / Pieces, 1, MaxBlocks);
	std::vector<FRange> Out;
	for (size_t I = 0; I < Claimed.size(); ++I)
	{
		if (!Out.empty() && Out.back().First + Out.back().Count == Claimed[I] && Out.back().Count < Share)
		{
			++Out.back().Count;
		}
		else
		{
			Out.push_back({Claimed[I], 1});
		}
	}
	return Out;
}

// Fetches one range with a single request, puts its blocks in the cache and settles their claims.
// Out, where given, gets one entry per block in order, null for each if the request failed. Mutex
// must not be held by the caller, since it is taken here.
bool FS3ReadOnlyFileManager::FetchRange(const FObjectInfo& Info, FRange Range, bool bReport, std::vector<std::shared_ptr<const std::string>>* Out)
{
	const int64_t Offset = Range.First * Settings.BlockBytes;
	// The range is cut at the end of the object, so the last block may be short. With 4096-byte
	// blocks and 10000 bytes, block 2 starts at 8192 and has 1808.
	const int64_t Length = std::min<int64_t>(Range.Count * Settings.BlockBytes, Info.Size - Offset);
	std::string Error;
	FS3Response Got;
	if (Length <= 0)
	{
		Error = "read past the end of " + FS3Client::Describe({Bucket, Info.Key});
	}
	else
	{
		std::unique_ptr<FS3Client> Client = AcquireClient();
		// The ETag goes along with the request, so a changed object is answered with 412
		// (precondition failed) instead of bytes from another version.
		Got = Client->GetObject({Bucket, Info.Key}, Offset, Length, Info.ETag);
		ReleaseClient(std::move(Client));
		if (!Got.Ok())
		{
			Error = Got.Status == 412 ? FS3Client::Describe({Bucket, Info.Key}) + " changed while it was read (its ETag is no longer " + Info.ETag + ")" : Got.Error;
		}
		else if (static_cast<int64_t>(Got.Body.size()) != Length)
		{
			Error = "GET " + FS3Client::Describe({Bucket, Info.Key}) + ": " + std::to_string(Got.Body.size()) + " bytes came for a range of " + std::to_string(Length);
		}
	}
	std::lock_guard Lock(Mutex);
	if (!Error.empty() && bReport)
	{
		// The member that LastError returns, not the local string of the same name.
		this->Error = Error;
	}
	++Ranges;
	for (int64_t I = 0; I < Range.Count; ++I)
	{
		const std::string Key = CacheKey(Info, Range.First + I);
		std::shared_ptr<const std::string> Bytes;
		if (Error.empty())
		{
			const size_t From = static_cast<size_t>(I * Settings.BlockBytes);
			Bytes = std::make_shared<const std::string>(Got.Body.substr(From, static_cast<size_t>(Settings.BlockBytes)));
			InsertLocked(Key, Bytes);
			++Fetched;
		}
		if (Out) Out->push_back(Bytes);
		// Those waiting take the bytes, or on a failure fetch the block themselves.
		if (const auto Found = Pending.find(Key); Found != Pending.end())
		{
			// A waiting reader holds this entry by shared pointer, so it still sees the result
			// after the entry has left Pending. Null bytes tell it that the fetch failed.
			Found->second->bDone = true;
			Found->second->Bytes = Bytes;
			Pending.erase(Found);
		}
	}
	BlockArrived.notify_all();
	return Error.empty();
}

// Queues up to Count blocks from First for the helpers and returns without waiting for them. The
// range is clipped to the object, so asking past its end does nothing. The caller must not hold
// Mutex.
void FS3ReadOnlyFileManager::ReadAhead(const FObjectInfo& Info, int64_t First, int64_t Count)
{
	const int64_t End = std::min(First + Count, BlockCount(Info));
	std::lock_guard Lock(Mutex);
	// Bounded: what is queued already is enough to keep every helper busy.
	if (First >= End || bShuttingDown || static_cast<int32_t>(AheadJobs.size()) >= Settings.ParallelFetches)
	{
		return;
	}
	// Topped up only once half of what is ahead has been read, so that each top-up makes ranges of
	// many blocks rather than one range per block read.
	int64_t Held = First;
	while (Held < End && (BlockIndex.count(CacheKey(Info, Held)) || Pending.count(CacheKey(Info, Held)))) ++Held;
	// For blocks 10 to 17 the limit is (8 + 1) / 2 = 4: with 10 to 13 cached or on their way
	// nothing is queued, while with only 10 to 12 the top-up starts at 13.
	if (Held - First >= (End - First + 1) / 2 && Held > First)
	{
		return;
	}
	// Whole ranges where there is room for one: a remainder waits for the next top-up.
	const int64_t MaxBlocks = Settings.MaxRangeBytes / Settings.BlockBytes;
	// With ranges of 4 blocks and 10 still to get, 8 are taken and 2 are left. If the window
	// reaches the end of the object all 10 are taken, as no further blocks could fill up the
	// remainder.
	const int64_t Take = End - Held >= MaxBlocks && End < BlockCount(Info) ? (End - Held) / MaxBlocks * MaxBlocks : End - Held;
	std::vector<int64_t> Wanted;
	for (int64_t Block = Held; Block < Held + Take; ++Block) Wanted.push_back(Block);
	// Asking for one piece makes the ranges as long as the size limit allows. Blocks beyond Held
	// that are cached or claimed already are skipped here.
	for (const FRange& Range : ClaimLocked(Info, Wanted, 1))
	{
		AheadJobs.emplace_back(Info, Range);
	}
	// Helpers start with the first blocks to read ahead, so a manager without any has no extra
	// threads. They block on Mutex until this method lets it go.
	while (static_cast<int32_t>(Helpers.size()) < Settings.ParallelFetches)
	{
		Helpers.emplace_back([this] { RunHelper(); });
	}
	AheadQueued.notify_all();
}

// Each helper takes the oldest job under Mutex and fetches it with the lock released, so several
// jobs run side by side.
void FS3ReadOnlyFileManager::RunHelper()
{
	for (;;)
	{
		std::pair<FObjectInfo, FRange> Job;
		{
			std::unique_lock Lock(Mutex);
			AheadQueued.wait(Lock, [this] { return bShuttingDown || !AheadJobs.empty(); });
			if (bShuttingDown)
			{
				// Nobody reads any more (the readers hold the manager); the claims are let go.
				for (auto& [Key, Block] : Pending) Block->bDone = true;
				// A helper that is still in FetchRange finds no entry for its blocks afterwards,
				// which is why that method looks each one up before settling it.
				Pending.clear();
				BlockArrived.notify_all();
				return;
			}
			Job = std::move(AheadJobs.front());
			AheadJobs.pop_front();
		}
		// A failure here is not the reader's: it fetches the block itself and reports what it gets.
		FetchRange(Job.first, Job.second, false, nullptr);
	}
}

// Fetches the ranges that ReadBlocks claimed and places their blocks in Out, whose index 0 stands
// for block First. If one range fails the result is false, but blocks from the ranges that
// succeeded are in the cache by then.
bool FS3ReadOnlyFileManager::FetchMine(const FObjectInfo& Info, int64_t First, const std::vector<FRange>& Mine, std::vector<std::shared_ptr<const std::string>>& Out)
{
	// One range here, the others on threads of their own: a large read goes on several connections.
	std::vector<std::vector<std::shared_ptr<const std::string>>> Got(Mine.size());
	// One char for each range, because vector<bool> packs its flags into shared words and threads
	// writing neighbouring flags would race.
	std::vector<char> bOk(Mine.size(), 0);
	std::vector<std::thread> Others;
	for (size_t I = 1; I < Mine.size(); ++I)
	{
		Others.emplace_back([&, I] { bOk[I] = FetchRange(Info, Mine[I], true, &Got[I]); });
	}
	if (!Mine.empty())
	{
		bOk[0] = FetchRange(Info, Mine[0], true, &Got[0]);
	}
	// All threads are joined before any return, since they write to Got and bOk through references
	// to this stack frame.
	for (std::thread& Other : Others) Other.join();
	for (size_t I = 0; I < Mine.size(); ++I)
	{
		if (!bOk[I])
		{
			return false;
		}
		for (int64_t Block = 0; Block < Mine[I].Count; ++Block)
		{
			Out[static_cast<size_t>(Mine[I].First + Block - First)] = Got[I][static_cast<size_t>(Block)];
		}
	}
	return true;
}

// Fills Out with the blocks First to Last. Sorting them into cached, being fetched and missing
// happens under the same lock as the claim, so two readers do not both claim a missing block. On
// false, Out may hold null entries and must not be used.
bool FS3ReadOnlyFileManager::ReadBlocks(const FObjectInfo& Info, int64_t First, int64_t Last, int64_t Ahead, std::vector<std::shared_ptr<const std::string>>& Out)
{
	Out.assign(static_cast<size_t>(Last - First + 1), nullptr);
	std::vector<FRange> Mine;
	std::vector<std::pair<size_t, std::shared_ptr<FPendingBlock>>> Waits;
	{
		std::lock_guard Lock(Mutex);
		std::vector<int64_t> Missing;
		for (int64_t Block = First; Block <= Last; ++Block)
		{
			const std::string Key = CacheKey(Info, Block);
			if (const auto Found = BlockIndex.find(Key); Found != BlockIndex.end())
			{
				// Moves the block to the front as the most recently used. Splicing keeps list
				// iterators valid, so BlockIndex needs no update.
				Blocks.splice(Blocks.begin(), Blocks, Found->second);
				Out[static_cast<size_t>(Block - First)] = Found->second->second;
				++FromCache;
			}
			else if (const auto Fetching = Pending.find(Key); Fetching != Pending.end())
			{
				Waits.emplace_back(static_cast<size_t>(Block - First), Fetching->second);
			}
			else
			{
				Missing.push_back(Block);
			}
		}
		Mine = ClaimLocked(Info, Missing, Settings.ParallelFetches);
	}
	// What the read needs goes first; the reading ahead then overlaps with what the reader does
	// with it, and with waiting for blocks fetched ahead before.
	if (!FetchMine(Info, First, Mine, Out))
	{
		return false;
	}
	if (Ahead > 0)
	{
		ReadAhead(Info, Last + 1, Ahead);
	}
	// The reader's own claims are settled by now, so two readers waiting for each other's blocks
	// cannot block one another.
	for (const auto& Wait : Waits)
	{
		const size_t Index = Wait.first;
		const std::shared_ptr<FPendingBlock>& Block = Wait.second;
		std::shared_ptr<const std::string> Bytes;
		{
			std::unique_lock Lock(Mutex);
			BlockArrived.wait(Lock, [&Block] { return Block->bDone; });
			// Taken from the claim rather than looked up in the cache, which may have dropped the
			// block again since it arrived.
			Bytes = Block->Bytes;
		}
		std::vector<std::shared_ptr<const std::string>> Again;
		// No bytes means that the other fetch failed or was given up. This reader tries the block
		// once more, and its own failure is reported.
		if (!Bytes && !FetchRange(Info, {First + static_cast<int64_t>(Index), 1}, true, &Again))
		{
			return false;
		}
		Out[Index] = Bytes ? Bytes : Again.front();
	}
	return true;
}

// Opening an object needs its description but none of its contents; those come with the first
// read. A folder or an object that cannot be described gives null.
std::unique_ptr<FArchive> FS3ReadOnlyFileManager::CreateFileReader(const FString& Filename, uint32 ReadFlags)
{
	std::string Key;
	bool bFolder = false;
	if (!KeyOf(Filename, Key, bFolder))
	{
		return FFileManagerWrapper::CreateFileReader(Filename, ReadFlags);
	}
	FObjectInfo Info;
	if (bFolder || !Describe(Key, Info))
	{
		return nullptr;
	}
	return std::make_unique<FS3ObjectReader>(*this, Info, Filename);
}

std::unique_ptr<FArchive> FS3ReadOnlyFileManager::CreateFileWriter(const FString& Filename, uint32 WriteFlags)
{
	return IsUnderMount(Filename) ? nullptr : FFileManagerWrapper::CreateFileWriter(Filename, WriteFlags);
}

std::unique_ptr<FArchive> FS3ReadOnlyFileManager::CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode)
{
	return IsUnderMount(Filename) ? nullptr : FFileManagerWrapper::CreateTemporaryFileWriter(Filename, Suffix, OutTemporary, Mode);
}

bool FS3ReadOnlyFileManager::Delete(const FString& Filename, bool bRequireExists, bool bEvenReadOnly, bool bQuiet)
{
	if (IsUnderMount(Filename))
	{
		// Nothing at the name counts as deleted, as on a disk.
		return !bRequireExists && !FileExists(Filename);
	}
	return FFileManagerWrapper::Delete(Filename, bRequireExists, bEvenReadOnly, bQuiet);
}

bool FS3ReadOnlyFileManager::Move(const FString& Dest, const FString& Src, bool bReplace, bool bEvenIfReadOnly, bool bAttributes, bool bDoNotRetryOrError)
{
	// Either end below the mount is enough to refuse, since the store is neither written to nor
	// emptied.
	return IsUnderMount(Dest) || IsUnderMount(Src) ? false : FFileManagerWrapper::Move(Dest, Src, bReplace, bEvenIfReadOnly, bAttributes, bDoNotRetryOrError);
}

void FS3ReadOnlyFileManager::FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories)
{
	const int32 Slash = Wildcard.ToUtf8().rfind('/') == std::string::npos ? -1 : static_cast<int32>(Wildcard.ToUtf8().rfind('/'));
	const std::string Text = Wildcard.ToUtf8();
	const FString Folder = FString::FromUtf8(Slash < 0 ? std::string() : Text.substr(0, static_cast<size_t>(Slash)));
	std::string FolderKey;
	bool bFolder = false;
	if (Slash < 0 || !KeyOf(Folder, FolderKey, bFolder))
	{
		FFileManagerWrapper::FindFiles(Result, Wildcard, bFiles, bDirectories);
		return;
	}
	const std::string Pattern = Text.substr(static_cast<size_t>(Slash) + 1);
	const std::string ListPrefix = FolderKey.empty() || FolderKey.back() == '/' ? FolderKey : FolderKey + "/";
	FS3Listing Listing;
	std::unique_ptr<FS3Client> Client = AcquireClient();
	const FS3Response Listed = Client->ListObjects(Bucket, ListPrefix, "/", Listing);
	ReleaseClient(std::move(Client));
	if (!Listed.Ok())
	{
		SetLastError(Listed.Error);
		return;
	}
	// "*.*" matches every name, including those without a dot. With other patterns FNM_PERIOD
	// makes a leading dot match only a dot written in the pattern.
	auto Matches = [&Pattern](const std::string& Name) { return Pattern == "*.*" || fnmatch(Pattern.c_str(), Name.c_str(), FNM_PERIOD) == 0; };
	TArray<FString> Found;
	if (bFiles)
	{
		std::lock_guard Lock(Mutex);
		for (const FS3Object& Object : Listing.Objects)
		{
			const std::string Name = Object.Key.substr(ListPrefix.size());
			if (!Name.empty() && Matches(Name))
			{
				// The listing already carries size, ETag and time, so opening a listed file later
				// needs no HEAD request. An earlier description of the key is kept.
				Objects.emplace(Object.Key, FObjectInfo{Object.Key, Object.Size, Object.ETag, Object.LastModified});
				Found.Add(FString::FromUtf8(Name));
			}
		}
	}
	if (bDirectories)
	{
		for (const std::string& Common : Listing.CommonPrefixes)
		{
			std::string Name = Common.substr(ListPrefix.size());
			// A common prefix ends in the delimiter: "data/logs/old/" leaves "old/", which is
			// reported as "old".
			if (!Name.empty() && Name.back() == '/') Name.pop_back();
			if (!Name.empty() && Matches(Name)) Found.Add(FString::FromUtf8(Name));
		}
	}
	// Only this call's names are sorted; what the caller already had in Result keeps its order.
	Found.Sort();
	Result.Append(Found);
}

FDateTime FS3ReadOnlyFileManager::GetTimeStamp(const FString& Filename)
{
	std::string Key;
	bool bFolder = false;
	if (!KeyOf(Filename, Key, bFolder))
	{
		return FFileManagerWrapper::GetTimeStamp(Filename);
	}
	FObjectInfo Info;
	return !bFolder && Describe(Key, Info) ? FDateTime::FromUnixTimestamp(Info.LastModified) : FDateTime::MinValue();
}

bool FS3ReadOnlyFileManager::SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp)
{
	return IsUnderMount(Filename) ? false : FFileManagerWrapper::SetTimeStamp(Filename, TimeStamp);
}

bool FS3ReadOnlyFileManager::DirectoryExists(const FString& Path)
{
	std::string Key;
	bool bFolder = false;
	if (!KeyOf(Path, Key, bFolder))
	{
		return FFileManagerWrapper::DirectoryExists(Path);
	}
	// The mount point exists even with nothing stored below it, and no request is needed to say
	// so.
	if (Path == MountPoint || Path == MountPoint + u"/")
	{
		return true;
	}
	// A folder is a prefix that something is stored under.
	FS3Listing Listing;
	std::unique_ptr<FS3Client> Client = AcquireClient();
	// The added slash keeps a folder "data/log" from being found because of an object such as
	// "data/logs.txt".
	const FS3Response Listed = Client->ListObjects(Bucket, Key.empty() || Key.back() == '/' ? Key : Key + "/", "/", Listing);
	ReleaseClient(std::move(Client));
	return Listed.Ok() && (!Listing.Objects.empty() || !Listing.CommonPrefixes.empty());
}

bool FS3ReadOnlyFileManager::MakeDirectory(const FString& Path, bool bTree)
{
	// Folders need not be made in a store, and nothing is written here anyway.
	return IsUnderMount(Path) ? true : FFileManagerWrapper::MakeDirectory(Path, bTree);
}

// Below the mount, -1 means a folder or no description. FileExists tests for 0 or more, so an
// empty object still counts as a file.
int64 FS3ReadOnlyFileManager::FileSize(const FString& Filename)
{
	std::string Key;
	bool bFolder = false;
	if (!KeyOf(Filename, Key, bFolder))
	{
		return FFileManagerWrapper::FileSize(Filename);
	}
	FObjectInfo Info;
	return !bFolder && Describe(Key, Info) ? Info.Size : -1;
}

bool FS3ReadOnlyFileManager::FileExists(const FString& Filename)
{
	return IsUnderMount(Filename) ? FileSize(Filename) >= 0 : FFileManagerWrapper::FileExists(Filename);
}

bool FS3ReadOnlyFileManager::GetFileStamp(const FString& Filename, FFileStamp& OutStamp)
{
	std::string Key;
	bool bFolder = false;
	if (!KeyOf(Filename, Key, bFolder))
	{
		return FFileManagerWrapper::GetFileStamp(Filename, OutStamp);
	}
	FObjectInfo Info;
	if (bFolder || !Describe(Key, Info))
	{
		return false;
	}
	OutStamp = StampOf(Info);
	return true;
}

bool FS3ReadOnlyFileManager::IsSymbolicLink(const FString& Path)
{
	return IsUnderMount(Path) ? false : FFileManagerWrapper::IsSymbolicLink(Path);
}

bool FS3ReadOnlyFileManager::IsFileLocked(const FString& Filename)
{
	return IsUnderMount(Filename) ? false : FFileManagerWrapper::IsFileLocked(Filename);
}

EFileLockHolder FS3ReadOnlyFileManager::GetLockHolder(const FString& Filename)
{
	return IsUnderMount(Filename) ? EFileLockHolder::None : FFileManagerWrapper::GetLockHolder(Filename);
}

bool FS3ReadOnlyFileManager::GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity)
{
	return IsUnderMount(Filename) ? false : FFileManagerWrapper::GetFileIdentity(Filename, OutIdentity);
}

bool FS3ReadOnlyFileManager::SyncFile(const FString& Filename)
{
	return IsUnderMount(Filename) ? false : FFileManagerWrapper::SyncFile(Filename);
}

bool FS3ReadOnlyFileManager::SyncDirectory(const FString& Path)
{
	return IsUnderMount(Path) ? false : FFileManagerWrapper::SyncDirectory(Path);
}

bool FS3ReadOnlyFileManager::GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes)
{
	return IsUnderMount(Path) ? false : FFileManagerWrapper::GetDiskTotalAndFreeSpace(Path, TotalNumberOfBytes, NumberOfFreeBytes);
}
} // namespace ObjectStore
