// The replay file reader (LocalFileReplayReader.h): the read's steps in order, the head (magic and
// versions, friendly name, flags and key) and the problems a read reports. The chunk walk is in
// LocalFileReplayChunkWalk.cpp, the rules over the whole index in LocalFileReplayIndexRules.cpp.
#include "LocalFileReplayReader.h"

#include "LocalFileIndexStorage.h"
#include "LocalFileReplayIndexParse.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileReplayTypes.h"

using namespace LocalFileReplayFormat;

namespace LocalFileReplayReading
{
	// Reads a whole replay in order: the head, the chunks, the times of old data chunks, the
	// findings, then the rules over the finished index. A failed head or a failed chunk walk ends
	// the read at once. A file without the magic number is not a failure at this point: ReadHead
	// returns true with bMagic false, the chunk steps are skipped, and CheckIndexRules is told so
	// and gives the result.
	bool FReplayIndexParse::ReadWholeFile()
	{
		bool bMagic = false;
		if (!ReadHead(bMagic))
		{
			return false;
		}
		if (bMagic)
		{
			if (!ReadChunks())
			{
				return false;
			}
			// Needs the chunks the walk has just put in the index, and runs before CheckIndexRules
			// so that the rules see the index as these steps leave it.
			FillOldDataChunkTimes();
			ReportFindings();
		}
		return CheckIndexRules(bMagic);
	}

	// Clears Info first, so its earlier contents are gone even when the read fails, then takes the
	// fields in stored order. The return value says whether to go on and bOutMagic whether the
	// magic number matched, so a caller has to look at both. For an empty file bOutMagic is left
	// as the caller set it.
	bool FReplayIndexParse::ReadHead(bool& bOutMagic)
	{
		// An index read again keeps its lists' memory: the pages are already there.
		LocalFileIndexStorage::Reset(Info);
		FileSize = Archive.TotalSize();
		if (Report)
		{
			Report->FileSize = FileSize;
		}
		// Tested before the first read, so that an empty file is reported as empty and not as one
		// with a wrong magic number.
		if (FileSize == 0)
		{
			AddProblem(ELocalFileReplayProblemKind::EmptyFile, ELocalFileReplayProblemSeverity::Unreadable, 0, FString(u"the file is empty"));
			return false;
		}

		uint32 MagicNumber = 0;
		uint32 FileVersion = 0;
		Archive << MagicNumber << FileVersion;
		bOutMagic = MagicNumber == FileMagic;
		if (!bOutMagic)
		{
			// The flag changes the severity in the report and nothing else here: the return value
			// is true either way.
			const bool bAllowed = EnumHasAnyFlags(Options.Flags, EReadReplayInfoFlags::AllowMissingHeader);
			AddProblem(ELocalFileReplayProblemKind::NotAReplay, bAllowed ? ELocalFileReplayProblemSeverity::Finding : ELocalFileReplayProblemSeverity::Unreadable, MagicOffset,
				FString::Printf(u"not a replay file: it starts with 0x%08X instead of 0x%08X", MagicNumber, FileMagic));
			return true;
		}
		// The order matters: ReadCustomVersions sets Version, which the two later steps use to
		// decide which fields are stored, and the first refusal stops the rest.
		return ReadCustomVersions(FileVersion) && ReadFriendlyName() && ReadFlagsAndKey();
	}

	// Problems are kept in the order they are found, which FindRefusal and Find rely on to return
	// the earliest. Without a report this does nothing, so no decision of the read may depend on
	// it. It does not log; Refuse and Warn do that before they call it.
	void FReplayIndexParse::AddProblem(ELocalFileReplayProblemKind Kind, ELocalFileReplayProblemSeverity Severity, int64 Offset, FString Reason, int32 ChunkIndex, std::optional<uint32> ChunkKind)
	{
		if (Report)
		{
			Report->Problems.Add(FLocalFileReplayProblem{Kind, Severity, Offset, ChunkIndex, ChunkKind, std::move(Reason)});
		}
	}

