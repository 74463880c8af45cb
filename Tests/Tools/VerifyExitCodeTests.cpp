// verify and info on files made byte by byte: exit 1 exactly when the module's reader refuses a
// file, findings as warnings (exit 0, or 1 with --strict), and info of a damaged file showing what
// was read before the problem.

#include "ReplayFileBuilder.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using FJson = nlohmann::json;

namespace
{
	// Passes the length explicitly, so zero bytes in the replay do not end the string early.
	std::string ToBytes(const TArray<uint8>& Bytes) { return std::string(reinterpret_cast<const char*>(Bytes.GetData()), static_cast<size_t>(Bytes.Num())); }

	// A plain version-5 sample: no decoded sizes, so nothing to note.
	FReplayFileBuilder CleanSample() { return MakeSampleReplay(5); }

	// GoogleTest builds a new fixture for each test, so each one gets its own FToolProcess and
	// with it an empty folder that disappears afterwards.
	class VerifyExitCodeTest : public ::testing::Test
	{
	protected:
		FToolProcess Tool;

		std::string Write(const std::string& Name, const std::string& Bytes) const
		{
			const std::string Path = Tool.GetWorkDir() + "/" + Name + ".replay";
			FToolProcess::WriteFile(Path, Bytes);
			return Path;
		}
	};

