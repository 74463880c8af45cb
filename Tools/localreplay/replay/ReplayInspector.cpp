#include "replay/ReplayInspector.h"


#include "HAL/FileManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileReplayFormat.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "output/ToolProgress.h"

#include <algorithm>
#include <cerrno>

namespace LocalReplayTool
{
	namespace
	{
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

		FReplayIndex CopyIndex(const FLocalFileReplayInfo& Info, const FLocalFileReplaySerializationInfo& Serialization)
		{
			FReplayIndex Index;
			Index.VersionWord = Serialization.FileVersion;
			Index.FormatVersion = Serialization.GetFormatVersion();
			for (const FCustomVersion& Version : Serialization.FileCustomVersions.GetAllVersions())
			{
				Index.CustomVersions.push_back({Version.Key.ToString().ToUtf8(), Version.Version, Version.Key == FLocalFileReplayCustomVersion::Guid ? FString(FLocalFileReplayCustomVersion::FriendlyName).ToUtf8() : std::string()});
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
			Index.KeyBytes = Info.EncryptionKey.Num();
			if (Info.bEncrypted)
			{
				// A live head holds zeros of the key field's length; only its length tells.
				const FLocalFileCodecKeyFieldInfo Key = FLocalFileCodecNetworkReplayStreamer::DescribeKeyField(Info.EncryptionKey);
				const bool bRecordLength = Info.EncryptionKey.Num() == FLocalFileCodecNetworkReplayStreamer::GetKeyRecordBytes();
				const bool bKeyLength = Info.EncryptionKey.Num() == FLocalFileCodecNetworkReplayStreamer::KeyBytes || Info.EncryptionKey.Num() == FLocalFileCodecNetworkReplayStreamer::KeyInFileBytes;
				Index.Protection = Key.Protection == ELocalFileCodecProtection::MasterKey || (Info.bIsLive && bRecordLength) ? "master-key"
					: Key.Protection == ELocalFileCodecProtection::KeyInFile || (Info.bIsLive && bKeyLength)     ? "key-in-file"
																												   : "unknown";
				Index.KeyId = Key.KeyId.ToUtf8();
				Index.bSealed = Key.bSealed;
			}
			Index.HeaderChunkIndex = Info.HeaderChunkIndex;
			Index.Chunks.reserve(static_cast<size_t>(Info.Chunks.Num()));
			Index.DataChunks.reserve(static_cast<size_t>(Info.DataChunks.Num()));
			Index.Checkpoints.reserve(static_cast<size_t>(Info.Checkpoints.Num()));
			Index.Events.reserve(static_cast<size_t>(Info.Events.Num()));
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

		FReplayProblem ToolProblem(int64_t Offset, std::string Reason, std::string Kind)
		{
			FReplayProblem Out;
			Out.Offset = Offset;
			Out.Reason = std::move(Reason);
			Out.Kind = std::move(Kind);
			return Out;
		}

		FReplayProblem CopyProblem(const FLocalFileReplayProblem& Problem)
		{
			FReplayProblem Out;
			Out.Offset = Problem.Offset;
			Out.Reason = Problem.Reason.ToUtf8();
			Out.Kind = FString(FLocalFileReplayReader::ToString(Problem.Kind)).ToUtf8();
			Out.ChunkIndex = Problem.ChunkIndex;
			Out.ChunkKind = Problem.ChunkKind ? ChunkKindName(*Problem.ChunkKind) : std::string();
			Out.bFinding = !Problem.IsRefusal();
			return Out;
		}

		// Reads every chunk body back; a chunk that cannot be read is damage.
		void ReadEveryChunk(FArchive& Reader, FInspection& Out, FProgressBar* Progress)
		{
			TArray<uint8> Buffer;
			constexpr int64_t Piece = 1 << 20;
			for (size_t ChunkNumber = 0; ChunkNumber < Out.Index.Chunks.size(); ++ChunkNumber)
			{
				const FIndexChunk& Chunk = Out.Index.Chunks[ChunkNumber];
				Reader.Seek(Chunk.DataOffset);
				for (int64_t Done = 0; Done < Chunk.Size && !Reader.IsError(); Done += Piece)
				{
					const int64_t Take = std::min<int64_t>(Piece, Chunk.Size - Done);
					Buffer.SetNumUninitialized(static_cast<int32>(Take));
					Reader.Serialize(Buffer.GetData(), Take);
					if (!Reader.IsError())
					{
						Out.BytesRead += Take;
					}
					if (Progress != nullptr)
					{
						Progress->Update(static_cast<uint64_t>(Chunk.DataOffset + Done + Take));
					}
				}
				if (Reader.IsError())
				{
					FReplayProblem Problem = ToolProblem(Chunk.StartOffset, "chunk " + std::to_string(ChunkNumber) + " (" + ChunkKindName(Chunk.Kind) + ", " + std::to_string(Chunk.Size) + " bytes) cannot be read",
						"ChunkUnreadable");
					Problem.ChunkIndex = static_cast<int32_t>(ChunkNumber);
					Problem.ChunkKind = ChunkKindName(Chunk.Kind);
					Out.Problems.push_back(std::move(Problem));
					return;
				}
			}
		}
	}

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
		return LocalFileReplayFormat::LatestVersion;
	}

