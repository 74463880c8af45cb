// The head writer and the chunk writer.
#include "LocalFileReplayWriter.h"

#include "LocalFileReplayFormat.h"
#include "Serialization/Archive.h"
#include "Serialization/CustomVersion.h"
#include "Serialization/MemoryWriter.h"

#include <cstring>

using namespace LocalFileReplayFormat;

namespace
{
	// True when each character is below 0x80, and so also for an empty string. A name with "é"
	// (0xE9) is not ANSI by this test.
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

	// Before wide names the stored width must be kept: the other width changes the head's length
	// and would shift every chunk behind it. What the reader saw decides; without it, the
	// characters of the stored name do.
	void WriteNarrowOrWideName(FArchive& Archive, const FLocalFileReplaySerializationInfo& SerializationInfo, FString& FixedName)
	{
		// A width seen by the reader wins over the characters, because a name of plain letters may
		// have been stored wide: judging it by its letters would write it at half the size.
		const ELocalFileFriendlyNameWidth StoredWidth = SerializationInfo.FileFriendlyNameWidth;
		const bool bStoredAnsi = StoredWidth == ELocalFileFriendlyNameWidth::Unknown ? IsAnsi(SerializationInfo.FileFriendlyName) : StoredWidth == ELocalFileFriendlyNameWidth::Narrow;
		if (!bStoredAnsi)
		{
			// A wide slot takes any name, so plain letters are written wide here too.
			Archive.SetForceUnicode(true);
			Archive << FixedName;
		}
		else if (IsAnsi(FixedName))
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
}

// Writes the head's fields in the order ReadHead takes them, with the same version tests, so a
// change to one needs the same change in the other. The name must already have its final length;
// it is not fitted here. OutLengthOffset, when given, receives the place of the length word, which
// lets Build update that word alone later.
bool FLocalFileReplayHeadWriter::Write(FArchive& Archive, const FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, const FString& FixedFriendlyName,
	FLocalFileReplayHeadFlags Flags, int64* OutLengthOffset)
{
	const uint32 Version = SerializationInfo.GetFormatVersion();

	// A version-0 name was stored at whatever length it had, so a new one cannot be fitted in.
	if (!HasVersion(Version, ELocalFileFormatVersion::PaddedFriendlyName))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkRepalyStreamer::WriteReplayInfo: Unable to safely rewrite old replay info");
		return false;
	}

	Archive.Seek(MagicOffset);

	uint32 MagicNumber = FileMagic;
	// The version word goes back as it was read, while Version, the format version, decides on the
	// fields from the name onwards.
	uint32 FileVersion = SerializationInfo.FileVersion;
	Archive << MagicNumber << FileVersion;

	// The reader takes the container by the version word, which may be 7 or more over an older
	// "LocalFileReplay" entry; leaving it out would shift everything behind it.
	if (HasVersion(FileVersion, ELocalFileFormatVersion::CustomVersions))
	{
		SerializationInfo.FileCustomVersions.Serialize(Archive, ECustomVersionSerializationFormat::Optimized);
		Archive.SetCustomVersions(SerializationInfo.FileCustomVersions);
	}

	// The archive operators take references they could also read into, so the const fields are
	// copied to locals first.
	uint32 LengthInMS = Info.LengthInMS;
	uint32 NetworkVersion = Info.NetworkVersion;
	uint32 Changelist = Info.Changelist;
	if (OutLengthOffset)
	{
		*OutLengthOffset = Archive.Tell();
	}
	Archive << LengthInMS << NetworkVersion << Changelist;

	FString FixedName = FixedFriendlyName;
	// The name's width is forced for this one string; the archive's own setting is restored right
	// after it.
	const bool bPreviousForceUnicode = Archive.IsForcingUnicode();
	if (HasVersion(Version, ELocalFileFormatVersion::WideFriendlyName))
	{
		Archive.SetForceUnicode(true);
		Archive << FixedName;
	}
	else
	{
		WriteNarrowOrWideName(Archive, SerializationInfo, FixedName);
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
		// Compression and encryption come from Flags and not from the like-named fields of Info,
		// while the live mark, timestamp and key come from Info.
		uint32 Compressed = Flags.bCompressed ? 1 : 0;
		Archive << Compressed;
	}

