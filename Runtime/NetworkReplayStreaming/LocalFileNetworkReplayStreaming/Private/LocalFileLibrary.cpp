// The replay library: listing the replays of the demo folder, deleting, keeping and renaming them,
// and changing the friendly name stored in a replay's head. Each operation is one queued request
// whose work runs on a worker thread; its delegate runs on the game thread.
#include "LocalFileNetworkReplayStreaming.h"

#include "Async/TaskGraph.h"
#include "HAL/FileManager.h"
#include "LocalFileListingCache.h"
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

bool FLocalFileNetworkReplayStreamer::IsNamedStreamLive(const FString& StreamName) const
{
	// It reads the file, which the game thread must never wait for.
	check(!IsInGameThread());
	return IsReplayFileLive(GetDemoFullFilename(DemoSavePath, StreamName));
}

void FLocalFileNetworkReplayStreamer::ForgetListingsInMemory()
{
	FReplayListingCache::ForgetMemory();
}

bool FLocalFileNetworkReplayStreamer::IsReplayFileLive(const FString& FullFilename) const
{
	// The head alone decides: a live file may not have its header chunk yet, or may end in a
	// chunk still being written.
	TSharedPtr<FArchive> Reader = CreateLocalFileReader(FullFilename);
	if (!Reader.IsValid())
	{
		return false;
	}
	FLocalFileReplayInfo Info;
	FLocalFileSerializationInfo SerializationInfo;
	return FLocalFileReplayReader().ReadHead(*Reader, Info, SerializationInfo) && Info.bIsLive;
}

