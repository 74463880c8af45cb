// Writes replay files byte by byte, for any format version 0 to 7, without the module's writer:
// its own little-endian byte writer and its own string encoding. Tests use it to hand the reader
// files of old versions and damaged files, and to make files for recording, playback and library
// tests. ExpectedInfo() gives the index a correct reader builds from a well-formed file.
//
// Test-thread only; plain values.
#pragma once

#include "CoreMinimal.h"
#include "HAL/FileManager.h"
#include "LocalFileReplayInfo.h"

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Little-endian bytes, appended or patched in place.
class FReplayBytes
{
public:
	TArray<uint8> Bytes;

	int64 Num() const { return Bytes.Num(); }

	void U8(uint8 Value) { Bytes.Add(Value); }
	void U32(uint32 Value)
	{
		for (int32 Shift = 0; Shift < 32; Shift += 8)
		{
			U8(static_cast<uint8>(Value >> Shift));
		}
	}
	void I32(int32 Value) { U32(static_cast<uint32>(Value)); }
	void I64(int64 Value)
	{
		U32(static_cast<uint32>(static_cast<uint64>(Value)));
		U32(static_cast<uint32>(static_cast<uint64>(Value) >> 32));
	}
	void Raw(const TArray<uint8>& Data) { Bytes.Append(Data); }
	void Zeros(int32 Count)
	{
		for (int32 Index = 0; Index < Count; ++Index)
		{
			U8(0);
		}
	}

	// Host string layout: int32 count including the terminator; > 0 one byte per character,
	// < 0 UTF-16 code units; 0 for the empty string.
	void NarrowString(const FString& Text)
	{
		if (Text.IsEmpty())
		{
			I32(0);
			return;
		}
		I32(Text.Len() + 1);
		for (int32 Index = 0; Index < Text.Len(); ++Index)
		{
			U8(static_cast<uint8>(Text[Index]));
		}
		U8(0);
	}
	void WideString(const FString& Text)
	{
		if (Text.IsEmpty())
		{
			I32(0);
			return;
		}
		I32(-(Text.Len() + 1));
		for (int32 Index = 0; Index < Text.Len(); ++Index)
		{
			U8(static_cast<uint8>(Text[Index] & 0xFF));
			U8(static_cast<uint8>(Text[Index] >> 8));
		}
		U8(0);
		U8(0);
	}
	// How the host writes a string by default: one byte per character when all are below 0x80.
	void String(const FString& Text)
	{
		if (IsAnsi(Text))
		{
			NarrowString(Text);
		}
		else
		{
			WideString(Text);
		}
	}

	void PatchU32(int64 Offset, uint32 Value)
	{
		for (int32 Shift = 0; Shift < 32; Shift += 8)
		{
			Bytes[static_cast<int32>(Offset) + Shift / 8] = static_cast<uint8>(Value >> Shift);
		}
	}

	static bool IsAnsi(const FString& Text)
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
};

enum class EReplayNameWidth : uint8
{
	// Versions 5 and up: UTF-16. Below: one byte per character unless a character is above 0x7F.
	Auto,
	Narrow,
	Wide,
};

class FReplayFileBuilder
{
public:
	static constexpr uint32 Magic = 0x1CA2E27F;
	static constexpr int32 NameLength = 256;
	static FGuid LocalFileReplayGuid() { return FGuid(0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9); }

	explicit FReplayFileBuilder(uint32 InVersion = 7) : Version(InVersion) { CustomVersions.push_back({LocalFileReplayGuid(), 7}); }

	// Head. Every field is written as set; the version decides which fields exist.
	uint32 MagicWord = Magic;
	uint32 Version;
	// Written for Version >= 7, in this order.
	std::vector<std::pair<FGuid, int32>> CustomVersions;
	uint32 LengthInMS = 0;
	uint32 NetworkVersion = 0;
	uint32 Changelist = 0;
	FString FriendlyName;
	EReplayNameWidth NameWidth = EReplayNameWidth::Auto;
	// Pad or cut the name to NameLength characters; by default from version 1 on.
	std::optional<bool> bPadName;
	bool bIsLive = false;
	int64 TimestampTicks = 0;
	bool bCompressed = false;
	bool bEncrypted = false;
	TArray<uint8> EncryptionKey;
	// Replaces the key's count word (the key bytes still follow).
	std::optional<int32> KeyCountOverride;

