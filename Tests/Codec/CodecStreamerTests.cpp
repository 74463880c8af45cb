// The codec module through its interface: loaded by name like the plain module, its streamers
// record, play, seek and answer event queries with compression and encryption in every
// combination; a live reader of an encrypted recording gets nothing before the key is written;
// every kind of tampering with a stored file fails with its code and delivers no bytes; the key
// waits in a private key file beside a recording until the final head holds it.

#include "CoreMinimal.h"
#include "FaultInjectingFileManager.h"
#include "HAL/ConsoleManager.h"
#include "HAL/PlatformTime.h"
#include "Misc/ConfigCacheIni.h"
#include "Modules/ModuleManager.h"
#include "ModuleTestHost.h"
#include "NetworkReplayStreaming.h"
#include "ReplayFileBuilder.h"
#include "Serialization/MemoryReader.h"
#include "ZstdTestFrames.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace
{
	const TCHAR* const CodecModuleName = u"LocalFileCodecNetworkReplayStreaming";

	TArray<uint8> ReadFile(const FString& File)
	{
		std::ifstream In(File.ToUtf8(), std::ios::binary);
		std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
		return TArray<uint8>(reinterpret_cast<const uint8*>(Bytes.data()), static_cast<int32>(Bytes.size()));
	}

	void WriteFile(const FString& File, const TArray<uint8>& Bytes)
	{
		std::ofstream Out(File.ToUtf8(), std::ios::binary | std::ios::trunc);
		Out.write(reinterpret_cast<const char*>(Bytes.GetData()), Bytes.Num());
	}

	bool FileExists(const FString& File)
	{
		struct stat Info;
		return stat(File.ToUtf8().c_str(), &Info) == 0;
	}

	// Bytes that look like replication data: small changes frame to frame, so they compress.
	TArray<uint8> FrameBytes(int32 Frame)
	{
		TArray<uint8> Bytes;
		for (int32 Actor = 0; Actor < 24; ++Actor)
		{
			const int32 X = Actor * 1000 + Frame * (Actor % 5 - 2);
			for (int32 Shift = 0; Shift < 32; Shift += 8)
			{
				Bytes.Add(static_cast<uint8>(X >> Shift));
			}
			Bytes.Add(static_cast<uint8>(Actor));
			Bytes.Add(static_cast<uint8>(Frame % 7 == 0 ? Actor * 3 : 0));
		}
		return Bytes;
	}

	// The cipher scheme a key field names (the module is loaded, not linked): the first one's raw key,
	// or the byte after a later field's tag and version.
	int32 SchemeOf(const TArray<uint8>& KeyField)
	{
		return KeyField.Num() == 32 ? 1 : KeyField.Num() > 5 ? KeyField[5] : 0;
	}

	// Appears in every frame's data and in no other place of a file: its absence from a stored file
	// shows that nothing of the stream is stored in the clear.
	const uint8 Marker[] = {0xD7, 0x3A, 0x91, 0x0C, 0x55, 0xE8, 0x2F, 0x6B};

	struct FCodecMode
	{
		const char* Name;
		bool bCompress;
		bool bEncrypt;
		// localReplayCodec.Cipher: 0 this CPU's choice, 1 the first scheme, 3 ChaCha20-Poly1305.
		int32 Cipher = 0;
	};

	// What a demo recorder hands over, kept to compare with what playback gives back.
	struct FRecording
	{
		TArray<uint8> Header;
		TArray<uint8> Stream;
		TArray<TArray<uint8>> Checkpoints;
		TArray<int32> CheckpointStreamOffsets;
		TArray<uint8> LastScore;
	};
}

class FCodecStreamerTest : public FModuleTestHost
{
protected:
	void SetUp() override
	{
		FModuleTestHost::SetUp();
		FPlatformTime::SetTestSeconds(10000.0);
		CodecFactory = static_cast<INetworkReplayStreamingFactory*>(FModuleManager::Get().LoadModule(FString(CodecModuleName)));
		ASSERT_NE(CodecFactory, nullptr) << "the codec module did not load by name";
		ASSERT_NE(IConsoleManager::Get().FindConsoleVariable(u"localReplayCodec.CompressionLevel"), nullptr);
		SetCodec(true, true);
		Set(u"localReplay.ChunkUploadDelayInSeconds", u"1.0");
	}

	void TearDown() override
	{
		for (const auto& [Name, Value] : SavedSettings)
		{
			IConsoleManager::Get().FindConsoleVariable(Name)->Set(Value);
		}
		SavedSettings.Empty();
		if (bMasterKeySet)
		{
			DropMasterKey();
		}
		// The codec streamers go with the codec factory, before the library that holds their code.
		FModuleTestHost::TearDown();
		if (CodecFactory)
		{
			FModuleManager::Get().UnloadModule(FString(CodecModuleName));
		}
	}

	// Log lines whose message holds Text.
	int32 CountLogContaining(const FString& Text) const
	{
		int32 Found = 0;
		for (const FLogLine& Line : Log.GetLines())
		{
			Found += Line.Message.Contains(Text) ? 1 : 0;
		}
		return Found;
	}

