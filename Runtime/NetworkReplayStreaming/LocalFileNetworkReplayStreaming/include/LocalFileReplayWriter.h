// The replay file writers: the head writer and the one chunk writer through which every chunk
// of the module reaches a file (data, checkpoint, header and event chunks). The layout is in
// LocalFileReplayFormat.h; the reader in LocalFileReplayReader.h.
//
// What keeps a file readable: the head keeps its byte length for the whole life of the file, a
// chunk's size word is final from its first write (so a cut file ends in a chunk that runs past
// its end, a torn tail that the reader leaves out of a live file), chunks are never moved, and a
// chunk is retired by overwriting its kind word alone.
//
// Threads: request work (one work per streamer at a time) or any thread that owns the archive.
// Nothing here is shared; the writers touch only their arguments.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayTypes.h"
#include "Templates/Function.h"

// What a head states about its chunks' payloads: what the writing streamer supports.
struct FLocalFileReplayHeadFlags
{
	bool bCompressed = false;
	bool bEncrypted = false;
};

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReplayHeadWriter
{
public:
	// Writes the head at offset 0 of Archive as SerializationInfo says it is stored (version word,
	// custom versions, the friendly name's width), with FixedFriendlyName already fitted to its
	// length. A version-0 head cannot be rewritten (its name has no fixed length): logged, false,
	// nothing written. A live head gets zeros in place of the key, of the key's length.
	// Order of writes: the fields in file order at their old offsets, so a cut leaves every field
	// before it new and every field after it old, at the same offsets: the chunks stay where the
	// head says they are. True when the archive shows no error. OutLengthOffset, when given, gets
	// where the length word went.
	static bool Write(FArchive& Archive, const FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, const FString& FixedFriendlyName, FLocalFileReplayHeadFlags Flags,
		int64* OutLengthOffset = nullptr);

	// Rewrites the head of an open file with a head built in memory (by Write into a memory
	// archive), refused unless it has exactly the length of the head there now (OldHeadSize): one
	// write at offset 0, then the file is closed. A cut leaves a prefix of the new head over the
	// old one, field for field at the same offsets. True when written and closed without error.
	static bool RewriteInPlace(FArchive& FileWriter, const TArray<uint8>& NewHead, int64 OldHeadSize);

	// Name fitted to a head's fixed width of MaxLen characters: padded with spaces or cut.
	static FString FitFriendlyName(const FString& Name, int32 MaxLen);
};

// The head of a file being recorded, rewritten at offset 0 after every chunk. It keeps the bytes
// it wrote last with everything they were built from but the length, which is all that changes
// from chunk to chunk: a head of the same inputs is those bytes with the length word put in again.
// Its heads are of the latest version (a recording's file is new).
class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileRecordingHeadWriter
{
public:
	// Writes Info's head (its name fitted to MaxFriendlyNameSize) over the head of the open File
	// in one write, and flushes. Order: the head goes out once everything it describes is in the
	// file, so a reader of the live file sees a chunk and the new length together. OutHeadEnd gets
	// where the head ends in the file. False when the head cannot be built (nothing is written
	// then) or the file shows an error.
	bool Rewrite(FArchive& File, const FLocalFileReplayInfo& Info, FLocalFileReplayHeadFlags Flags, uint32 MaxFriendlyNameSize, int64& OutHeadEnd);

private:
	// Bytes (or only their length word) made to describe Info.
	bool Build(const FLocalFileReplayInfo& Info, FLocalFileReplayHeadFlags Flags, uint32 MaxFriendlyNameSize);

	TArray<uint8> Bytes;
	int64 LengthOffset = -1;
	uint32 NetworkVersion = 0;
	uint32 Changelist = 0;
	FString FriendlyName;
	bool bIsLive = false;
	FDateTime Timestamp;
	TArray<uint8> EncryptionKey;
	FLocalFileReplayHeadFlags HeadFlags;
	uint32 FriendlyNameSize = 0;
};

// A chunk's body as pieces written one after the other: its fields and its stored bytes, which
// may go on in more pieces (a stream archive's bytes are held so, and are written without being
// joined first).
struct FLocalFileChunkBody
{
	TArrayView<const uint8> Fields;
	TArrayView<const uint8> Payload;
	TArrayView<const TArray<uint8>> MorePayload = TArrayView<const TArray<uint8>>();