	if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
	{
		uint32 Encrypted = Flags.bEncrypted ? 1 : 0;
		Archive << Encrypted;

		// A live file must not give its key away; zeros of the same length keep the head's size.
		TArray<uint8> Key = Info.EncryptionKey;
		if (Info.bIsLive)
		{
			// A 32-byte key becomes a count of 32 and 32 zero bytes, so the real key can later be
			// written over it without moving the chunks.
			Key.Empty();
			Key.SetNumZeroed(Info.EncryptionKey.Num());
		}
		Archive << Key;
	}

	return !Archive.IsError();
}

// The result has exactly MaxLen characters. With MaxLen 8, "demo" gets four blanks and
// "longreplay" is cut to "longrepl"; a name of exactly 8 passes through Left unchanged.
FString FLocalFileReplayHeadWriter::FitFriendlyName(const FString& Name, const int32 MaxLen)
{
	return Name.Len() < MaxLen ? Name.RightPad(MaxLen) : Name.Left(MaxLen);
}

// Keeps the serialized head in Bytes between calls. While nothing but the length has changed, just
// that word is written over; otherwise the whole head is built again. A LengthOffset of -1 means
// that Bytes holds no usable head.
bool FLocalFileRecordingHeadWriter::Build(const FLocalFileReplayInfo& Info, const FLocalFileReplayHeadFlags Flags, const uint32 MaxFriendlyNameSize)
{
	// Every input that ends up in the head must be compared here, except LengthInMS, which is
	// patched below. A field added to the head but not to this test would stay stale in Bytes.
	const bool bSameInputs = LengthOffset >= 0 && NetworkVersion == Info.NetworkVersion && Changelist == Info.Changelist && FriendlyName == Info.FriendlyName && bIsLive == Info.bIsLive &&
		Timestamp == Info.Timestamp && EncryptionKey == Info.EncryptionKey && HeadFlags.bCompressed == Flags.bCompressed && HeadFlags.bEncrypted == Flags.bEncrypted &&
		FriendlyNameSize == MaxFriendlyNameSize;
	if (bSameInputs)
	{
		uint32 LengthInMS = Info.LengthInMS;
		FMemoryWriter LengthWriter(Bytes, true);
		LengthWriter.Seek(LengthOffset);
		LengthWriter << LengthInMS;
		return !LengthWriter.IsError();
	}

	// Marked unusable before the rebuild starts: if Write fails, the next call cannot take the
	// half-written bytes for a match.
	LengthOffset = -1;
	Bytes.Reset();
	// Persistent, as a file writer is: the custom versions and names are stored the same way.
	FMemoryWriter HeadWriter(Bytes, true);
	FLocalFileReplaySerializationInfo SerializationInfo;
	const FString FixedName = FLocalFileReplayHeadWriter::FitFriendlyName(Info.FriendlyName, static_cast<int32>(MaxFriendlyNameSize));
	int64 NewLengthOffset = -1;
	if (!FLocalFileReplayHeadWriter::Write(HeadWriter, Info, SerializationInfo, FixedName, Flags, &NewLengthOffset) || HeadWriter.IsError())
	{
		return false;
	}
	// The inputs are remembered only after a complete write, so they describe what Bytes holds.
	LengthOffset = NewLengthOffset;
	NetworkVersion = Info.NetworkVersion;
	Changelist = Info.Changelist;
	FriendlyName = Info.FriendlyName;
	bIsLive = Info.bIsLive;
	Timestamp = Info.Timestamp;
	EncryptionKey = Info.EncryptionKey;
	HeadFlags = Flags;
	FriendlyNameSize = MaxFriendlyNameSize;
	return true;
}

// Writes the head over the start of the file in one piece. When the build fails nothing is
// written, so OutHeadEnd is then MagicOffset and not the end of a head; use it only when the
// result is true.
bool FLocalFileRecordingHeadWriter::Rewrite(FArchive& File, const FLocalFileReplayInfo& Info, const FLocalFileReplayHeadFlags Flags, const uint32 MaxFriendlyNameSize, int64& OutHeadEnd)
{
	const bool bBuilt = Build(Info, Flags, MaxFriendlyNameSize);
	File.Seek(MagicOffset);
	if (bBuilt)
	{
		File.Serialize(Bytes.GetData(), Bytes.Num());
	}
	OutHeadEnd = File.Tell();
	File.Flush();
	return bBuilt && !File.IsError();
}

