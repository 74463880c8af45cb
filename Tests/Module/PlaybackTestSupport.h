// Shared by the playback tests: a streamer that opens up its playback members and has reversible
// compression and encryption hooks (each can be told to fail), replay files made byte by byte with
// ReplayFileBuilder, and a fixture that starts playback through StartStreaming.
#pragma once

#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "HAL/PlatformTime.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ModuleTestHost.h"
#include "ReplayFileBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

// Gives the playback tests named handles on what they look at and drive inside the streamer (all
// through FLocalFileStreamerTestAccess), and gives the hooks simple reversible transforms:
// "compression" reverses the bytes behind a marker byte, "encryption" XORs them with the key behind
// another marker.
class FPlaybackTestStreamer : public FLocalFileNetworkReplayStreamer
{
	using FAccess = FLocalFileStreamerTestAccess;

public:
	explicit FPlaybackTestStreamer(const FString& DemoPath) : FLocalFileNetworkReplayStreamer(DemoPath) {}

	// The inside view, bound once to this streamer.
	const TSharedPtr<FQueuedLocalFileRequest>& ActiveRequest = FAccess::Active(*this);
	const TArray<TSharedPtr<FQueuedLocalFileRequest>>& QueuedRequests = FAccess::Queue(*this);
	FLocalFileStreamFArchive& StreamAr = FAccess::Stream(*this);
	FLocalFileStreamFArchive& CheckpointAr = FAccess::Checkpoint(*this);
	// The stream part, and what it holds (read-only: staged through the part's interface).
	FLocalFilePlaybackStream& Stream = FAccess::PlaybackStream(*this);
	const FLocalFileStreamTimeRange& StreamTimeRange = FAccess::TimeRange(*this);
	const int32& StreamChunkIndex = FAccess::ChunkIndex(*this);
	const int64& StreamDataOffset = FAccess::DataOffset(*this);
	FAccess::FCacheEntries& RequestCache = FAccess::ReadCache(*this);
	FAccess::FCacheEntries& CheckpointPayloadCache = FAccess::CheckpointPayloads(*this);
	FLocalFileReplayInfo& CurrentReplayInfo = FAccess::CurrentInfo(*this);
	FLocalFileReplayInfo& TaskReplayInfo = FAccess::TaskInfo(*this);
	FLocalFilePlaybackSchedule& Schedule = FAccess::PlaybackSchedule(*this);
	double& LastChunkTime = FAccess::LastChunkTime(*this);

	// The stream as a load of data chunk DataChunkIndex leaves an emptied one: Bytes held from
	// stream offset 0, the time range Time1 to Time2, the next chunk DataChunkIndex + 1.
	void StageLoadedChunk(int32 DataChunkIndex, uint32 Time1, uint32 Time2, TArray<uint8> Bytes = TArray<uint8>())
	{
		Stream.PositionAt(DataChunkIndex, 0, false);
		FLocalFileDataChunkRecord Chunk;
		Chunk.Time1 = Time1;
		Chunk.Time2 = Time2;
		Stream.AppendChunk(Chunk, std::move(Bytes), nullptr);
	}

	void AddRequestToCache(int32 ChunkIndex, const TArray<uint8>& Bytes) { FAccess::AddToCache(*this, ChunkIndex, Bytes); }
	void AddRequestToCache(int32 ChunkIndex, TArray<uint8>&& Bytes) { FAccess::AddToCache(*this, ChunkIndex, std::move(Bytes)); }
	bool ServeRequestFromCache(int32 CacheKey, TArray<uint8>& OutBytes) { return FAccess::ServeFromCache(*this, CacheKey, OutBytes); }
	bool ProcessNextFileRequest() { return FAccess::ProcessNext(*this); }
	void SetLastError(ELocalFileReplayResult Code) { FAccess::RecordError(*this, Code); }
	void SetLastError(Vyr::Net::TNetResult<ELocalFileReplayResult>&& Result) { FAccess::RecordError(*this, std::move(Result)); }

	static constexpr uint8 CompressedMarker = 0xC5;
	static constexpr uint8 EncryptedMarker = 0xE7;