	FChunkCounts CountChunkKinds(const FReplayIndex& Index)
	{
		FChunkCounts Counts;
		for (const FIndexChunk& Chunk : Index.Chunks)
		{
			switch (static_cast<ELocalFileChunkKind>(Chunk.Kind))
			{
			case ELocalFileChunkKind::Header:
				++Counts.Header;
				break;
			case ELocalFileChunkKind::Data:
				++Counts.Data;
				break;
			case ELocalFileChunkKind::Checkpoint:
				++Counts.Checkpoint;
				break;
			case ELocalFileChunkKind::Event:
				++Counts.Event;
				break;
			case ELocalFileChunkKind::Cleared:
				++Counts.Cleared;
				break;
			default:
				++Counts.Other;
				break;
			}
		}
		return Counts;
	}

	FInspection InspectReplayFile(const FString& Path, bool bVerifyChunks, FProgressBar* Progress)
	{
		FInspection Out;
		Out.Path = Path.ToUtf8();
		IFileManager& Files = IFileManager::Get();
		Out.FileSize = Files.FileSize(Path);
		if (Out.FileSize < 0)
		{
			Out.Problems.push_back(ToolProblem(-1, "no such file", "NoSuchFile"));
			return Out;
		}
		errno = 0;
		std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Path, FILEREAD_AllowWrite);
		if (!Reader)
		{
			Out.Problems.push_back(ToolProblem(-1, errno == EACCES ? "permission denied: the file cannot be opened for reading by this user" : "the file cannot be opened for reading", "CannotOpen"));
			return Out;
		}
		Out.bOpened = true;

		FLocalFileReplayInfo Info;
		FLocalFileReplaySerializationInfo Serialization;
		FLocalFileReplayReport Report;
		Out.bIndexValid = FLocalFileReplayReader().Read(*Reader, Info, Serialization, &Report);
		Out.Index = CopyIndex(Info, Serialization);
		for (const FLocalFileReplayProblem& Problem : Report.Problems)
		{
			(Problem.IsRefusal() ? Out.Problems : Out.Warnings).push_back(CopyProblem(Problem));
		}
		if (!Out.bIndexValid)
		{
			return Out;
		}
		Out.bAbandoned = LocalFileReplayNames::IsAbandoned(Info.bIsLive, Path);
		if (Out.bAbandoned)
		{
			Out.Warnings.push_back(ToolProblem(-1, "the file is marked live but no recorder holds it: its recording was cut off ('localreplay recover' finishes it)", "Live"));
		}
		else if (Info.bIsLive)
		{
			Out.Warnings.push_back(ToolProblem(-1, "the file is marked live: it is being recorded, or its recording never finished", "Live"));
		}
		if (bVerifyChunks)
		{
			ReadEveryChunk(*Reader, Out, Progress);
		}
		return Out;
	}
}