bool FLocalFileReplayHeadWriter::RewriteInPlace(FArchive& FileWriter, const TArray<uint8>& NewHead, int64 OldHeadSize)
{
	// The first chunk follows the head directly, so a new head of another size would overwrite
	// chunk bytes or leave a gap. The file must also already hold the old head.
	if (NewHead.Num() != OldHeadSize || FileWriter.TotalSize() < OldHeadSize)
	{
		return false;
	}
	TArray<uint8> Bytes = NewHead;
	FileWriter.Seek(MagicOffset);
	FileWriter.Serialize(Bytes.GetData(), Bytes.Num());
	// Closing can still push out buffered bytes and fail, so its result counts as well. Once this
	// point is reached the writer is closed, whatever the result.
	const bool bClosed = FileWriter.Close();
	return bClosed && !FileWriter.IsError();
}

// Writes at the current position, so the caller seeks first. SizeWord is separate from the body
// because Overwrite passes the old chunk's size with a body that may be shorter.
void FLocalFileChunkWriter::WriteChunk(ELocalFileChunkKind Kind, int32 SizeWord, const FLocalFileChunkBody& Body)
{
	uint32 KindValue = static_cast<uint32>(Kind);
	File << KindValue << SizeWord;
	// The cast only satisfies Serialize, which takes a mutable pointer for reading and writing
	// alike; a writing archive does not change the bytes.
	File.Serialize(const_cast<uint8*>(Body.Fields.GetData()), Body.Fields.Num());
	File.Serialize(const_cast<uint8*>(Body.Payload.GetData()), Body.Payload.Num());
	for (const TArray<uint8>& Piece : Body.MorePayload)
	{
		File.Serialize(const_cast<uint8*>(Piece.GetData()), Piece.Num());
	}
}

// Flushes before it looks at the error state, so that a failure in writing out buffered bytes is
// seen too.
bool FLocalFileChunkWriter::Commit()
{
	File.Flush();
	return !File.IsError();
}

// Adds a chunk at EndOfFile. That offset and the index change only after the commit, so a failed
// write leaves both describing the complete chunks, and TornChunkStart keeps where the incomplete
// one begins.
ELocalFileReplayResult FLocalFileChunkWriter::Append(ELocalFileChunkKind Kind, const FLocalFileChunkBody& Body, FLocalFileReplayInfo& Index, int32& OutChunkIndex)
{
	if (!ensure(Body.Num() <= MaxChunkBodySize))
	{
		return ELocalFileReplayResult::FileWriter;
	}
	const int32 BodySize = static_cast<int32>(Body.Num());
	const int64 ChunkStart = EndOfFile;
	File.Seek(ChunkStart);
	WriteChunk(Kind, BodySize, Body);
	if (!Commit())
	{
		TornChunkStart = ChunkStart;
		return ELocalFileReplayResult::FileWriter;
	}
	// With EndOfFile at 1000 and a body of 200 bytes, the kind and size words fill 1000 to 1007,
	// the body starts at 1008 and the next chunk at 1208.
	EndOfFile = ChunkStart + ChunkHeadSize + BodySize;
	OutChunkIndex = Index.Chunks.Add(FLocalFileChunkRecord{Kind, BodySize, ChunkStart, ChunkStart + ChunkHeadSize});
	return ELocalFileReplayResult::Success;
}

// Reuses a chunk's place, so the new body must not be larger than the old. The old size word is
// written again to keep the next chunk reachable: 60 bytes put into a chunk of 100 leave the size
// at 100 and the last 40 bytes as they were.
ELocalFileReplayResult FLocalFileChunkWriter::Overwrite(int32 ChunkIndex, const FLocalFileChunkBody& Body, FLocalFileReplayInfo& Index)
{
	if (!ensure(Index.Chunks.IsValidIndex(ChunkIndex) && Body.Num() <= Index.Chunks[ChunkIndex].Size))
	{
		return ELocalFileReplayResult::FileWriter;
	}
	const FLocalFileChunkRecord& Chunk = Index.Chunks[ChunkIndex];
	File.Seek(Chunk.StartOffset);
	WriteChunk(Chunk.Type, Chunk.Size, Body);
	return Commit() ? ELocalFileReplayResult::Success : ELocalFileReplayResult::FileWriter;
}

