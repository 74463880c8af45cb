// The README's sample sessions are run and their output compared with what the tool prints now,
// so that the samples cannot drift from the tool. Only what differs from run to run is masked:
// the folder, dates, elapsed times and speeds. Every figure of the replay itself (chunk counts,
// sizes, frames, checkpoints, seeks) must match. Blocks whose commands carry a "#" comment
// (several terminals at once) are illustrations and are not run; a sample line "..." ends the
// comparison of that command's output.

#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace
{
	struct FSample
	{
		std::vector<std::string> Args;
		std::vector<std::string> Expected;
		int Line = 0;
	};

	std::vector<FSample> ReadSamples(const std::string& Markdown)
	{
		std::vector<FSample> Samples;
		const std::vector<std::string> Lines = FToolProcess::SplitLines(Markdown);
		for (size_t i = 0; i < Lines.size(); ++i)
		{
			if (Lines[i] != "```text")
			{
				continue;
			}
			std::vector<FSample> Block;
			bool bIllustration = false;
			size_t j = i + 1;
			for (; j < Lines.size() && Lines[j] != "```"; ++j)
			{
				const std::string& Line = Lines[j];
				if (Line.rfind("$ localreplay", 0) == 0)
				{
					bIllustration = bIllustration || Line.find('#') != std::string::npos;
					FSample Sample;
					Sample.Line = static_cast<int>(j + 1);
					std::istringstream Words(Line.substr(std::string("$ localreplay").size()));
					for (std::string Word; Words >> Word;)
					{
						Sample.Args.push_back(Word);
					}
					Block.push_back(Sample);
				}
				else if (!Block.empty())
				{
					Block.back().Expected.push_back(Line);
				}
			}
			i = j;
			if (!bIllustration)
			{
				Samples.insert(Samples.end(), Block.begin(), Block.end());
			}
		}
		for (FSample& Sample : Samples)
		{
			while (!Sample.Expected.empty() && Sample.Expected.back().empty())
			{
				Sample.Expected.pop_back();
			}
		}
		return Samples;
	}

	// What differs from run to run, masked; runs of spaces made one.
	std::string Masked(std::string Line)
	{
		static const std::regex Date(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d( [+-]\d\d:\d\d)?)");
		static const std::regex Rate(R"([\d.,]+ (B|KiB|MiB|GiB)/s\b)");
		static const std::regex RealTime(R"(\d+x real time)");
		// Elapsed times have at most two decimals ("99.4 ms", "1.25 s", "2 min 5 s"); replay
		// offsets such as "+10.000 s" have three and stay.
		static const std::regex Elapsed(R"((^|[^+\d.])(\d+ min \d+|\d+(\.\d{1,2})?) (us|ms|s)\b)");
		static const std::regex Spaces(R"( +)");
		Line = std::regex_replace(Line, Date, "DATE");
		Line = std::regex_replace(Line, Rate, "RATE");
		Line = std::regex_replace(Line, RealTime, "SPEED");
		Line = std::regex_replace(Line, Elapsed, "$1ELAPSED");
		return std::regex_replace(Line, Spaces, " ");
	}
}

TEST(ReadmeSamples, MatchWhatTheToolPrints)
{
	const std::string Readme = FToolProcess::ReadFile(LOCALREPLAY_SOURCE_DIR "/README.md");
	const std::vector<FSample> Samples = ReadSamples(Readme);
	ASSERT_GE(Samples.size(), 5u) << "the README's sample sessions were not found";

	FToolProcess Tool;
	for (const FSample& Sample : Samples)
	{
		std::string Command = "localreplay";
		for (const std::string& Arg : Sample.Args)
		{
			Command += " " + Arg;
		}
		SCOPED_TRACE("README.md:" + std::to_string(Sample.Line) + ": " + Command);
		const FToolRun Result = Tool.Run(Sample.Args, 600.0);
		ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
		std::string Out = Result.Out;
		for (size_t At = Out.find(Tool.GetWorkDir()); At != std::string::npos; At = Out.find(Tool.GetWorkDir(), At))
		{
			Out.replace(At, Tool.GetWorkDir().size(), "/home/me/game");
		}
		const std::vector<std::string> Actual = FToolProcess::SplitLines(Out);
		size_t Compared = 0;
		for (; Compared < Sample.Expected.size(); ++Compared)
		{
			if (Sample.Expected[Compared].rfind("...", 0) == 0)
			{
				break;
			}
			ASSERT_LT(Compared, Actual.size()) << "the tool printed fewer lines than the sample:\n" << Out;
			EXPECT_EQ(Masked(Actual[Compared]), Masked(Sample.Expected[Compared])) << "line " << Compared + 1 << " of the output";
		}
		if (Compared == Sample.Expected.size())
		{
			EXPECT_EQ(Actual.size(), Sample.Expected.size()) << "the tool printed more lines than the sample:\n" << Out;
		}
	}
}
