/*
 * Runs the stored payloads of an already inspected replay through the codec streamer and records
 * what fails in that inspection's own Problems and Warnings, while the returned report counts
 * successes alone. DecodeReplayPayloads first turns away files with nothing to decode or no key
 * yet, then reopens the file by its path and sends data chunks, checkpoints and events, in that
 * order, through one shared lambda. It relies on the index, path and protection kind that
 * InspectReplayFile fills in, so that call must come first.
 */
#include "replay/ReplayDecode.h"

#include "HAL/FileManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileReplayInfo.h"

#include <algorithm>
#include <memory>

namespace LocalReplayTool
{
	// Sums DiskSize, the size as stored, not the decoded MemorySize; checkpoints and events are
	// not part of the sum.
	int64_t GetStoredStreamBytes(const FLocalFileReplayInfo& Index)
	{
		int64_t Stored = 0;
		for (const FLocalFileDataChunkRecord& Data : Index.DataChunks)
		{
			Stored += Data.DiskSize;
		}
		return Stored;
	}

	FDecodeReport DecodeReplayPayloads(FInspection& Inspection)
	{
		FDecodeReport Report;
		const FLocalFileReplayInfo& Index = Inspection.Index;
		// A plain file has nothing to undo and an invalid index gives no usable records. Both
		// return zero counts without adding a problem, so the report alone does not tell them
		// apart.
		if (!Inspection.bIndexValid || (!Index.bCompressed && !Index.bEncrypted))
		{
			return Report;
		}
		if (Index.bEncrypted && Index.bIsLive)
		{
			Inspection.Warnings.push_back({-1, "not decoded: the replay is encrypted and its key is written only when the recording completes"});
			return Report;
		}
		std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(FString::FromUtf8(Inspection.Path), FILEREAD_None);
		if (!Reader)
		{
			Inspection.Problems.push_back({-1, "the file cannot be opened to decode its payloads"});
			return Report;
		}

		// A replay protected by a master key: its structure against its seal, and nothing more
		// without that key, which every payload would need.
		if (Index.bEncrypted && Inspection.Protection.Kind == "master-key")
		{
			FString SealError;
			if (!FLocalFileCodecNetworkReplayStreamer::CheckSeal(*Reader, Index, SealError))
			{
				Inspection.Problems.push_back({-1, SealError.ToUtf8()});
				return Report;
			}
		}

		// ExpectedSize is -1 when the record states no decoded size, which skips the size check. A
		// stated 0 is passed to the codec as -1 but still compared afterwards, so such a chunk
		// must decode to 0 bytes.
		auto Decode = [&](ELocalFileChunkKind Kind, int32_t ChunkIndex, int64_t FileOffset, int32_t DiskSize, int64_t ExpectedSize, const std::string& What) {
			TArray<uint8> Stored;
			// A negative DiskSize from the index becomes an empty buffer instead of a negative
			// array length.
			Stored.SetNumUninitialized(std::max(DiskSize, 0));
			Reader->Seek(FileOffset);
			Reader->Serialize(Stored.GetData(), Stored.Num());
			// Problems point at the start of the chunk, not at its payload; -1 stands for a chunk
			// index outside the table.
			const int64_t At = ChunkIndex >= 0 && ChunkIndex < Index.Chunks.Num() ? Index.Chunks[ChunkIndex].StartOffset : -1;
			// Must precede decoding: the buffer is uninitialized, so after a failed read its
			// content means nothing.
			if (Reader->IsError())
			{
				Inspection.Problems.push_back({At, What + " cannot be read"});
				return false;
			}
			TArray<uint8> Decoded;
			if (!FLocalFileCodecNetworkReplayStreamer::DecodePayload(FLocalFilePayloadChunk{Kind, ChunkIndex, ExpectedSize > 0 ? ExpectedSize : -1}, Index.EncryptionKey, Index.bCompressed, Index.bEncrypted, Stored, Decoded))
			{
				Inspection.Problems.push_back({At, What + (Index.bEncrypted ? " does not decrypt (damaged, moved or from another replay)" : " does not decompress")});
				return false;
			}
			if (ExpectedSize >= 0 && Decoded.Num() != ExpectedSize)
			{
				Inspection.Problems.push_back({At, What + " decodes to " + std::to_string(Decoded.Num()) + " bytes, not the " + std::to_string(ExpectedSize) + " its record states"});
				return false;
			}
			++Report.Payloads;
			Report.DecodedBytes += Decoded.Num();
			return true;
		};

		for (int32 Number = 0; Number < Index.DataChunks.Num(); ++Number)
		{
			const FLocalFileDataChunkRecord& Data = Index.DataChunks[Number];
			// The result is ignored on purpose of the loop: one bad payload adds its problem and
			// the next is still tried.
			Decode(ELocalFileChunkKind::Data, Data.ChunkIndex, Data.FileOffset, Data.DiskSize, Data.MemorySize, "data chunk " + std::to_string(Number));
		}
		for (int32 Number = 0; Number < Index.Checkpoints.Num(); ++Number)
		{
			const FLocalFileEventRecord& Checkpoint = Index.Checkpoints[Number];
			Decode(ELocalFileChunkKind::Checkpoint, Checkpoint.ChunkIndex, Checkpoint.FileOffset, Checkpoint.DiskSize, -1, "checkpoint " + std::to_string(Number));
		}
		for (int32 Number = 0; Number < Index.Events.Num(); ++Number)
		{
			const FLocalFileEventRecord& Event = Index.Events[Number];
			Decode(ELocalFileChunkKind::Event, Event.ChunkIndex, Event.FileOffset, Event.DiskSize, -1, "event " + std::to_string(Number) + " ('" + Event.Id.ToUtf8() + "')");
		}
		return Report;
	}
}