	void Set(const TCHAR* Name, const TCHAR* Value)
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Name);
		ASSERT_NE(Variable, nullptr);
		if (!SavedSettings.Contains(FString(Name)))
		{
			SavedSettings.Add(FString(Name), Variable->GetString());
		}
		ASSERT_TRUE(Variable->Set(Value));
	}

	void SetCodec(bool bCompress, bool bEncrypt)
	{
		Set(u"localReplayCodec.Compress", bCompress ? u"1" : u"0");
		Set(u"localReplayCodec.Encrypt", bEncrypt ? u"1" : u"0");
	}

	// A streamer of the codec module's factory, in this test's demo folder and ticked every frame.
	TSharedPtr<FLocalFileNetworkReplayStreamer> CreateCodecStreamer()
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = TSharedPtr<FLocalFileNetworkReplayStreamer>(std::dynamic_pointer_cast<FLocalFileNetworkReplayStreamer>(CodecFactory->CreateReplayStreamer().ToStd()));
		EXPECT_TRUE(Streamer.IsValid());
		EXPECT_EQ(Streamer->SetDemoPath(GetDemoPath()), EStreamingOperationResult::Success);
		AddTickedStreamer(Streamer);
		return Streamer;
	}

	void WaitIdle(FLocalFileNetworkReplayStreamer& Streamer) { ASSERT_TRUE(TickUntil([&] { return !Streamer.HasPendingFileRequests(); })); }

	void StartRecording(FLocalFileNetworkReplayStreamer& Streamer, const FString& Name, FRecording& Out)
	{
		std::optional<FStartStreamingResult> Started;
		FStartStreamingParameters Params;
		Params.StreamName = Name;
		Params.FriendlyName = FString(u"Codec test");
		Params.bRecord = true;
		Streamer.StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
		Out.Header = TArray<uint8>{1, 2, 3, 4, 5, 6, 7, 8, 9};
		Streamer.GetHeaderArchive()->Serialize(Out.Header.GetData(), Out.Header.Num());
		ASSERT_TRUE(TickUntil([&] { return Started.has_value(); }));
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		WaitIdle(Streamer);
	}

	// Frames [From, To) of 100 ms: stream bytes every frame, a checkpoint every 20, a kill event
	// every 15, and a scoreboard event updated every 25 frames that grows (so it moves in the file).
	void RecordFrames(FLocalFileNetworkReplayStreamer& Streamer, int32 From, int32 To, FRecording& Out)
	{
		for (int32 Frame = From; Frame < To; ++Frame)
		{
			TArray<uint8> Bytes = FrameBytes(Frame);
			Bytes.Append(Marker, sizeof(Marker));
			Streamer.GetStreamingArchive()->Serialize(Bytes.GetData(), Bytes.Num());
			Out.Stream.Append(Bytes);
			const uint32 Time = static_cast<uint32>(Frame + 1) * 100;
			Streamer.UpdateTotalDemoTime(Time);
			if ((Frame + 1) % 20 == 0)
			{
				TArray<uint8> Checkpoint = FrameBytes(Frame * 3);
				Checkpoint.Append(Marker, sizeof(Marker));
				Streamer.GetCheckpointArchive()->Serialize(Checkpoint.GetData(), Checkpoint.Num());
				Streamer.FlushCheckpoint(Time);
				Out.Checkpoints.Add(Checkpoint);
				Out.CheckpointStreamOffsets.Add(Out.Stream.Num());
			}
			if (Frame % 15 == 7)
			{
				TArray<uint8> Kill(Marker, sizeof(Marker));
				Kill.Add(static_cast<uint8>(Frame));
				Streamer.AddEvent(Time, FString(u"kills"), FString::Printf(u"frame %d", Frame), Kill);
			}
			if (Frame % 25 == 3)
			{
				Out.LastScore = TArray<uint8>(Marker, sizeof(Marker));
				for (int32 Row = 0; Row <= Frame / 25; ++Row)
				{
					Out.LastScore.Add(static_cast<uint8>(Row * 11));
				}
				Streamer.AddOrUpdateEvent(FString(u"score"), Time, FString(u"score"), FString(), Out.LastScore);
			}
			TickFrame(0.1f);
			WaitIdle(Streamer);
		}
	}

	void Stop(FLocalFileNetworkReplayStreamer& Streamer)
	{
		Streamer.StopStreaming();
		ASSERT_TRUE(TickUntil([&] { return !Streamer.IsStreaming() && !Streamer.HasPendingFileRequests(); }));
	}

	// Records a whole replay of Frames frames with the codec settings now in force.
	FRecording Record(const FString& Name, int32 Frames = 100)
	{
		FRecording Recording;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateCodecStreamer();
		StartRecording(*Streamer, Name, Recording);
		RecordFrames(*Streamer, 0, Frames, Recording);
		Stop(*Streamer);
		EXPECT_FALSE(Streamer->HasError());
		return Recording;
	}

	FLocalFileReplayInfo ReadIndex(const FString& Name, bool& bOutValid)
	{
		FLocalFileNetworkReplayStreamer Reader(GetDemoPath());
		FLocalFileReplayInfo Info;
		bOutValid = Reader.ReadReplayInfo(Name, Info, EReadReplayInfoFlags::None);
		return Info;
	}

	std::optional<FStartStreamingResult> StartPlayback(FLocalFileNetworkReplayStreamer& Streamer, const FString& Name)
	{
		std::optional<FStartStreamingResult> Outcome;
		FStartStreamingParameters Params;
		Params.StreamName = Name;
		Streamer.StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Outcome](const FStartStreamingResult& Result) { Outcome = Result; }));
		TickUntil([&Outcome] { return Outcome.has_value(); });
		return Outcome;
	}

	// Reads what playback delivers until the end, an error or (for a live replay) MaxFrames.
	TArray<uint8> PlayToEnd(FLocalFileNetworkReplayStreamer& Streamer, int32 MaxFrames = 4000)
	{
		TArray<uint8> Read;
		FArchive& Ar = *Streamer.GetStreamingArchive();
		for (int32 Frame = 0; Frame < MaxFrames && !Ar.AtEnd() && !Streamer.HasError(); ++Frame)
		{
			if (Streamer.IsDataAvailable())
			{
				const int64 Count = Ar.TotalSize() - Ar.Tell();
				const int32 First = Read.AddUninitialized(static_cast<int32>(Count));
				Ar.Serialize(Read.GetData() + First, Count);
			}
			TickFrame(0.25f);
			// Each frame's file work ends before the next, so the result does not depend on how
			// fast the worker is.
			TickUntil([&Streamer] { return !Streamer.HasPendingFileRequests(); });
		}
		return Read;
	}

	// Name played through a new codec streamer from its start to its end, with no error: what it
	// delivered (nothing when the start fails).
	TArray<uint8> PlayWhole(const FString& Name)
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
		const std::optional<FStartStreamingResult> Started = StartPlayback(*Player, Name);
		const bool bStarted = Started.has_value() && Started->Result == EStreamingOperationResult::Success;
		EXPECT_TRUE(bStarted) << "the playback of " << Name.ToUtf8() << " did not start";
		TArray<uint8> Played;
		if (bStarted)
		{
			Played = PlayToEnd(*Player);
			EXPECT_FALSE(Player->HasError());
		}
		Stop(*Player);
		return Played;
	}

	FGotoResult GotoCheckpoint(FLocalFileNetworkReplayStreamer& Streamer, int32 Index, EReplayCheckpointType Type)
	{
		std::optional<FGotoResult> Outcome;
		Streamer.GotoCheckpointIndex(Index, FGotoCallback::CreateLambda([&Outcome](const FGotoResult& Result) { Outcome = Result; }), Type);
		EXPECT_TRUE(TickUntil([&Outcome] { return Outcome.has_value(); }));
		return Outcome.value_or(FGotoResult());
	}

	TArray<uint8> CheckpointBytes(FLocalFileNetworkReplayStreamer& Streamer)
	{
		FArchive& Ar = *Streamer.GetCheckpointArchive();
		TArray<uint8> Bytes;
		Bytes.SetNumUninitialized(static_cast<int32>(Ar.TotalSize()));
		Ar.Seek(0);
		Ar.Serialize(Bytes.GetData(), Bytes.Num());
		Ar.Seek(0);
		return Bytes;
	}

	FRequestEventDataResult RequestEventData(FLocalFileNetworkReplayStreamer& Streamer, const FString& Replay, const FString& Id)
	{
		std::optional<FRequestEventDataResult> Outcome;
		Streamer.RequestEventData(Replay, Id, FRequestEventDataCallback::CreateLambda([&Outcome](const FRequestEventDataResult& Result) { Outcome = Result; }));
		EXPECT_TRUE(TickUntil([&Outcome] { return Outcome.has_value(); }));
		return Outcome.value_or(FRequestEventDataResult());
	}

	FRequestEventGroupDataResult RequestGroup(FLocalFileNetworkReplayStreamer& Streamer, const FString& Replay, const FString& Group)
	{
		std::optional<FRequestEventGroupDataResult> Outcome;
		Streamer.RequestEventGroupData(Replay, Group, FRequestEventGroupDataCallback::CreateLambda([&Outcome](const FRequestEventGroupDataResult& Result) { Outcome = Result; }));
		EXPECT_TRUE(TickUntil([&Outcome] { return Outcome.has_value(); }));
		return Outcome.value_or(FRequestEventGroupDataResult());
	}

	FEnumerateEventsResult EnumerateEvents(FLocalFileNetworkReplayStreamer& Streamer, const FString& Replay)
	{
		std::optional<FEnumerateEventsResult> Outcome;
		Streamer.EnumerateEvents(Replay, FString(), FEnumerateEventsCallback::CreateLambda([&Outcome](const FEnumerateEventsResult& Result) { Outcome = Result; }));
		EXPECT_TRUE(TickUntil([&Outcome] { return Outcome.has_value(); }));
		return Outcome.value_or(FEnumerateEventsResult());
	}

	static bool Contains(const TArray<uint8>& Haystack, const uint8* Needle, int32 Num)
	{
		return std::search(Haystack.GetData(), Haystack.GetData() + Haystack.Num(), Needle, Needle + Num) != Haystack.GetData() + Haystack.Num();
	}

	// A master key file (as `localreplay key new` makes it) named by the engine configuration, for
	// every codec streamer from now on in this test.
	void UseMasterKeyFile(uint8 Seed = 0x5C)
	{
		TArray<uint8> Contents{'L', 'R', 'M', 'K'};
		for (int32 Index = 0; Index < 32; ++Index)
		{
			Contents.Add(static_cast<uint8>(Seed + 13 * Index));
		}
		// Inside the test's own folder: tests run side by side.
		const FString KeyFile = GetDemoPath() + u"master.key";
		WriteFile(KeyFile, Contents);
		// Private, or it is refused.
		chmod(KeyFile.ToUtf8().c_str(), 0600);
		GConfig->SetString(MasterKeySection, u"MasterKeyFile", KeyFile);
		bMasterKeySet = true;
	}

	void DropMasterKey() { GConfig->RemoveKey(MasterKeySection, u"MasterKeyFile"); }

	static constexpr const TCHAR* MasterKeySection = u"LocalFileCodecNetworkReplayStreaming";
	INetworkReplayStreamingFactory* CodecFactory = nullptr;
	TMap<FString, FString> SavedSettings;
	bool bMasterKeySet = false;
};

class FCodecRoundTripTest : public FCodecStreamerTest, public testing::WithParamInterface<FCodecMode>
{
};