	// Each case is checked three ways: plain verify, verify with --strict, and the JSON report,
	// whose fields must agree with the two exit codes.
	TEST_F(VerifyExitCodeTest, ExitOneExactlyWhenTheReaderRefusesTheFile)
	{
		struct FCase
		{
			const char* Name;
			// A function rather than ready bytes, so a case's file is built inside the loop, under
			// its own SCOPED_TRACE.
			std::function<std::string()> Make;
			int Exit;
			int StrictExit;
			// In stdout (the file's lines) or stderr.
			const char* Text;
		};
		// The rows fall into three groups: 0/0 has nothing to report, 0/1 has a finding that
		// counts only under --strict, and 1/1 is refused either way. live-torn and complete-torn
		// hold the same cut chunk and differ in bIsLive alone, which turns the refusal into a
		// warning. The 52 in the expected message is the chunk's declared size, 12 more than its
		// 40-byte payload.
		const FCase Cases[] = {
			{"clean", [] { return ToBytes(CleanSample().Build()); }, 0, 0, "ok"},
			{"reversed", [] { FReplayFileBuilder B = CleanSample(); B.AddDataChunk(9000, 8990, FReplayFileBuilder::Payload(4)); return ToBytes(B.Build()); }, 0, 1,
				"warning: at offset"},
			{"late", [] { FReplayFileBuilder B = CleanSample(); B.AddDataChunk(9000, 9500, FReplayFileBuilder::Payload(4)); return ToBytes(B.Build()); }, 0, 1,
				"data chunk 2 ends at 9500 ms, after the replay's length of 9000 ms"},
			{"decoded-size", [] { return ToBytes(MakeSampleReplay(7).Build()); }, 0, 1, "its decoded size 75 differs from its stored size 60"},
			{"live-torn", [] {
				 FReplayFileBuilder B = CleanSample();
				 B.bIsLive = true;
				 B.AddDataChunk(9000, 9500, FReplayFileBuilder::Payload(40));
				 B.CutLastChunkBody(10);
				 return ToBytes(B.Build());
			 },
				0, 1, "its last chunk, at offset"},
			{"complete-torn", [] {
				 FReplayFileBuilder B = CleanSample();
				 B.AddDataChunk(9000, 9500, FReplayFileBuilder::Payload(40));
				 B.CutLastChunkBody(10);
				 return ToBytes(B.Build());
			 },
				1, 1, "ReadReplayInfo: Invalid chunk size: 52"},
			{"duplicate-id", [] { FReplayFileBuilder B = CleanSample(); B.AddCheckpointChunk(u"Checkpoint1", u"checkpoint", u"2", 9000, 9000, {}); return ToBytes(B.Build()); }, 1, 1,
				"ReadReplayInfo: Found duplicate checkpoint id: Checkpoint1"},
			{"no-header", [] { FReplayFileBuilder B(7); B.AddDataChunk(0, 10, FReplayFileBuilder::Payload(2)); return ToBytes(B.Build()); }, 1, 1, "the file has no header chunk"},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.Name);
			const std::string Bytes = Case.Make();
			const std::string Path = Write(Case.Name, Bytes);

			const FToolRun Plain = Tool.Run({"verify", Path});
			EXPECT_EQ(Plain.ExitCode, Case.Exit) << Plain.Out << Plain.Err;
			// Both streams are joined because a case's text may appear in either.
			EXPECT_NE((Plain.Out + Plain.Err).find(Case.Text), std::string::npos) << Plain.Out << Plain.Err;
			EXPECT_EQ(Plain.Out.find("BAD") != std::string::npos, Case.Exit != 0) << Plain.Out;

			const FToolRun Strict = Tool.Run({"verify", "--strict", Path});
			EXPECT_EQ(Strict.ExitCode, Case.StrictExit) << Strict.Out << Strict.Err;

			const FToolRun Json = Tool.Run({"--json", "verify", Path});
			// The last argument turns exceptions off: bad JSON gives a discarded value, which the
			// assertion must catch before the fields are read.
			const FJson Report = FJson::parse(Json.Out, nullptr, false);
			ASSERT_FALSE(Report.is_discarded()) << Json.Out;
			EXPECT_EQ(Report["ok"], Case.Exit == 0);
			EXPECT_EQ(Report["strict"], false);
			const FJson& File = Report["files"][0];
			EXPECT_EQ(File["problems"].empty(), Case.Exit == 0);
			bool bAnyFinding = false;
			for (const FJson& Warning : File["warnings"])
			{
				bAnyFinding = bAnyFinding || Warning["finding"].get<bool>();
			}
			// Strict failure must follow from the report itself: either a problem or a warning
			// marked as a finding. For "reversed" there are no problems but one finding, so 1 is
			// expected; "clean" has neither, so 0. A warning without that mark must not change the
			// exit code.
			EXPECT_EQ(bAnyFinding || !File["problems"].empty(), Case.StrictExit != 0) << File.dump();
			// Compared after all three runs: verify must leave the file byte for byte as it was.
			EXPECT_EQ(FToolProcess::ReadFile(Path), Bytes);
		}
	}

	TEST_F(VerifyExitCodeTest, InfoOfADamagedFileShowsWhatWasReadThenTheProblem)
	{
		FReplayFileBuilder Builder = CleanSample();
		// The size before the append is where the next chunk will start, so it is the offset the
		// error has to name. Taking it after AddCheckpointChunk would give the end of the file
		// instead.
		const int64_t Offset = Builder.Build().Num();
		Builder.AddCheckpointChunk(u"Checkpoint1", u"checkpoint", u"2", 9000, 9000, {});
		const std::string Path = Write("damaged", ToBytes(Builder.Build()));

		const FToolRun Text = Tool.Run({"info", Path});
		EXPECT_EQ(Text.ExitCode, 1);
		EXPECT_NE(Text.Out.find("Sample match"), std::string::npos) << Text.Out;
		// The offending chunk is counted too: the sample's seven chunks plus the duplicate make 8,
		// which is why its zero-based index below is 7.
		EXPECT_NE(Text.Out.find("Chunks      8"), std::string::npos) << Text.Out;
		// The reason goes to stderr, while stdout keeps the part that could be read.
		EXPECT_NE(Text.Err.find("at offset " + std::to_string(Offset) + ": ReadReplayInfo: Found duplicate checkpoint id: Checkpoint1"), std::string::npos) << Text.Err;

		const FToolRun Json = Tool.Run({"--json", "info", Path});
		EXPECT_EQ(Json.ExitCode, 1);
		const FJson Document = FJson::parse(Json.Out, nullptr, false);
		ASSERT_FALSE(Document.is_discarded()) << Json.Out;
		EXPECT_EQ(Document["ok"], false);
		EXPECT_EQ(Document["chunks"].size(), 8u);
		// Asserted rather than expected, because the next line takes element 0.
		ASSERT_EQ(Document["problems"].size(), 1u);
		const FJson& Problem = Document["problems"][0];
		EXPECT_EQ(Problem["offset"], Offset);
		EXPECT_EQ(Problem["kind"], "DuplicateCheckpointId");
		EXPECT_EQ(Problem["chunk_index"], 7);
		EXPECT_EQ(Problem["chunk_kind"], "Checkpoint");
		// A problem that stops the reader is kept apart from findings, which fail a file only
		// under --strict.
		EXPECT_EQ(Problem["finding"], false);

		// A file that is no replay at all shows nothing but the reason.
		const FToolRun Foreign = Tool.Run({"info", Write("foreign", "not a replay at all")});
		EXPECT_EQ(Foreign.ExitCode, 1);
		EXPECT_EQ(Foreign.Out, "");
		EXPECT_NE(Foreign.Err.find("not a replay file"), std::string::npos) << Foreign.Err;
	}

	TEST_F(VerifyExitCodeTest, ARecordingCutWhileLiveVerifiesUpToItsLastCompleteChunk)
	{
		// Asserted because the rest of the test edits the file that this command leaves in the
		// default replay folder.
		ASSERT_EQ(Tool.Run({"record", "cut", "--duration", "40s"}).ExitCode, 0);
		std::string Bytes = FToolProcess::ReadFile(Tool.ReplayPath("cut"));
		// A version-7 head with one custom version: magic, version, 24 bytes of versions, three
		// numbers and the 518-byte name come before the live flag.
		const size_t LiveFlag = 8 + 24 + 12 + 518;
		ASSERT_GT(Bytes.size(), LiveFlag + 4);
		// Checks the computed offset, 562, before anything is patched: a finished recording must
		// hold four zero bytes there. If the head's layout changes, the test stops here instead of
		// altering some other field.
		ASSERT_EQ(Bytes.substr(LiveFlag, 4), std::string(4, '\0'));
		Bytes[LiveFlag] = 1;
		// Dropping the last 100 bytes leaves the file's tail incomplete, as if recording had
		// stopped in the middle of a write.
		Bytes.resize(Bytes.size() - 100);
		const std::string Path = Write("cut-live", Bytes);

		const FToolRun Plain = Tool.Run({"--json", "verify", Path});
		EXPECT_EQ(Plain.ExitCode, 0) << Plain.Out << Plain.Err;
		const FJson Report = FJson::parse(Plain.Out, nullptr, false);
		ASSERT_FALSE(Report.is_discarded()) << Plain.Out;
		// The kind is searched for among the warnings, so other warnings may stand beside it in
		// any order.
		bool bTorn = false;
		for (const FJson& Warning : Report["files"][0]["warnings"])
		{
			bTorn = bTorn || Warning["kind"] == "TornTail";
		}
		EXPECT_TRUE(bTorn) << Plain.Out;
		EXPECT_EQ(Tool.Run({"info", Path}).ExitCode, 0);
		// The torn tail counts as a finding, so the file that passes the plain check fails the
		// strict one.
		EXPECT_EQ(Tool.Run({"verify", "--strict", Path}).ExitCode, 1);

		// The same bytes marked complete are damage.
		Bytes[LiveFlag] = 0;
		EXPECT_EQ(Tool.Run({"verify", Write("cut-complete", Bytes)}).ExitCode, 1);
	}
}