	// Returns false in every case, so that a caller can log, record and fail in one return
	// statement. bSetError is for problems in bytes that were read without trouble, where the
	// archive itself noticed nothing; pass false when its error state is already set.
	bool FReplayIndexParse::Refuse(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, bool bSetError, int32 ChunkIndex)
	{
		HOST_LOG(LogLocalFileReplay, Error, u"%s", Reason);
		if (bSetError)
		{
			Archive.SetError();
		}
		std::optional<uint32> ChunkKind;
		// An index outside the chunk list leaves the kind unset, as for problems in the head,
		// which is read while the list is still empty.
		if (Info.Chunks.IsValidIndex(ChunkIndex))
		{
			ChunkKind = static_cast<uint32>(Info.Chunks[ChunkIndex].Type);
		}
		// Reason is moved away here, so the log line has to come before it.
		AddProblem(Kind, ELocalFileReplayProblemSeverity::Unreadable, Offset, std::move(Reason), ChunkIndex, ChunkKind);
		return false;
	}

	// Unlike Refuse, this leaves the archive's error state alone and returns nothing, so the read
	// goes on.
	void FReplayIndexParse::Warn(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, int32 ChunkIndex, std::optional<uint32> ChunkKind)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"%s", Reason);
		AddProblem(Kind, ELocalFileReplayProblemSeverity::Finding, Offset, std::move(Reason), ChunkIndex, ChunkKind);
	}

	// The first missing, newer or invalid custom version of the file; older ones are fine.
	bool FReplayIndexParse::CheckCustomVersions(const FCustomVersionContainer& Container)
	{
		const TArray<FCustomVersionDifference> Differences = FCurrentCustomVersions::Compare(Container, FString(FLocalFileReplayCustomVersion::FriendlyName));
		for (const FCustomVersionDifference& Difference : Differences)
		{
			// A difference may carry no version; the message then shows an empty key and version
			// 0.
			const FGuid Key = Difference.Version ? Difference.Version->Key : FGuid();
			const int32 FileVersion = Difference.Version ? Difference.Version->Version : 0;
			switch (Difference.Type)
			{
			case ECustomVersionDifference::Missing:
				return Refuse(ELocalFileReplayProblemKind::CustomVersion, CustomVersionsOffset,
					FString::Printf(u"Replay was saved with a custom version that is not present. Tag %s Version %d", Key.ToString(EGuidFormats::Type::Digits), FileVersion), true);
			case ECustomVersionDifference::Invalid:
				return Refuse(ELocalFileReplayProblemKind::CustomVersion, CustomVersionsOffset,
					FString::Printf(u"Replay was saved with an invalid custom version. Tag %s Version %d", Key.ToString(EGuidFormats::Type::Digits), FileVersion), true);
			case ECustomVersionDifference::Newer:
			{
				const std::optional<FCustomVersion> Current = FCurrentCustomVersions::Get(Key);
				return Refuse(ELocalFileReplayProblemKind::CustomVersion, CustomVersionsOffset,
					FString::Printf(u"Replay was saved with a newer custom version than the current. Tag %s Name '%s' ReplayVersion %d  MaxExpected %d",
						Key.ToString(EGuidFormats::Type::Digits), Current ? Current->FriendlyName : FString(), FileVersion, Current ? Current->Version : 0),
					true);
			}
			// The break leaves the switch and not the loop, so an older version followed by a
			// newer one is still refused.
			case ECustomVersionDifference::Older:
				break;
			}
		}
		return true;
	}

	// Files from the CustomVersions format on store a whole container behind the version word.
	// Earlier ones have just the word, which is then entered as the replay format's own custom
	// version, so that later code can treat both alike.
	bool FReplayIndexParse::ReadCustomVersions(uint32 FileVersion)
	{
		FCustomVersionContainer CustomVersions;
		if (HasVersion(FileVersion, ELocalFileFormatVersion::CustomVersions))
		{
			CustomVersions.Serialize(Archive, ECustomVersionSerializationFormat::Optimized);
			// Checked before the archive is given the versions, so a refused container is not
			// applied to it.
			if (!CheckCustomVersions(CustomVersions))
			{
				return false;
			}
			Archive.SetCustomVersions(CustomVersions);
		}
		else
		{
			const FString VersionName(FLocalFileReplayCustomVersion::FriendlyName);
			Archive.SetCustomVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(FileVersion), VersionName);
			CustomVersions.SetVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(FileVersion), VersionName);
		}
		// Both fields are filled before GetFormatVersion is asked. The later steps test its result
		// and not the raw version word, because the two can differ.
		Serialization.FileVersion = FileVersion;
		Serialization.FileCustomVersions = CustomVersions;
		Version = Serialization.GetFormatVersion();

		Archive << Info.LengthInMS << Info.NetworkVersion << Info.Changelist;
		return true;
	}

	bool FReplayIndexParse::ReadFriendlyName()
	{
		// The string reader refuses a name above the limit by setting the error state.
		FString StoredName;
		// Kept for two uses: the offset of a reported problem, and the start from which the name's
		// stored bytes are counted.
		const int64 NamePos = Archive.Tell();
		const int64 PreviousMaxSerializeSize = Archive.GetMaxSerializeSize();
		// The limit is for this one string. The previous one is put back before the error check,
		// so a refused name does not leave it behind.
		Archive.SetMaxSerializeSize(CVarLocalReplayMaxFriendlySerializeBytes.GetValueOnAnyThread());
		Archive << StoredName;
		Archive.SetMaxSerializeSize(PreviousMaxSerializeSize);
		if (Archive.IsError())
		{
			return Refuse(ELocalFileReplayProblemKind::FriendlyName, NamePos, FString(u"ReadReplayInfo: Failed to serialize replay friendly name."), false);
		}
		Serialization.FileFriendlyName = StoredName;
		// The bytes taken tell the width: a count word, then one or two bytes per unit and terminator.
		const int64 NameBytes = Archive.Tell() - NamePos - static_cast<int64>(sizeof(int32));
		// For the three letters "abc", a narrow name takes 4 + 4 bytes and a wide one 4 + 8.
		// Without the count word that leaves 4 or 8, and 8 == 2 * (3 + 1) means wide. An empty
		// name stored as a bare count leaves 0 and counts as narrow. The head writer needs this
		// width to keep an older head's length.
		Serialization.FileFriendlyNameWidth = (NameBytes > 0 && NameBytes == 2 * (int64(StoredName.Len()) + 1)) ? ELocalFileFriendlyNameWidth::Wide : ELocalFileFriendlyNameWidth::Narrow;
		if (HasVersion(Version, ELocalFileFormatVersion::PaddedFriendlyName))
		{
			// A padded name ends in blanks, never in a zero: zeros there are a head whose write
			// never landed beyond its first sectors (a power cut before the start's sync), whose
			// flags, timestamp and key read as zeros too. Not a head this format writes.
			if (!StoredName.IsEmpty() && StoredName[StoredName.Len() - 1] == u'\0')
			{
				return Refuse(ELocalFileReplayProblemKind::FriendlyName, NamePos, FString(u"ReadReplayInfo: Failed to serialize replay friendly name."), true);
			}
			// Takes off the blanks that FitFriendlyName adds; blanks that ended the name as it was
			// given are lost with them.
			Info.FriendlyName = StoredName.TrimEnd();
		}
		else
		{
			Warn(ELocalFileReplayProblemKind::OldFriendlyName, NamePos, FString(u"ReadReplayInfo - Loading an old replay, friendly name length **must not** be changed."));
		}
		return true;
	}

	bool FReplayIndexParse::ReadFlagsAndKey()
	{
		uint32 IsLive = 0;
		Archive << IsLive;
		Info.bIsLive = IsLive != 0;

		// Each optional field is read just when the format version has it. Reading one that is not
		// stored, or skipping one that is, would shift everything behind it.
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

		const int64 KeyPos = Archive.Tell();
		if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
		{
			uint32 Encrypted = 0;
			Archive << Encrypted;
			Info.bEncrypted = Encrypted != 0;

			// Check the length before the array reader allocates it.
			const int64 KeyLengthPos = Archive.Tell();
			uint32 KeyLength = 0;
			Archive << KeyLength;
			// The comparison is unsigned, so a count that would be negative as an int32 is refused
			// too: 0xFFFFFFFF is above the limit and is logged as -1.
			if (KeyLength > MaxEncryptionKeyBytes)
			{
				return Refuse(ELocalFileReplayProblemKind::EncryptionKeySize, KeyLengthPos,
					FString::Printf(u"ReadReplayInfo: Serialized an invalid encryption key size: %d", static_cast<int32>(KeyLength)), true);
			}
			// The array reader takes its own count word, so go back to the one just looked at.
			Archive.Seek(KeyLengthPos);
			Archive << Info.EncryptionKey;
		}

		// A replay still marked live may lack its key; a finished one that is marked encrypted may
		// not, since the key in the head is the one this index carries.
		if (!Info.bIsLive && Info.bEncrypted && Info.EncryptionKey.IsEmpty())
		{
			return Refuse(ELocalFileReplayProblemKind::MissingEncryptionKey, KeyPos, FString(u"ReadReplayInfo: Completed replay is marked encrypted but has no key!"), true);
		}
		return true;
	}
}