TEST_P(FCodecRoundTripTest, RecordsPlaysSeeksAndAnswersEventQueries)
{
	const FCodecMode Mode = GetParam();
	SetCodec(Mode.bCompress, Mode.bEncrypt);
	Set(u"localReplayCodec.Cipher", *FString::Printf(u"%d", Mode.Cipher));
	const bool bFirstScheme = Mode.Cipher == 1;
	const FString Name(u"roundtrip");
	const FRecording Recording = Record(Name);

	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	EXPECT_EQ(Info.bCompressed, Mode.bCompress);
	EXPECT_EQ(Info.bEncrypted, Mode.bEncrypt);
	EXPECT_FALSE(Info.bIsLive);
	EXPECT_EQ(Info.EncryptionKey.Num(), Mode.bEncrypt ? (bFirstScheme ? 32 : 40) : 0);
	if (Mode.bEncrypt)
	{
		const uint8 Scheme = SchemeOf(Info.EncryptionKey);
		if (Mode.Cipher != 0)
		{
			EXPECT_EQ(Scheme, Mode.Cipher);
		}
		else
		{
			EXPECT_TRUE(Scheme == 2 || Scheme == 3) << "a new recording's cipher is AES-256-GCM or ChaCha20-Poly1305";
		}
	}
	EXPECT_EQ(Info.TotalStreamSize, Recording.Stream.Num());
	EXPECT_EQ(Info.Checkpoints.Num(), Recording.Checkpoints.Num());
	int64 Stored = 0;
	for (const FLocalFileDataChunkRecord& Chunk : Info.DataChunks)
	{
		Stored += Chunk.DiskSize;
	}
	if (Mode.bCompress)
	{
		EXPECT_LT(Stored * 2, Info.TotalStreamSize) << "the stream compresses";
	}
	else
	{
		// A nonce and a tag per payload: 24 + 16 in the first scheme, 12 + 16 per segment (each
		// data chunk here is one) in the later ones.
		EXPECT_EQ(Stored, Info.TotalStreamSize + (Mode.bEncrypt ? (bFirstScheme ? 40 : 28) * Info.DataChunks.Num() : 0));
	}
	// Nothing of the stream, the checkpoints or the events is stored in the clear once it is
	// encrypted; events are never compressed, so without encryption their marker shows.
	const TArray<uint8> File = ReadFile(GetDemoFile(Name));
	EXPECT_EQ(Contains(File, Marker, sizeof(Marker)), !Mode.bEncrypt);
	EXPECT_FALSE(FileExists(GetDemoFile(Name) + u".key")) << "the final head holds the key";

	TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
	const std::optional<FStartStreamingResult> Started = StartPlayback(*Player, Name);
	ASSERT_TRUE(Started.has_value());
	ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
	const TArray<uint8> Played = PlayToEnd(*Player);
	EXPECT_FALSE(Player->HasError());
	EXPECT_EQ(Played.Num(), Recording.Stream.Num());
	EXPECT_TRUE(Played == Recording.Stream);

	const FGotoResult Full = GotoCheckpoint(*Player, 2, EReplayCheckpointType::Full);
	EXPECT_EQ(Full.Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(CheckpointBytes(*Player) == Recording.Checkpoints[2]);
	const TArray<uint8> Rest = PlayToEnd(*Player);
	EXPECT_TRUE(Rest == TArray<uint8>(Recording.Stream.GetData() + Recording.CheckpointStreamOffsets[2], Recording.Stream.Num() - Recording.CheckpointStreamOffsets[2]));
	const FGotoResult Delta = GotoCheckpoint(*Player, 1, EReplayCheckpointType::Delta);
	EXPECT_EQ(Delta.Result, EStreamingOperationResult::Success);
	EXPECT_EQ(CheckpointBytes(*Player).Num(), 8 + Recording.Checkpoints[0].Num() + Recording.Checkpoints[1].Num());

	const FEnumerateEventsResult Events = EnumerateEvents(*Player, Name);
	EXPECT_EQ(Events.Result, EStreamingOperationResult::Success);
	EXPECT_EQ(Events.ReplayEventList.ReplayEvents.Num(), 8);
	const FRequestEventDataResult Score = RequestEventData(*Player, Name, Name + u"_score");
	EXPECT_EQ(Score.Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(Score.EventData == Recording.LastScore);
	const FRequestEventGroupDataResult Kills = RequestGroup(*Player, Name, FString(u"kills"));
	EXPECT_EQ(Kills.Result, EStreamingOperationResult::Success);
	ASSERT_EQ(Kills.ReplayEventListResults.Num(), 7);
	EXPECT_EQ(Kills.ReplayEventListResults[6].EventData.Last(), 97);

	Stop(*Player);
}

INSTANTIATE_TEST_SUITE_P(Modes, FCodecRoundTripTest,
	testing::Values(FCodecMode{"None", false, false}, FCodecMode{"Compressed", true, false}, FCodecMode{"Encrypted", false, true}, FCodecMode{"Both", true, true},
		FCodecMode{"EncryptedFirstScheme", false, true, 1}, FCodecMode{"BothFirstScheme", true, true, 1}, FCodecMode{"BothChaCha20", true, true, 3}),
	[](const testing::TestParamInfo<FCodecMode>& Info) { return std::string(Info.param.Name); });

// The stream archive hands a flush over in pieces of 1 MiB: one of several pieces reaches the hooks
// as one payload, and the small flushes after it, which encode into the buffers it grew, come back
// whole too.
TEST_F(FCodecStreamerTest, AFlushOfSeveralPiecesAndTheFlushesAfterItRoundTrip)
{
	const FString Name(u"large");
	FRecording Recording;
	TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
	StartRecording(*Recorder, Name, Recording);
	// 1.5 MiB before the first tick: two pieces.
	for (int32 Frame = 0; Recording.Stream.Num() < 3 * 512 * 1024; ++Frame)
	{
		TArray<uint8> Bytes = FrameBytes(Frame * 13);
		Recorder->GetStreamingArchive()->Serialize(Bytes.GetData(), Bytes.Num());
		Recording.Stream.Append(Bytes);
	}
	RecordFrames(*Recorder, 0, 30, Recording);
	Stop(*Recorder);

	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	ASSERT_GT(Info.DataChunks.Num(), 2);
	EXPECT_GT(Info.DataChunks[0].MemorySize, 1024 * 1024);
	EXPECT_TRUE(PlayWhole(Name) == Recording.Stream);
}

namespace
{
	uint32 LoadLE32(const uint8* Bytes)
	{
		return static_cast<uint32>(Bytes[0]) | (static_cast<uint32>(Bytes[1]) << 8) | (static_cast<uint32>(Bytes[2]) << 16) | (static_cast<uint32>(Bytes[3]) << 24);
	}

	void StoreLE32(uint8* Bytes, uint32 Value)
	{
		for (int32 Byte = 0; Byte < 4; ++Byte)
		{
			Bytes[Byte] = static_cast<uint8>(Value >> (8 * Byte));
		}
	}

	// What libzstd alone makes of Stored, as any zstd decoder reads it; empty when it refuses.
	TArray<uint8> DecodeWithZstdAlone(const TArray<uint8>& Stored, int64 Expected)
	{
		TArray<uint8> Out;
		Out.SetNumUninitialized(static_cast<int32>(Expected + 1));
		const size_t Size = ZSTD_decompress(Out.GetData(), static_cast<size_t>(Out.Num()), Stored.GetData(), static_cast<size_t>(Stored.Num()));
		Out.SetNum(ZSTD_isError(Size) ? 0 : static_cast<int32>(Size));
		return Out;
	}
}

// A large payload is stored as a table of frames and its frames, made on several workers: libzstd
// alone reads it as the payload, and so does playback; with localReplayCodec.Workers 1 the same
// payload is one frame, as earlier versions stored it, and both layouts read back, as does the
// table's first layout. A table that does not describe its frames exactly, or whose frames are cut,
// changed or out of their places, never decodes to anything.
TEST_F(FCodecStreamerTest, LargePayloadsAreStoredInFramesThatAnyZstdDecoderReads)
{
	SetCodec(true, false);
	FRecording Recordings[2];
	const FString Names[2] = {FString(u"pieces"), FString(u"oneframe")};
	for (int32 Side = 0; Side < 2; ++Side)
	{
		Set(u"localReplayCodec.Workers", Side == 0 ? u"4" : u"1");
		TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
		StartRecording(*Recorder, Names[Side], Recordings[Side]);
		for (int32 Frame = 0; Recordings[Side].Stream.Num() < 512 * 1024; ++Frame)
		{
			TArray<uint8> Bytes = FrameBytes(Frame * 13);
			Recorder->GetStreamingArchive()->Serialize(Bytes.GetData(), Bytes.Num());
			Recordings[Side].Stream.Append(Bytes);
		}
		RecordFrames(*Recorder, 0, 10, Recordings[Side]);
		Stop(*Recorder);
		EXPECT_TRUE(PlayWhole(Names[Side]) == Recordings[Side].Stream);
	}

	TArray<uint8> Stored[2];
	int32 Decoded[2] = {};
	for (int32 Side = 0; Side < 2; ++Side)
	{
		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(Names[Side], bValid);
		ASSERT_TRUE(bValid);
		const FLocalFileDataChunkRecord& First = Info.DataChunks[0];
		const TArray<uint8> File = ReadFile(GetDemoFile(Names[Side]));
		Stored[Side] = TArray<uint8>(File.GetData() + First.FileOffset, First.DiskSize);
		Decoded[Side] = First.MemorySize;
		ASSERT_GE(Decoded[Side], 512 * 1024);
		const TArray<uint8> Alone = DecodeWithZstdAlone(Stored[Side], Decoded[Side]);
		EXPECT_TRUE(Alone == TArray<uint8>(Recordings[Side].Stream.GetData(), Decoded[Side])) << "side " << Side;
	}
	// The table: a skippable frame of its own magic and tag, a frame per 64 KiB; the other is one
	// frame.
	ASSERT_GT(Stored[0].Num(), 16 + 12 * 8);
	EXPECT_EQ(LoadLE32(Stored[0].GetData()), 0x184D2A5Cu);
	EXPECT_EQ(std::memcmp(Stored[0].GetData() + 8, "LRZ2", 4), 0);
	const uint32 Count = LoadLE32(Stored[0].GetData() + 12);
	EXPECT_EQ(Count, (static_cast<uint32>(Decoded[0]) + 65535) / 65536);
	EXPECT_EQ(LoadLE32(Stored[1].GetData()), 0xFD2FB528u) << "a plain zstd frame";
	EXPECT_EQ(ZSTD_findFrameCompressedSize(Stored[1].GetData(), Stored[1].Num()), static_cast<size_t>(Stored[1].Num()));

	// The codec streamer's hook, as playback reaches it.
	struct FHookAccess : FLocalFileNetworkReplayStreamer
	{
		static bool Decompress(FLocalFileNetworkReplayStreamer& S, const TArray<uint8>& In, TArray<uint8>& Out) { return (S.*(&FHookAccess::DecompressBuffer))(In, Out); }
	};
	TSharedPtr<FLocalFileNetworkReplayStreamer> Codec = CreateCodecStreamer();
	TArray<uint8> Out;
	const TArray<uint8> Expected(Recordings[0].Stream.GetData(), Decoded[0]);
	ASSERT_TRUE(FHookAccess::Decompress(*Codec, Stored[0], Out));
	EXPECT_TRUE(Out == Expected);

	// Where frame Index starts behind the table, and its entry.
	auto FrameAt = [Count](const TArray<uint8>& B, uint32 Index) {
		uint32 Offset = 16 + 12 * Count;
		for (uint32 Before = 0; Before < Index; ++Before)
		{
			Offset += LoadLE32(B.GetData() + 16 + 12 * Before);
		}
		return Offset;
	};
	auto EntryAt = [](uint32 Index) { return 16 + 12 * Index; };
	const uint32 FirstStored = LoadLE32(Stored[0].GetData() + 16);
	const uint32 FirstDecoded = LoadLE32(Stored[0].GetData() + 20);
	struct FDamage
	{
		const char* Name;
		std::function<void(TArray<uint8>&)> Apply;
	};
	const FDamage Damages[] = {
		{"no frames", [](TArray<uint8>& B) { StoreLE32(B.GetData() + 12, 0); }},
		{"count beyond the table", [Count](TArray<uint8>& B) { StoreLE32(B.GetData() + 12, Count + 1); }},
		{"table size beyond the count", [Count](TArray<uint8>& B) { StoreLE32(B.GetData() + 4, 8 + 12 * (Count + 1)); }},
		{"unknown tag", [](TArray<uint8>& B) { B[8] = 'X'; }},
		{"first frame one byte longer", [FirstStored](TArray<uint8>& B) { StoreLE32(B.GetData() + 16, FirstStored + 1); }},
		{"first frame one byte shorter", [FirstStored](TArray<uint8>& B) { StoreLE32(B.GetData() + 16, FirstStored - 1); }},
		{"first frame decodes to one byte more", [FirstDecoded](TArray<uint8>& B) { StoreLE32(B.GetData() + 20, FirstDecoded + 1); }},
		{"first frame decodes to a huge size", [](TArray<uint8>& B) { StoreLE32(B.GetData() + 20, 0x7FFFFFF0u); }},
		{"a byte after the last frame", [](TArray<uint8>& B) { B.Add(0); }},
		{"the last byte cut", [](TArray<uint8>& B) { B.SetNum(B.Num() - 1); }},
		{"cut inside the table", [](TArray<uint8>& B) { B.SetNum(20); }},
		{"cut inside the second frame", [&FrameAt](TArray<uint8>& B) { B.SetNum(static_cast<int32>(FrameAt(B, 1)) + 10); }},
		{"a frame's checksum changed", [&FrameAt](TArray<uint8>& B) { B[static_cast<int32>(FrameAt(B, 1)) - 1] ^= 0x01; }},
		{"the table's checksum of a frame changed", [&EntryAt](TArray<uint8>& B) { B[static_cast<int32>(EntryAt(1)) + 8] ^= 0x01; }},
		{"a byte inside a frame changed", [&FrameAt](TArray<uint8>& B) { B[static_cast<int32>((FrameAt(B, 1) + FrameAt(B, 2)) / 2)] ^= 0x20; }},
		{"a frame's checksum flag cleared", [&FrameAt](TArray<uint8>& B) { B[static_cast<int32>(FrameAt(B, 1)) + 4] &= ~0x04; }},
		// The first two frames exchanged, and their sizes with them, as a table rebuilt from the
		// frames would list them: only the checksums bind each frame to its place.
		{"the first two frames swapped with their sizes",
			[&FrameAt, &EntryAt](TArray<uint8>& B) {
				const uint32 Start = FrameAt(B, 0);
				const uint32 Middle = FrameAt(B, 1);
				const uint32 End = FrameAt(B, 2);
				TArray<uint8> Swapped(B.GetData() + Middle, static_cast<int32>(End - Middle));
				Swapped.Append(B.GetData() + Start, static_cast<int32>(Middle - Start));
				std::memcpy(B.GetData() + Start, Swapped.GetData(), Swapped.Num());
				for (int32 Field = 0; Field < 8; ++Field)
				{
					std::swap(B[static_cast<int32>(EntryAt(0)) + Field], B[static_cast<int32>(EntryAt(1)) + Field]);
				}
			}},
	};
	for (const FDamage& Damage : Damages)
	{
		TArray<uint8> Damaged = Stored[0];
		Damage.Apply(Damaged);
		Out = Expected;
		EXPECT_FALSE(FHookAccess::Decompress(*Codec, Damaged, Out)) << Damage.Name;
		EXPECT_EQ(Out.Num(), 0) << Damage.Name;
	}

	// The first layout of the table (the sizes alone, "LRZP"), as earlier versions wrote it,
	// still reads.
	TArray<uint8> FirstLayout;
	FirstLayout.SetNumZeroed(static_cast<int32>(16 + 8 * Count));
	StoreLE32(FirstLayout.GetData(), 0x184D2A5Cu);
	StoreLE32(FirstLayout.GetData() + 4, 8 + 8 * Count);
	std::memcpy(FirstLayout.GetData() + 8, "LRZP", 4);
	StoreLE32(FirstLayout.GetData() + 12, Count);
	for (uint32 Index = 0; Index < Count; ++Index)
	{
		std::memcpy(FirstLayout.GetData() + 16 + 8 * Index, Stored[0].GetData() + EntryAt(Index), 8);
	}
	FirstLayout.Append(Stored[0].GetData() + FrameAt(Stored[0], 0), static_cast<int32>(Stored[0].Num() - FrameAt(Stored[0], 0)));
	ASSERT_TRUE(FHookAccess::Decompress(*Codec, FirstLayout, Out));
	EXPECT_TRUE(Out == Expected);
}

// A reader that follows an encrypted recording finds zeros where the key goes: it gets no byte of
// plaintext, and the failure is the decryption's. Once the recording has stopped the same replay
// plays in full.
TEST_F(FCodecStreamerTest, LiveEncryptedReplayGivesNothingBeforeTheKeyIsWritten)
{
	const FString Name(u"live");
	FRecording Recording;
	TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
	StartRecording(*Recorder, Name, Recording);

	// The key waits beside the replay from the start on, before any chunk, readable by its owner
	// only.
	const FString KeyFile = GetDemoFile(Name) + u".key";
	struct stat KeyInfo;
	ASSERT_EQ(stat(KeyFile.ToUtf8().c_str(), &KeyInfo), 0);
	EXPECT_EQ(KeyInfo.st_mode & 0777, 0600u);
	// A tag and the 40-byte key field of the cipher chosen for this CPU.
	EXPECT_EQ(KeyInfo.st_size, 44);
	RecordFrames(*Recorder, 0, 40, Recording);

	bool bValid = false;
	const FLocalFileReplayInfo LiveInfo = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	ASSERT_TRUE(LiveInfo.bIsLive);
	ASSERT_GT(LiveInfo.DataChunks.Num(), 1);

	TSharedPtr<FLocalFileNetworkReplayStreamer> Watcher = CreateCodecStreamer();
	ASSERT_EQ(StartPlayback(*Watcher, Name)->Result, EStreamingOperationResult::Success);
	const TArray<uint8> Seen = PlayToEnd(*Watcher, 200);
	EXPECT_EQ(Seen.Num(), 0);
	EXPECT_EQ(Watcher->GetStreamingArchive()->TotalSize(), 0);
	if (!Watcher->HasError())
	{
		for (const FLogLine& Line : Log.GetLines())
		{
			std::cerr << Line.Message.ToUtf8() << "\n";
		}
	}
	ASSERT_TRUE(Watcher->HasError());
	EXPECT_EQ(Watcher->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::DecryptBuffer);
	EXPECT_GE(Log.Count(FString(u"ConditionallyLoadNextChunk failed to decrypt data.")), 1);
	const FRequestEventDataResult Event = RequestEventData(*Watcher, Name, Name + u"_score");
	EXPECT_EQ(Event.Result, EStreamingOperationResult::DecryptFailure);
	EXPECT_TRUE(Event.EventData.IsEmpty());

	// The key file holds the key the final head gets.
	const TArray<uint8> Kept = ReadFile(KeyFile);
	RecordFrames(*Recorder, 40, 60, Recording);
	Stop(*Recorder);
	const FLocalFileReplayInfo Final = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	EXPECT_TRUE(TArray<uint8>(Kept.GetData() + 4, Kept.Num() - 4) == Final.EncryptionKey);
	EXPECT_FALSE(FileExists(KeyFile));

	EXPECT_TRUE(PlayWhole(Name) == Recording.Stream);
}

// A recording cut off before its stop (the process died) keeps its key in the key file: written
// into the head with the live flag cleared, as finishing the recording does, the replay plays.
TEST_F(FCodecStreamerTest, CutOffRecordingKeepsItsKeyForRecovery)
{
	const FString Name(u"crashed");
	FRecording Recording;
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
		StartRecording(*Recorder, Name, Recording);
		RecordFrames(*Recorder, 0, 50, Recording);
	}
	const FString File = GetDemoFile(Name);
	const TArray<uint8> Kept = ReadFile(File + u".key");
	ASSERT_EQ(Kept.Num(), 44);
	const int32 KeyField = Kept.Num() - 4;

	bool bValid = false;
	FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	ASSERT_TRUE(Info.bIsLive);
	TArray<uint8> Bytes = ReadFile(File);
	// The head ends with the key: its zeros give way to the kept key, and the live flag (four bytes
	// before the timestamp, the flags and the key's count) is cleared.
	const int64 HeadEnd = Info.Chunks[0].StartOffset;
	for (int32 Index = 0; Index < KeyField; ++Index)
	{
		ASSERT_EQ(Bytes[static_cast<int32>(HeadEnd) - KeyField + Index], 0);
		Bytes[static_cast<int32>(HeadEnd) - KeyField + Index] = Kept[4 + Index];
	}
	const int32 LiveFlagAt = static_cast<int32>(HeadEnd) - KeyField - 4 - 4 - 4 - 8 - 4;
	ASSERT_EQ(Bytes[LiveFlagAt], 1);
	Bytes[LiveFlagAt] = 0;
	WriteFile(File, Bytes);

	Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	EXPECT_FALSE(Info.bIsLive);
	TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
	ASSERT_EQ(StartPlayback(*Player, Name)->Result, EStreamingOperationResult::Success);
	const TArray<uint8> Played = PlayToEnd(*Player);
	EXPECT_FALSE(Player->HasError());
	EXPECT_EQ(Played.Num(), Info.TotalStreamSize);
	EXPECT_TRUE(TArray<uint8>(Recording.Stream.GetData(), Played.Num()) == Played);
	Stop(*Player);
}

// The key file goes only once the finished head is on the disk; when that cannot be made sure,
// the stop fails (the replay is not known to be finished) and the key stays for recovery; the
// head that was written plays all the same.
TEST_F(FCodecStreamerTest, AFinalHeadThatCannotBeMadeDurableFailsTheStopAndKeepsTheKey)
{
	FFaultInjectingFileManager Faults;
	{
		FScopedFileManagerOverride Installed(Faults);
		Record(FString(u"synced"), 30);
		// The recording's own syncs pass; the one made for the key file, its last, fails.
		const int32 Syncs = Faults.GetCallCount(EFileOperation::Sync);
		ASSERT_GE(Syncs, 2);
		Faults.FailOperation(EFileOperation::Sync, Syncs - 1, 1);
		FRecording Recording;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
		StartRecording(*Recorder, FString(u"unsynced"), Recording);
		RecordFrames(*Recorder, 0, 30, Recording);
		Stop(*Recorder);
		ASSERT_TRUE(Recorder->HasError());
		EXPECT_EQ(Recorder->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::FileWriter);
		EXPECT_EQ(Faults.GetCallCount(EFileOperation::Sync), 2 * Syncs);
		Faults.ClearFaults();
	}
	EXPECT_EQ(CountLogContaining(u"could not be made durable; the key stays in"), 1);
	EXPECT_EQ(CountLogContaining(u"StopStreaming failed to finish the replay file."), 1);
	EXPECT_EQ(ReadFile(GetDemoFile(u"unsynced") + u".key").Num(), 44);
	EXPECT_FALSE(FileExists(GetDemoFile(u"synced") + u".key"));

	EXPECT_GT(PlayWhole(FString(u"unsynced")).Num(), 0);
}

// The kept key belongs to its replay: a rename takes it along (and leaves it where it was when the
// replay cannot move), a delete removes it, so no key is left to a file that is gone.
TEST_F(FCodecStreamerTest, KeptKeyMovesAndGoesWithItsReplay)
{
	Set(u"localReplay.AllowLiveStreamDelete", u"1");
	FRecording Recording;
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
		StartRecording(*Recorder, FString(u"crashed"), Recording);
		RecordFrames(*Recorder, 0, 30, Recording);
	}
	const TArray<uint8> Key = ReadFile(GetDemoFile(u"crashed") + u".key");
	ASSERT_EQ(Key.Num(), 44);
	WriteFile(GetDemoFile(u"taken"), TArray<uint8>{1, 2, 3});

	TSharedPtr<FLocalFileNetworkReplayStreamer> Library = CreateCodecStreamer();
	auto Rename = [&](const TCHAR* From, const TCHAR* To) {
		std::optional<EStreamingOperationResult> Outcome;
		Library->RenameReplay(FString(From), FString(To), FRenameReplayCallback::CreateLambda([&Outcome](const FRenameReplayResult& Result) { Outcome = Result.Result; }));
		EXPECT_TRUE(TickUntil([&Outcome] { return Outcome.has_value(); }));
		return Outcome.value_or(EStreamingOperationResult::Unspecified);
	};

	EXPECT_NE(Rename(u"crashed", u"taken"), EStreamingOperationResult::Success);
	EXPECT_TRUE(ReadFile(GetDemoFile(u"crashed") + u".key") == Key);
	EXPECT_FALSE(FileExists(GetDemoFile(u"taken") + u".key"));

	// A key left by a replay that is gone gives way to the one that moves in.
	WriteFile(GetDemoFile(u"kept") + u".key", TArray<uint8>{9, 9});
	ASSERT_EQ(Rename(u"crashed", u"kept"), EStreamingOperationResult::Success);
	EXPECT_FALSE(FileExists(GetDemoFile(u"crashed") + u".key"));
	EXPECT_TRUE(ReadFile(GetDemoFile(u"kept") + u".key") == Key);

	std::optional<EStreamingOperationResult> Deleted;
	Library->DeleteFinishedStream(FString(u"kept"), FDeleteFinishedStreamCallback::CreateLambda([&Deleted](const FDeleteFinishedStreamResult& Result) { Deleted = Result.Result; }));
	ASSERT_TRUE(TickUntil([&Deleted] { return Deleted.has_value(); }));
	EXPECT_EQ(*Deleted, EStreamingOperationResult::Success);
	EXPECT_FALSE(FileExists(GetDemoFile(u"kept")));
	EXPECT_FALSE(FileExists(GetDemoFile(u"kept") + u".key"));
}

