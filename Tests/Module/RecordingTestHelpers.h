// Shared by the recording tests: a fixture on top of the module test host that starts and stops
// streams the way the host's demo recorder does, and reads what reached the file, both through
// the module's own index reader and as raw bytes.
#pragma once

#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "Misc/ConfigCacheIni.h"
#include "ModuleTestHost.h"
#include "ReplayFileBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

using FRecordingTestAccess = FLocalFileStreamerTestAccess;

// Sets keys of the engine configuration's "NetworkReplayStreaming" section for the life of the
// object, and removes them again afterwards.
class FScopedReplayNamingConfig
{
public:
	~FScopedReplayNamingConfig()
	{
		for (const FString& Key : Keys)
		{
			FConfigCacheIni::Get().RemoveKey(Section, *Key);
		}
	}
	FScopedReplayNamingConfig& MaxReplays(int32 Value)
	{
		FConfigCacheIni::Get().SetInt(Section, u"MaxNumberOfAutomaticReplays", Value);
		Keys.Add(FString(u"MaxNumberOfAutomaticReplays"));
		return *this;
	}
	FScopedReplayNamingConfig& UseDateTime(bool bValue)
	{
		FConfigCacheIni::Get().SetBool(Section, u"bUseDateTimeAsAutomaticReplayPostfix", bValue);
		Keys.Add(FString(u"bUseDateTimeAsAutomaticReplayPostfix"));
		return *this;
	}
	FScopedReplayNamingConfig& Prefix(const FString& Value)
	{
		FConfigCacheIni::Get().SetString(Section, u"AutomaticReplayPrefix", Value);
		Keys.Add(FString(u"AutomaticReplayPrefix"));
		return *this;
	}

private:
	static constexpr const TCHAR* Section = u"NetworkReplayStreaming";
	TArray<FString> Keys;
};

// Sets a console variable for the life of the object.
class FScopedConsoleVariable
{
public:
	FScopedConsoleVariable(const TCHAR* Name, const TCHAR* Value) : Variable(IConsoleManager::Get().FindConsoleVariable(Name))
	{
		EXPECT_NE(Variable, nullptr) << FString(Name).ToUtf8();
		if (Variable)
		{
			Previous = Variable->GetString();
			EXPECT_TRUE(Variable->Set(Value));
		}
	}
	~FScopedConsoleVariable()
	{
		if (Variable)
		{
			Variable->Set(Previous);
		}
	}

private:
	IConsoleVariable* Variable;
	FString Previous;
};

class FRecordingTest : public FModuleTestHost
{
protected:
	using FAccess = FLocalFileStreamerTestAccess;
	using FStreamer = FLocalFileNetworkReplayStreamer;

	static FStartStreamingParameters RecordParams(const FString& StreamName, const FString& FriendlyName = FString(u"A friendly name"))
	{
		FStartStreamingParameters Params;
		Params.StreamName = StreamName;
		Params.FriendlyName = FriendlyName;
		Params.ReplayVersion = FNetworkReplayVersion(FString(u"TestApp"), 7, 1234);
		Params.bRecord = true;
		return Params;
	}
	static FStartStreamingParameters PlayParams(const FString& StreamName)
	{
		FStartStreamingParameters Params;
		Params.StreamName = StreamName;
		Params.bRecord = false;
		return Params;
	}

	static TArray<uint8> Bytes(int32 Count, uint8 Seed) { return FReplayFileBuilder::Payload(Count, Seed); }
	static void Write(FArchive* Archive, const TArray<uint8>& Data)
	{
		TArray<uint8> Copy = Data;
		Archive->Serialize(Copy.GetData(), Copy.Num());
	}

