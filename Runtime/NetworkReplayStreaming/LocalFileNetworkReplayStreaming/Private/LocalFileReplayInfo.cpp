// The replay file's head and chunk index: reading, writing the head in place, and handing the
// index over to the game thread.
#include "LocalFileReplayInfo.h"

#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplaySettings.h"
#include "Serialization/ArchiveCountMem.h"
#include "Serialization/CustomVersion.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace
{
	constexpr uint32 MaxEncryptionKeyBytes = 4096;

	bool HasVersion(uint32 Version, ELocalFileFormatVersion Needed)
	{
		return Version >= static_cast<uint32>(Needed);
	}

	int64 GetIndexMemSize(const FLocalFileReplayInfo& Info)
	{
		FArchiveCountMem CountBytesAr;
		Info.CountBytes(CountBytesAr);
		return static_cast<int64>(CountBytesAr.GetMax() + sizeof(Info));
	}

	bool IsAnsi(const FString& Text)
	{
		for (int32 Index = 0; Index < Text.Len(); ++Index)
		{
			if (Text[Index] >= 0x80)
			{
				return false;
			}
		}
		return true;
	}

	// The first missing, newer or invalid custom version of the file, logged; older ones are fine.
	bool CheckCustomVersions(const FCustomVersionContainer& Container)
	{
		const TArray<FCustomVersionDifference> Differences = FCurrentCustomVersions::Compare(Container, FString(u"LocalFileReplay"));
		for (const FCustomVersionDifference& Difference : Differences)
		{
			const FGuid Key = Difference.Version ? Difference.Version->Key : FGuid();
			const int32 FileVersion = Difference.Version ? Difference.Version->Version : 0;
			switch (Difference.Type)
			{
			case ECustomVersionDifference::Missing:
				HOST_LOG(LogLocalFileReplay, Error, u"Replay was saved with a custom version that is not present. Tag %s Version %d", Key.ToString(EGuidFormats::Type::Digits), FileVersion);
				return false;
			case ECustomVersionDifference::Invalid:
				HOST_LOG(LogLocalFileReplay, Error, u"Replay was saved with an invalid custom version. Tag %s Version %d", Key.ToString(EGuidFormats::Type::Digits), FileVersion);
				return false;
			case ECustomVersionDifference::Newer:
			{
				const std::optional<FCustomVersion> Current = FCurrentCustomVersions::Get(Key);
				HOST_LOG(LogLocalFileReplay, Error, u"Replay was saved with a newer custom version than the current. Tag %s Name '%s' ReplayVersion %d  MaxExpected %d",
					Key.ToString(EGuidFormats::Type::Digits), Current ? Current->FriendlyName : FString(), FileVersion, Current ? Current->Version : 0);
				return false;
			}
			case ECustomVersionDifference::Older:
				break;
			}
		}
		return true;
	}

	// True when two data chunks have overlapping time ranges: max(Time1) < min(Time2) for some
	// pair. Ranges with Time1 >= Time2 can never satisfy that, so only the others take part. Sorted
	// by start, a range overlaps an earlier one exactly when it starts before the largest end seen.
	bool HasOverlappingDataChunks(const TArray<FLocalFileDataChunkRecord>& DataChunks)
	{
		std::vector<std::pair<uint32, uint32>> Ranges;
		Ranges.reserve(DataChunks.Num());
		bool bSorted = true;
		for (const FLocalFileDataChunkRecord& Chunk : DataChunks)
		{
			if (Chunk.Time1 < Chunk.Time2)
			{
				bSorted = bSorted && (Ranges.empty() || Ranges.back().first <= Chunk.Time1);
				Ranges.emplace_back(Chunk.Time1, Chunk.Time2);
			}
		}
		// Recorded files are already in time order; sort only when they are not.
		if (!bSorted)
		{
			std::sort(Ranges.begin(), Ranges.end());
		}
		uint32 MaxEnd = 0;
		for (const std::pair<uint32, uint32>& Range : Ranges)
		{
			if (Range.first < MaxEnd)
			{
				return true;
			}
			MaxEnd = std::max(MaxEnd, Range.second);
		}
		return false;
	}
}