namespace
{
	// One way of damaging a stored replay, given its bytes and index (and another replay's).
	struct FTamperCase
	{
		const char* Name;
		TFunction<void(TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info, const TArray<uint8>& Other, const FLocalFileReplayInfo& OtherInfo)> Damage;
		// What reads the damage first: the stream, a checkpoint, an event, or the index itself
		// (the playback's start). Plays: nothing notices it (only without a master key, where the
		// structure is not sealed).
		enum EReader
		{
			Stream,
			Checkpoint,
			Event,
			Index,
			Plays,
		} Reader;
		// The same with a master key, which seals the structure.
		EReader ReaderWithMasterKey;
	};

	// The file offset of a string's bytes inside a chunk, by its text (ASCII-stored).
	int32 FindText(const TArray<uint8>& Bytes, const FLocalFileChunkRecord& Chunk, const char* Text)
	{
		const uint8* Begin = Bytes.GetData() + Chunk.DataOffset;
		const uint8* End = Begin + Chunk.Size;
		const uint8* Found = std::search(Begin, End, Text, Text + std::strlen(Text));
		return Found == End ? -1 : static_cast<int32>(Found - Bytes.GetData());
	}

	void AddU32(TArray<uint8>& Bytes, int64 At, uint32 Delta)
	{
		uint32 Value = 0;
		std::memcpy(&Value, Bytes.GetData() + At, 4);
		Value += Delta;
		std::memcpy(Bytes.GetData() + At, &Value, 4);
	}