	static TArray<uint8> Compress(const TArray<uint8>& In)
	{
		TArray<uint8> Out;
		Out.Add(CompressedMarker);
		for (int32 Index = In.Num() - 1; Index >= 0; --Index)
		{
			Out.Add(In[Index]);
		}
		return Out;
	}
	static TArray<uint8> Encrypt(const TArray<uint8>& In, const TArray<uint8>& Key)
	{
		TArray<uint8> Out;
		Out.Add(EncryptedMarker);
		for (int32 Index = 0; Index < In.Num(); ++Index)
		{
			Out.Add(static_cast<uint8>(In[Index] ^ (Key.Num() > 0 ? Key[Index % Key.Num()] : 0)));
		}
		return Out;
	}
	// How the bytes of a replay with these flags are stored: compressed first, then encrypted.
	static TArray<uint8> Store(const TArray<uint8>& Plain, bool bCompressed, bool bEncrypted, const TArray<uint8>& Key)
	{
		TArray<uint8> Stored = bCompressed ? Compress(Plain) : Plain;
		return bEncrypted ? Encrypt(Stored, Key) : Stored;
	}

	// Hook switches, set before playback starts (read on worker threads).
	bool bCompression = true;
	bool bEncryption = true;
	std::atomic<bool> bFailDecompress{false};
	std::atomic<bool> bFailDecrypt{false};
	std::atomic<int32> DecompressCalls{0};
	std::atomic<int32> DecryptCalls{0};
	// The chunk (its index in the chunk list) whose stored bytes fail to decrypt, as damaged ones
	// do, every time; -1 for none.
	std::atomic<int32> DamagedChunk{-1};

protected:
	bool SupportsCompression() override { return bCompression; }
	bool SupportsEncryption() const override { return bEncryption; }

	bool DecompressBuffer(const TArray<uint8>& InCompressed, TArray<uint8>& OutBuffer) override
	{
		DecompressCalls.fetch_add(1);
		if (bFailDecompress.load() || InCompressed.Num() == 0 || InCompressed[0] != CompressedMarker)
		{
			return false;
		}
		OutBuffer.Reset();
		for (int32 Index = InCompressed.Num() - 1; Index >= 1; --Index)
		{
			OutBuffer.Add(InCompressed[Index]);
		}
		return true;
	}

	bool DecryptBuffer(TArrayView<const uint8> Ciphertext, TArray<uint8>& OutPlaintext, TArrayView<const uint8> Key) override
	{
		DecryptCalls.fetch_add(1);
		if (bFailDecrypt.load() || GetPayloadChunk().ChunkIndex == DamagedChunk.load() || Ciphertext.Num() == 0 || Ciphertext[0] != EncryptedMarker)
		{
			return false;
		}
		OutPlaintext.Reset();
		for (int32 Index = 1; Index < Ciphertext.Num(); ++Index)
		{
			OutPlaintext.Add(static_cast<uint8>(Ciphertext[Index] ^ (Key.Num() > 0 ? Key[(Index - 1) % Key.Num()] : 0)));
		}
		return true;
	}
};

// Sets a console variable for the life of the object (by text, so int and float both work).
class FScopedCVar
{
public:
	FScopedCVar(const TCHAR* Name, const TCHAR* Value) : Variable(IConsoleManager::Get().FindConsoleVariable(Name))
	{
		EXPECT_NE(Variable, nullptr) << FString(Name).ToUtf8();
		if (Variable)
		{
			Previous = Variable->GetString();
			EXPECT_TRUE(Variable->Set(Value));
		}
	}
	~FScopedCVar()
	{
		if (Variable)
		{
			Variable->Set(Previous);
		}
	}
	FScopedCVar(const FScopedCVar&) = delete;
	FScopedCVar& operator=(const FScopedCVar&) = delete;

private:
	IConsoleVariable* Variable;
	FString Previous;
};

// What a test replay holds: consecutive data chunks of equal play time and size, and checkpoints
// written before the data chunk they name, as a recording writes them.
struct FTestReplayPlan
{
	int32 NumChunks = 15;
	uint32 ChunkMS = 2000;
	int32 ChunkBytes = 100;
	// Explicit chunk times; when set they replace NumChunks and ChunkMS.
	std::vector<std::pair<uint32, uint32>> ChunkTimes;
	// Data chunk index that each checkpoint precedes (its metadata); its time is that chunk's start.
	std::vector<int32> CheckpointBeforeChunk = {0, 5, 10};
	int32 CheckpointBytes = 40;
	// Length in the head; 0 means the end of the last chunk.
	uint32 LengthInMS = 0;
	bool bLive = false;
	bool bCompressed = false;
	bool bEncrypted = false;
	TArray<uint8> Key = {0x11, 0x22, 0x33, 0x44, 0x55};