void FLocalFileNetworkReplayStreamer::EnumerateStreams(const FNetworkReplayVersion& ReplayVersion, const int32 /*UserIndex*/, const FString& /*MetaString*/, const TArray<FString>& /*ExtraParms*/,
	const FEnumerateStreamsCallback& Delegate)
{
	EnqueueDelegateRequest<FEnumerateStreamsResult>(EQueuedLocalFileRequestType::EnumeratingStreams, Delegate, [this, ReplayVersion, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FEnumerateStreamsResult>& RequestData) {
		const FString Pattern = LocalFileReplayNames::GetListingPattern(DemoPath);
		TArray<FString> Filenames;
		IFileManager::Get().FindFiles(Filenames, Pattern, true, false);

		FReplayListingCache::FListing Cache(FReplayListingCache::Get(), DemoPath);
		for (const FString& Filename : Filenames)
		{
			const FString StreamName = LocalFileReplayNames::GetStreamName(Filename);
			const FString FullFilename = GetDemoFullFilename(DemoPath, StreamName);
			const std::u16string_view CacheKey(*Filename, static_cast<size_t>(Filename.Len()));

			// A file the cache does not know is read at once, and its open reader gives its stamp
			// after the read, without a look-up of its path: a change while it was read gives it a
			// change time within the settling time, which is never kept. A known file's stamp is
			// looked up by its path first, and kept only if the file then opened has it too.
			const bool bKnown = Cache.Knows(CacheKey);
			FFileStamp Stamp;
			bool bHasStamp = bKnown && IFileManager::Get().GetFileStamp(FullFilename, Stamp);
			std::optional<FListedReplay> Listed = bHasStamp ? Cache.Find(CacheKey, Stamp) : std::nullopt;
			if (!Listed)
			{
				Listed.emplace();
				FLocalFileReplayInfo Info;
				FLocalFileSerializationInfo SerializationInfo;
				TSharedPtr<FArchive> Reader = CreateLocalFileReader(FullFilename);
				if (!bKnown && !Reader.IsValid())
				{
					bHasStamp = IFileManager::Get().GetFileStamp(FullFilename, Stamp);
				}
				// Damaged, truncated and foreign files are left out.
				if (Reader.IsValid() && ReadReplayInfo(*Reader, Info, SerializationInfo, EReadReplayInfoFlags::None))
				{
					Listed->bListed = true;
					Listed->NetworkVersion = Info.NetworkVersion;
					FNetworkReplayStreamInfo& Stream = Listed->Stream;
					Stream.FriendlyName = std::move(Info.FriendlyName);
					Stream.Timestamp = Info.Timestamp.GetTicks() != 0 ? Info.Timestamp : IFileManager::Get().GetTimeStamp(FullFilename);
					Stream.SizeInBytes = Info.TotalStreamSize;
					Stream.LengthInMS = Info.LengthInMS;
					Stream.Changelist = Info.Changelist;
					Stream.bIsLive = Info.bIsLive;
				}
				// Stored only when the file did not change while it was read: the open file says
				// so without another look-up of its path, when it can.
				FFileStamp After;
				const bool bHasAfter = (Reader.IsValid() && Reader->GetFileStamp(After)) || IFileManager::Get().GetFileStamp(FullFilename, After);
				if (!bKnown && Reader.IsValid())
				{
					Stamp = After;
					bHasStamp = bHasAfter;
				}
				Reader.Reset();
				if (bHasStamp && bHasAfter && After == Stamp)
				{
					Cache.Store(CacheKey, Stamp, *Listed);
				}
			}

			if (!Listed->bListed)
			{
				continue;
			}
			if (ReplayVersion.NetworkVersion != 0 && ReplayVersion.NetworkVersion != Listed->NetworkVersion)
			{
				continue;
			}
			if (ReplayVersion.Changelist != 0 && ReplayVersion.Changelist != Listed->Stream.Changelist)
			{
				continue;
			}
			Listed->Stream.Name = StreamName;
			RequestData.Result.FoundStreams.Add(std::move(Listed->Stream));
		}
		RequestData.Result.Result = EStreamingOperationResult::Success;
	});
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
		[this, StreamName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FDeleteFinishedStreamResult>& RequestData) {
			FString Filename;
			if (!LocalFileReplayNames::GetChangeableReplayFilename(DemoPath, StreamName, Filename))
			{
				RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
				return;
			}

			if (IsRecordedElsewhere(Filename))
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"Can't delete network replay stream %s because another process is recording it", StreamName);
				return;
			}
			if (IsReplayFileLive(Filename))
			{
				if (CVarLocalReplayAllowLiveStreamDelete.GetValueOnAnyThread() == 0)
				{
					HOST_LOG(LogLocalFileReplay, Warning, u"Can't delete network replay stream %s because it is live!", StreamName);
					return;
				}
				HOST_LOG(LogLocalFileReplay, Warning, u"Deleting network replay stream %s that is currently live!", StreamName);
			}

			if (!FPaths::FileExists(Filename))
			{
				RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
				return;
			}
			if (IFileManager::Get().Delete(Filename, false, false, false))
			{
				RequestData.Result.Result = EStreamingOperationResult::Success;
				LocalFileReplayNames::RemoveSideFiles(Filename);
			}
		});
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
	// Local replays stay until deleted, except the automatic ones, which the clean-up of old
	// replays takes: those move to a name it never takes, which the result gives.
	EnqueueDelegateRequest<FKeepReplayResult>(EQueuedLocalFileRequestType::KeepReplay, Delegate, [ReplayName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FKeepReplayResult>& RequestData) {
		const FString Filename = GetDemoFullFilename(DemoPath, ReplayName);
		if (!FPaths::FileExists(Filename))
		{
			RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
			return;
		}
		if (!LocalFileReplayNames::IsAutomaticReplayFile(DemoPath, Filename))
		{
			RequestData.Result.Result = EStreamingOperationResult::Success;
			RequestData.Result.ReplayName = ReplayName;
			return;
		}
		// Its recorder writes on under the name it has.
		if (IFileManager::Get().IsFileLocked(Filename))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::KeepReplay: Replay is being recorded; keep it once it is finished %s", ReplayName);
			return;
		}
		const FString KeptName = LocalFileReplayNames::GetKeptReplayName(DemoPath, ReplayName);
		if (KeptName.IsEmpty() || !LocalFileReplayNames::MoveReplayWithSideFiles(GetDemoFullFilename(DemoPath, KeptName), Filename))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::KeepReplay: Failed to move the automatic replay %s out of the clean-up's way", ReplayName);
			return;
		}
		HOST_LOG(LogLocalFileReplay, Display, u"FLocalFileNetworkReplayStreamer::KeepReplay: Automatic replay %s is kept as %s", ReplayName, KeptName);
		RequestData.Result.Result = EStreamingOperationResult::Success;
		RequestData.Result.ReplayName = KeptName;
	});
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
			FString Filename;
			if (!LocalFileReplayNames::GetChangeableReplayFilename(DemoPath, ReplayName, Filename) || !FPaths::FileExists(Filename))
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay does not exist %s", ReplayName);
				RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
				return;
			}
			// The only change made inside a file in place: through a link it would reach
			// whatever file the link names, in the demo folder or not, so it is refused as no
			// replay. (The operations that replace or remove a file act on the link itself.)
			if (IFileManager::Get().IsSymbolicLink(Filename))
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay is a symbolic link, left unchanged %s", ReplayName);
				RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
				return;
			}
			if (IsRecordedElsewhere(Filename))
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay is being recorded by another process, left unchanged %s", ReplayName);
				return;
			}

			FLocalFileSerializationInfo SerializationInfo;
			FLocalFileReplayInfo Info;
			int64 OldHeadSize = 0;
			{
				TSharedPtr<FArchive> Reader = CreateLocalFileReader(Filename);
				if (!Reader.IsValid() || Reader->TotalSize() <= 0 || !ReadReplayInfo(*Reader, Info, SerializationInfo, EReadReplayInfoFlags::None))
				{
					HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Failed to read replay info %s", ReplayName);
					return;
				}
				// The first chunk starts right after the head.
				OldHeadSize = Info.Chunks.Num() > 0 ? Info.Chunks[0].StartOffset : Reader->TotalSize();
			}

			// A version-0 name was stored at whatever length it had: a new one cannot be fitted in.
			const uint32 FormatVersion = SerializationInfo.GetFormatVersion();
			if (FormatVersion == static_cast<uint32>(ELocalFileFormatVersion::Initial))
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay too old to rename safely %s", ReplayName);
				return;
			}

			Info.FriendlyName = NewFriendlyName;

			// The head is built in memory first and written only when it would leave the chunks
			// behind it exactly where they are and describe them as the old head does: the writer
			// states what this streamer supports, so a compressed or encrypted replay rewritten by
			// a streamer without that support would no longer read back.
			TArray<uint8> NewHead;
			bool bHeadFits = false;
			{
				FMemoryWriter HeadWriter(NewHead);
				const bool bCompressionKept = FormatVersion < static_cast<uint32>(ELocalFileFormatVersion::CompressionFlag) || Info.bCompressed == SupportsCompression();
				const bool bEncryptionKept = FormatVersion < static_cast<uint32>(ELocalFileFormatVersion::EncryptionSupport) || Info.bEncrypted == AllowEncryptedWrite();
				bHeadFits = bCompressionKept && bEncryptionKept && WriteReplayInfo(HeadWriter, Info, SerializationInfo);
			}

			bool bWritten = false;
			if (bHeadFits)
			{
				TSharedPtr<FArchive> Writer = CreateLocalFileWriter(Filename);
				bWritten = Writer.IsValid() && FLocalFileReplayHeadWriter::RewriteInPlace(*Writer, NewHead, OldHeadSize);
				Writer.Reset();
				// Done only once the new head is on the disk.
				bWritten = bWritten && IFileManager::Get().SyncFile(Filename);
			}
			if (!bWritten)
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Failed to write replay info %s", ReplayName);
				return;
			}
			RequestData.Result.Result = EStreamingOperationResult::Success;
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
	EnqueueDelegateRequest<FRenameReplayResult>(EQueuedLocalFileRequestType::RenameReplay, Delegate, [ReplayName, NewName, DemoPath = DemoSavePath](TLocalFileRequestCommonData<FRenameReplayResult>& RequestData) {
		FString OldFilename;
		if (!LocalFileReplayNames::GetChangeableReplayFilename(DemoPath, ReplayName, OldFilename) || !FPaths::FileExists(OldFilename))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Replay does not exist (old %s new %s)", ReplayName, NewName);
			RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
			return;
		}

		if (IsRecordedElsewhere(OldFilename))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Replay is being recorded by another process (old %s new %s)", ReplayName, NewName);
			return;
		}

		// The new name must be a plain name in the demo folder: what survives of it as a file
		// name must be all of it.
		const FString NewFilename = GetDemoFullFilename(DemoPath, NewName);
		if (!LocalFileReplayNames::IsPlainNameInFolder(DemoPath, NewName))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Path separator characters present in replay (old %s new %s)", ReplayName, NewName);
			return;
		}

		// Never over another replay: the move is asked not to replace, and an existing file is
		// refused before it is even tried.
		if (FPaths::FileExists(NewFilename) || !LocalFileReplayNames::MoveReplayWithSideFiles(NewFilename, OldFilename))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Failed to rename replay (old %s new %s)", ReplayName, NewName);
			return;
		}
		// Done only once the new name is on the disk: a power cut before the folder is synced may
		// undo the rename.
		if (!IFileManager::Get().SyncDirectory(FPaths::GetPath(NewFilename)))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RenameReplay: Renamed, but the rename could not be synced to the disk (old %s new %s)", ReplayName, NewName);
			return;
		}
		RequestData.Result.Result = EStreamingOperationResult::Success;
	});
}