	TArray<uint8> ChunkBytes(const TArray<uint8>& Bytes, const FLocalFileChunkRecord& Chunk)
	{
		return TArray<uint8>(Bytes.GetData() + Chunk.StartOffset, static_cast<int32>(Chunk.DataOffset - Chunk.StartOffset + Chunk.Size));
	}

	// The file with its chunks in another order, or one chunk replaced.
	TArray<uint8> Rebuild(const TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info, const TArray<TArray<uint8>>& Chunks)
	{
		TArray<uint8> Out(Bytes.GetData(), static_cast<int32>(Info.Chunks[0].StartOffset));
		for (const TArray<uint8>& Chunk : Chunks)
		{
			Out.Append(Chunk);
		}
		return Out;
	}

	TArray<TArray<uint8>> SplitChunks(const TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info)
	{
		TArray<TArray<uint8>> Chunks;
		for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
		{
			Chunks.Add(ChunkBytes(Bytes, Chunk));
		}
		return Chunks;
	}
}

// The threat table: every case fails where the damage is first read, with the decryption's code
// (or, where the file no longer parses or its seal does not match, the start's), and hands out no
// byte of what was damaged. Without a master key the structure is not sealed, and what only
// changes it (a cut at a chunk boundary, a cleared chunk, edited fields) goes unnoticed; with one
// every row is refused.
// Both ciphers of the file: the first scheme's (one nonce per payload) and the segmented AES-256-GCM
// of later recordings.
struct FThreatCase
{
	bool bMasterKey;
	int32 Cipher;
};

