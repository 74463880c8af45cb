#include "ObjectStore/S3FileManager.h"

#include <fnmatch.h>

#include <algorithm>
#include <functional>

namespace ObjectStore
{
namespace
{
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

class FS3ObjectReader : public FArchive
{
public:
	FS3ObjectReader(FS3ReadOnlyFileManager& InManager, FS3ReadOnlyFileManager::FObjectInfo InInfo, FString InName)
		: Manager(InManager), Info(std::move(InInfo)), Name(std::move(InName))
	{
		SetIsLoading(true);
		SetIsPersistent(true);
	}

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
		// Every block first, then the copy: a failed fetch copies nothing.
		const int64 BlockBytes = Manager.GetBlockBytes();
		std::vector<std::shared_ptr<const std::string>> Needed;
		for (int64 Block = Pos / BlockBytes; Block * BlockBytes < Pos + Num; ++Block)
		{
			std::shared_ptr<const std::string> Bytes;
			if (!FetchBlock(Block, Bytes))
			{
				SetError();
				return;
			}
			Needed.push_back(std::move(Bytes));
		}
		uint8* Out = static_cast<uint8*>(V);
		int64 Copied = 0;
		for (size_t I = 0; I < Needed.size(); ++I)
		{
			const int64 BlockStart = (Pos / BlockBytes + static_cast<int64>(I)) * BlockBytes;
			const int64 From = std::max<int64>(Pos + Copied, BlockStart) - BlockStart;
			const int64 Take = std::min<int64>(static_cast<int64>(Needed[I]->size()) - From, Num - Copied);
			std::copy_n(reinterpret_cast<const uint8*>(Needed[I]->data()) + From, Take, Out + Copied);
			Copied += Take;
		}
		Pos += Num;
	}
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
	bool FetchBlock(int64 Index, std::shared_ptr<const std::string>& Out)
	{
		if (Current && CurrentIndex == Index)
		{
			Out = Current;
			return true;
		}
		if (!Manager.ReadBlock(Info, Index, Out))
		{
			return false;
		}
		Current = Out;
		CurrentIndex = Index;
		return true;
	}

	FS3ReadOnlyFileManager& Manager;
	const FS3ReadOnlyFileManager::FObjectInfo Info;
	const FString Name;
	int64 Pos = 0;
	std::shared_ptr<const std::string> Current;
	int64 CurrentIndex = -1;
};
} // namespace

FS3ReadOnlyFileManager::FS3ReadOnlyFileManager(FS3Options InOptions, FS3Credentials InCredentials, std::string InBucket, std::string InPrefix, FString InMountPoint,
	FS3FileManagerSettings InSettings, IFileManager& InInner)
	: FFileManagerWrapper(InInner), Options(std::move(InOptions)), Credentials(std::move(InCredentials)), Bucket(std::move(InBucket)), Prefix(std::move(InPrefix)),
	  MountPoint(std::move(InMountPoint)), Settings(InSettings)
{
	if (!Prefix.empty() && Prefix.back() != '/') Prefix += '/';
	Settings.BlockBytes = std::max<int64_t>(Settings.BlockBytes, 4096);
	Settings.MaxCachedBlocks = std::max<int32_t>(Settings.MaxCachedBlocks, 2);
}

FS3ReadOnlyFileManager::~FS3ReadOnlyFileManager() = default;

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

void FS3ReadOnlyFileManager::SetLastError(const std::string& InError)
{
	std::lock_guard Lock(Mutex);
	Error = InError;
}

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

bool FS3ReadOnlyFileManager::IsUnderMount(const FString& Path) const
{
	return Path == MountPoint || Path.StartsWith(MountPoint + u"/", ESearchCase::CaseSensitive);
}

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
		if (Head.Status != 404) SetLastError(Head.Error);
		return false;
	}
	Out.Key = Key;
	Out.Size = std::strtoll(Head.Header("content-length").c_str(), nullptr, 10);
	Out.ETag = Head.ETag();
	std::tm Time{};
	const std::string Modified = Head.Header("last-modified");
	Out.LastModified = strptime(Modified.c_str(), "%a, %d %b %Y %H:%M:%S", &Time) ? static_cast<int64_t>(timegm(&Time)) : 0;
	std::lock_guard Lock(Mutex);
	// The first description wins, so every reader of a key asks for the same ETag.
	Out = Objects.emplace(Key, Out).first->second;
	return true;
}

bool FS3ReadOnlyFileManager::ReadBlock(const FObjectInfo& Info, int64_t Block, std::shared_ptr<const std::string>& Out)
{
	const std::string CacheKey = Info.Key + '\n' + Info.ETag + '\n' + std::to_string(Block);
	{
		std::lock_guard Lock(Mutex);
		const auto Found = BlockIndex.find(CacheKey);
		if (Found != BlockIndex.end())
		{
			Blocks.splice(Blocks.begin(), Blocks, Found->second);
			Out = Found->second->second;
			++FromCache;
			return true;
		}
	}
	const int64_t Offset = Block * Settings.BlockBytes;
	const int64_t Length = std::min<int64_t>(Settings.BlockBytes, Info.Size - Offset);
	if (Length <= 0)
	{
		SetLastError("read past the end of " + FS3Client::Describe({Bucket, Info.Key}));
		return false;
	}
	std::unique_ptr<FS3Client> Client = AcquireClient();
	FS3Response Got = Client->GetObject({Bucket, Info.Key}, Offset, Length, Info.ETag);
	ReleaseClient(std::move(Client));
	if (!Got.Ok())
	{
		SetLastError(Got.Status == 412 ? FS3Client::Describe({Bucket, Info.Key}) + " changed while it was read (its ETag is no longer " + Info.ETag + ")" : Got.Error);
		return false;
	}
	if (static_cast<int64_t>(Got.Body.size()) != Length)
	{
		SetLastError("GET " + FS3Client::Describe({Bucket, Info.Key}) + ": " + std::to_string(Got.Body.size()) + " bytes came for a block of " + std::to_string(Length));
		return false;
	}
	Out = std::make_shared<const std::string>(std::move(Got.Body));
	std::lock_guard Lock(Mutex);
	++Fetched;
	if (BlockIndex.find(CacheKey) == BlockIndex.end())
	{
		Blocks.emplace_front(CacheKey, Out);
		BlockIndex[CacheKey] = Blocks.begin();
		while (static_cast<int32_t>(Blocks.size()) > Settings.MaxCachedBlocks)
		{
			BlockIndex.erase(Blocks.back().first);
			Blocks.pop_back();
		}
	}
	return true;
}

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
			if (!Name.empty() && Name.back() == '/') Name.pop_back();
			if (!Name.empty() && Matches(Name)) Found.Add(FString::FromUtf8(Name));
		}
	}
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
	if (Path == MountPoint || Path == MountPoint + u"/")
	{
		return true;
	}
	// A folder is a prefix that something is stored under.
	FS3Listing Listing;
	std::unique_ptr<FS3Client> Client = AcquireClient();
	const FS3Response Listed = Client->ListObjects(Bucket, Key.back() == '/' ? Key : Key + "/", "/", Listing);
	ReleaseClient(std::move(Client));
	return Listed.Ok() && (!Listing.Objects.empty() || !Listing.CommonPrefixes.empty());
}

bool FS3ReadOnlyFileManager::MakeDirectory(const FString& Path, bool bTree)
{
	// Folders need not be made in a store, and nothing is written here anyway.
	return IsUnderMount(Path) ? true : FFileManagerWrapper::MakeDirectory(Path, bTree);
}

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
