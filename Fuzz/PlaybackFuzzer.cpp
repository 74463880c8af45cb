// libFuzzer target for playing and querying a damaged replay through the streamer: any byte
// string is a replay file. It is started for playback, its chunks are loaded and read, its
// checkpoints and times are sought (decoding checkpoints and data chunks), and its events are
// listed and fetched, all with a bounded number of frames. Nothing may crash or hang; every
// operation must answer or the stream must stop with an error.
#include "HAL/PlatformTime.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace
{
	struct FFuzzHost
	{
		FFuzzHost()
		{
			GLog().SetStandardErrorEnabled(false);
			FHostSessionOptions Options;
			Options.NumWorkers = 2;
			Options.bUseTestClock = true;
			Session = std::make_unique<FHostSession>(Options);
			Folder = std::filesystem::temp_directory_path() / ("PlaybackFuzzer-" + std::to_string(getpid()));
			std::filesystem::create_directories(Folder);
		}

		// One frame: a second of game clock, the streamer's tick, then its file work, waited for.
		void Frame(FLocalFileNetworkReplayStreamer& Streamer)
		{
			FPlatformTime::AdvanceTestSeconds(1.0);
			Streamer.Tick(1.0f);
			if (!Session->PumpUntil([&Streamer] { return !Streamer.IsFileRequestInProgress(); }, 10.0))
			{
				std::fprintf(stderr, "a file request of the streamer did not finish\n");
				std::abort();
			}
		}

		std::unique_ptr<FHostSession> Session;
		std::filesystem::path Folder;
	};

	FFuzzHost& GetHost()
	{
		static FFuzzHost* Host = new FFuzzHost();
		return *Host;
	}

	// Reads whatever the stream holds, as a demo player would.
	void Consume(FLocalFileNetworkReplayStreamer& Streamer)
	{
		FArchive* Stream = Streamer.GetStreamingArchive();
		if (Streamer.IsDataAvailable() && Stream->TotalSize() > Stream->Tell())
		{
			std::vector<uint8> Bytes(static_cast<size_t>(Stream->TotalSize() - Stream->Tell()));
			Stream->Serialize(Bytes.data(), static_cast<int64>(Bytes.size()));
		}
	}

	template <typename R>
	TDelegate<void(const R&)> Note(std::optional<R>& Out)
	{
		return TDelegate<void(const R&)>::CreateLambda([&Out](const R& In) { Out = In; });
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
	FFuzzHost& Host = GetHost();
	const std::filesystem::path File = Host.Folder / "fuzz.replay";
	{
		std::ofstream Out(File, std::ios::binary | std::ios::trunc);
		Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
	}

	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = MakeShared<FLocalFileNetworkReplayStreamer>(FString::FromUtf8(Host.Folder.string().c_str()));
	FStartStreamingParameters Params;
	Params.StreamName = FString(u"fuzz");
	Params.bRecord = false;
	std::optional<FStartStreamingResult> Started;
	Streamer->StartStreaming(Params, Note(Started));
	for (int32 Frame = 0; Frame < 20 && !Started.has_value(); ++Frame)
	{
		Host.Frame(*Streamer);
	}

	if (Started.has_value() && Started->WasSuccessful())
	{
		// Events: every listed one is fetched (decoded) by id.
		std::optional<FEnumerateEventsResult> Events;
		Streamer->EnumerateEvents(FString(u"fuzz"), FString(), Note(Events));
		for (int32 Frame = 0; Frame < 10 && !Events.has_value(); ++Frame)
		{
			Host.Frame(*Streamer);
		}
		if (Events.has_value())
		{
			for (int32 Index = 0; Index < Events->ReplayEventList.ReplayEvents.Num() && Index < 4; ++Index)
			{
				std::optional<FRequestEventDataResult> EventData;
				Streamer->RequestEventData(FString(u"fuzz"), Events->ReplayEventList.ReplayEvents[Index].ID, Note(EventData));
				for (int32 Frame = 0; Frame < 10 && !EventData.has_value(); ++Frame)
				{
					Host.Frame(*Streamer);
				}
			}
		}

		// Chunks, then seeks to checkpoints (full and delta) and to times, each followed by loading.
		const uint32 Length = Streamer->GetTotalDemoTime();
		for (int32 Step = 0; Step < 6 && Streamer->IsStreaming(); ++Step)
		{
			std::optional<FGotoResult> Went;
			switch (Step)
			{
			case 1: Streamer->GotoCheckpointIndex(0, Note(Went), EReplayCheckpointType::Full); break;
			case 2: Streamer->GotoCheckpointIndex(1, Note(Went), EReplayCheckpointType::Delta); break;
			case 3: Streamer->GotoTimeInMS(Length / 2, Note(Went), EReplayCheckpointType::Full); break;
			case 4: Streamer->GotoTimeInMS(Length, Note(Went), EReplayCheckpointType::Delta); break;
			default: break;
			}
			for (int32 Frame = 0; Frame < 8 && Streamer->IsStreaming(); ++Frame)
			{
				Host.Frame(*Streamer);
				Consume(*Streamer);
				(void)Streamer->IsDataAvailableForTimeRange(0, Length);
			}
		}
	}

	Streamer->StopStreaming();
	for (int32 Frame = 0; Frame < 20 && Streamer->HasPendingFileRequests(); ++Frame)
	{
		Host.Frame(*Streamer);
	}
	if (Streamer->HasPendingFileRequests())
	{
		std::fprintf(stderr, "the stop of a playback did not finish\n");
		std::abort();
	}
	return 0;
}