ELocalFileReplayResult FLocalFileChunkWriter::Replace(int32 OldChunkIndex, ELocalFileChunkKind Kind, const FLocalFileChunkBody& Body, FLocalFileReplayInfo& Index, int32& OutChunkIndex)
{
	if (!ensure(Index.Chunks.IsValidIndex(OldChunkIndex) && Body.Num() <= MaxChunkBodySize))
	{
		return ELocalFileReplayResult::FileWriter;
	}
	const int32 BodySize = static_cast<int32>(Body.Num());
	const int64 OldStart = Index.Chunks[OldChunkIndex].StartOffset;
	const int64 ChunkStart = EndOfFile;
	File.Seek(ChunkStart);
	WriteChunk(Kind, BodySize, Body);

	// The old chunk is retired only once the new one is complete, so the file never lacks it.
	if (Commit())
	{
		WriteClearedKind(OldStart);
	}
	// Covers both outcomes: after a good first commit it checks the clearing, and after a failed
	// one it reports the error the archive still holds.
	if (!Commit())
	{
		TornChunkStart = ChunkStart;
		return ELocalFileReplayResult::FileWriter;
	}
	EndOfFile = ChunkStart + ChunkHeadSize + BodySize;
	// The old record stays in the list as cleared and the new one goes to the end, so the indices
	// of the other chunks do not move.
	Index.Chunks[OldChunkIndex].Type = ELocalFileChunkKind::Cleared;
	OutChunkIndex = Index.Chunks.Add(FLocalFileChunkRecord{Kind, BodySize, ChunkStart, ChunkStart + ChunkHeadSize});
	return ELocalFileReplayResult::Success;
}

// Changes the kind word alone. The size word behind it stays, so a walk over the chunks can still
// step across the cleared one. The file position is left inside the chunk, so the next write has
// to seek.
void FLocalFileChunkWriter::WriteClearedKind(int64 ChunkStart)
{
	uint32 ClearedKind = static_cast<uint32>(ELocalFileChunkKind::Cleared);
	File.Seek(ChunkStart);
	File << ClearedKind;
}

ELocalFileReplayResult FLocalFileChunkWriter::Retire(int32 ChunkIndex, FLocalFileReplayInfo& Index)
{
	if (!ensure(Index.Chunks.IsValidIndex(ChunkIndex)))
	{
		return ELocalFileReplayResult::FileWriter;
	}
	WriteClearedKind(Index.Chunks[ChunkIndex].StartOffset);
	if (!Commit())
	{
		return ELocalFileReplayResult::FileWriter;
	}
	// Changed after the commit, so that a failed write does not leave the index calling a chunk
	// cleared.
	Index.Chunks[ChunkIndex].Type = ELocalFileChunkKind::Cleared;
	return ELocalFileReplayResult::Success;
}

// Turns whatever lies from ChunkStart to the end of the file into one cleared chunk, through a
// writer of its own. OpenWriter must open the existing file without emptying it, since the size of
// the tail is taken from it.
void FLocalFileChunkWriter::RetireTail(const FString& Filename, int64 ChunkStart, const FOpenWriter& OpenWriter)
{
	TSharedPtr<FArchive> Writer = OpenWriter ? OpenWriter(Filename) : TSharedPtr<FArchive>();
	if (!Writer.IsValid())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RetireChunksFrom - Unable to open %s to clear the incomplete chunk at %lld", Filename, ChunkStart);
		return;
	}

	const int64 FileSize = Writer->TotalSize();
	if (FileSize <= ChunkStart)
	{
		// Nothing of the chunk reached the file.
		return;
	}

	// Overwriting the chunk's own kind and size words needs no new space; only a tail shorter
	// than those two words has to grow to hold them.
	const int64 BodySize = FileSize - ChunkStart - ChunkHeadSize > 0 ? FileSize - ChunkStart - ChunkHeadSize : 0;
	// With ChunkStart at 1000, a file of 1150 bytes gives a body of 142, so the cleared chunk ends
	// exactly at the file's end. A file of 1005 bytes gives 0, and the two words grow it to 1008.
	if (BodySize > MaxChunkBodySize)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RetireChunksFrom - Unable to clear %lld bytes at %lld in %s", FileSize - ChunkStart, ChunkStart, Filename);
		return;
	}

	uint32 Kind = static_cast<uint32>(ELocalFileChunkKind::Cleared);
	int32 Size = static_cast<int32>(BodySize);
	Writer->Seek(ChunkStart);
	*Writer << Kind << Size;
	if (!Writer->Close())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::RetireChunksFrom - Unable to clear the incomplete chunk at %lld in %s", ChunkStart, Filename);
	}
}