	// Calls StartStreaming as the host does (with the header written into the header archive
	// right after the call, when given) and runs frames until the delegate has run.
	std::optional<FStartStreamingResult> Start(FStreamer& Streamer, const FStartStreamingParameters& Params, const TArray<uint8>* Header = nullptr)
	{
		std::optional<FStartStreamingResult> Result;
		Streamer.StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Result](const FStartStreamingResult& InResult) { Result = InResult; }));
		if (Header)
		{
			Write(Streamer.GetHeaderArchive(), *Header);
		}
		TickUntil([&Result] { return Result.has_value(); });
		return Result;
	}
	// A recording with its header written: the start succeeded and every request has finished.
	void StartRecording(FStreamer& Streamer, const FString& StreamName, const TArray<uint8>& Header)
	{
		const std::optional<FStartStreamingResult> Result = Start(Streamer, RecordParams(StreamName), &Header);
		ASSERT_TRUE(Result.has_value());
		ASSERT_EQ(Result->Result, EStreamingOperationResult::Success);
		WaitIdle(Streamer);
	}
	void WaitIdle(FStreamer& Streamer)
	{
		TickUntil([&Streamer] { return !Streamer.HasPendingFileRequests(); });
	}
	// Lets a recorder go as one that went away without stopping: Streamer is reset and the call
	// returns once the streamer is gone, its file closed and unlocked. That takes the factory's
	// next tick and the worker that ran its last request letting go of it too, which on a loaded
	// machine can come after the request's completion by more than a frame or two.
	void LetRecorderGo(TSharedPtr<FStreamer>& Streamer)
	{
		const TWeakPtr<FStreamer> Gone(Streamer);
		Streamer.Reset();
		TickUntil([&Gone] { return !Gone.IsValid(); });
	}
	void Stop(FStreamer& Streamer)
	{
		Streamer.StopStreaming();
		TickUntil([&Streamer] { return !Streamer.IsStreaming() && !Streamer.HasPendingFileRequests(); });
	}

	// The index of a replay of this test's folder as a fresh reader sees it.
	FLocalFileReplayInfo ReadIndex(const FString& StreamName, bool* bOutValid = nullptr, EReadReplayInfoFlags Flags = EReadReplayInfoFlags::None) const
	{
		const FStreamer Reader(GetDemoPath());
		FLocalFileReplayInfo Info;
		const bool bValid = Reader.ReadReplayInfo(StreamName, Info, Flags);
		if (bOutValid)
		{
			*bOutValid = bValid;
		}
		return Info;
	}

	// The whole file through the installed file manager; empty when it cannot be read.
	static TArray<uint8> ReadFile(const FString& Path)
	{
		TArray<uint8> Bytes;
		std::unique_ptr<FArchive> File = IFileManager::Get().CreateFileReader(Path, FILEREAD_AllowWrite);
		if (File && File->TotalSize() > 0)
		{
			Bytes.SetNumUninitialized(static_cast<int32>(File->TotalSize()));
			File->Serialize(Bytes.GetData(), Bytes.Num());
			if (File->IsError())
			{
				Bytes.Empty();
			}
		}
		return Bytes;
	}
	static TArray<uint8> Slice(const TArray<uint8>& Data, int64 Offset, int64 Count)
	{
		if (Offset < 0 || Count < 0 || Offset + Count > Data.Num())
		{
			ADD_FAILURE() << "slice [" << Offset << ", +" << Count << ") outside " << Data.Num() << " bytes";
			return TArray<uint8>();
		}
		return TArray<uint8>(Data.GetData() + Offset, static_cast<int32>(Count));
	}
	TArray<uint8> ReadStored(const FString& StreamName, int64 FileOffset, int32 DiskSize) const { return Slice(ReadFile(GetDemoFile(StreamName)), FileOffset, DiskSize); }

	static int32 CountChunks(const FLocalFileReplayInfo& Info, ELocalFileChunkKind Kind)
	{
		int32 Count = 0;
		for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
		{
			Count += Chunk.Type == Kind ? 1 : 0;
		}
		return Count;
	}

	// Seconds after 2020-01-01 as the file's time stamp.
	static void SetTimeStamp(const FString& Path, int64 Seconds)
	{
		EXPECT_TRUE(IFileManager::Get().SetTimeStamp(Path, FDateTime(FDateTime(2020, 1, 1).GetTicks() + Seconds * FDateTime::TicksPerSecond))) << Path.ToUtf8();
	}
	static bool WriteFile(const FString& Path, const TArray<uint8>& Data) { return FReplayFileBuilder::WriteBytesToFile(Path, Data); }
};

// Every OnReplayFinishedWriting broadcast heard while it lives: (stream name, file name).
struct FFinishedListener
{
	FFinishedListener()
	{
		Handle = FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting.AddLambda([this](const FString& Name, const FString& File) { Heard.Add({Name, File}); });
	}
	~FFinishedListener() { FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting.Remove(Handle); }

	FDelegateHandle Handle;
	TArray<TPair<FString, FString>> Heard;
};