// Returns the earliest refusal, or null when there is none. The pointer leads into Problems, so it
// is good only until that list changes.
const FLocalFileReplayProblem* FLocalFileReplayReport::FindRefusal() const
{
	for (const FLocalFileReplayProblem& Problem : Problems)
	{
		if (Problem.IsRefusal())
		{
			return &Problem;
		}
	}
	return nullptr;
}

const FLocalFileReplayProblem* FLocalFileReplayReport::Find(ELocalFileReplayProblemKind Kind) const
{
	for (const FLocalFileReplayProblem& Problem : Problems)
	{
		if (Problem.Kind == Kind)
		{
			return &Problem;
		}
	}
	return nullptr;
}

// The parse object lives for this one call, so a reader can be used for several files; what was
// read stays in Info, SerializationInfo and the optional report.
bool FLocalFileReplayReader::Read(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, FLocalFileReplayReport* Report) const
{
	LocalFileReplayReading::FReplayIndexParse Parse(Archive, Info, SerializationInfo, Options, Report);
	return Parse.ReadWholeFile();
}

bool FLocalFileReplayReader::ReadHead(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, FLocalFileReplayReport* Report) const
{
	LocalFileReplayReading::FReplayIndexParse Parse(Archive, Info, SerializationInfo, Options, Report);
	bool bMagic = false;
	// The inner ReadHead also returns true for a file without the magic number, and its last
	// fields are read without an error check of their own, so both are tested here.
	return Parse.ReadHead(bMagic) && bMagic && !Archive.IsError();
}