	int64 Num() const
	{
		int64 Total = static_cast<int64>(Fields.Num()) + Payload.Num();
		for (const TArray<uint8>& Piece : MorePayload)
		{
			Total += Piece.Num();
		}
		return Total;
	}
};

// Operations on the chunks of an open replay file, keeping Index's chunk list in step with the
// file. Every operation ends by flushing the file (a file writer buffers, so a failed write may
// only show there) and leaves it open for the next. On failure Index is unchanged, the result is
// FileWriter and GetTornChunkStart() tells where a new chunk began that may be partly in the file:
// the caller closes the file and hands that offset to RetireTail.
class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileChunkWriter
{
public:
	// Opens a file for RetireTail.
	using FOpenWriter = TFunction<TSharedPtr<FArchive>(const FString&)>;

	// New chunks go at EndOfFile: where the writes to this file have ended, as the caller counts
	// them (not the file's reported size, so that a failed size query never places a chunk, or a
	// later clean-up, over complete chunks).
	FLocalFileChunkWriter(FArchive& InFile, int64 InEndOfFile) : File(InFile), EndOfFile(InEndOfFile) {}

	// Append at the end of the file (EndOfFile). Order: kind, final size, fields, stored bytes in one pass,
	// then flush. Cut at any byte, the file ends in a torn tail, which the reader leaves out of a
	// live file.
	ELocalFileReplayResult Append(ELocalFileChunkKind Kind, const FLocalFileChunkBody& Body, FLocalFileReplayInfo& Index, int32& OutChunkIndex);

	// Overwrite chunk ChunkIndex in place with a body not larger than its own. Order: the same kind
	// and size words (the size stays the old one, so the rest of the old body remains and readers
	// skip it), then the body, then flush. Cut at any byte, the chunk walk is unchanged; only the
	// body is part new, part old until the write completes (the last chunk of a live file may then
	// read as a torn tail). The chunk list does not change.
	ELocalFileReplayResult Overwrite(int32 ChunkIndex, const FLocalFileChunkBody& Body, FLocalFileReplayInfo& Index);

	// Replace chunk OldChunkIndex by a new chunk of the same kind at the end of the file. Order: the
	// new chunk as Append writes it, flushed; only then the old chunk's kind word := Cleared; then
	// flush. Cut while the new chunk is written: a torn tail, the old chunk still stands; cut before
	// the retire: both stand (a reader of a live file takes the later header chunk; events take the
	// first of an id); after: only the new one. OutChunkIndex is the new chunk's index; the old
	// record becomes Cleared.
	ELocalFileReplayResult Replace(int32 OldChunkIndex, ELocalFileChunkKind Kind, const FLocalFileChunkBody& Body, FLocalFileReplayInfo& Index, int32& OutChunkIndex);

	// Retire chunk ChunkIndex: its kind word := Cleared, nothing else, then flush. A cut cannot
	// split the one word written into anything but a chunk of an unknown kind, which readers skip.
	// The record becomes Cleared.
	ELocalFileReplayResult Retire(int32 ChunkIndex, FLocalFileReplayInfo& Index);

	// After a failed operation: the offset of the new chunk it began, or -1 when it wrote none.
	int64 GetTornChunkStart() const { return TornChunkStart; }
	// Where the writes end now: past the last chunk appended.
	int64 GetEndOfFile() const { return EndOfFile; }

	// After a failed write of a chunk that began at ChunkStart, with the failed writer closed:
	// opens the file again and turns everything from there to its end into one cleared chunk
	// (kind and size words only), so the file reads as it did before. Logged when it cannot.
	static void RetireTail(const FString& Filename, int64 ChunkStart, const FOpenWriter& OpenWriter);

private:
	FArchive& File;
	int64 EndOfFile = 0;
	int64 TornChunkStart = -1;

	void WriteChunk(ELocalFileChunkKind Kind, int32 SizeWord, const FLocalFileChunkBody& Body);
	// Overwrites the kind word of the chunk at ChunkStart with Cleared (not yet flushed).
	void WriteClearedKind(int64 ChunkStart);
	// Flushes; false when the file shows an error.
	bool Commit();
};
