// The samples of the README and of the JSON schema are checked against the tool. The README's
// sample sessions are run and their output compared with what the tool prints now,
// so that the samples cannot drift from the tool. Only what differs from run to run is masked:
// the folder, dates, elapsed times and speeds. Every figure of the replay itself (chunk counts,
// sizes, frames, checkpoints, seeks) must match. Blocks whose commands carry a "#" comment
// (several terminals at once) are illustrations and are not run; a sample line "..." ends the
// comparison of that command's output.

#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <set>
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

namespace
{
	using FJson = nlohmann::json;

	// Every key path of a document ("replays[].name"); arrays contribute the keys of all their
	// elements.
	void CollectKeys(const FJson& Value, const std::string& Path, std::set<std::string>& Out)
	{
		if (Value.is_object())
		{
			for (auto It = Value.begin(); It != Value.end(); ++It)
			{
				const std::string Key = Path.empty() ? It.key() : Path + "." + It.key();
				Out.insert(Key);
				CollectKeys(It.value(), Key, Out);
			}
		}
		else if (Value.is_array())
		{
			for (const FJson& Element : Value)
			{
				CollectKeys(Element, Path + "[]", Out);
			}
		}
	}

	// What a document is a sample of: its "command", and its "format" where it has one (export's
	// two forms print different keys).
	std::string SampleKey(const FJson& Document)
	{
		const std::string Command = Document["command"].get<std::string>();
		return Document.contains("format") ? Command + ":" + Document["format"].get<std::string>() : Command;
	}

	// The JSON samples of docs/localreplay-json.md by SampleKey. In a block of one-line documents,
	// lines without a "command" belong to the last one that had one (the records that follow
	// export's first line).
	std::map<std::string, std::vector<FJson>> ReadJsonSamples(const std::string& Markdown)
	{
		std::map<std::string, std::vector<FJson>> Samples;
		const std::vector<std::string> Lines = FToolProcess::SplitLines(Markdown);
		for (size_t i = 0; i < Lines.size(); ++i)
		{
			if (Lines[i] != "```json")
			{
				continue;
			}
			std::string Block;
			std::vector<std::string> BlockLines;
			for (++i; i < Lines.size() && Lines[i] != "```"; ++i)
			{
				Block += Lines[i] + "\n";
				BlockLines.push_back(Lines[i]);
			}
			std::vector<FJson> Documents;
			const FJson Whole = FJson::parse(Block, nullptr, false);
			if (!Whole.is_discarded())
			{
				Documents.push_back(Whole);
			}
			else
			{
				// Several one-line documents.
				for (const std::string& Line : BlockLines)
				{
					const FJson One = FJson::parse(Line, nullptr, false);
					EXPECT_FALSE(One.is_discarded()) << "a JSON sample that does not parse: " << Line;
					Documents.push_back(One);
				}
			}
			std::string Key;
			for (const FJson& Document : Documents)
			{
				if (Document.is_object() && Document.contains("command"))
				{
					Key = SampleKey(Document);
				}
				if (Document.is_object() && !Key.empty())
				{
					Samples[Key].push_back(Document);
				}
			}
		}
		return Samples;
	}
}

