// The replay library: listing the replays of the demo folder, deleting, keeping and renaming them,
// and changing the friendly name stored in a replay's head. Each operation is one queued request
// whose work runs FLocalFileLibrary on a worker thread; its delegate runs on the game thread.
#include "LocalFileLibrary.h"

#include "LocalFileNetworkReplayStreaming.h"

#include "Async/TaskGraph.h"
#include "HAL/FileManager.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileReplayWriter.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Paths.h"
#include "Serialization/MemoryWriter.h"

#include <optional>
#include <string>

namespace
{
	// A replay another process records is not changed under it: its recorder would fail at its
	// next chunk, or put its own head back. This process's own recordings follow the live rules.
	bool IsRecordedElsewhere(const FString& Filename) { return IFileManager::Get().GetLockHolder(Filename) == EFileLockHolder::OtherProcess; }
}

bool FLocalFileLibrary::HasLiveHead(FArchive* Reader)
{
	// The head alone decides: a live file may not have its header chunk yet, or may end in a
	// chunk still being written.
	FLocalFileReplayInfo Info;
	FLocalFileReplaySerializationInfo SerializationInfo;
	return Reader != nullptr && FLocalFileReplayReader().ReadHead(*Reader, Info, SerializationInfo) && Info.bIsLive;
}

FListedReplay FLocalFileLibrary::ListReplay(FReplayListingCache::FListing& Listing, const FString& Filename, const FString& FullFilename) const
{
	const std::u16string_view CacheKey(*Filename, static_cast<size_t>(Filename.Len()));

	// A file the cache does not know is read at once, and its open reader gives its stamp after
	// the read, without a look-up of its path: a change while it was read gives it a change time
	// within the settling time, which is never kept. A known file's stamp is looked up by its path
	// first, and kept only if the file then opened has it too.
	std::optional<FReplayListingCache::FListing::FKnown> Known = Listing.Find(CacheKey);
	const bool bKnown = Known.has_value();
	FFileStamp Stamp;
	bool bHasStamp = bKnown && IFileManager::Get().GetFileStamp(FullFilename, Stamp);
	if (bHasStamp && Known->Stamp == Stamp)
	{
		return std::move(Known->Replay);
	}

	FListedReplay Listed;
	FLocalFileReplayInfo Info;
	FLocalFileReplaySerializationInfo SerializationInfo;
	TSharedPtr<FArchive> Reader = Hooks.OpenReader(FullFilename);
	if (!bKnown && !Reader.IsValid())
	{
		bHasStamp = IFileManager::Get().GetFileStamp(FullFilename, Stamp);
	}
	// Damaged, truncated and foreign files are left out.
	if (Reader.IsValid() && Hooks.ReadIndex(*Reader, Info, SerializationInfo))
	{
		Listed.bListed = true;
		Listed.NetworkVersion = Info.NetworkVersion;
		FNetworkReplayStreamInfo& Stream = Listed.Stream;
		Stream.FriendlyName = std::move(Info.FriendlyName);
		Stream.Timestamp = Info.Timestamp.GetTicks() != 0 ? Info.Timestamp : IFileManager::Get().GetTimeStamp(FullFilename);
		Stream.SizeInBytes = Info.TotalStreamSize;
		Stream.LengthInMS = Info.LengthInMS;
		Stream.Changelist = Info.Changelist;
		Stream.bIsLive = Info.bIsLive;
	}
	// The decoded size of an older compressed file's chunks is what the streamer's hook makes of
	// them, so another kind of streamer lists another size: such a file is never kept for others.
	const bool bSizeFromHook = Listed.bListed && Info.bCompressed && SerializationInfo.GetFormatVersion() < static_cast<uint32>(ELocalFileFormatVersion::EncryptionSupport);
	// Stored only when the file did not change while it was read: the open file says so without
	// another look-up of its path, when it can.
	FFileStamp After;
	const bool bHasAfter = (Reader.IsValid() && Reader->GetFileStamp(After)) || IFileManager::Get().GetFileStamp(FullFilename, After);
	if (!bKnown && Reader.IsValid())
	{
		Stamp = After;
		bHasStamp = bHasAfter;
	}
	Reader.Reset();
	if (bHasStamp && bHasAfter && After == Stamp && !bSizeFromHook)
	{
		Listing.Store(CacheKey, Stamp, Listed);
	}
	return Listed;
}

