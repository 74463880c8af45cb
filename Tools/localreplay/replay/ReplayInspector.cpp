/*
 * Opens a replay file, reads its index and gathers the outcome in one FInspection.
 * InspectReplayFile drives this: it lets the module's reader parse the file, describes the
 * protection, sorts the reader's findings into problems and warnings, and on request reads the
 * chunk bodies back. Failures are recorded in the result, so callers look at bOpened, bIndexValid
 * and Problems to learn how far it got. The remaining functions turn chunk kinds, custom versions
 * and problems into text or counts.
 */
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
		// The codec module's scheme ids (its key field's scheme byte), as the format document names them.
		std::string CipherName(uint8 Scheme)
		{
			switch (Scheme)
			{
			case 1:
				return "XChaCha20-Poly1305";
			case 2:
				return "AES-256-GCM";
			case 3:
				return "ChaCha20-Poly1305";
			// Any other id gives an empty name, which DescribeProtection passes on as the cipher.
			default:
				return std::string();
			}
		}

		FReplayProtection DescribeProtection(const FLocalFileReplayInfo& Info)
		{
			FReplayProtection Protection;
			if (!Info.bEncrypted)
			{
				return Protection;
			}
			// A live head holds zeros of the key field's length; only its length tells.
			const FLocalFileCodecKeyFieldInfo Key = FLocalFileCodecNetworkReplayStreamer::DescribeKeyField(Info.EncryptionKey);
			const bool bRecordLength = Info.EncryptionKey.Num() == FLocalFileCodecNetworkReplayStreamer::GetKeyRecordBytes();
			const bool bKeyLength = Info.EncryptionKey.Num() == FLocalFileCodecNetworkReplayStreamer::KeyBytes || Info.EncryptionKey.Num() == FLocalFileCodecNetworkReplayStreamer::KeyInFileBytes;
			// Length counts as evidence only while the file is live. A finished file whose key
			// field DescribeKeyField does not recognize is "unknown", even if its length fits.
			// DecodeReplayPayloads compares against "master-key", so that spelling must stay the
			// same in both places.
			Protection.Kind = Key.Protection == ELocalFileCodecProtection::MasterKey || (Info.bIsLive && bRecordLength) ? "master-key"
				: Key.Protection == ELocalFileCodecProtection::KeyInFile || (Info.bIsLive && bKeyLength)     ? "key-in-file"
																											   : "unknown";
			Protection.KeyId = Key.KeyId.ToUtf8();
			Protection.bSealed = Key.bSealed;
			Protection.Cipher = Protection.Kind == "unknown" ? std::string() : CipherName(Key.Scheme);
			return Protection;
		}

		// Leaves the chunk fields at their defaults; ReadEveryChunk fills them in afterwards for a
		// problem tied to a chunk.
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
			// The same test by which InspectReplayFile picks the list, so entries copied into
			// Warnings carry true and those in Problems false.
			Out.bFinding = !Problem.IsRefusal();
			return Out;
		}

		// Reads every chunk body back; a chunk that cannot be read is damage.
		void ReadEveryChunk(FArchive& Reader, FInspection& Out, FProgressBar* Progress)
		{
			TArray<uint8> Buffer;
			// Bodies are read in pieces of 1 MiB, which bounds the buffer whatever the chunk size.
			// A chunk of 2,500,000 bytes is read as 1,048,576, 1,048,576 and 402,848 bytes.
			constexpr int64_t Piece = 1 << 20;
			for (int32 ChunkNumber = 0; ChunkNumber < Out.Index.Chunks.Num(); ++ChunkNumber)
			{
				const FLocalFileChunkRecord& Chunk = Out.Index.Chunks[ChunkNumber];
				Reader.Seek(Chunk.DataOffset);
				for (int64_t Done = 0; Done < Chunk.Size && !Reader.IsError(); Done += Piece)
				{
					const int64_t Take = std::min<int64_t>(Piece, Chunk.Size - Done);
					Buffer.SetNumUninitialized(static_cast<int32>(Take));
					Reader.Serialize(Buffer.GetData(), Take);
					// A failed piece is not counted, so BytesRead holds only what was really read.
					if (!Reader.IsError())
					{
						Out.BytesRead += Take;
					}
					if (Progress != nullptr)
					{
						// Progress is a position in the file, not a sum of bytes read, so it skips
						// ahead over whatever lies between chunk bodies.
						Progress->Update(static_cast<uint64_t>(Chunk.DataOffset + Done + Take));
					}
				}
				if (Reader.IsError())
				{
					FReplayProblem Problem = ToolProblem(Chunk.StartOffset, "chunk " + std::to_string(ChunkNumber) + " (" + ChunkKindName(Chunk.Type) + ", " + std::to_string(Chunk.Size) + " bytes) cannot be read",
						"ChunkUnreadable");
					Problem.ChunkIndex = ChunkNumber;
					Problem.ChunkKind = ChunkKindName(Chunk.Type);
					Out.Problems.push_back(std::move(Problem));
					// Stops at the first unreadable chunk: later ones stay unread and at most one
					// such problem is added. bIndexValid remains true, so callers must check
					// Problems as well.
					return;
				}
			}
		}
	}

	// Takes the raw number because a file can hold a kind the enum does not name; 77 comes out as
	// "Unknown(77)". The switch has no default, so such values fall through to the last line.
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

	std::string ChunkKindName(ELocalFileChunkKind Kind)
	{
		return ChunkKindName(static_cast<uint32_t>(Kind));
	}

	std::vector<FCustomVersionEntry> ListCustomVersions(const FLocalFileReplaySerializationInfo& Serialization)
	{
		std::vector<FCustomVersionEntry> Entries;
		for (const FCustomVersion& Version : Serialization.FileCustomVersions.GetAllVersions())
		{
			// Only the replay format's own GUID gets a friendly name; other entries carry an empty
			// one.
			Entries.push_back({Version.Key.ToString().ToUtf8(), Version.Version, Version.Key == FLocalFileReplayCustomVersion::Guid ? FString(FLocalFileReplayCustomVersion::FriendlyName).ToUtf8() : std::string()});
		}
		return Entries;
	}

	uint32_t GetLatestFormatVersion()
	{
		return LocalFileReplayFormat::LatestVersion;
	}

	FChunkCounts CountChunkKinds(const FLocalFileReplayInfo& Index)
	{
		FChunkCounts Counts;
		for (const FLocalFileChunkRecord& Chunk : Index.Chunks)
		{
			switch (Chunk.Type)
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
			// Kinds the enum does not name land in Other, so the counters together add up to the
			// number of chunks.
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
		// Cleared so that an EACCES left by an earlier call is not mistaken for the reason this
		// open failed.
		errno = 0;
		// Write sharing is allowed so that a replay still being recorded can be inspected.
		std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Path, FILEREAD_AllowWrite);
		if (!Reader)
		{
			Out.Problems.push_back(ToolProblem(-1, errno == EACCES ? "permission denied: the file cannot be opened for reading by this user" : "the file cannot be opened for reading", "CannotOpen"));
			return Out;
		}
		Out.bOpened = true;

		FLocalFileReplayReport Report;
		Out.bIndexValid = FLocalFileReplayReader().Read(*Reader, Out.Index, Out.Serialization, &Report);
		// Done before the validity check, so a rejected file still shows whatever protection the
		// reader had found by then.
		Out.Protection = DescribeProtection(Out.Index);
		const FLocalFileReplayInfo& Info = Out.Index;
		for (const FLocalFileReplayProblem& Problem : Report.Problems)
		{
			(Problem.IsRefusal() ? Out.Problems : Out.Warnings).push_back(CopyProblem(Problem));
		}
		// The live checks and chunk reads below depend on index fields, which mean nothing once
		// the reader has refused the file.
		if (!Out.bIndexValid)
		{
			return Out;
		}
		Out.bAbandoned = LocalFileReplayNames::IsAbandoned(Info.bIsLive, Path);
		// Tested ahead of the plain live case, which would otherwise catch abandoned files too.
		// Both warnings share the kind "Live", so bAbandoned is what separates them.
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

	// Offset 4096 with reason "bad size" gives "at offset 4096: bad size"; a negative offset
	// leaves the reason alone, while 0 is a real position and is shown.
	std::string ProblemText(const FReplayProblem& Problem)
	{
		return (Problem.Offset < 0 ? std::string() : "at offset " + std::to_string(Problem.Offset) + ": ") + Problem.Reason;
	}

	std::vector<std::string> ExplainUnreadable(const FString& Path)
	{
		const FInspection Inspection = InspectReplayFile(Path, false, nullptr);
		std::vector<std::string> Reasons;
		// A missing or unopenable file gives an empty list, just as a valid one does, so an empty
		// result does not prove the file readable.
		if (Inspection.bOpened && !Inspection.bIndexValid)
		{
			for (const FReplayProblem& Problem : Inspection.Problems)
			{
				Reasons.push_back(ProblemText(Problem));
			}
		}
		return Reasons;
	}
}
