// The streamer's own entry points to the reader and the head writer (LocalFileReplayReader.h,
// LocalFileReplayWriter.h), which hand them the streamer's hooks, and the hand-over of an index
// read or written by request work to the game thread's copy.
#include "LocalFileNetworkReplayStreaming.h"

#include "LocalFileReplayReader.h"
#include "LocalFileReplayWriter.h"

#include <utility>

// Each read overload ends in the one that takes serialization info, and each write overload in its
// counterpart, so the hooks and flags are handed over in one place per direction. The overloads
// that take a name resolve it against DemoSavePath and open an archive for the length of the call,
// while those that take an archive leave opening and closing to the caller.
// UpdateCurrentReplayInfo is the separate last step for an index: it merges a valid one into
// CurrentReplayInfo.
bool FLocalFileNetworkReplayStreamer::ReadReplayInfo(const FString& StreamName, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const
{
	return ReadReplayInfoFile(GetDemoFullFilename(DemoSavePath, StreamName), Info, Flags);
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfoFile(const FString& FullFilename, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags, std::optional<FFileIdentity>* OutIdentity) const
{
	TSharedPtr<FArchive> Reader = CreateLocalFileReader(FullFilename);
	if (!Reader.IsValid())
	{
		return false;
	}
	FLocalFileSerializationInfo SerializationInfo;
	if (!ReadReplayInfo(*Reader, Info, SerializationInfo, Flags))
	{
		return false;
	}
	// Asked of the reader that is still open, not of the path, so the identity belongs to the very
	// file the index came from. On either failure above, OutIdentity keeps its old value.
	if (OutIdentity)
	{
		FFileIdentity Identity;
		*OutIdentity = Reader->GetFileIdentity(Identity) ? std::optional<FFileIdentity>(Identity) : std::nullopt;
	}
	return true;
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfo(FArchive& Archive, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const
{
	FLocalFileSerializationInfo SerializationInfo;
	return ReadReplayInfo(Archive, Info, SerializationInfo, Flags);
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfo(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& SerializationInfo, EReadReplayInfoFlags Flags) const
{
	FLocalFileReplayReadOptions Options;
	Options.Flags = Flags;
	// The lambda borrows this streamer without owning it; the reader that receives it is a
	// temporary of the return statement below.
	Options.DecompressedSizeBackCompat = [this](FArchive& Compressed) { return GetDecompressedSizeBackCompat(Compressed); };
	return FLocalFileReplayReader(std::move(Options)).Read(Archive, Info, SerializationInfo);
}

bool FLocalFileNetworkReplayStreamer::WriteReplayInfo(const FString& StreamName, const FLocalFileReplayInfo& Info)
{
	TSharedPtr<FArchive> Writer = CreateLocalFileWriter(GetDemoFullFilename(DemoSavePath, StreamName));
	if (!Writer.IsValid())
	{
		return false;
	}
	FLocalFileSerializationInfo SerializationInfo;
	const bool bWritten = WriteReplayInfo(*Writer, Info, SerializationInfo);
	// A file writer buffers: a failed write may only show when it is closed.
	const bool bClosed = Writer->Close();
	// Both results are taken before they are combined, so the file is closed even when the write
	// failed.
	return bWritten && bClosed;
}

bool FLocalFileNetworkReplayStreamer::WriteReplayInfo(FArchive& Archive, const FLocalFileReplayInfo& Info)
{
	FLocalFileSerializationInfo SerializationInfo;
	return WriteReplayInfo(Archive, Info, SerializationInfo);
}

bool FLocalFileNetworkReplayStreamer::WriteReplayInfo(FArchive& Archive, const FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& SerializationInfo, int64* OutLengthOffset)
{
	// Info is const, so the fitted name goes into a local and the caller's FriendlyName keeps its
	// full length.
	FString FixedName;
	FixupFriendlyNameLength(Info.FriendlyName, FixedName);
	return FLocalFileReplayHeadWriter::Write(Archive, Info, SerializationInfo, FixedName, FLocalFileReplayHeadFlags{SupportsCompression(), AllowEncryptedWrite()}, OutLengthOffset);
}

void FLocalFileNetworkReplayStreamer::FixupFriendlyNameLength(const FString& UnfixedName, FString& FixedName) const
{
	FixedName = FLocalFileReplayHeadWriter::FitFriendlyName(UnfixedName, static_cast<int32>(GetMaxFriendlyNameSize()));
}

bool FLocalFileNetworkReplayStreamer::AllowEncryptedWrite() const
{
	return SupportsEncryption();
}

void FLocalFileNetworkReplayStreamer::UpdateCurrentReplayInfo(FLocalFileReplayInfo& ReplayInfo, EUpdateReplayInfoFlags Flags)
{
	// An invalid index changes nothing, so the last good copy stays in use.
	if (!ReplayInfo.bIsValid)
	{
		return;
	}

	// Both must be saved before the assignment below overwrites the whole struct. With 5000 here
	// and 3000 incoming, the length ends as 5000 without IncludeLengthAndKey and as 3000 with it.
	const uint32 LengthInMS = CurrentReplayInfo.LengthInMS;
	TArray<uint8> EncryptionKey = CurrentReplayInfo.EncryptionKey;

	CurrentReplayInfo = ReplayInfo;

	// The game thread keeps its own length (set by UpdateTotalDemoTime) and its own key.
	if (!EnumHasAnyFlags(Flags, EUpdateReplayInfoFlags::IncludeLengthAndKey))
	{
		CurrentReplayInfo.LengthInMS = LengthInMS;
		CurrentReplayInfo.EncryptionKey = std::move(EncryptionKey);
	}
}
