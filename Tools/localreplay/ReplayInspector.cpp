/*
 * Inspects a replay file by letting the module's own reader build the index, then checking that
 * index against the file. InspectReplayFile opens the file, captures what the reader logs, and
 * copies the module's records into plain tool types even when reading failed, because the partial
 * index helps to locate the damage. Without bVerifyChunks it ends there. Otherwise it reads every
 * chunk body in turn and compares data chunk, checkpoint and event records with the chunks they
 * name. Problems make a file bad; warnings do not.
 */
#include "ReplayInspector.h"

#include "HAL/FileManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayInfo.h"
#include "ToolProgress.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace LocalReplayTool
{
	namespace
	{
		std::string Hex32(uint32 Value)
		{
			// The text needs 11 bytes with its terminator, as in 0x0000002A, so it always fits.
			char Buffer[16];
			std::snprintf(Buffer, sizeof(Buffer), "0x%08X", Value);
			return Buffer;
		}

		FIndexEvent CopyEvent(const FLocalFileEventRecord& Record)
		{
			FIndexEvent Event;
			Event.ChunkIndex = Record.ChunkIndex;
			Event.Id = Record.Id.ToUtf8();
			Event.Group = Record.Group.ToUtf8();
			Event.Metadata = Record.Metadata.ToUtf8();
			Event.Time1 = Record.Time1;
			Event.Time2 = Record.Time2;
			Event.DiskSize = Record.DiskSize;
			Event.FileOffset = Record.FileOffset;
			return Event;
		}

		// Also called after a failed read, so it must accept a partly filled Info and checks
		// nothing itself. Records keep their order, because chunk indices elsewhere in the index
		// are positions in Chunks.
		FReplayIndex CopyIndex(const FLocalFileReplayInfo& Info, const FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo& Serialization)
		{
			FReplayIndex Index;
			Index.VersionWord = Serialization.FileVersion;
			Index.FormatVersion = Serialization.GetFormatVersion();
			for (const FCustomVersion& Version : Serialization.FileCustomVersions.GetAllVersions())
			{
				Index.CustomVersions.push_back({Version.Key.ToString().ToUtf8(), Version.Version, Version.Key == FLocalFileReplayCustomVersion::Guid ? "LocalFileReplay" : ""});
			}
			Index.LengthMs = Info.LengthInMS;
			Index.NetworkVersion = Info.NetworkVersion;
			Index.Changelist = Info.Changelist;
			Index.FriendlyName = Info.FriendlyName.ToUtf8();
			Index.TimestampTicks = Info.Timestamp.GetTicks();
			Index.TotalStreamSize = Info.TotalStreamSize;
			Index.bLive = Info.bIsLive;
			Index.bCompressed = Info.bCompressed;
			Index.bEncrypted = Info.bEncrypted;
			// Only the length of the key is copied; its bytes never enter the tool's index.
			Index.KeyBytes = Info.EncryptionKey.Num();
			Index.HeaderChunkIndex = Info.HeaderChunkIndex;
			for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
			{
				Index.Chunks.push_back({static_cast<uint32_t>(Chunk.Type), Chunk.Size, Chunk.StartOffset, Chunk.DataOffset});
			}
			for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
			{
				Index.DataChunks.push_back({Data.ChunkIndex, Data.Time1, Data.Time2, Data.DiskSize, Data.MemorySize, Data.FileOffset, Data.StreamOffset});
			}
			for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
			{
				Index.Checkpoints.push_back(CopyEvent(Checkpoint));
			}
			for (const FLocalFileEventRecord& Event : Info.Events)
			{
				Index.Events.push_back(CopyEvent(Event));
			}
			return Index;
		}

		// Gives -1 for an index outside the chunk list, which in a problem means that no file
		// offset applies. Callers can therefore pass indices from damaged records unchecked.
		int64_t ChunkStart(const FReplayIndex& Index, int32_t ChunkIndex)
		{
			return ChunkIndex >= 0 && ChunkIndex < static_cast<int32_t>(Index.Chunks.size()) ? Index.Chunks[ChunkIndex].StartOffset : -1;
		}

		// Where the reader stopped: the pair of overlapping data chunks or the repeated checkpoint
		// id when those were the cause, else the last chunk it recorded (records are added before
		// they are checked), else the head.
		int64_t LocateReadFailure(const FReplayIndex& Index)
		{
			for (size_t A = 0; A < Index.DataChunks.size(); ++A)
			{
				for (size_t B = A + 1; B < Index.DataChunks.size(); ++B)
				{
					const FIndexDataChunk& First = Index.DataChunks[A];
					const FIndexDataChunk& Second = Index.DataChunks[B];
					// Chunks that merely touch do not overlap: 0-100 and 100-200 compare 100 <
					// 100, which is false, while 0-100 and 90-200 compare 90 < 100. Chunks with
					// reversed times are left out, as they span no usable range.
					if (First.Time1 <= First.Time2 && Second.Time1 <= Second.Time2 && std::max(First.Time1, Second.Time1) < std::min(First.Time2, Second.Time2))
					{
						return ChunkStart(Index, Second.ChunkIndex);
					}
				}
			}
			std::set<std::string> Ids;
			for (const FIndexEvent& Checkpoint : Index.Checkpoints)
			{
				// Ids are compared without regard to case, so "CP1" and "cp1" count as a repeat.
				// The later of the two is reported.
				const std::string Key = FString::FromUtf8(Checkpoint.Id).ToLower().ToUtf8();
				if (!Ids.insert(Key).second)
				{
					return ChunkStart(Index, Checkpoint.ChunkIndex);
				}
			}
			if (!Index.Chunks.empty())
			{
				return Index.Chunks.back().StartOffset;
			}
			return 0;
		}

		void CheckPayload(const FReplayIndex& Index, const std::string& What, int32_t ChunkIndex, int64_t FileOffset, int32_t DiskSize, std::vector<FReplayProblem>& Problems)
		{
			// Must return early, because the lookup below would otherwise index outside the
			// vector.
			if (ChunkIndex < 0 || ChunkIndex >= static_cast<int32_t>(Index.Chunks.size()))
			{
				Problems.push_back({-1, What + " refers to chunk " + std::to_string(ChunkIndex) + ", which does not exist"});
				return;
			}
			const FIndexChunk& Chunk = Index.Chunks[ChunkIndex];
			// The stored bytes must lie wholly inside the chunk body. With a body at 100 of 50
			// bytes, 30 bytes at 120 end exactly at 150 and pass; 31 bytes do not.
			if (DiskSize < 0 || FileOffset < Chunk.DataOffset || FileOffset + DiskSize > Chunk.DataOffset + Chunk.Size)
			{
				Problems.push_back({Chunk.StartOffset, What + ": its " + std::to_string(DiskSize) + " stored bytes at offset " + std::to_string(FileOffset) + " run outside its chunk"});
			}
		}
	}

	// Kinds outside the enum fall through the switch to the last line. InspectReplayFile
	// recognises unknown chunks by the "Unknown" prefix, so the two must change together.
	std::string ChunkKindName(uint32_t Kind)
	{
		switch (static_cast<ELocalFileChunkKind>(Kind))
		{
		case ELocalFileChunkKind::Header:
			return "Header";
		case ELocalFileChunkKind::Data:
			return "Data";
		case ELocalFileChunkKind::Checkpoint:
			return "Checkpoint";
		case ELocalFileChunkKind::Event:
			return "Event";
		case ELocalFileChunkKind::Cleared:
			return "Cleared";
		}
		return "Unknown(" + std::to_string(Kind) + ")";
	}

	uint32_t GetLatestFormatVersion()
	{
		return FLocalFileNetworkReplayStreamer::LatestVersion;
	}

	FInspection InspectReplayFile(FReplayToolHost& Host, const FString& Path, bool bVerifyChunks, FProgressBar* Progress)
	{
		FInspection Out;
		Out.Path = Path.ToUtf8();
		IFileManager& Files = IFileManager::Get();
		Out.FileSize = Files.FileSize(Path);
		if (Out.FileSize < 0)
		{
			Out.Problems.push_back({-1, "no such file"});
			return Out;
		}
		// Allowing writers lets a replay be inspected while another process is still recording it.
		std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Path, FILEREAD_AllowWrite);
		if (!Reader)
		{
			Out.Problems.push_back({-1, "the file cannot be opened for reading"});
			return Out;
		}
		// Set before the test for an empty file, which thus counts as opened but bad.
		Out.bOpened = true;
		if (Out.FileSize == 0)
		{
			Out.Problems.push_back({0, "the file is empty"});
			return Out;
		}

		// Read here only for the failure message further down. The seek puts the reader back at
		// the start for the module, and a file under 4 bytes leaves the value at 0.
		uint32 Magic = 0;
		if (Out.FileSize >= 4)
		{
			*Reader << Magic;
			Reader->Seek(0);
		}

		TSharedPtr<INetworkReplayStreamer> Streamer = Host.CreateStreamer();
		// The cast also yields null when the factory gave no streamer, so one test covers both
		// cases. The pointer is borrowed: Streamer must outlive its use.
		const FLocalFileNetworkReplayStreamer* LocalStreamer = dynamic_cast<const FLocalFileNetworkReplayStreamer*>(Streamer.Get());
		if (LocalStreamer == nullptr)
		{
			Out.Problems.push_back({-1, "the module's streamer cannot read files directly"});
			return Out;
		}

		FLocalFileReplayInfo Info;
		FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo Serialization;
		// Marked right before the read, so that only messages from this file are gathered.
		const uint64_t Mark = Host.GetLog().Mark();
		const bool bRead = LocalStreamer->ReadReplayInfo(*Reader, Info, Serialization, EReadReplayInfoFlags::None);
		Out.Index = CopyIndex(Info, Serialization);
		std::vector<std::string> ModuleErrors;
		for (const FCapturedLogLine& Line : Host.GetLog().ProblemsSince(Mark))
		{
			// Lower verbosity values are more severe, so this takes errors and anything worse; the
			// rest become warnings.
			if (Line.Verbosity <= ELogVerbosity::Error)
			{
				ModuleErrors.push_back(Line.Message);
			}
			else
			{
				// A warning carries no position, so it is tied to a chunk by finding the number of
				// an unknown kind in its text. Without a match the offset stays -1.
				int64_t Offset = -1;
				for (const FIndexChunk& Chunk : Out.Index.Chunks)
				{
					if (ChunkKindName(Chunk.Kind).rfind("Unknown", 0) == 0 && Line.Message.find(std::to_string(Chunk.Kind)) != std::string::npos)
					{
						Offset = Chunk.StartOffset;
					}
				}
				Out.Warnings.push_back({Offset, Line.Message});
			}
		}

		if (!bRead)
		{
			// Causes are tried from the most telling to the least: a wrong magic number explains
			// any later error, then come the module's own messages, then a missing header. The
			// last branch ensures that a rejected file always has at least one problem.
			if (Out.FileSize < 4 || Magic != FLocalFileNetworkReplayStreamer::FileMagic)
			{
				Out.Problems.push_back({0, "not a replay file: it starts with " + Hex32(Magic) + " instead of " + Hex32(FLocalFileNetworkReplayStreamer::FileMagic)});
			}
			else if (!ModuleErrors.empty())
			{
				const int64_t Offset = LocateReadFailure(Out.Index);
				for (const std::string& Error : ModuleErrors)
				{
					Out.Problems.push_back({Offset, Error});
				}
			}
			else if (Info.HeaderChunkIndex < 0)
			{
				Out.Problems.push_back({Out.FileSize, "the file has no header chunk"});
			}
			else
			{
				Out.Problems.push_back({-1, "the module's reader rejected the file"});
			}
			return Out;
		}
		Out.bIndexValid = true;
		if (Info.bIsLive)
		{
			Out.Warnings.push_back({-1, "the file is marked live: it is being recorded, or its recording never finished"});
		}
		if (!bVerifyChunks)
		{
			return Out;
		}

		const FReplayIndex& Index = Out.Index;
		TArray<uint8> Buffer;
		// Reading in pieces of 1 MiB bounds the buffer whatever the chunk size: a chunk of 2.5 MiB
		// takes two full pieces and one of half a MiB.
		constexpr int64_t Piece = 1 << 20;
		for (size_t ChunkNumber = 0; ChunkNumber < Index.Chunks.size(); ++ChunkNumber)
		{
			const FIndexChunk& Chunk = Index.Chunks[ChunkNumber];
			Reader->Seek(Chunk.DataOffset);
			for (int64_t Done = 0; Done < Chunk.Size && !Reader->IsError(); Done += Piece)
			{
				const int64_t Take = std::min<int64_t>(Piece, Chunk.Size - Done);
				Buffer.SetNumUninitialized(static_cast<int32>(Take));
				Reader->Serialize(Buffer.GetData(), Take);
				if (!Reader->IsError())
				{
					Out.BytesRead += Take;
				}
				if (Progress != nullptr)
				{
					// Reports a position in the file rather than a sum of bytes read, so chunk
					// heads between the bodies are included.
					Progress->Update(static_cast<uint64_t>(Chunk.DataOffset + Done + Take));
				}
			}
			if (Reader->IsError())
			{
				Out.Problems.push_back({Chunk.StartOffset, "chunk " + std::to_string(ChunkNumber) + " (" + ChunkKindName(Chunk.Kind) + ", " + std::to_string(Chunk.Size) + " bytes) cannot be read"});
				// The reader stays in its error state, so later chunks would fail as well. The
				// record checks below still run, as they need only the index.
				break;
			}
		}

		// Stored and decoded sizes must match only when no compression or encryption can change
		// the length.
		const bool bPlain = !Index.bCompressed && !Index.bEncrypted;
		for (size_t Number = 0; Number < Index.DataChunks.size(); ++Number)
		{
			const FIndexDataChunk& Data = Index.DataChunks[Number];
			const std::string What = "data chunk " + std::to_string(Number);
			const int64_t At = ChunkStart(Index, Data.ChunkIndex);
			CheckPayload(Index, What, Data.ChunkIndex, Data.FileOffset, Data.DiskSize, Out.Problems);
			if (bPlain && Data.DiskSize != Data.MemorySize)
			{
				Out.Problems.push_back({At, What + ": its decoded size " + std::to_string(Data.MemorySize) + " differs from its stored size " + std::to_string(Data.DiskSize) + " in a replay that is neither compressed nor encrypted"});
			}
			if (Data.Time1 > Data.Time2)
			{
				Out.Problems.push_back({At, What + ": it starts at " + std::to_string(Data.Time1) + " ms, after it ends at " + std::to_string(Data.Time2) + " ms"});
			}
			// Only a finished replay is held to its length, and running past it is a warning, so
			// the file can still be good.
			if (!Index.bLive && Data.Time2 > Index.LengthMs)
			{
				Out.Warnings.push_back({At, What + " ends at " + std::to_string(Data.Time2) + " ms, after the replay's length of " + std::to_string(Index.LengthMs) + " ms"});
			}
		}
		for (size_t Number = 0; Number < Index.Checkpoints.size(); ++Number)
		{
			const FIndexEvent& Checkpoint = Index.Checkpoints[Number];
			const std::string What = "checkpoint " + std::to_string(Number) + " ('" + Checkpoint.Id + "')";
			CheckPayload(Index, What, Checkpoint.ChunkIndex, Checkpoint.FileOffset, Checkpoint.DiskSize, Out.Problems);
			const FString Metadata = FString::FromUtf8(Checkpoint.Metadata);
			// The metadata is the index of the data chunk that follows the checkpoint; text that
			// is not a number becomes -1. With 3 data chunks, 0 to 2 are fine, 3 means that
			// nothing follows and only warns, and 4 is a problem.
			const int64 DataChunk = Metadata.IsNumeric() ? FCString::Atoi64(*Metadata) : -1;
			if (DataChunk < 0 || DataChunk > static_cast<int64>(Index.DataChunks.size()))
			{
				Out.Problems.push_back({ChunkStart(Index, Checkpoint.ChunkIndex), What + ": its metadata '" + Checkpoint.Metadata + "' names no data chunk"});
			}
			else if (DataChunk == static_cast<int64>(Index.DataChunks.size()))
			{
				Out.Warnings.push_back({ChunkStart(Index, Checkpoint.ChunkIndex), What + " is followed by no stream data"});
			}
		}
		for (size_t Number = 0; Number < Index.Events.size(); ++Number)
		{
			const FIndexEvent& Event = Index.Events[Number];
			CheckPayload(Index, "event " + std::to_string(Number) + " ('" + Event.Id + "')", Event.ChunkIndex, Event.FileOffset, Event.DiskSize, Out.Problems);
		}
		return Out;
	}
}