	// The version the layout follows: the "LocalFileReplay" custom version when present (7 and up).
	uint32 EffectiveVersion() const
	{
		if (Version >= 7)
		{
			for (const auto& Entry : CustomVersions)
			{
				if (Entry.first == LocalFileReplayGuid())
				{
					return static_cast<uint32>(Entry.second);
				}
			}
		}
		return Version;
	}

	// The friendly name as it is stored (padding included).
	FString StoredName() const
	{
		const bool bPad = bPadName.value_or(EffectiveVersion() >= 1);
		if (!bPad)
		{
			return FriendlyName;
		}
		return FriendlyName.Len() < NameLength ? FriendlyName.RightPad(NameLength) : FriendlyName.Left(NameLength);
	}
	bool IsNameStoredWide() const
	{
		switch (NameWidth)
		{
		case EReplayNameWidth::Narrow:
			return false;
		case EReplayNameWidth::Wide:
			return true;
		default:
			return EffectiveVersion() >= 5 || !FReplayBytes::IsAnsi(StoredName());
		}
	}

	// Chunks; each returns its index in the chunk list.
	int32 AddHeaderChunk(const TArray<uint8>& HeaderBytes) { return AddChunk(ELocalFileChunkKind::Header, HeaderBytes); }

	// Before version 4 only the stored bytes are written and the times come from the checkpoints.
	// DecodedSize is written from version 6 on (default: the stored size).
	int32 AddDataChunk(uint32 Time1, uint32 Time2, const TArray<uint8>& Stored, std::optional<int32> DecodedSize = std::nullopt)
	{
		FReplayBytes Body;
		const uint32 V = EffectiveVersion();
		if (V >= 4)
		{
			Body.U32(Time1);
			Body.U32(Time2);
			Body.I32(Stored.Num());
		}
		if (V >= 6)
		{
			Body.I32(DecodedSize.value_or(Stored.Num()));
		}
		const int32 FieldBytes = static_cast<int32>(Body.Num());
		Body.Raw(Stored);
		FChunk& Chunk = Chunks[AddChunk(ELocalFileChunkKind::Data, Body.Bytes)];
		Chunk.Time1 = Time1;
		Chunk.Time2 = Time2;
		Chunk.StoredSize = Stored.Num();
		Chunk.DecodedSize = DecodedSize.value_or(Stored.Num());
		Chunk.PayloadStart = FieldBytes;
		return Chunks.Num() - 1;
	}
	int32 AddCheckpointChunk(const FString& Id, const FString& Group, const FString& Metadata, uint32 Time1, uint32 Time2, const TArray<uint8>& Stored)
	{
		return AddEventLike(ELocalFileChunkKind::Checkpoint, Id, Group, Metadata, Time1, Time2, Stored);
	}
	int32 AddEventChunk(const FString& Id, const FString& Group, const FString& Metadata, uint32 Time1, uint32 Time2, const TArray<uint8>& Stored)
	{
		return AddEventLike(ELocalFileChunkKind::Event, Id, Group, Metadata, Time1, Time2, Stored);
	}
	int32 AddClearedChunk(int32 BodySize)
	{
		TArray<uint8> Body;
		Body.SetNumZeroed(BodySize);
		return AddChunk(ELocalFileChunkKind::Cleared, Body);
	}
	int32 AddRawChunk(uint32 Kind, const TArray<uint8>& Body) { return AddChunk(static_cast<ELocalFileChunkKind>(Kind), Body); }

	// Appends bytes to the last chunk's body beyond its fields (counted in its size).
	void PadLastChunk(int32 ExtraBytes)
	{
		for (int32 Index = 0; Index < ExtraBytes; ++Index)
		{
			Chunks.Last().Body.Add(0xEE);
		}
	}
	// Writes this size word for the last chunk instead of its body size.
	void SetLastChunkSizeWord(int32 SizeWord) { Chunks.Last().SizeWord = SizeWord; }
	// Writes only the first Count bytes of the last chunk's body (the file ends there).
	void CutLastChunkBody(int32 Count) { Chunks.Last().WrittenBytes = Count; }

	int32 NumChunks() const { return Chunks.Num(); }