void FLocalFileEventRecord::CountBytes(FArchive& Ar) const
{
	CountHeapBytes(Ar, Id);
	CountHeapBytes(Ar, Group);
	CountHeapBytes(Ar, Metadata);
}

void FLocalFileReplayInfo::CountBytes(FArchive& Ar) const
{
	CountHeapBytes(Ar, FriendlyName);
	CountHeapBytes(Ar, EncryptionKey);
	CountHeapBytes(Ar, Chunks);
	CountHeapBytes(Ar, Checkpoints);
	for (const FLocalFileEventRecord& Checkpoint : Checkpoints)
	{
		Checkpoint.CountBytes(Ar);
	}
	CountHeapBytes(Ar, Events);
	for (const FLocalFileEventRecord& Event : Events)
	{
		Event.CountBytes(Ar);
	}
	CountHeapBytes(Ar, DataChunks);
}

uint32 FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo::GetFormatVersion() const
{
	const FCustomVersion* Version = FileCustomVersions.GetVersion(FLocalFileReplayCustomVersion::Guid);
	return Version ? static_cast<uint32>(Version->Version) : FileVersion;
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfo(const FString& StreamName, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const
{
	return ReadReplayInfoFile(GetDemoFullFilename(DemoSavePath, StreamName), Info, Flags);
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfoFile(const FString& FullFilename, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const
{
	TSharedPtr<FArchive> Reader = CreateLocalFileReader(FullFilename);
	if (!Reader.IsValid())
	{
		return false;
	}
	FLocalFileSerializationInfo SerializationInfo;
	return ReadReplayInfo(*Reader, Info, SerializationInfo, Flags);
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfo(FArchive& Archive, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const
{
	FLocalFileSerializationInfo SerializationInfo;
	return ReadReplayInfo(Archive, Info, SerializationInfo, Flags);
}

bool FLocalFileNetworkReplayStreamer::ReadReplayInfo(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& SerializationInfo, EReadReplayInfoFlags Flags) const
{
	Info = FLocalFileReplayInfo();

	if (Archive.TotalSize() == 0)
	{
		return false;
	}

	uint32 MagicNumber = 0;
	uint32 FileVersion = 0;
	Archive << MagicNumber << FileVersion;

	if (MagicNumber == FileMagic)
	{
		FCustomVersionContainer CustomVersions;
		if (FileVersion >= static_cast<uint32>(ELocalFileFormatVersion::CustomVersions))
		{
			CustomVersions.Serialize(Archive, ECustomVersionSerializationFormat::Optimized);
			if (!CheckCustomVersions(CustomVersions))
			{
				Archive.SetError();
				return false;
			}
			Archive.SetCustomVersions(CustomVersions);
		}
		else
		{
			const FString VersionName(u"LocalFileReplay");
			Archive.SetCustomVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(FileVersion), VersionName);
			CustomVersions.SetVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(FileVersion), VersionName);
		}
		SerializationInfo.FileVersion = FileVersion;
		SerializationInfo.FileCustomVersions = CustomVersions;
		const uint32 Version = SerializationInfo.GetFormatVersion();

		Archive << Info.LengthInMS << Info.NetworkVersion << Info.Changelist;

		// The string reader refuses a name above the limit by setting the error state.
		FString StoredName;
		const int64 NamePos = Archive.Tell();
		const int64 PreviousMaxSerializeSize = Archive.GetMaxSerializeSize();
		Archive.SetMaxSerializeSize(CVarLocalReplayMaxFriendlySerializeBytes.GetValueOnAnyThread());
		Archive << StoredName;
		Archive.SetMaxSerializeSize(PreviousMaxSerializeSize);
		if (Archive.IsError())
		{
			HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Failed to serialize replay friendly name.");
			return false;
		}
		SerializationInfo.FileFriendlyName = StoredName;
		// The bytes taken tell the width: a count word, then one or two bytes per unit and terminator.
		const int64 NameBytes = Archive.Tell() - NamePos - 4;
		SerializationInfo.FileFriendlyNameWidth = (NameBytes > 0 && NameBytes == 2 * (int64(StoredName.Len()) + 1)) ? ELocalFileFriendlyNameWidth::Wide : ELocalFileFriendlyNameWidth::Narrow;
		if (HasVersion(Version, ELocalFileFormatVersion::PaddedFriendlyName))
		{
			Info.FriendlyName = StoredName.TrimEnd();
		}
		else
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"ReadReplayInfo - Loading an old replay, friendly name length **must not** be changed.");
		}

		uint32 IsLive = 0;
		Archive << IsLive;
		Info.bIsLive = IsLive != 0;

		if (HasVersion(Version, ELocalFileFormatVersion::RecordingTimestamp))
		{
			Archive << Info.Timestamp;
		}

		if (HasVersion(Version, ELocalFileFormatVersion::CompressionFlag))
		{
			uint32 Compressed = 0;
			Archive << Compressed;
			Info.bCompressed = Compressed != 0;
		}

		if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
		{
			uint32 Encrypted = 0;
			Archive << Encrypted;
			Info.bEncrypted = Encrypted != 0;

			// Check the length before the array reader allocates it.
			const int64 KeyPos = Archive.Tell();
			uint32 KeyLength = 0;
			Archive << KeyLength;
			if (KeyLength > MaxEncryptionKeyBytes)
			{
				HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Serialized an invalid encryption key size: %d", static_cast<int32>(KeyLength));
				Archive.SetError();
				return false;
			}
			Archive.Seek(KeyPos);
			Archive << Info.EncryptionKey;
		}

		if (!Info.bIsLive && Info.bEncrypted && Info.EncryptionKey.IsEmpty())
		{
			HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Completed replay is marked encrypted but has no key!");
			Archive.SetError();
			return false;
		}

		const int64 FileSize = Archive.TotalSize();
		while (!Archive.AtEnd())
		{
			const int64 ChunkStart = Archive.Tell();

			uint32 ChunkKind = 0;
			Archive << ChunkKind;
			const int32 ChunkIndex = Info.Chunks.Emplace();
			FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			Chunk.Type = static_cast<ELocalFileChunkKind>(ChunkKind);
			Archive << Chunk.Size;
			Chunk.StartOffset = ChunkStart;
			Chunk.DataOffset = Archive.Tell();

			if (Chunk.Size < 0 || Chunk.DataOffset + Chunk.Size > FileSize)
			{
				HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Invalid chunk size: %lld", static_cast<int64>(Chunk.Size));
				Archive.SetError();
				return false;
			}

			switch (Chunk.Type)
			{
			case ELocalFileChunkKind::Header:
				if (Info.HeaderChunkIndex != INDEX_NONE)
				{
					HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Found multiple header chunks");
					Archive.SetError();
					return false;
				}
				Info.HeaderChunkIndex = ChunkIndex;
				break;

			case ELocalFileChunkKind::Data:
			{
				FLocalFileDataChunkRecord& DataChunk = Info.DataChunks.AddDefaulted_GetRef();
				DataChunk.ChunkIndex = ChunkIndex;
				DataChunk.StreamOffset = Info.TotalStreamSize;

				if (HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes))
				{
					Archive << DataChunk.Time1 << DataChunk.Time2 << DataChunk.DiskSize;
				}
				else
				{
					DataChunk.DiskSize = Chunk.Size;
				}

				if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
				{
					Archive << DataChunk.MemorySize;
					DataChunk.FileOffset = Archive.Tell();
				}
				else
				{
					DataChunk.FileOffset = Archive.Tell();
					DataChunk.MemorySize = Info.bCompressed ? GetDecompressedSizeBackCompat(Archive) : DataChunk.DiskSize;
				}

				if (DataChunk.DiskSize < 0 || DataChunk.FileOffset + DataChunk.DiskSize > FileSize)
				{
					HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Invalid stream chunk disk size: %lld", static_cast<int64>(DataChunk.DiskSize));
					Archive.SetError();
					return false;
				}
				if (DataChunk.MemorySize < 0)
				{
					HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Invalid stream chunk memory size: %d", DataChunk.MemorySize);
					Archive.SetError();
					return false;
				}
				Info.TotalStreamSize += DataChunk.MemorySize;
				break;
			}

			case ELocalFileChunkKind::Checkpoint:
			case ELocalFileChunkKind::Event:
			{
				const bool bCheckpoint = Chunk.Type == ELocalFileChunkKind::Checkpoint;
				FLocalFileEventRecord& Event = (bCheckpoint ? Info.Checkpoints : Info.Events).AddDefaulted_GetRef();
				Event.ChunkIndex = ChunkIndex;
				Archive << Event.Id << Event.Group << Event.Metadata << Event.Time1 << Event.Time2 << Event.DiskSize;
				Event.FileOffset = Archive.Tell();

				if (Event.DiskSize < 0 || Event.FileOffset + Event.DiskSize > FileSize)
				{
					if (bCheckpoint)
					{
						HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Invalid checkpoint disk size: %lld", static_cast<int64>(Event.DiskSize));
					}
					else
					{
						HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Invalid event disk size: %lld", static_cast<int64>(Event.DiskSize));
					}
					Archive.SetError();
					return false;
				}
				break;
			}

			case ELocalFileChunkKind::Cleared:
				HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: Skipping unknown (cleared) chunk");
				break;

			default:
				HOST_LOG(LogLocalFileReplay, Warning, u"ReadReplayInfo: Unhandled file chunk type: %d", static_cast<int32>(ChunkKind));
				break;
			}

			if (Archive.IsError())
			{
				HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Archive error after parsing chunk");
				return false;
			}

			// The body may be longer than its fields (an event rewritten by a shorter one).
			Archive.Seek(Chunk.DataOffset + Chunk.Size);
		}

		if (!HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes))
		{
			// Old files keep no times in their data chunks: each chunk spans the gap between two
			// checkpoints, the last one running to the end of the replay.
			const int32 NumCheckpoints = Info.Checkpoints.Num();
			for (int32 Index = 0; Index < Info.DataChunks.Num(); ++Index)
			{
				FLocalFileDataChunkRecord& DataChunk = Info.DataChunks[Index];
				DataChunk.Time1 = (Index > 0 && Index <= NumCheckpoints) ? Info.Checkpoints[Index - 1].Time1 : 0;
				DataChunk.Time2 = Index < NumCheckpoints ? Info.Checkpoints[Index].Time1 : Info.LengthInMS;
			}
		}
	}

	if (HasOverlappingDataChunks(Info.DataChunks))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Found overlapping data chunks");
		Archive.SetError();
		return false;
	}

	TSet<FString, FStringIgnoreCaseKeyFuncs> CheckpointIds;
	for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
	{
		bool bAlreadyInSet = false;
		CheckpointIds.Add(Checkpoint.Id, &bAlreadyInSet);
		if (bAlreadyInSet)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"ReadReplayInfo: Found duplicate checkpoint id: %s", Checkpoint.Id);
			Archive.SetError();
			return false;
		}
	}

	Info.bIsValid = EnumHasAnyFlags(Flags, EReadReplayInfoFlags::AllowMissingHeader) || Info.Chunks.IsValidIndex(Info.HeaderChunkIndex);

	// The arguments are only evaluated when Verbose is on.
	HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: IsValid: %s MemSize: %lld bytes", Info.bIsValid ? u"true" : u"false", GetIndexMemSize(Info));

	return !Archive.IsError() && Info.bIsValid;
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
	return bWritten && bClosed;
}

