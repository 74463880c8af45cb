/*
 * Turns LOCALREPLAY_FILE_FAULTS into a fault-injecting file manager that stays installed as long
 * as the FToolFaults object lives. FromEnvironment parses the value, arms the faults and only then
 * installs the override; the destructor takes the override out and afterwards prints the calls
 * that were recorded.
 */
#include "host/ToolFaults.h"

#include "FaultInjectingFileManager.h"
#include "output/ToolOutput.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace LocalReplayTool
{
	struct FToolFaults::FImpl
	{
		FFaultInjectingFileManager Faults;
		// Declared after Faults, which it was built on: members are destroyed in reverse order, so
		// the override ends before the manager does.
		std::unique_ptr<FScopedFileManagerOverride> Installed;
		bool bCount = false;
		bool bTrace = false;
	};

	std::unique_ptr<FToolFaults> FToolFaults::FromEnvironment()
	{
		const char* Value = std::getenv("LOCALREPLAY_FILE_FAULTS");
		if (Value == nullptr || *Value == 0)
		{
			return nullptr;
		}
		auto Impl = std::make_unique<FImpl>();
		const std::string Text(Value);
		if (Text == "count" || Text == "trace")
		{
			Impl->bCount = true;
			Impl->bTrace = Text == "trace";
		}
		else
		{
			size_t End = 0;
			int First = -1;
			try
			{
				First = std::stoi(Text, &End);
			}
			catch (...)
			{
				First = -1;
			}
			// For "3+:full" stoi stops at End 1, Rest is "+:full" and Kind ":full": FailCalls gets
			// 3, -1 and DiskFull. A plain "3" gives 3, 1 and IOError.
			const std::string Rest = Text.substr(End);
			const bool bFromHereOn = !Rest.empty() && Rest[0] == '+';
			const std::string Kind = Rest.substr(bFromHereOn ? 1 : 0);
			if (First < 0 || (!Kind.empty() && Kind != ":full" && Kind != ":io"))
			{
				FToolOutput::ReportWarning("", "LOCALREPLAY_FILE_FAULTS='" + Text + "' is not 'count', 'trace' or 'N[+][:full]'; no faults");
				return nullptr;
			}
			Impl->Faults.FailCalls(First, bFromHereOn ? -1 : 1, Kind == ":full" ? EFileFault::DiskFull : EFileFault::IOError);
		}
		Impl->Installed = std::make_unique<FScopedFileManagerOverride>(Impl->Faults);
		return std::unique_ptr<FToolFaults>(new FToolFaults(std::move(Impl)));
	}

	FToolFaults::FToolFaults(std::unique_ptr<FImpl> InImpl) : Impl(std::move(InImpl)) {}

	FToolFaults::~FToolFaults()
	{
		Impl->Installed.reset();
		if (Impl->bTrace)
		{
			const TArray<FFileCall> Calls = Impl->Faults.GetCalls();
			for (int32 Index = 0; Index < Calls.Num(); ++Index)
			{
				std::fprintf(stderr, "localreplay: file-system call %d: %s %s\n", Index, LexToString(Calls[Index].Op), Calls[Index].Path.ToUtf8().c_str());
			}
		}
		if (Impl->bCount)
		{
			std::fprintf(stderr, "localreplay: file-system calls: %d\n", Impl->Faults.GetTotalCallCount());
		}
	}
}