	TArray<uint8> BuildHead() const
	{
		FReplayBytes Out;
		const uint32 V = EffectiveVersion();
		Out.U32(MagicWord);
		Out.U32(Version);
		if (Version >= 7)
		{
			Out.I32(static_cast<int32>(CustomVersions.size()));
			for (const auto& Entry : CustomVersions)
			{
				Out.U32(Entry.first.A);
				Out.U32(Entry.first.B);
				Out.U32(Entry.first.C);
				Out.U32(Entry.first.D);
				Out.I32(Entry.second);
			}
		}
		Out.U32(LengthInMS);
		Out.U32(NetworkVersion);
		Out.U32(Changelist);
		if (IsNameStoredWide())
		{
			Out.WideString(StoredName());
		}
		else
		{
			Out.NarrowString(StoredName());
		}
		Out.U32(bIsLive ? 1 : 0);
		if (V >= 3)
		{
			Out.I64(TimestampTicks);
		}
		if (V >= 2)
		{
			Out.U32(bCompressed ? 1 : 0);
		}
		if (V >= 6)
		{
			Out.U32(bEncrypted ? 1 : 0);
			Out.I32(KeyCountOverride.value_or(EncryptionKey.Num()));
			Out.Raw(EncryptionKey);
		}
		return Out.Bytes;
	}

	TArray<uint8> Build() const
	{
		FReplayBytes Out;
		Out.Raw(BuildHead());
		for (const FChunk& Chunk : Chunks)
		{
			Out.U32(static_cast<uint32>(Chunk.Kind));
			Out.I32(Chunk.SizeWord.value_or(Chunk.Body.Num()));
			const int32 Count = Chunk.WrittenBytes.value_or(Chunk.Body.Num());
			for (int32 Index = 0; Index < Count; ++Index)
			{
				Out.U8(Chunk.Body[Index]);
			}
		}
		return Out.Bytes;
	}

	bool WriteToFile(const FString& Path) const { return WriteBytesToFile(Path, Build()); }

	// Through the installed file manager, so that a test on an in-memory disk writes there.
	static bool WriteBytesToFile(const FString& Path, const TArray<uint8>& Bytes)
	{
		std::unique_ptr<FArchive> File = IFileManager::Get().CreateFileWriter(Path);
		if (!File)
		{
			return false;
		}
		File->Serialize(const_cast<uint8*>(Bytes.GetData()), Bytes.Num());
		return File->Close();
	}

	// The index a correct reader builds from this file when it is well formed (size words as
	// written, nothing cut). For compressed files before version 6 the decoded size is 0: the
	// module's default streamer has no back-compat size hook.
	FLocalFileReplayInfo ExpectedInfo() const
	{
		FLocalFileReplayInfo Info;
		const uint32 V = EffectiveVersion();
		Info.LengthInMS = LengthInMS;
		Info.NetworkVersion = NetworkVersion;
		Info.Changelist = Changelist;
		Info.FriendlyName = V >= 1 ? StoredName().TrimEnd() : FString();
		Info.Timestamp = FDateTime(V >= 3 ? TimestampTicks : 0);
		Info.bIsLive = bIsLive;
		Info.bCompressed = V >= 2 && bCompressed;
		Info.bEncrypted = V >= 6 && bEncrypted;
		if (V >= 6)
		{
			Info.EncryptionKey = EncryptionKey;
		}

		int64 Offset = BuildHead().Num();
		for (int32 Index = 0; Index < Chunks.Num(); ++Index)
		{
			const FChunk& Chunk = Chunks[Index];
			FLocalFileChunkRecord Record;
			Record.Type = Chunk.Kind;
			Record.Size = Chunk.Body.Num();
			Record.StartOffset = Offset;
			Record.DataOffset = Offset + 8;
			Info.Chunks.Add(Record);
			switch (Chunk.Kind)
			{
			case ELocalFileChunkKind::Header:
				Info.HeaderChunkIndex = Index;
				break;
			case ELocalFileChunkKind::Data:
			{
				FLocalFileDataChunkRecord Data;
				Data.ChunkIndex = Index;
				Data.Time1 = V >= 4 ? Chunk.Time1 : 0;
				Data.Time2 = V >= 4 ? Chunk.Time2 : 0;
				Data.DiskSize = V >= 4 ? Chunk.StoredSize : Chunk.Body.Num();
				Data.MemorySize = V >= 6 ? Chunk.DecodedSize : (Info.bCompressed ? 0 : Data.DiskSize);
				Data.FileOffset = Record.DataOffset + Chunk.PayloadStart;
				Data.StreamOffset = Info.TotalStreamSize;
				Info.TotalStreamSize += Data.MemorySize;
				Info.DataChunks.Add(Data);
				break;
			}
			case ELocalFileChunkKind::Checkpoint:
			case ELocalFileChunkKind::Event:
			{
				FLocalFileEventRecord Event = Chunk.Event;
				Event.ChunkIndex = Index;
				Event.FileOffset = Record.DataOffset + Chunk.PayloadStart;
				(Chunk.Kind == ELocalFileChunkKind::Checkpoint ? Info.Checkpoints : Info.Events).Add(Event);
				break;
			}
			default:
				break;
			}
			Offset = Record.DataOffset + Chunk.Body.Num();
		}
		if (V < 4)
		{
			const int32 NumCheckpoints = Info.Checkpoints.Num();
			for (int32 Index = 0; Index < Info.DataChunks.Num(); ++Index)
			{
				Info.DataChunks[Index].Time1 = (Index > 0 && Index <= NumCheckpoints) ? Info.Checkpoints[Index - 1].Time1 : 0;
				Info.DataChunks[Index].Time2 = Index < NumCheckpoints ? Info.Checkpoints[Index].Time1 : LengthInMS;
			}
		}
		Info.bIsValid = Info.HeaderChunkIndex >= 0;
		return Info;
	}