TEST(JsonSchemaSamples, DocumentEveryKeyTheCommandsPrint)
{
	const std::map<std::string, std::vector<FJson>> Samples = ReadJsonSamples(FToolProcess::ReadFile(LOCALREPLAY_SOURCE_DIR "/docs/localreplay-json.md"));
	FToolProcess Tool;
	ASSERT_EQ(Tool.Run({"record", "match1", "--duration", "65s"}).ExitCode, 0);
	ASSERT_EQ(Tool.Run({"record", "spare", "--duration", "2s"}).ExitCode, 0);
	std::string Cut = FToolProcess::ReadFile(Tool.ReplayPath("match1"));
	Cut.resize(Cut.size() - 100);
	FToolProcess::WriteFile(Tool.GetWorkDir() + "/cut.replay", Cut);

	// One run per documented command, with the options that bring out its optional keys.
	const std::vector<std::pair<std::string, std::vector<std::string>>> Runs = {
		{"version", {"--json", "--version"}},
		{"record", {"--json", "record", "match2", "--duration", "3s"}},
		{"list", {"--json", "list"}},
		{"info", {"--json", "info", "match1"}},
		{"events", {"--json", "events", "match1"}},
		{"event-data", {"--json", "event-data", "match1_round1", "--out", "round1.json"}},
		{"verify", {"--json", "verify", "match1", "cut.replay"}},
		{"play", {"--json", "play", "match1", "--seek", "40s"}},
		{"watch", {"--json", "watch", "match1"}},
		{"recover", {"--json", "recover", "match1", "--dry-run"}},
		{"clip", {"--json", "clip", "match1", "--from", "35s", "--to", "50s", "-o", "highlight"}},
		{"convert", {"--json", "convert", "match1", "--compress", "-o", "match1z"}},
		{"export:jsonl", {"export", "match1", "--from", "20s", "--to", "40s"}},
		{"export:raw", {"--json", "export", "match1", "--raw", "-o", "match1.stream"}},
		{"timeline", {"--json", "timeline", "match1"}},
		{"keep", {"--json", "keep", "spare"}},
		{"set-friendly-name", {"--json", "set-friendly-name", "spare", "Grand final"}},
		{"rename", {"--json", "rename", "spare", "final"}},
		{"delete", {"--json", "delete", "final"}},
		{"demo", {"--json", "demo", "--duration", "1m"}},
	};
	for (const auto& [Command, Args] : Runs)
	{
		SCOPED_TRACE(Command);
		const FToolRun Result = Tool.Run(Args, 600.0);
		std::set<std::string> PrintedKeys;
		// One document, or one a line (export --jsonl).
		const FJson Printed = FJson::parse(Result.Out, nullptr, false);
		if (!Printed.is_discarded())
		{
			CollectKeys(Printed, "", PrintedKeys);
		}
		else
		{
			const std::vector<std::string> Lines = FToolProcess::SplitLines(Result.Out);
			ASSERT_GT(Lines.size(), 1u) << Result.Out << Result.Err;
			for (const std::string& Line : Lines)
			{
				const FJson One = FJson::parse(Line, nullptr, false);
				ASSERT_FALSE(One.is_discarded()) << Line << Result.Err;
				CollectKeys(One, "", PrintedKeys);
			}
		}
		// convert is documented as clip's keys.
		const auto Documented = Samples.find(Command == "convert" ? std::string("clip") : Command);
		std::set<std::string> DocumentedKeys;
		if (Command == "watch" && Documented == Samples.end())
		{
			// Documented as play's keys without those of play's own options and of seek.
			for (const FJson& Sample : Samples.at("play"))
			{
				CollectKeys(Sample, "", DocumentedKeys);
			}
			const std::set<std::string> PlayOnly = {"pace", "rate", "until_ms", "reached_until", "loops", "start_ms", "starts_at_checkpoint"};
			for (auto It = DocumentedKeys.begin(); It != DocumentedKeys.end();)
			{
				It = (PlayOnly.count(*It) > 0 || It->rfind("seek", 0) == 0) ? DocumentedKeys.erase(It) : std::next(It);
			}
		}
		else
		{
			if (Documented == Samples.end())
			{
				ADD_FAILURE() << "docs/localreplay-json.md has no sample of '" << Command << "'";
				continue;
			}
			for (const FJson& Sample : Documented->second)
			{
				CollectKeys(Sample, "", DocumentedKeys);
			}
		}
		std::vector<std::string> Undocumented;
		std::set_difference(PrintedKeys.begin(), PrintedKeys.end(), DocumentedKeys.begin(), DocumentedKeys.end(), std::back_inserter(Undocumented));
		// Keys inside arrays appear only when the array has elements (warnings, gaps), so only
		// the others must be printed.
		std::vector<std::string> NotPrinted;
		std::set_difference(DocumentedKeys.begin(), DocumentedKeys.end(), PrintedKeys.begin(), PrintedKeys.end(), std::back_inserter(NotPrinted));
		NotPrinted.erase(std::remove_if(NotPrinted.begin(), NotPrinted.end(), [](const std::string& Key) { return Key.find("[]") != std::string::npos; }), NotPrinted.end());
		EXPECT_TRUE(Undocumented.empty()) << "printed but not in the sample: " << ::testing::PrintToString(Undocumented);
		EXPECT_TRUE(NotPrinted.empty()) << "in the sample but not printed: " << ::testing::PrintToString(NotPrinted);
	}
}