class FCodecThreatTest : public FCodecStreamerTest, public testing::WithParamInterface<FThreatCase>
{
};

INSTANTIATE_TEST_SUITE_P(Protection, FCodecThreatTest, testing::Values(FThreatCase{false, 1}, FThreatCase{true, 1}, FThreatCase{false, 2}, FThreatCase{true, 2}),
	[](const testing::TestParamInfo<FThreatCase>& Info) { return std::string(Info.param.bMasterKey ? "MasterKey" : "KeyInFile") + (Info.param.Cipher == 1 ? "FirstScheme" : "AesGcm"); });

TEST_P(FCodecThreatTest, TamperedReplaysFailWithTheirCodeAndDeliverNothing)
{
	const bool bMasterKey = GetParam().bMasterKey;
	Set(u"localReplayCodec.Cipher", GetParam().Cipher == 1 ? u"1" : u"2");
	if (bMasterKey)
	{
		UseMasterKeyFile();
	}
	const FString Name(u"sealed");
	const FRecording Sealed = Record(Name, 60);
	Record(FString(u"other"), 60);
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	const FLocalFileReplayInfo OtherInfo = ReadIndex(FString(u"other"), bValid);
	ASSERT_TRUE(bValid);
	ASSERT_GE(Info.DataChunks.Num(), 3);
	const TArray<uint8> Original = ReadFile(GetDemoFile(Name));
	const TArray<uint8> Other = ReadFile(GetDemoFile(FString(u"other")));

	using R = FTamperCase;
	const FTamperCase Cases[] = {
		{"FlippedDataByte", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[static_cast<int32>(I.DataChunks[0].FileOffset) + 30] ^= 0x01; }, R::Stream, R::Stream},
		{"FlippedNonceByte", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[static_cast<int32>(I.DataChunks[0].FileOffset) + 3] ^= 0x80; }, R::Stream, R::Stream},
		{"FlippedTagByte", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[static_cast<int32>(I.DataChunks[0].FileOffset + I.DataChunks[0].DiskSize) - 1] ^= 0x10; }, R::Stream, R::Stream},
		{"FlippedCheckpointByte", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[static_cast<int32>(I.Checkpoints[0].FileOffset) + 40] ^= 0x04; }, R::Checkpoint, R::Checkpoint},
		{"FlippedEventByte", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[static_cast<int32>(I.Events.Last().FileOffset) + 25] ^= 0x20; }, R::Event, R::Event},
		{"SwappedDataChunks",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) {
				TArray<TArray<uint8>> Chunks = SplitChunks(B, I);
				std::swap(Chunks[I.DataChunks[0].ChunkIndex], Chunks[I.DataChunks[1].ChunkIndex]);
				B = Rebuild(B, I, Chunks);
			},
			R::Stream, R::Index},
		{"CheckpointPayloadInDataChunk",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) {
				// A data chunk whose stored bytes are a checkpoint's, its sizes made to fit.
				TArray<TArray<uint8>> Chunks = SplitChunks(B, I);
				const FLocalFileDataChunkRecord& Data = I.DataChunks[0];
				const FLocalFileEventRecord& Checkpoint = I.Checkpoints[0];
				FReplayBytes Chunk;
				Chunk.U32(1);
				Chunk.I32(16 + Checkpoint.DiskSize);
				Chunk.U32(Data.Time1);
				Chunk.U32(Data.Time2);
				Chunk.I32(Checkpoint.DiskSize);
				Chunk.I32(Data.MemorySize);
				Chunk.Raw(TArray<uint8>(B.GetData() + Checkpoint.FileOffset, Checkpoint.DiskSize));
				Chunks[Data.ChunkIndex] = Chunk.Bytes;
				B = Rebuild(B, I, Chunks);
			},
			R::Stream, R::Index},
		{"DataChunkFromAnotherReplayOfTheSameShape",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, const TArray<uint8>& O, const FLocalFileReplayInfo& OI) {
				TArray<TArray<uint8>> Chunks = SplitChunks(B, I);
				Chunks[I.DataChunks[0].ChunkIndex] = ChunkBytes(O, OI.Chunks[OI.DataChunks[0].ChunkIndex]);
				B = Rebuild(B, I, Chunks);
			},
			R::Stream, R::Stream},
		{"EventFromAnotherReplay",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, const TArray<uint8>& O, const FLocalFileReplayInfo& OI) {
				// The other replay's scoreboard has the same size; only its id would give it away.
				TArray<TArray<uint8>> Chunks = SplitChunks(B, I);
				TArray<uint8> Foreign = ChunkBytes(O, OI.Chunks[OI.Events.Last().ChunkIndex]);
				const TArray<uint8> Own = ChunkBytes(B, I.Chunks[I.Events.Last().ChunkIndex]);
				const int32 PayloadAt = static_cast<int32>(I.Events.Last().FileOffset - I.Chunks[I.Events.Last().ChunkIndex].StartOffset);
				TArray<uint8> Mixed(Own.GetData(), PayloadAt);
				Mixed.Append(Foreign.GetData() + (Foreign.Num() - I.Events.Last().DiskSize), I.Events.Last().DiskSize);
				Chunks[I.Events.Last().ChunkIndex] = Mixed;
				B = Rebuild(B, I, Chunks);
			},
			R::Event, R::Event},
		{"TruncatedChunkWithSizesFixed",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) {
				TArray<TArray<uint8>> Chunks = SplitChunks(B, I);
				const FLocalFileDataChunkRecord& Data = I.DataChunks[0];
				TArray<uint8>& Chunk = Chunks[Data.ChunkIndex];
				Chunk.SetNum(Chunk.Num() - 5);
				const int32 Size = Chunk.Num() - 8;
				const int32 Stored = Data.DiskSize - 5;
				std::memcpy(Chunk.GetData() + 4, &Size, 4);
				std::memcpy(Chunk.GetData() + 16, &Stored, 4);
				B = Rebuild(B, I, Chunks);
			},
			R::Stream, R::Index},
		{"WrongKey",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) {
				// The raw key, the key after a later scheme's 8 bytes, or a record's wrapped key (bytes
				// 64 to 96 of it).
				const int32 Field = I.EncryptionKey.Num();
				const int32 KeyAt = static_cast<int32>(I.Chunks[0].StartOffset) - Field + (Field == 32 ? 0 : Field == 40 ? 8 : 64);
				for (int32 Index = 0; Index < 32; ++Index)
				{
					B[KeyAt + Index] = static_cast<uint8>(B[KeyAt + Index] + 1 + Index);
				}
			},
			R::Stream, R::Index},
		{"CutAtAChunkBoundary", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B.SetNum(static_cast<int32>(I.Chunks.Last().StartOffset)); }, R::Plays, R::Index},
		{"CutToTheHeaderChunkAlone",
			[](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) {
				const FLocalFileChunkRecord& Header = I.Chunks[I.HeaderChunkIndex];
				B.SetNum(static_cast<int32>(Header.DataOffset + Header.Size));
			},
			R::Plays, R::Index},
		{"ClearedDataChunk", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { std::memset(B.GetData() + I.Chunks[I.DataChunks.Last().ChunkIndex].StartOffset, 0xFF, 4); }, R::Plays,
			R::Index},
		{"ClearedCheckpointChunk", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { std::memset(B.GetData() + I.Chunks[I.Checkpoints.Last().ChunkIndex].StartOffset, 0xFF, 4); },
			R::Plays, R::Index},
		{"ClearedEventChunk", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { std::memset(B.GetData() + I.Chunks[I.Events[0].ChunkIndex].StartOffset, 0xFF, 4); }, R::Plays, R::Index},
		{"EditedEventGroup", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[FindText(B, I.Chunks[I.Events[0].ChunkIndex], "kills") + 1] = 'e'; }, R::Plays, R::Index},
		{"EditedEventTime", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { AddU32(B, I.Events[0].FileOffset - 12, 700); }, R::Plays, R::Index},
		{"EditedCheckpointTime", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { AddU32(B, I.Checkpoints[0].FileOffset - 12, 5000); }, R::Plays, R::Index},
		{"EditedCheckpointMetadata", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[FindText(B, I.Chunks[I.Checkpoints[1].ChunkIndex], "checkpoint1") + 10] = '7'; }, R::Plays,
			R::Index},
		{"EditedDataChunkTime", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { AddU32(B, I.Chunks[I.DataChunks.Last().ChunkIndex].DataOffset + 4, 1000); }, R::Plays, R::Index},
		{"EditedHeadLength", [](TArray<uint8>& B, const FLocalFileReplayInfo&, auto&, auto&) { AddU32(B, 32, 1000); }, R::Plays, R::Index},
		{"EditedHeaderChunk", [](TArray<uint8>& B, const FLocalFileReplayInfo& I, auto&, auto&) { B[static_cast<int32>(I.Chunks[I.HeaderChunkIndex].DataOffset) + 2] ^= 0x01; }, R::Plays, R::Index},
		{"CutInTheLastChunk", [](TArray<uint8>& B, auto&, auto&, auto&) { B.SetNum(B.Num() - 3); }, R::Index, R::Index},
	};

	uint32 StoredLength = 0;
	std::memcpy(&StoredLength, Original.GetData() + 32, 4);
	ASSERT_EQ(StoredLength, Info.LengthInMS) << "the head's length is not where the table edits it";
	ASSERT_EQ(Info.EncryptionKey.Num(), bMasterKey ? 148 : GetParam().Cipher == 1 ? 32 : 40);
	ASSERT_EQ(SchemeOf(Info.EncryptionKey), GetParam().Cipher);

	for (const FTamperCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const FTamperCase::EReader Reader = bMasterKey ? Case.ReaderWithMasterKey : Case.Reader;
		Log.Clear();
		TArray<uint8> Bytes = Original;
		Case.Damage(Bytes, Info, Other, OtherInfo);
		ASSERT_FALSE(Bytes == Original);
		const FString Damaged = FString(u"damaged-") + FString(Case.Name);
		WriteFile(GetDemoFile(Damaged), Bytes);

		TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
		const std::optional<FStartStreamingResult> Started = StartPlayback(*Player, Damaged);
		ASSERT_TRUE(Started.has_value());
		if (Reader == R::Index)
		{
			EXPECT_EQ(Started->Result, EStreamingOperationResult::ReplayCorrupt);
			EXPECT_EQ(Player->GetStreamingArchive()->TotalSize(), 0);
			EXPECT_EQ(Player->GetHeaderArchive()->TotalSize(), 0);
			EXPECT_EQ(EnumerateEvents(*Player, Damaged).Result, EStreamingOperationResult::Unspecified);
			Player->StopStreaming();
			continue;
		}
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);

		const TArray<uint8> Played = PlayToEnd(*Player, 400);
		if (Reader == R::Plays)
		{
			EXPECT_FALSE(Player->HasError());
			Player->StopStreaming();
			TickUntil([&] { return !Player->IsStreaming(); });
			continue;
		}
		if (Reader == R::Stream)
		{
			EXPECT_TRUE(Played.IsEmpty());
			EXPECT_EQ(Player->GetStreamingArchive()->TotalSize(), 0);
			ASSERT_TRUE(Player->HasError());
			EXPECT_EQ(Player->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::DecryptBuffer);
			continue;
		}
		EXPECT_FALSE(Player->HasError());
		EXPECT_TRUE(Played == Sealed.Stream) << "the stream itself is intact";
		if (Reader == R::Checkpoint)
		{
			const FGotoResult Goto = GotoCheckpoint(*Player, 0, EReplayCheckpointType::Full);
			EXPECT_NE(Goto.Result, EStreamingOperationResult::Success);
			EXPECT_EQ(Player->GetCheckpointArchive()->TotalSize(), 0);
			EXPECT_GE(Log.Count(FString(u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. DecryptBuffer FAILED.")), 1);
		}
		else
		{
			const FRequestEventDataResult Event = RequestEventData(*Player, Damaged, Name + u"_score");
			EXPECT_EQ(Event.Result, EStreamingOperationResult::DecryptFailure);
			EXPECT_TRUE(Event.EventData.IsEmpty());
		}
		Player->StopStreaming();
		TickUntil([&] { return !Player->IsStreaming(); });
	}
}

// A replay watched from its start that completes meanwhile is checked by the live refresh that
// finds it finished, as a playback's start checks a finished one: intact, it plays to its end; its
// structure edited after the stop, the playback fails and hands out nothing.
TEST_F(FCodecStreamerTest, ALiveRefreshChecksTheSealOfAReplayThatCompleted)
{
	UseMasterKeyFile();
	for (const bool bEdited : {false, true})
	{
		SCOPED_TRACE(bEdited ? "edited" : "intact");
		Log.Clear();
		const FString Name(bEdited ? u"edited" : u"intact");
		FRecording Recording;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
		StartRecording(*Recorder, Name, Recording);
		// Started while the replay holds only its header, and not ticked while it is recorded
		// (its key is not in the live head, so a load would fail before the end).
		TSharedPtr<FLocalFileNetworkReplayStreamer> Watcher = CreateCodecStreamer();
		ASSERT_EQ(StartPlayback(*Watcher, Name)->Result, EStreamingOperationResult::Success);
		RemoveTickedStreamer(Watcher);
		RecordFrames(*Recorder, 0, 40, Recording);
		Stop(*Recorder);
		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
		ASSERT_TRUE(bValid);
		ASSERT_FALSE(Info.bIsLive);
		if (bEdited)
		{
			TArray<uint8> Bytes = ReadFile(GetDemoFile(Name));
			AddU32(Bytes, Info.Events[0].FileOffset - 12, 700);
			WriteFile(GetDemoFile(Name), Bytes);
		}

		AddTickedStreamer(Watcher);
		const TArray<uint8> Played = PlayToEnd(*Watcher);
		if (!bEdited)
		{
			EXPECT_FALSE(Watcher->HasError());
			EXPECT_TRUE(Played == Recording.Stream);
			Stop(*Watcher);
			continue;
		}
		EXPECT_TRUE(Played.IsEmpty());
		EXPECT_EQ(Watcher->GetStreamingArchive()->TotalSize(), 0);
		ASSERT_TRUE(Watcher->HasError());
		EXPECT_EQ(Watcher->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::InvalidReplayInfo);
		EXPECT_EQ(CountLogContaining(u"does not match its seal"), 1);
	}
}

// Files older than version 6 store no decoded size: it comes from the zstd frame header, and is
// 0 for a frame that does not state it.
TEST_F(FCodecStreamerTest, OldCompressedFilesTakeTheDecodedSizeFromTheFrame)
{
	SetCodec(true, false);
	const FString Name(u"sized");
	const FRecording Recording = Record(Name, 30);
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);

	TSharedPtr<FLocalFileNetworkReplayStreamer> Codec = CreateCodecStreamer();
	// The hook behind the reader, reached as the reader reaches it: on an archive at the stored bytes.
	struct FHookAccess : FLocalFileNetworkReplayStreamer
	{
		static int32 Size(FLocalFileNetworkReplayStreamer& S, FArchive& Ar) { return (S.*(&FHookAccess::GetDecompressedSizeBackCompat))(Ar); }
	};
	const TArray<uint8> File = ReadFile(GetDemoFile(Name));
	for (const FLocalFileDataChunkRecord& Chunk : Info.DataChunks)
	{
		const TArray<uint8> Stored(File.GetData() + Chunk.FileOffset, Chunk.DiskSize);
		FMemoryReader Ar(Stored);
		EXPECT_EQ(FHookAccess::Size(*Codec, Ar), Chunk.MemorySize);
		EXPECT_EQ(Ar.Tell(), 0);
	}

	// A frame written without its content size.
	ZSTD_CCtx* Context = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(Context, ZSTD_c_contentSizeFlag, 0);
	std::vector<uint8> Frame(ZSTD_compressBound(Recording.Stream.Num()));
	const size_t Size = ZSTD_compress2(Context, Frame.data(), Frame.size(), Recording.Stream.GetData(), Recording.Stream.Num());
	ZSTD_freeCCtx(Context);
	ASSERT_FALSE(ZSTD_isError(Size));
	const TArray<uint8> UnsizedBytes(Frame.data(), static_cast<int32>(Size));
	FMemoryReader Unsized(UnsizedBytes);
	EXPECT_EQ(FHookAccess::Size(*Codec, Unsized), 0);
	const TArray<uint8> GarbageBytes{1, 2, 3, 4, 5, 6, 7, 8};
	FMemoryReader Garbage(GarbageBytes);
	EXPECT_EQ(FHookAccess::Size(*Codec, Garbage), 0);
}