	static TArray<uint8> Payload(int32 Count, uint8 Seed = 1)
	{
		TArray<uint8> Bytes;
		for (int32 Index = 0; Index < Count; ++Index)
		{
			Bytes.Add(static_cast<uint8>(Seed + Index * 7));
		}
		return Bytes;
	}

private:
	struct FChunk
	{
		ELocalFileChunkKind Kind = ELocalFileChunkKind::Cleared;
		TArray<uint8> Body;
		std::optional<int32> SizeWord;
		std::optional<int32> WrittenBytes;
		// Offset of the stored bytes within the body.
		int32 PayloadStart = 0;
		uint32 Time1 = 0;
		uint32 Time2 = 0;
		int32 StoredSize = 0;
		int32 DecodedSize = 0;
		FLocalFileEventRecord Event;
	};

	int32 AddChunk(ELocalFileChunkKind Kind, const TArray<uint8>& Body)
	{
		FChunk Chunk;
		Chunk.Kind = Kind;
		Chunk.Body = Body;
		return Chunks.Add(Chunk);
	}

	int32 AddEventLike(ELocalFileChunkKind Kind, const FString& Id, const FString& Group, const FString& Metadata, uint32 Time1, uint32 Time2, const TArray<uint8>& Stored)
	{
		FReplayBytes Body;
		Body.String(Id);
		Body.String(Group);
		Body.String(Metadata);
		Body.U32(Time1);
		Body.U32(Time2);
		Body.I32(Stored.Num());
		const int32 FieldBytes = static_cast<int32>(Body.Num());
		Body.Raw(Stored);
		FChunk& Chunk = Chunks[AddChunk(Kind, Body.Bytes)];
		Chunk.PayloadStart = FieldBytes;
		Chunk.Event.Id = Id;
		Chunk.Event.Group = Group;
		Chunk.Event.Metadata = Metadata;
		Chunk.Event.Time1 = Time1;
		Chunk.Event.Time2 = Time2;
		Chunk.Event.DiskSize = Stored.Num();
		return Chunks.Num() - 1;
	}

	TArray<FChunk> Chunks;
};

// A small well-formed replay of the given version: header, data, checkpoints, an event, a
// cleared chunk between the data chunks.
inline FReplayFileBuilder MakeSampleReplay(uint32 Version, EReplayNameWidth Width = EReplayNameWidth::Auto, const FString& Name = FString(u"Sample match"))
{
	FReplayFileBuilder Builder(Version);
	Builder.LengthInMS = 9000;
	Builder.NetworkVersion = 17;
	Builder.Changelist = 4242;
	Builder.FriendlyName = Name;
	Builder.NameWidth = Width;
	Builder.TimestampTicks = FDateTime(2023, 5, 6, 7, 8, 9).GetTicks();
	Builder.AddHeaderChunk(FReplayFileBuilder::Payload(40));
	Builder.AddCheckpointChunk(u"checkpoint0", u"checkpoint", u"0", 1000, 1000, FReplayFileBuilder::Payload(30, 3));
	Builder.AddDataChunk(0, 3000, FReplayFileBuilder::Payload(100, 5));
	Builder.AddClearedChunk(12);
	Builder.AddCheckpointChunk(u"checkpoint1", u"checkpoint", u"1", 3000, 3000, FReplayFileBuilder::Payload(20, 9));
	Builder.AddDataChunk(3000, 9000, FReplayFileBuilder::Payload(60, 11), 75);
	Builder.AddEventChunk(u"Sample_Kill", u"Kills", u"meta", 4000, 4000, FReplayFileBuilder::Payload(8, 13));
	return Builder;
}
