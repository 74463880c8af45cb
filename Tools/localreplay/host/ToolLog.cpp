/*
 * Takes the place of the log's own stderr printing for as long as the object lives, and puts the
 * earlier setting back at the end. Each line gets the next sequence number under the mutex, and
 * warnings or worse also enter a bounded queue. A caller takes Mark before an operation and hands
 * it to ProblemsSince afterwards to get what went wrong in between.
 */
#include "host/ToolLog.h"

#include "output/ToolOutput.h"
#include "output/ToolProgress.h"

#include <cstdio>

namespace LocalReplayTool
{
	namespace
	{
		// Enough to show why the last operation failed, bounded for long verbose runs.
		constexpr size_t MaxKeptProblems = 400;
	}

	FToolLog::FToolLog()
		: bRestoreStandardError(GLog().IsStandardErrorEnabled())
	{
		GLog().SetStandardErrorEnabled(false);
		GLog().AddOutputDevice(this);
	}

	FToolLog::~FToolLog()
	{
		GLog().RemoveOutputDevice(this);
		GLog().SetStandardErrorEnabled(bRestoreStandardError);
	}

	void FToolLog::SetEcho(ELogVerbosity::Type InEchoVerbosity)
	{
		std::lock_guard Lock(Mutex);
		EchoVerbosity = InEchoVerbosity;
	}

	void FToolLog::Serialize(const FLogLine& Line)
	{
		FCapturedLogLine Captured;
		Captured.Category = Line.Category.ToUtf8();
		Captured.Verbosity = Line.Verbosity;
		Captured.Message = Line.Message.ToUtf8();

		bool bEcho = false;
		{
			std::lock_guard Lock(Mutex);
			Captured.Sequence = NextSequence++;
			bEcho = Line.Verbosity != ELogVerbosity::NoLogging && Line.Verbosity <= EchoVerbosity;
			if (Line.Verbosity <= ELogVerbosity::Warning)
			{
				Problems.push_back(Captured);
				if (Problems.size() > MaxKeptProblems)
				{
					Problems.pop_front();
				}
			}
		}
		// Printed after Mutex is released, because ShownPaths and WithTerminal take locks of their
		// own and the write may be slow. Echoes from two threads can therefore appear out of
		// sequence order.
		if (bEcho)
		{
			const std::string Text = ShownPaths(Format(Captured) + "\n");
			FProgressBar::WithTerminal([&] { std::fputs(Text.c_str(), stderr); });
		}
	}

	uint64_t FToolLog::Mark() const
	{
		std::lock_guard Lock(Mutex);
		// This is the number the next line will get, so ProblemsSince compares with >=.
		return NextSequence;
	}

	std::vector<FCapturedLogLine> FToolLog::ProblemsSince(uint64_t InMark) const
	{
		std::lock_guard Lock(Mutex);
		std::vector<FCapturedLogLine> Out;
		for (const FCapturedLogLine& Line : Problems)
		{
			if (Line.Sequence >= InMark)
			{
				Out.push_back(Line);
			}
		}
		return Out;
	}

	std::string FToolLog::Format(const FCapturedLogLine& Line)
	{
		return Line.Category + ": " + FString(ToString(Line.Verbosity)).ToUtf8() + ": " + Line.Message;
	}
}
