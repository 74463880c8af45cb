// The streamer object: construction, folders and file names, queries, result codes and errors,
// and the file access that every reader and writer goes through.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "HAL/PlatformMisc.h"
#include "LocalFileIndexStorage.h"
#include "LocalFileReplayNames.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Paths.h"
#include "Serialization/LargeMemoryReader.h"

#include <limits>
#include <memory>

namespace
{
	// Indexed by value; the reflected names are these with "ELocalFileReplayResult::" in front.
	constexpr const TCHAR* LocalFileReplayResultNames[LocalFileReplayResultCount] = {
		u"Success",
		u"InvalidReplayInfo",
		u"StreamChunkIndexMismatch",
		u"DecompressBuffer",
		u"CompressionNotSupported",
		u"DecryptBuffer",
		u"EncryptionNotSupported",
		u"EncryptBuffer",
		u"CompressBuffer",
		u"InvalidName",
		u"FileWriter",
		u"Unknown",
	};

	// Indexed by the request type's value, so the names must stand in the enum's order: two
	// swapped entries still compile and only mislabel the types.
	constexpr const TCHAR* QueuedRequestTypeNames[] = {
		u"StartRecording",
		u"WriteHeader",
		u"WritingHeader",
		u"WritingStream",
		u"StopRecording",
		u"StartPlayback",
		u"ReadingHeader",
		u"ReadingStream",
		u"EnumeratingStreams",
		u"WritingCheckpoint",
		u"ReadingCheckpoint",
		u"UpdatingEvent",
		u"EnumeratingEvents",
		u"RequestingEvent",
		u"StopStreaming",
		u"DeletingFinishedStream",
		u"RefreshingLiveStream",
		u"KeepReplay",
		u"RenameReplay",
		u"RenameReplayFriendlyName",
	};
	// Ties the table to the last type: with 20 names, RenameReplayFriendlyName must be 19. A type
	// added after it needs its name here, and both this check and the bound in ToString moved on
	// to it.
	static_assert(sizeof(QueuedRequestTypeNames) / sizeof(QueuedRequestTypeNames[0]) == EQueuedLocalFileRequestType::RenameReplayFriendlyName + 1);
}

const TCHAR* LexToString(ELocalFileReplayResult Result)
{
	// As an unsigned number a negative value would become a huge one (-1 gives 4294967295), so the
	// single comparison below covers both ends of the table.
	const uint32 Value = static_cast<uint32>(Result);
	return Value < LocalFileReplayResultCount ? LocalFileReplayResultNames[Value] : u"Invalid";
}

const TCHAR* EQueuedLocalFileRequestType::ToString(EQueuedLocalFileRequestType::Type RequestType)
{
	const int32 Value = static_cast<int32>(RequestType);
	if (Value < 0 || Value > EQueuedLocalFileRequestType::RenameReplayFriendlyName)
	{
		return u"Unknown EQueuedLocalFileRequestType type.";
	}
	return QueuedRequestTypeNames[Value];
}

// The parts get a reference to a streamer still under construction: their constructors may keep it
// but must not use its members yet.
FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer()
	: Parts(std::make_unique<FLocalFileStreamerParts>(*this)), DemoSavePath(GetDefaultDemoSavePath())
{
}

// Adds the closing slash when it is missing, so "Saved/Demos" and "Saved/Demos/" name the same
// folder.
FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer(const FString& DemoPath)
	: Parts(std::make_unique<FLocalFileStreamerParts>(*this)), DemoSavePath(DemoPath.EndsWith(FString(u"/")) ? DemoPath : DemoPath + u"/")
{
}

FLocalFileNetworkReplayStreamer::~FLocalFileNetworkReplayStreamer()
{
	// No work runs any more: the worker's lists can serve the next streamer's playback start.
	LocalFileIndexStorage::Park(TaskReplayInfo);
}

// Built on the first call and kept until the program ends, so the returned reference stays good
// and a later change of the saved folder is not picked up.
const FString& FLocalFileNetworkReplayStreamer::GetDefaultDemoSavePath()
{
	static const FString DefaultDemoSavePath = FPaths::Combine(FPaths::ProjectSavedDir(), u"Demos/");
	return DefaultDemoSavePath;
}