void FLocalFileLibrary::ListReplays(const FNetworkReplayVersion& Version, FEnumerateStreamsResult& OutResult) const
{
	TArray<FString> Filenames;
	IFileManager::Get().FindFiles(Filenames, LocalFileReplayNames::GetListingPattern(DemoPath), true, false);

	FReplayListingCache::FListing Listing(FReplayListingCache::Get(), DemoPath);
	for (const FString& Filename : Filenames)
	{
		FString StreamName = LocalFileReplayNames::GetStreamName(Filename);
		FListedReplay Listed = ListReplay(Listing, Filename, LocalFileReplayNames::GetReplayFilename(DemoPath, StreamName));
		if (!Listed.bListed || (Version.NetworkVersion != 0 && Version.NetworkVersion != Listed.NetworkVersion) ||
			(Version.Changelist != 0 && Version.Changelist != Listed.Stream.Changelist))
		{
			continue;
		}
		Listed.Stream.Name = std::move(StreamName);
		OutResult.FoundStreams.Add(std::move(Listed.Stream));
	}
	OutResult.Result = EStreamingOperationResult::Success;
}

void FLocalFileLibrary::DeleteReplay(const FString& Name, FDeleteFinishedStreamResult& OutResult) const
{
	FString Filename;
	if (!LocalFileReplayNames::GetChangeableReplayFilename(DemoPath, Name, Filename))
	{
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}

	if (IsRecordedElsewhere(Filename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"Can't delete network replay stream %s because another process is recording it", Name);
		return;
	}
	if (HasLiveHead(Hooks.OpenReader(Filename).Get()))
	{
		if (CVarLocalReplayAllowLiveStreamDelete.GetValueOnAnyThread() == 0)
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"Can't delete network replay stream %s because it is live!", Name);
			return;
		}
		HOST_LOG(LogLocalFileReplay, Warning, u"Deleting network replay stream %s that is currently live!", Name);
	}

	if (!FPaths::FileExists(Filename))
	{
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}
	if (IFileManager::Get().Delete(Filename, false, false, false))
	{
		OutResult.Result = EStreamingOperationResult::Success;
		LocalFileReplayNames::RemoveSideFiles(Filename);
	}
}