// The level comes from the console variable when a recording starts; one outside the valid range
// is pulled into it with one Warning for the recording, not one for each chunk, and the recording
// still plays.
TEST_F(FCodecStreamerTest, CompressionLevelIsRangeChecked)
{
	SetCodec(true, false);
	EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(u"localReplayCodec.CompressionLevel")->GetString(), FString(u"3"));
	Set(u"localReplayCodec.CompressionLevel", u"1");
	Record(FString(u"fast"), 60);
	Set(u"localReplayCodec.CompressionLevel", u"19");
	Record(FString(u"small"), 60);
	EXPECT_EQ(CountLogContaining(FString(u"CompressionLevel")), 0);
	Set(u"localReplayCodec.CompressionLevel", u"99");
	const FRecording Recording = Record(FString(u"clamped"), 60);
	const int32 Warnings = CountLogContaining(FString(u"localReplayCodec.CompressionLevel 99 is outside 1 to"));
	EXPECT_GE(Warnings, 1);
	bool bClampedValid = false;
	EXPECT_LT(Warnings, ReadIndex(FString(u"clamped"), bClampedValid).DataChunks.Num());

	bool bValid = false;
	int64 Fast = 0;
	int64 Small = 0;
	for (const FLocalFileDataChunkRecord& Chunk : ReadIndex(FString(u"fast"), bValid).DataChunks)
	{
		Fast += Chunk.DiskSize;
	}
	for (const FLocalFileDataChunkRecord& Chunk : ReadIndex(FString(u"small"), bValid).DataChunks)
	{
		Small += Chunk.DiskSize;
	}
	// The same frames, stored differently: the level reached the compressor.
	EXPECT_NE(Small, Fast);
	EXPECT_TRUE(PlayWhole(FString(u"clamped")) == Recording.Stream);
}