	int32 GetNumChunks() const { return ChunkTimes.empty() ? NumChunks : static_cast<int32>(ChunkTimes.size()); }
	std::pair<uint32, uint32> GetChunkTimes(int32 Index) const
	{
		return ChunkTimes.empty() ? std::pair<uint32, uint32>(Index * ChunkMS, (Index + 1) * ChunkMS) : ChunkTimes[Index];
	}
	static TArray<uint8> ChunkPayload(int32 Index, int32 Bytes) { return FReplayFileBuilder::Payload(Bytes, static_cast<uint8>(13 * Index + 1)); }
	static TArray<uint8> CheckpointPayload(int32 Index, int32 Bytes) { return FReplayFileBuilder::Payload(Bytes, static_cast<uint8>(101 + 29 * Index)); }
	TArray<uint8> ChunkPayload(int32 Index) const { return ChunkPayload(Index, ChunkBytes); }
	TArray<uint8> CheckpointPayload(int32 Index) const { return CheckpointPayload(Index, CheckpointBytes); }

	// The decoded stream from data chunk First on.
	TArray<uint8> StreamBytes(int32 First = 0, int32 End = -1) const
	{
		TArray<uint8> Bytes;
		const int32 Last = End < 0 ? GetNumChunks() : End;
		for (int32 Index = First; Index < Last; ++Index)
		{
			Bytes.Append(ChunkPayload(Index));
		}
		return Bytes;
	}

	FReplayFileBuilder Build() const
	{
		FReplayFileBuilder Builder;
		Builder.FriendlyName = FString(u"Playback test");
		Builder.bIsLive = bLive;
		Builder.bCompressed = bCompressed;
		Builder.bEncrypted = bEncrypted;
		// A live file holds zeros in place of its key.
		if (bEncrypted)
		{
			Builder.EncryptionKey = Key;
		}
		Builder.AddHeaderChunk(FReplayFileBuilder::Payload(24, 77));

		uint32 End = 0;
		int32 NumCheckpoints = 0;
		for (int32 Index = 0; Index < GetNumChunks(); ++Index)
		{
			const std::pair<uint32, uint32> Times = GetChunkTimes(Index);
			for (size_t Checkpoint = 0; Checkpoint < CheckpointBeforeChunk.size(); ++Checkpoint)
			{
				if (CheckpointBeforeChunk[Checkpoint] == Index)
				{
					AddCheckpoint(Builder, NumCheckpoints++, Index, Times.first);
				}
			}
			const TArray<uint8> Plain = ChunkPayload(Index);
			Builder.AddDataChunk(Times.first, Times.second, FPlaybackTestStreamer::Store(Plain, bCompressed, bEncrypted, Key), Plain.Num());
			End = Times.second;
		}
		// Checkpoints that name a data chunk not in the file yet (a recording that goes on).
		for (size_t Checkpoint = 0; Checkpoint < CheckpointBeforeChunk.size(); ++Checkpoint)
		{
			if (CheckpointBeforeChunk[Checkpoint] >= GetNumChunks())
			{
				AddCheckpoint(Builder, NumCheckpoints++, CheckpointBeforeChunk[Checkpoint], End);
			}
		}
		Builder.LengthInMS = LengthInMS != 0 ? LengthInMS : End;
		return Builder;
	}

	uint32 CheckpointTime(int32 Checkpoint) const
	{
		const int32 Chunk = CheckpointBeforeChunk[Checkpoint];
		return Chunk < GetNumChunks() ? GetChunkTimes(Chunk).first : GetChunkTimes(GetNumChunks() - 1).second;
	}

private:
	void AddCheckpoint(FReplayFileBuilder& Builder, int32 Checkpoint, int32 DataChunk, uint32 Time) const
	{
		Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Checkpoint), FString(u"checkpoint"), FString::Printf(u"%d", DataChunk), Time, Time,
			FPlaybackTestStreamer::Store(CheckpointPayload(Checkpoint), bCompressed, bEncrypted, Key));
	}
};

struct FGotoOutcome
{
	bool bCalled = false;
	FGotoResult Result;
};

class FPlaybackTest : public FModuleTestHost
{
protected:
	void SetUp() override
	{
		FModuleTestHost::SetUp();
		// A round clock value makes the throttles' differences exact.
		FPlatformTime::SetTestSeconds(10000.0);
	}

	FString WriteReplay(const FString& Name, const FTestReplayPlan& Plan) { return WriteReplay(Name, Plan.Build()); }
	FString WriteReplay(const FString& Name, const FReplayFileBuilder& Builder)
	{
		const FString File = GetDemoFile(Name);
		EXPECT_TRUE(Builder.WriteToFile(File));
		return File;
	}