FString FLocalFileNetworkReplayStreamer::GetDemoFullFilename(const FString& DemoPath, const FString& StreamName)
{
	return LocalFileReplayNames::GetReplayFilename(DemoPath, StreamName);
}

// On failure OutFreeSpace keeps the caller's value, so the return value must be checked first.
bool FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(uint64& OutFreeSpace, const FString& DemoPath)
{
	uint64 TotalBytes = 0;
	uint64 FreeBytes = 0;
	if (FPlatformMisc::GetDiskTotalAndFreeSpace(DemoPath, TotalBytes, FreeBytes))
	{
		OutFreeSpace = FreeBytes;
		return true;
	}

	// The query needs an existing folder; a demo folder is often made on first use.
	IFileManager& FileManager = IFileManager::Get();
	// The order matters: a folder that exists but could not be queried is not tried again, and the
	// second query runs only once the folder has been made. That folder stays behind.
	if (!FileManager.DirectoryExists(DemoPath) && FileManager.MakeDirectory(DemoPath, true) && FPlatformMisc::GetDiskTotalAndFreeSpace(DemoPath, TotalBytes, FreeBytes))
	{
		OutFreeSpace = FreeBytes;
		return true;
	}

	HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace. Unable to determine free space in %s.", DemoPath);
	return false;
}

// The archive lives inside Parts, so the caller must not delete it. ResetForNewStream sets at each
// start whether it loads or saves.
FArchive* FLocalFileNetworkReplayStreamer::GetHeaderArchive()
{
	return &Parts->HeaderAr;
}

FArchive* FLocalFileNetworkReplayStreamer::GetStreamingArchive()
{
	return &Parts->Stream.GetArchive();
}

FArchive* FLocalFileNetworkReplayStreamer::GetCheckpointArchive()
{
	return &Parts->CheckpointAr;
}

bool FLocalFileNetworkReplayStreamer::IsCheckpointTypeSupported(EReplayCheckpointType CheckpointType) const
{
	const uint8 Value = static_cast<uint8>(CheckpointType);
	return Value == static_cast<uint8>(EReplayCheckpointType::Full) || Value == static_cast<uint8>(EReplayCheckpointType::Delta);
}

// Reads the game thread's copy, not the TaskReplayInfo that request work fills: a playback's
// length shows up once OnPlaybackIndexRead has copied it. Before that it is the default set by
// ResetForNewStream.
uint32 FLocalFileNetworkReplayStreamer::GetTotalDemoTime()
{
	return CurrentReplayInfo.LengthInMS;
}

bool FLocalFileNetworkReplayStreamer::IsLive() const
{
	return CurrentReplayInfo.bIsLive;
}

FString FLocalFileNetworkReplayStreamer::GetCurrentStreamName()
{
	return CurrentStreamName;
}

// Playback is reported from the moment of the start call, before the file has been looked at, and
// lasts after StopStreaming until FinishStop runs.
EReplayStreamerState FLocalFileNetworkReplayStreamer::GetStreamerState()
{
	return StreamerState;
}

uint32 FLocalFileNetworkReplayStreamer::GetMaxFriendlyNameSize() const
{
	return MaxFriendlyNameLen;
}

EStreamingOperationResult FLocalFileNetworkReplayStreamer::SetDemoPath(const FString& DemoPath)
{
	// The open replay's file name is built from the folder on worker threads.
	if (!CurrentStreamName.IsEmpty())
	{
		// A stop empties the name in FinishStop, when its queued request completes, so a call
		// straight after StopStreaming can still be refused.
		return EStreamingOperationResult::Unspecified;
	}
	DemoSavePath = DemoPath;
	return EStreamingOperationResult::Success;
}

EStreamingOperationResult FLocalFileNetworkReplayStreamer::GetDemoPath(FString& DemoPath)
{
	DemoPath = DemoSavePath;
	return EStreamingOperationResult::Success;
}