// Playback hands the data chunk's stored decoded size to the decoder: a small frame that expands
// past it is refused before it takes the memory it asks for (the cases are in CodecPayloadTests).
TEST_F(FCodecStreamerTest, PlaybackRefusesAFrameThatExpandsPastItsChunksDecodedSize)
{
	// Through playback: a data chunk of a compressed replay whose frame expands past its size.
	SetCodec(true, false);
	const FString Name(u"bounded");
	Record(Name, 40);
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	const TArray<uint8> Bytes = ReadFile(GetDemoFile(Name));
	TArray<TArray<uint8>> Chunks = SplitChunks(Bytes, Info);
	const FLocalFileDataChunkRecord& Data = Info.DataChunks[0];
	const TArray<uint8> Bomb = ZeroFrame(8 << 20, false);
	FReplayBytes Chunk;
	Chunk.U32(1);
	Chunk.I32(16 + Bomb.Num());
	Chunk.U32(Data.Time1);
	Chunk.U32(Data.Time2);
	Chunk.I32(Bomb.Num());
	Chunk.I32(Data.MemorySize);
	Chunk.Raw(Bomb);
	Chunks[Data.ChunkIndex] = Chunk.Bytes;
	WriteFile(GetDemoFile(u"bomb"), Rebuild(Bytes, Info, Chunks));

	TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
	ASSERT_EQ(StartPlayback(*Player, FString(u"bomb"))->Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(PlayToEnd(*Player, 400).IsEmpty());
	ASSERT_TRUE(Player->HasError());
	EXPECT_EQ(Player->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::DecompressBuffer);
	EXPECT_EQ(CountLogContaining(u"decodes to more than the"), 1);
	Stop(*Player);
}

// A compressed-only replay stores each frame's content checksum: a change the decompressor itself
// would not notice (the checksum's own bytes) fails the decode.
TEST_F(FCodecStreamerTest, CompressedOnlyReplaysCarryAndCheckTheContentChecksum)
{
	SetCodec(true, false);
	const FString Name(u"checked");
	Record(Name, 40);
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	TArray<uint8> Bytes = ReadFile(GetDemoFile(Name));
	for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
	{
		// The frame header descriptor follows the 4-byte magic; bit 2 is the checksum flag.
		EXPECT_NE(Bytes[static_cast<int32>(Data.FileOffset) + 4] & 0x04, 0);
	}
	Bytes[static_cast<int32>(Info.DataChunks[0].FileOffset + Info.DataChunks[0].DiskSize) - 1] ^= 0x40;
	WriteFile(GetDemoFile(u"unchecked"), Bytes);

	TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
	ASSERT_EQ(StartPlayback(*Player, FString(u"unchecked"))->Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(PlayToEnd(*Player, 400).IsEmpty());
	ASSERT_TRUE(Player->HasError());
	EXPECT_EQ(Player->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::DecompressBuffer);
	Stop(*Player);
}

// With a master key the head and the key file beside a live recording hold only the wrapped key;
// the finished replay plays, sealed, while the master key is at hand, and not at all without it.
TEST_F(FCodecStreamerTest, AMasterKeyProtectsTheFinishedReplay)
{
	UseMasterKeyFile();
	const FString Name(u"protected");
	FRecording Recording;
	TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateCodecStreamer();
	StartRecording(*Recorder, Name, Recording);
	RecordFrames(*Recorder, 0, 40, Recording);
	const TArray<uint8> Kept = ReadFile(GetDemoFile(Name) + u".key");
	ASSERT_EQ(Kept.Num(), 4 + 148);
	EXPECT_EQ(std::memcmp(Kept.GetData(), "LRK2", 4), 0);
	EXPECT_EQ(std::memcmp(Kept.GetData() + 4, "LRKR", 4), 0);
	bool bValid = false;
	FLocalFileReplayInfo Live = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	EXPECT_TRUE(Live.bIsLive);
	ASSERT_EQ(Live.EncryptionKey.Num(), 148);
	EXPECT_TRUE(std::all_of(Live.EncryptionKey.begin(), Live.EncryptionKey.end(), [](uint8 Byte) { return Byte == 0; }));
	Stop(*Recorder);
	ASSERT_FALSE(Recorder->HasError());
	EXPECT_FALSE(FileExists(GetDemoFile(Name) + u".key"));

	const FLocalFileReplayInfo Finished = ReadIndex(Name, bValid);
	ASSERT_TRUE(bValid);
	ASSERT_EQ(Finished.Chunks[0].StartOffset, Live.Chunks[0].StartOffset) << "the head changed its length";
	// The wrapped record of the key file, sealed.
	EXPECT_EQ(std::memcmp(Finished.EncryptionKey.GetData(), Kept.GetData() + 4, 112), 0);
	EXPECT_EQ(Finished.EncryptionKey[112], 1);
	EXPECT_TRUE(PlayWhole(Name) == Recording.Stream);

	DropMasterKey();
	TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
	EXPECT_EQ(StartPlayback(*Player, Name)->Result, EStreamingOperationResult::ReplayCorrupt);
	EXPECT_EQ(Player->GetStreamingArchive()->TotalSize(), 0);
	EXPECT_GE(CountLogContaining(u"which is not at hand"), 1);
	EXPECT_EQ(RequestEventData(*Player, Name, Name + u"_score").Result, EStreamingOperationResult::Unspecified);
	Player->StopStreaming();
	// Another master key is no better.
	UseMasterKeyFile(0x11);
	TSharedPtr<FLocalFileNetworkReplayStreamer> Other = CreateCodecStreamer();
	EXPECT_EQ(StartPlayback(*Other, Name)->Result, EStreamingOperationResult::ReplayCorrupt);
	Other->StopStreaming();
}

// localReplayCodec.RequireEncrypted: a recording is encrypted whatever localReplayCodec.Encrypt
// says, and playback refuses a replay that is not encrypted, or, with a master key at hand, one
// whose key is in the file. Without the setting every kind of replay still plays.
TEST_F(FCodecStreamerTest, RequireEncryptedRefusesWhatIsNotProtected)
{
	SetCodec(false, false);
	Record(FString(u"plain"), 20);
	SetCodec(true, false);
	Record(FString(u"compressed"), 20);
	SetCodec(true, true);
	Record(FString(u"keyinfile"), 20);
	UseMasterKeyFile();
	Record(FString(u"masterkey"), 20);
	SetCodec(true, false);
	Set(u"localReplayCodec.RequireEncrypted", u"1");
	Record(FString(u"required"), 20);
	bool bValid = false;
	EXPECT_TRUE(ReadIndex(FString(u"required"), bValid).bEncrypted);

	struct FRequireCase
	{
		const TCHAR* Name;
		bool bRequired;
		bool bMasterKey;
		bool bPlays;
	};
	const FRequireCase Cases[] = {
		{u"plain", false, true, true},
		{u"compressed", false, true, true},
		{u"keyinfile", false, true, true},
		{u"masterkey", false, true, true},
		{u"plain", true, false, false},
		{u"compressed", true, false, false},
		{u"keyinfile", true, false, true},
		{u"plain", true, true, false},
		{u"keyinfile", true, true, false},
		{u"masterkey", true, true, true},
		{u"required", true, true, true},
	};
	for (const FRequireCase& Case : Cases)
	{
		SCOPED_TRACE(testing::Message() << FString(Case.Name).ToUtf8() << (Case.bRequired ? " required" : "") << (Case.bMasterKey ? " with a master key" : ""));
		Set(u"localReplayCodec.RequireEncrypted", Case.bRequired ? u"1" : u"0");
		if (Case.bMasterKey)
		{
			UseMasterKeyFile();
		}
		else
		{
			DropMasterKey();
		}
		Log.Clear();
		TSharedPtr<FLocalFileNetworkReplayStreamer> Player = CreateCodecStreamer();
		const std::optional<FStartStreamingResult> Started = StartPlayback(*Player, FString(Case.Name));
		ASSERT_TRUE(Started.has_value());
		EXPECT_EQ(Started->Result, Case.bPlays ? EStreamingOperationResult::Success : EStreamingOperationResult::ReplayCorrupt);
		EXPECT_EQ(CountLogContaining(u"localReplayCodec.RequireEncrypted refuses it"), Case.bPlays ? 0 : 1);
		if (Case.bPlays)
		{
			EXPECT_GT(PlayToEnd(*Player, 400).Num(), 0);
			EXPECT_FALSE(Player->HasError());
		}
		Stop(*Player);
	}
}
