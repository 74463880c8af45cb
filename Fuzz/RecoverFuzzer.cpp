// libFuzzer target for recovery: any byte string is a replay file left by some recorder, cut or
// damaged. Recovery must never crash, and whatever it writes must read back as a complete replay
// holding what its report says, every kept byte where it was; whatever it refuses must be left
// exactly as it was.
#include "HAL/FileManager.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplayRecovery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
	const std::filesystem::path& GetFolder()
	{
		static const std::filesystem::path Folder = [] {
			GLog().SetStandardErrorEnabled(false);
			std::filesystem::path Path = std::filesystem::temp_directory_path() / ("RecoverFuzzer-" + std::to_string(getpid()));
			std::filesystem::create_directories(Path);
			return Path;
		}();
		return Folder;
	}

	std::vector<char> ReadAll(const std::filesystem::path& Path)
	{
		std::ifstream File(Path, std::ios::binary);
		return std::vector<char>((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
	}

	[[noreturn]] void Fail(const char* What)
	{
		std::fprintf(stderr, "recovery: %s\n", What);
		std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
	const std::filesystem::path File = GetFolder() / "input.replay";
	{
		std::ofstream Out(File, std::ios::binary | std::ios::trunc);
		Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
	}
	const FString Filename = FString::FromUtf8(File.string().c_str());

	const FLocalFileRecoverReport Report = RecoverLocalFileReplay(Filename);
	const std::vector<char> After = ReadAll(File);
	if (Report.bUnchanged)
	{
		if (After.size() != Size || (Size > 0 && std::memcmp(After.data(), Data, Size) != 0))
		{
			Fail("a file reported unchanged was changed");
		}
		return 0;
	}
	if (Report.Result != ELocalFileRecoverResult::Recovered && Report.Result != ELocalFileRecoverResult::RecoveredTornTail && Report.Result != ELocalFileRecoverResult::Salvaged)
	{
		Fail("a failed recovery reports a change");
	}

	// What was written reads back, complete, with the chunks the report counts.
	FLocalFileReplayInfo Info;
	FLocalFileReplaySerializationInfo Serialization;
	std::unique_ptr<FArchive> Archive = IFileManager::Get().CreateFileReader(Filename);
	if (!Archive || !FLocalFileReplayReader().Read(*Archive, Info, Serialization))
	{
		Fail("the recovered file does not read");
	}
	if (Info.bIsLive || Info.DataChunks.Num() != Report.DataChunks || Info.Checkpoints.Num() != Report.Checkpoints || Info.Events.Num() != Report.Events ||
		static_cast<int64>(After.size()) != Report.KeptBytes + Report.DamagedBytes || Report.KeptBytes + Report.DroppedBytes != static_cast<int64>(Size) ||
		Info.LengthInMS != Report.LengthInMS || Report.Damage.Num() != Report.DamagedSpans || (Report.DamagedSpans > 0) != (Report.Result == ELocalFileRecoverResult::Salvaged && Report.DamagedBytes > 0))
	{
		Fail("the recovered file is not what the report says");
	}
	// Kept bytes past the head are the input's own, but for the kind word of each header chunk a
	// cut-short replace left behind, which is cleared now, the heads of the cleared chunks that
	// hold damaged bytes, and the fields of a checkpoint after damage, which names the data chunk
	// now after it (its payload moved up to follow them).
	const uint32 Cleared = static_cast<uint32>(ELocalFileChunkKind::Cleared);
	std::vector<char> Expected(Data, Data + Report.KeptBytes + Report.DamagedBytes);
	std::vector<bool> Written(Expected.size(), false);
	int64 Previous = 0;
	for (const FLocalFileRecoverSpan& Span : Report.Damage)
	{
		if (Span.Start < Previous || Span.End <= Span.Start || Span.End > static_cast<int64>(Expected.size()) || Span.End - Span.Start < 8 * int64(Span.ClearedChunks))
		{
			Fail("a damaged span that is not where cleared chunks can hold it");
		}
		Previous = Span.End;
		for (int32 Number = 0; Number < Span.ClearedChunks; ++Number)
		{
			std::fill(Written.begin() + Span.Start + 8 * Number, Written.begin() + Span.Start + 8 * (Number + 1), true);
		}
	}
	int32 Retired = 0;
	for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
	{
		uint32 InputKind = 0;
		std::memcpy(&InputKind, Data + Chunk.StartOffset, sizeof(InputKind));
		if (Chunk.Type == ELocalFileChunkKind::Cleared && InputKind == static_cast<uint32>(ELocalFileChunkKind::Header) && !Written[static_cast<size_t>(Chunk.StartOffset)])
		{
			std::memcpy(Expected.data() + Chunk.StartOffset, &Cleared, sizeof(Cleared));
			++Retired;
		}
	}
	for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[Checkpoint.ChunkIndex];
		if (Report.DamagedSpans > 0 && Chunk.StartOffset > Report.Damage[0].Start &&
			std::memcmp(After.data() + Chunk.DataOffset, Data + Chunk.DataOffset, static_cast<size_t>(Chunk.Size)) != 0)
		{
			// Its stored bytes ended its body in the input.
			if (std::memcmp(After.data() + Checkpoint.FileOffset, Data + Chunk.DataOffset + Chunk.Size - Checkpoint.DiskSize, static_cast<size_t>(Checkpoint.DiskSize)) != 0)
			{
				Fail("recovery changed the stored bytes of a checkpoint it renumbered");
			}
			std::fill(Written.begin() + Chunk.DataOffset, Written.begin() + Chunk.DataOffset + Chunk.Size, true);
		}
	}
	if (Retired != Report.RetiredHeaderChunks)
	{
		Fail("recovery retired other header chunks than it reports");
	}
	const int64 HeadEnd = Info.Chunks.Num() > 0 ? Info.Chunks[0].StartOffset : static_cast<int64>(Expected.size());
	for (size_t At = static_cast<size_t>(HeadEnd); At < Expected.size(); ++At)
	{
		if (!Written[At] && After[At] != Expected[At])
		{
			Fail("recovery changed a kept chunk");
		}
	}
	// A second recovery finds nothing to do.
	const FLocalFileRecoverReport Again = RecoverLocalFileReplay(Filename);
	if (Again.Result != ELocalFileRecoverResult::Recovered || !Again.bUnchanged)
	{
		Fail("a recovered file needs recovering again");
	}
	return 0;
}
