// The tool's log device. It replaces the host's stderr printer: lines are kept (so that a failed
// operation can show the module's own reason) and, with --verbose, echoed to stderr as they come.
//
// Threads: Serialize may be called from any thread (the module logs from workers too); the other
// members are for the main thread.
#pragma once

#include "CoreMinimal.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace LocalReplayTool
{
	struct FCapturedLogLine
	{
		uint64_t Sequence = 0;
		std::string Category;
		ELogVerbosity::Type Verbosity = ELogVerbosity::Log;
		std::string Message;
	};

	class FToolLog : public FOutputDevice
	{
	public:
		FToolLog();
		virtual ~FToolLog() override;
		FToolLog(const FToolLog&) = delete;
		FToolLog& operator=(const FToolLog&) = delete;

		// Echo lines at or above this verbosity to stderr (NoLogging: echo nothing).
		void SetEcho(ELogVerbosity::Type InEchoVerbosity);

		virtual void Serialize(const FLogLine& Line) override;

		// A point in the log; LinesSince returns what came after it.
		uint64_t Mark() const;
		// Kept lines (Warning and Error, the newest few hundred) logged after Mark.
		std::vector<FCapturedLogLine> ProblemsSince(uint64_t Mark) const;

		// "LogLocalFileReplay: Warning: text".
		static std::string Format(const FCapturedLogLine& Line);

	private:
		mutable std::mutex Mutex;
		uint64_t NextSequence = 1;
		std::deque<FCapturedLogLine> Problems;
		ELogVerbosity::Type EchoVerbosity = ELogVerbosity::NoLogging;
		bool bRestoreStandardError = true;
	};
}