bool FLocalFileNetworkReplayStreamer::WriteReplayInfo(FArchive& Archive, const FLocalFileReplayInfo& Info)
{
	FLocalFileSerializationInfo SerializationInfo;
	return WriteReplayInfo(Archive, Info, SerializationInfo);
}

bool FLocalFileNetworkReplayStreamer::WriteReplayInfo(FArchive& Archive, const FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& SerializationInfo)
{
	const uint32 Version = SerializationInfo.GetFormatVersion();

	// A version-0 name was stored at whatever length it had, so a new one cannot be fitted in.
	if (!HasVersion(Version, ELocalFileFormatVersion::PaddedFriendlyName))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkRepalyStreamer::WriteReplayInfo: Unable to safely rewrite old replay info");
		return false;
	}

	Archive.Seek(0);

	uint32 MagicNumber = FileMagic;
	uint32 FileVersion = SerializationInfo.FileVersion;
	Archive << MagicNumber << FileVersion;

	// The reader takes the container by the version word, which may be 7 or more over an older
	// "LocalFileReplay" entry; leaving it out would shift everything behind it.
	if (HasVersion(FileVersion, ELocalFileFormatVersion::CustomVersions))
	{
		SerializationInfo.FileCustomVersions.Serialize(Archive, ECustomVersionSerializationFormat::Optimized);
		Archive.SetCustomVersions(SerializationInfo.FileCustomVersions);
	}

	uint32 LengthInMS = Info.LengthInMS;
	uint32 NetworkVersion = Info.NetworkVersion;
	uint32 Changelist = Info.Changelist;
	Archive << LengthInMS << NetworkVersion << Changelist;

	FString FixedName;
	FixupFriendlyNameLength(Info.FriendlyName, FixedName);

	const bool bPreviousForceUnicode = Archive.IsForcingUnicode();
	if (HasVersion(Version, ELocalFileFormatVersion::WideFriendlyName))
	{
		Archive.SetForceUnicode(true);
		Archive << FixedName;
	}
	else
	{
		// Before wide names, the stored width must be kept: the other width changes the head's
		// length and would shift every chunk behind it.
		// What the reader saw decides; without it, the characters of the stored name do.
		const ELocalFileFriendlyNameWidth StoredWidth = SerializationInfo.FileFriendlyNameWidth;
		const bool bStoredAnsi = StoredWidth == ELocalFileFriendlyNameWidth::Unknown ? IsAnsi(SerializationInfo.FileFriendlyName) : StoredWidth == ELocalFileFriendlyNameWidth::Narrow;
		const bool bFixedAnsi = IsAnsi(FixedName);
		if (!bStoredAnsi)
		{
			Archive.SetForceUnicode(true);
			Archive << FixedName;
		}
		else if (bFixedAnsi)
		{
			Archive.SetForceUnicode(false);
			Archive << FixedName;
		}
		else
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkRepalyStreamer::WriteReplayInfo: Forcing friendly name to ANSI to avoid corrupting file");
			SaveStringAsAnsi(Archive, FixedName);
		}
	}
	Archive.SetForceUnicode(bPreviousForceUnicode);

	uint32 IsLive = Info.bIsLive ? 1 : 0;
	Archive << IsLive;

	if (HasVersion(Version, ELocalFileFormatVersion::RecordingTimestamp))
	{
		FDateTime Timestamp = Info.Timestamp;
		Archive << Timestamp;
	}

	if (HasVersion(Version, ELocalFileFormatVersion::CompressionFlag))
	{
		uint32 Compressed = SupportsCompression() ? 1 : 0;
		Archive << Compressed;
	}

	if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
	{
		uint32 Encrypted = AllowEncryptedWrite() ? 1 : 0;
		Archive << Encrypted;

		// A live file must not give its key away; zeros of the same length keep the head's size.
		if (Info.bIsLive)
		{
			TArray<uint8> EmptyKey;
			EmptyKey.SetNumZeroed(Info.EncryptionKey.Num());
			Archive << EmptyKey;
		}
		else
		{
			TArray<uint8> Key = Info.EncryptionKey;
			Archive << Key;
		}
	}

	return !Archive.IsError();
}

void FLocalFileNetworkReplayStreamer::FixupFriendlyNameLength(const FString& UnfixedName, FString& FixedName) const
{
	const int32 MaxLen = static_cast<int32>(GetMaxFriendlyNameSize());
	if (UnfixedName.Len() < MaxLen)
	{
		FixedName = UnfixedName.RightPad(MaxLen);
	}
	else
	{
		FixedName = UnfixedName.Left(MaxLen);
	}
}

bool FLocalFileNetworkReplayStreamer::AllowEncryptedWrite() const
{
	return SupportsEncryption();
}

void FLocalFileNetworkReplayStreamer::UpdateCurrentReplayInfo(FLocalFileReplayInfo& ReplayInfo, EUpdateReplayInfoFlags Flags)
{
	if (!ReplayInfo.bIsValid)
	{
		return;
	}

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
