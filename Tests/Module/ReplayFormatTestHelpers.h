// Shared by the replay format tests: a streamer over a temporary demo folder, reading bytes
// through the host's memory reader, and a scoped console-variable value.
#pragma once

#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ModuleTestHost.h"
#include "ReplayFileBuilder.h"
#include "Serialization/MemoryReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using FSerializationInfo = FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo;

// Opens up the protected parts the format tests drive, and lets a test choose the hooks' answers.
class FFormatTestStreamer : public FLocalFileNetworkReplayStreamer
{
public:
	using FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer;
	FLocalFileReplayInfo& CurrentReplayInfo = FLocalFileStreamerTestAccess::CurrentInfo(*this);
	void UpdateCurrentReplayInfo(FLocalFileReplayInfo& Info, EUpdateReplayInfoFlags Flags) { FLocalFileStreamerTestAccess::UpdateCurrentInfo(*this, Info, Flags); }

	bool bCompression = false;
	bool bEncryption = false;

protected:
	bool SupportsCompression() override { return bCompression; }
	bool SupportsEncryption() const override { return bEncryption; }
};

// A fresh folder under the system's temporary folder, removed again at the end.
class FTempDemoFolder
{
public:
	FTempDemoFolder()
	{
		std::random_device Random;
		Path = std::filesystem::temp_directory_path() / ("replayformat-" + std::to_string(Random()) + "-" + std::to_string(Random()));
		std::filesystem::create_directories(Path);
	}
	~FTempDemoFolder()
	{
		std::error_code Ignored;
		std::filesystem::remove_all(Path, Ignored);
	}
	FString Get() const { return FString::FromUtf8((Path.string() + "/").c_str()); }
	FString File(const char* Name) const { return FString::FromUtf8((Path / Name).string().c_str()); }

private:
	std::filesystem::path Path;
};

struct FReadOutcome
{
	bool bResult = false;
	bool bArchiveError = false;
	FLocalFileReplayInfo Info;
	FSerializationInfo Serialization;
};

inline FReadOutcome ReadFromBytes(const FLocalFileNetworkReplayStreamer& Streamer, const TArray<uint8>& Bytes, EReadReplayInfoFlags Flags = EReadReplayInfoFlags::None)
{
	FReadOutcome Outcome;
	FMemoryReader Reader(Bytes);
	Outcome.bResult = Streamer.ReadReplayInfo(Reader, Outcome.Info, Outcome.Serialization, Flags);
	Outcome.bArchiveError = Reader.IsError();
	return Outcome;
}

// Sets a console variable for the life of the object.
class FScopedConsoleValue
{
public:
	FScopedConsoleValue(const TCHAR* Name, int32 Value) : Variable(IConsoleManager::Get().FindConsoleVariable(Name))
	{
		if (Variable)
		{
			Previous = Variable->GetInt();
			Variable->Set(Value);
		}
	}
	~FScopedConsoleValue()
	{
		if (Variable)
		{
			Variable->Set(Previous);
		}
	}
	bool IsValid() const { return Variable != nullptr; }

private:
	IConsoleVariable* Variable;
	int32 Previous = 0;
};

// Raises LogLocalFileReplay to Verbose for the life of the object.
class FScopedReplayLogVerbose
{
public:
	FScopedReplayLogVerbose() : Previous(LogLocalFileReplay.GetVerbosity()) { LogLocalFileReplay.SetVerbosity(ELogVerbosity::Verbose); }
	~FScopedReplayLogVerbose() { LogLocalFileReplay.SetVerbosity(Previous); }

private:
	ELogVerbosity::Type Previous;
};