Vyr::Net::TNetResult<ELocalFileReplayResult> FLocalFileNetworkReplayStreamer::MakeReplayResult(ELocalFileReplayResult Code)
{
	// DecryptBuffer, for example, carries the context "DecryptBuffer"; Success and Unknown have
	// nothing to add and carry an empty one.
	const bool bHasContext = Code != ELocalFileReplayResult::Success && Code != ELocalFileReplayResult::Unknown;
	return Vyr::Net::TNetResult<ELocalFileReplayResult>(Code, FString(u"ELocalFileReplayResult"), bHasContext ? FString(LexToString(Code)) : FString());
}

// Does more than record the error: it also cancels the streaming requests, so a caller must not
// count on work it queued earlier.
void FLocalFileNetworkReplayStreamer::SetLastError(Vyr::Net::TNetResult<ELocalFileReplayResult>&& Result)
{
	SetExtendedError(std::move(Result));
	CancelStreamingRequests();
}

TSharedPtr<FArchive> FLocalFileNetworkReplayStreamer::CreateLocalFileReader(const FString& InFilename) const
{
	if (bReadThroughFileCache)
	{
		// The reader only points at the cached bytes; the cache keeps them.
		TArray<uint8>& Contents = GetCachedFileContents(InFilename);
		// An empty array stands alike for a file that is missing, empty, too large or badly read;
		// the caller gets null for each.
		if (Contents.Num() > 0)
		{
			return TSharedPtr<FArchive>(new FLargeMemoryReader(Contents.GetData(), Contents.Num()));
		}
		return nullptr;
	}

	// AllowWrite lets the file be read while a writer still has it open, as with a live replay. A
	// failed open gives a null pointer, which becomes an empty shared one.
	return TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileReader(InFilename, FILEREAD_AllowWrite)));
}

// Append keeps what the file holds and writes on after it; AllowRead lets readers open the file
// meanwhile.
TSharedPtr<FArchive> FLocalFileNetworkReplayStreamer::CreateLocalFileWriter(const FString& InFilename) const
{
	return TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileWriter(InFilename, FILEWRITE_Append | FILEWRITE_AllowRead)));
}

TSharedPtr<FArchive> FLocalFileNetworkReplayStreamer::CreateLocalFileWriterForOverwrite(const FString& InFilename) const
{
	// Without Append the existing contents are discarded on opening, so whatever is still needed
	// must be read first.
	return TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileWriter(InFilename, FILEWRITE_AllowRead)));
}

TSharedPtr<FArchive> FLocalFileNetworkReplayStreamer::CreateLocalFileWriterForRecording(const FString& InFilename) const
{
	return TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileWriter(InFilename, FILEWRITE_Append | FILEWRITE_AllowRead | FILEWRITE_Lock | FILEWRITE_CreateNew)));
}

void FLocalFileNetworkReplayStreamer::TrimCodecBuffers()
{
	// A usual chunk's buffer is kept for the next one; one that a rare large chunk grew is not.
	constexpr int32 MaxKeptBytes = 4 * 1024 * 1024;
	// Max is the capacity, not the count: after a 10 MiB chunk, a 1 MiB one leaves Num small while
	// the 10 MiB stay allocated. Exactly 4 MiB is still kept.
	if (DecodedPayload.Max() > MaxKeptBytes)
	{
		DecodedPayload.Empty();
	}
}

TArray<uint8>& FLocalFileNetworkReplayStreamer::GetCachedFileContents(const FString& Filename) const
{
	// A failed read leaves an empty entry, which the next call tries to fill again. A filled entry
	// is served as it is, without a look at the file on disk.
	TArray<uint8>& Contents = FileContentsCache.FindOrAdd(Filename);
	if (Contents.Num() == 0)
	{
		std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Filename, FILEREAD_AllowWrite);
		if (Reader)
		{
			const int64 FileSize = Reader->TotalSize();
			// The array counts in int32, so 2147483647 bytes is the most it can hold. A 3 GiB file
			// is left out, since its size would not survive the cast below.
			if (FileSize > 0 && FileSize <= std::numeric_limits<int32>::max())
			{
				Contents.AddUninitialized(static_cast<int32>(FileSize));
				Reader->Serialize(Contents.GetData(), FileSize);
				// Never serve bytes that were not read.
				if (Reader->IsError())
				{
					Contents.Empty();
				}
			}
		}
	}
	return Contents;
}