// The switch has no default: a kind without a case here comes out as "Unknown".
const TCHAR* FLocalFileReplayReader::ToString(ELocalFileReplayProblemKind Kind)
{
	switch (Kind)
	{
	case ELocalFileReplayProblemKind::EmptyFile: return u"EmptyFile";
	case ELocalFileReplayProblemKind::NotAReplay: return u"NotAReplay";
	case ELocalFileReplayProblemKind::CustomVersion: return u"CustomVersion";
	case ELocalFileReplayProblemKind::FriendlyName: return u"FriendlyName";
	case ELocalFileReplayProblemKind::EncryptionKeySize: return u"EncryptionKeySize";
	case ELocalFileReplayProblemKind::MissingEncryptionKey: return u"MissingEncryptionKey";
	case ELocalFileReplayProblemKind::ChunkSize: return u"ChunkSize";
	case ELocalFileReplayProblemKind::MultipleHeaders: return u"MultipleHeaders";
	case ELocalFileReplayProblemKind::DataChunkDiskSize: return u"DataChunkDiskSize";
	case ELocalFileReplayProblemKind::DataChunkMemorySize: return u"DataChunkMemorySize";
	case ELocalFileReplayProblemKind::CheckpointDiskSize: return u"CheckpointDiskSize";
	case ELocalFileReplayProblemKind::EventDiskSize: return u"EventDiskSize";
	case ELocalFileReplayProblemKind::ArchiveError: return u"ArchiveError";
	case ELocalFileReplayProblemKind::OverlappingDataChunks: return u"OverlappingDataChunks";
	case ELocalFileReplayProblemKind::DuplicateCheckpointId: return u"DuplicateCheckpointId";
	case ELocalFileReplayProblemKind::MissingHeader: return u"MissingHeader";
	case ELocalFileReplayProblemKind::OldFriendlyName: return u"OldFriendlyName";
	case ELocalFileReplayProblemKind::UnknownChunkKind: return u"UnknownChunkKind";
	case ELocalFileReplayProblemKind::TornTail: return u"TornTail";
	case ELocalFileReplayProblemKind::ReplacedHeader: return u"ReplacedHeader";
	case ELocalFileReplayProblemKind::ReversedTimeRange: return u"ReversedTimeRange";
	case ELocalFileReplayProblemKind::TimePastLength: return u"TimePastLength";
	case ELocalFileReplayProblemKind::PayloadOutsideChunk: return u"PayloadOutsideChunk";
	case ELocalFileReplayProblemKind::DecodedSizeMismatch: return u"DecodedSizeMismatch";
	case ELocalFileReplayProblemKind::CheckpointMetadata: return u"CheckpointMetadata";
	case ELocalFileReplayProblemKind::DamagedChunk: return u"DamagedChunk";
	}
	return u"Unknown";
}