	// Starts playback of Name on Streamer through StartStreaming and waits for its answer.
	std::optional<FStartStreamingResult> StartPlayback(FLocalFileNetworkReplayStreamer& Streamer, const FString& Name)
	{
		std::optional<FStartStreamingResult> Outcome;
		FStartStreamingParameters Params;
		Params.StreamName = Name;
		Params.bRecord = false;
		Streamer.StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Outcome](const FStartStreamingResult& Result) { Outcome = Result; }));
		TickUntil([&Outcome] { return Outcome.has_value(); });
		return Outcome;
	}

	// A test streamer playing Name, started and with nothing loaded yet.
	TSharedPtr<FPlaybackTestStreamer> StartTestPlayback(const FString& Name)
	{
		TSharedPtr<FPlaybackTestStreamer> Streamer = CreateTickedStreamer<FPlaybackTestStreamer>();
		const std::optional<FStartStreamingResult> Result = StartPlayback(*Streamer, Name);
		EXPECT_TRUE(Result.has_value() && Result->Result == EStreamingOperationResult::Success);
		return Streamer;
	}

	// Frames (clock frozen) until the streamer has no request left.
	void WaitIdle(FLocalFileNetworkReplayStreamer& Streamer) { TickUntil([&Streamer] { return !Streamer.HasPendingFileRequests(); }); }

	// Loads with priority until the held range reaches EndTimeInMS and a tick has cleared it.
	void LoadUpTo(FPlaybackTestStreamer& Streamer, uint32 EndTimeInMS)
	{
		Streamer.SetHighPriorityTimeRange(0, EndTimeInMS);
		TickUntil([&Streamer] { return !Streamer.Schedule.HasPriority() && !Streamer.HasPendingFileRequests(); });
	}

	static FGotoCallback RecordGoto(FGotoOutcome& Outcome)
	{
		return FGotoCallback::CreateLambda([&Outcome](const FGotoResult& Result) {
			Outcome.bCalled = true;
			Outcome.Result = Result;
		});
	}

	// Seeks and waits for the answer.
	FGotoOutcome GotoTime(FLocalFileNetworkReplayStreamer& Streamer, uint32 TimeInMS, EReplayCheckpointType Type = EReplayCheckpointType::Full)
	{
		FGotoOutcome Outcome;
		Streamer.GotoTimeInMS(TimeInMS, RecordGoto(Outcome), Type);
		TickUntil([&Outcome] { return Outcome.bCalled; });
		return Outcome;
	}
	FGotoOutcome GotoCheckpoint(FLocalFileNetworkReplayStreamer& Streamer, int32 Index, EReplayCheckpointType Type = EReplayCheckpointType::Full)
	{
		FGotoOutcome Outcome;
		Streamer.GotoCheckpointIndex(Index, RecordGoto(Outcome), Type);
		TickUntil([&Outcome] { return Outcome.bCalled; });
		return Outcome;
	}

	static int32 CountQueued(const FPlaybackTestStreamer& Streamer, EQueuedLocalFileRequestType::Type Type)
	{
		int32 Count = Streamer.ActiveRequest.IsValid() && Streamer.ActiveRequest->GetRequestType() == Type ? 1 : 0;
		for (const TSharedPtr<FQueuedLocalFileRequest>& Request : Streamer.QueuedRequests)
		{
			Count += Request->GetRequestType() == Type ? 1 : 0;
		}
		return Count;
	}

	// What a host reads from the stream and checkpoint archives.
	static TArray<uint8> HeldBytes(FLocalFileNetworkReplayStreamer& Streamer) { return ReadWholeArchive(*Streamer.GetStreamingArchive()); }
	static TArray<uint8> CheckpointBytes(FLocalFileNetworkReplayStreamer& Streamer) { return ReadWholeArchive(*Streamer.GetCheckpointArchive()); }

	// The availability answers show the held stream covering exactly Min to Max: both ends are
	// there, and nothing before or after them.
	static testing::AssertionResult CoversExactly(FLocalFileNetworkReplayStreamer& Streamer, uint32 Min, uint32 Max)
	{
		if (!Streamer.IsDataAvailableForTimeRange(Min, Max))
		{
			return testing::AssertionFailure() << Min << ".." << Max << " is not available";
		}
		if (Min > 0 && Streamer.IsDataAvailableForTimeRange(Min - 1, Max))
		{
			return testing::AssertionFailure() << "time before " << Min << " is available too";
		}
		if (Streamer.IsDataAvailableForTimeRange(Min, Max + 1))
		{
			return testing::AssertionFailure() << "time after " << Max << " is available too";
		}
		return testing::AssertionSuccess();
	}
};