void FLocalFileLibrary::KeepReplay(const FString& Name, FKeepReplayResult& OutResult) const
{
	// Local replays stay until deleted, except the automatic ones, which the clean-up of old
	// replays takes: those move to a name it never takes, which the result gives.
	const FString Filename = LocalFileReplayNames::GetReplayFilename(DemoPath, Name);
	if (!FPaths::FileExists(Filename))
	{
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}
	if (!LocalFileReplayNames::IsAutomaticReplayFile(DemoPath, Filename))
	{
		OutResult.Result = EStreamingOperationResult::Success;
		OutResult.ReplayName = Name;
		return;
	}
	// Its recorder writes on under the name it has.
	if (IFileManager::Get().IsFileLocked(Filename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::KeepReplay: Replay is being recorded; keep it once it is finished %s", Name);
		return;
	}
	const FString KeptName = LocalFileReplayNames::GetKeptReplayName(DemoPath, Name);
	if (KeptName.IsEmpty() || !LocalFileReplayNames::MoveReplayWithSideFiles(LocalFileReplayNames::GetReplayFilename(DemoPath, KeptName), Filename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::KeepReplay: Failed to move the automatic replay %s out of the clean-up's way", Name);
		return;
	}
	HOST_LOG(LogLocalFileReplay, Display, u"FLocalFileNetworkReplayStreamer::KeepReplay: Automatic replay %s is kept as %s", Name, KeptName);
	OutResult.Result = EStreamingOperationResult::Success;
	OutResult.ReplayName = KeptName;
}

bool FLocalFileLibrary::BuildSameKindHead(const FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, TArray<uint8>& OutHead) const
{
	// The writer states what this streamer supports, so a compressed or encrypted replay rewritten
	// by a streamer without that support would no longer read back.
	const uint32 FormatVersion = SerializationInfo.GetFormatVersion();
	const bool bCompressionKept = FormatVersion < static_cast<uint32>(ELocalFileFormatVersion::CompressionFlag) || Info.bCompressed == Hooks.WritesCompressed();
	const bool bEncryptionKept = FormatVersion < static_cast<uint32>(ELocalFileFormatVersion::EncryptionSupport) || Info.bEncrypted == Hooks.WritesEncrypted();
	FMemoryWriter HeadWriter(OutHead);
	return bCompressionKept && bEncryptionKept && Hooks.WriteHead(HeadWriter, Info, SerializationInfo);
}

void FLocalFileLibrary::RenameFriendlyName(const FString& Name, const FString& NewFriendlyName, FRenameReplayResult& OutResult) const
{
	FString Filename;
	if (!LocalFileReplayNames::GetChangeableReplayFilename(DemoPath, Name, Filename) || !FPaths::FileExists(Filename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay does not exist %s", Name);
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}
	// The only change made inside a file in place: through a link it would reach whatever file the
	// link names, in the demo folder or not, so it is refused as no replay. (The operations that
	// replace or remove a file act on the link itself.)
	if (IFileManager::Get().IsSymbolicLink(Filename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay is a symbolic link, left unchanged %s", Name);
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}
	if (IsRecordedElsewhere(Filename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay is being recorded by another process, left unchanged %s", Name);
		return;
	}

	FLocalFileReplaySerializationInfo SerializationInfo;
	FLocalFileReplayInfo Info;
	int64 OldHeadSize = 0;
	{
		TSharedPtr<FArchive> Reader = Hooks.OpenReader(Filename);
		if (!Reader.IsValid() || Reader->TotalSize() <= 0 || !Hooks.ReadIndex(*Reader, Info, SerializationInfo))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Failed to read replay info %s", Name);
			return;
		}
		// The first chunk starts right after the head.
		OldHeadSize = Info.Chunks.Num() > 0 ? Info.Chunks[0].StartOffset : Reader->TotalSize();
	}

	// A version-0 name was stored at whatever length it had: a new one cannot be fitted in.
	if (SerializationInfo.GetFormatVersion() == static_cast<uint32>(ELocalFileFormatVersion::Initial))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay too old to rename safely %s", Name);
		return;
	}

	Info.FriendlyName = NewFriendlyName;

	// The head is built in memory first and written only when it would leave the chunks behind it
	// exactly where they are and describe them as the old head does.
	TArray<uint8> NewHead;
	bool bWritten = false;
	if (BuildSameKindHead(Info, SerializationInfo, NewHead))
	{
		TSharedPtr<FArchive> Writer = Hooks.OpenWriter(Filename);
		bWritten = Writer.IsValid() && FLocalFileReplayHeadWriter::RewriteInPlace(*Writer, NewHead, OldHeadSize);
		Writer.Reset();
		// Done only once the new head is on the disk.
		bWritten = bWritten && IFileManager::Get().SyncFile(Filename);
	}
	if (!bWritten)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Failed to write replay info %s", Name);
		return;
	}
	OutResult.Result = EStreamingOperationResult::Success;
}

void FLocalFileLibrary::RenameReplay(const FString& Name, const FString& NewName, FRenameReplayResult& OutResult) const
{
	FString OldFilename;
	if (!LocalFileReplayNames::GetChangeableReplayFilename(DemoPath, Name, OldFilename) || !FPaths::FileExists(OldFilename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Replay does not exist (old %s new %s)", Name, NewName);
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}

	if (IsRecordedElsewhere(OldFilename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Replay is being recorded by another process (old %s new %s)", Name, NewName);
		return;
	}

	// The new name must be a plain name in the demo folder: what survives of it as a file name
	// must be all of it.
	const FString NewFilename = LocalFileReplayNames::GetReplayFilename(DemoPath, NewName);
	if (!LocalFileReplayNames::IsPlainNameInFolder(DemoPath, NewName))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Path separator characters present in replay (old %s new %s)", Name, NewName);
		return;
	}

	// Never over another replay: the move is asked not to replace, and an existing file is refused
	// before it is even tried.
	if (FPaths::FileExists(NewFilename) || !LocalFileReplayNames::MoveReplayWithSideFiles(NewFilename, OldFilename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Failed to rename replay (old %s new %s)", Name, NewName);
		return;
	}
	// Done only once the new name is on the disk: a power cut before the folder is synced may undo
	// the rename.
	if (!IFileManager::Get().SyncDirectory(FPaths::GetPath(NewFilename)))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Renamed, but the rename could not be synced to the disk (old %s new %s)", Name, NewName);
		return;
	}
	OutResult.Result = EStreamingOperationResult::Success;
}

FLocalFileLibrary FLocalFileNetworkReplayStreamer::MakeLibrary(const FString& DemoPath)
{
	FLocalFileLibraryHooks Hooks;
	Hooks.OpenReader = [this](const FString& Filename) { return CreateLocalFileReader(Filename); };
	Hooks.OpenWriter = [this](const FString& Filename) { return CreateLocalFileWriter(Filename); };
	Hooks.ReadIndex = [this](FArchive& Reader, FLocalFileReplayInfo& OutInfo, FLocalFileSerializationInfo& InOutSerialization) {
		return ReadReplayInfo(Reader, OutInfo, InOutSerialization, EReadReplayInfoFlags::None);
	};
	Hooks.WriteHead = [this](FArchive& Writer, const FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& InOutSerialization) { return WriteReplayInfo(Writer, Info, InOutSerialization); };
	Hooks.WritesCompressed = [this] { return SupportsCompression(); };
	Hooks.WritesEncrypted = [this] { return AllowEncryptedWrite(); };
	return FLocalFileLibrary(DemoPath, std::move(Hooks));
}

bool FLocalFileNetworkReplayStreamer::IsNamedStreamLive(const FString& StreamName) const
{
	// It reads the file, which the game thread must never wait for.
	check(!IsInGameThread());
	return FLocalFileLibrary::HasLiveHead(CreateLocalFileReader(GetDemoFullFilename(DemoSavePath, StreamName)).Get());
}

void FLocalFileNetworkReplayStreamer::ForgetListingsInMemory()
{
	FReplayListingCache::ForgetMemory();
}

void FLocalFileNetworkReplayStreamer::EnumerateStreams(const FNetworkReplayVersion& ReplayVersion, const int32 /*UserIndex*/, const FString& /*MetaString*/, const TArray<FString>& /*ExtraParms*/,
	const FEnumerateStreamsCallback& Delegate)
{
	EnqueueDelegateRequest<FEnumerateStreamsResult>(EQueuedLocalFileRequestType::EnumeratingStreams, Delegate,
		[this, ReplayVersion, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FEnumerateStreamsResult>& RequestData) { MakeLibrary(DemoPath).ListReplays(ReplayVersion, RequestData.Result); });
}

void FLocalFileNetworkReplayStreamer::EnumerateRecentStreams(const FNetworkReplayVersion& /*ReplayVersion*/, const int32 /*UserIndex*/, const FEnumerateStreamsCallback& Delegate)
{
	HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::EnumerateRecentStreamsEnumerateRecentStreams is currently unsupported.");
	FEnumerateStreamsResult Result;
	Result.Result = EStreamingOperationResult::Unsupported;
	Delegate.ExecuteIfBound(Result);
}

void FLocalFileNetworkReplayStreamer::AddUserToReplay(const FString& /*UserString*/)
{
	HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::AddUserToReplay is currently unsupported.");
}

void FLocalFileNetworkReplayStreamer::DeleteFinishedStream(const FString& StreamName, const FDeleteFinishedStreamCallback& Delegate)
{
	DeleteFinishedStream_Internal(StreamName, Delegate);
}

void FLocalFileNetworkReplayStreamer::DeleteFinishedStream(const FString& StreamName, const int32 /*UserIndex*/, const FDeleteFinishedStreamCallback& Delegate)
{
	DeleteFinishedStream_Internal(StreamName, Delegate);
}

void FLocalFileNetworkReplayStreamer::DeleteFinishedStream_Internal(const FString& StreamName, const FDeleteFinishedStreamCallback& Delegate)
{
	EnqueueDelegateRequest<FDeleteFinishedStreamResult>(EQueuedLocalFileRequestType::DeletingFinishedStream, Delegate,
		[this, StreamName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FDeleteFinishedStreamResult>& RequestData) { MakeLibrary(DemoPath).DeleteReplay(StreamName, RequestData.Result); });
}

void FLocalFileNetworkReplayStreamer::KeepReplay(const FString& ReplayName, const bool /*bKeep*/, const FKeepReplayCallback& Delegate)
{
	KeepReplay_Internal(ReplayName, false, Delegate);
}

void FLocalFileNetworkReplayStreamer::KeepReplay(const FString& ReplayName, const bool /*bKeep*/, const int32 /*UserIndex*/, const FKeepReplayCallback& Delegate)
{
	KeepReplay_Internal(ReplayName, false, Delegate);
}

void FLocalFileNetworkReplayStreamer::KeepReplay_Internal(const FString& ReplayName, const bool /*bKeep*/, const FKeepReplayCallback& Delegate)
{
	EnqueueDelegateRequest<FKeepReplayResult>(EQueuedLocalFileRequestType::KeepReplay, Delegate,
		[this, ReplayName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FKeepReplayResult>& RequestData) { MakeLibrary(DemoPath).KeepReplay(ReplayName, RequestData.Result); });
}

void FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const FRenameReplayCallback& Delegate)
{
	RenameReplayFriendlyName_Internal(ReplayName, NewFriendlyName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const int32 /*UserIndex*/, const FRenameReplayCallback& Delegate)
{
	RenameReplayFriendlyName_Internal(ReplayName, NewFriendlyName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName_Internal(const FString& ReplayName, const FString& NewFriendlyName, const FRenameReplayCallback& Delegate)
{
	EnqueueDelegateRequest<FRenameReplayResult>(EQueuedLocalFileRequestType::RenameReplayFriendlyName, Delegate,
		[this, ReplayName, NewFriendlyName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FRenameReplayResult>& RequestData) {
			MakeLibrary(DemoPath).RenameFriendlyName(ReplayName, NewFriendlyName, RequestData.Result);
		});
}

void FLocalFileNetworkReplayStreamer::RenameReplay(const FString& ReplayName, const FString& NewName, const FRenameReplayCallback& Delegate)
{
	RenameReplay_Internal(ReplayName, NewName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplay(const FString& ReplayName, const FString& NewName, const int32 /*UserIndex*/, const FRenameReplayCallback& Delegate)
{
	RenameReplay_Internal(ReplayName, NewName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplay_Internal(const FString& ReplayName, const FString& NewName, const FRenameReplayCallback& Delegate)
{
	EnqueueDelegateRequest<FRenameReplayResult>(EQueuedLocalFileRequestType::RenameReplay, Delegate,
		[this, ReplayName, NewName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FRenameReplayResult>& RequestData) { MakeLibrary(DemoPath).RenameReplay(ReplayName, NewName, RequestData.Result); });
}
