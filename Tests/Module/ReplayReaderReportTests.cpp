// The reader's problem report: every refusal and finding with its offset, chunk, severity and
// text (the log's, where the log has one), and the torn tail of a live file.
#include "HAL/FileManager.h"
#include "LocalFileReplayReader.h"
#include "LogCapture.h"
#include "ReplayFormatTestHelpers.h"
#include "ReplayInfoInvariants.h"

#include <functional>

namespace
{
	using EKind = ELocalFileReplayProblemKind;
	using ESeverity = ELocalFileReplayProblemSeverity;

	// What one read produced. The archive's error state is copied because the reader itself is
	// gone when ReadWithReport returns.
	struct FReportOutcome
	{
		bool bResult = false;
		bool bArchiveError = false;
		FLocalFileReplayInfo Info;
		FLocalFileReplayReport Report;
	};

	FReportOutcome ReadWithReport(const TArray<uint8>& Bytes, EReadReplayInfoFlags Flags = EReadReplayInfoFlags::None)
	{
		FReportOutcome Outcome;
		FMemoryReader Reader(Bytes);
		FLocalFileReplaySerializationInfo Serialization;
		FLocalFileReplayReadOptions Options;
		Options.Flags = Flags;
		// Everything passed in is new for this call, so one read cannot leave problems or chunks
		// behind for the next. The file's serialization data is needed by Read but not by these
		// tests, and is dropped.
		Outcome.bResult = FLocalFileReplayReader(Options).Read(Reader, Outcome.Info, Serialization, &Outcome.Report);
		Outcome.bArchiveError = Reader.IsError();
		return Outcome;
	}

	// Where the next chunk of a well-formed builder starts: the end of the file so far.
	int64 NextChunkOffset(const FReplayFileBuilder& Builder) { return Builder.Build().Num(); }

	class ReplayReaderReportTest : public ::testing::Test
	{
	protected:
		FLogCapture Log;
	};

	TEST_F(ReplayReaderReportTest, EachProblemHasItsOffsetChunkSeverityAndText)
	{
		struct FExpected
		{
			EKind Kind;
			ESeverity Severity;
			int64 Offset;
			int32 ChunkIndex;
			// Left unset for a problem that belongs to no chunk, such as one in the head;
			// ChunkIndex is then INDEX_NONE.
			std::optional<uint32> ChunkKind;
			FString Reason;
			// The log's verbosity for the text; -1 when the log does not show it.
			int32 LogVerbosity;
		};
		struct FCase
		{
			const char* What;
			// Damages the builder and returns what the reader should report. Both are done in one
			// function because offsets depend on the file being built: the appended chunk's offset
			// has to be taken before it is added.
			std::function<FExpected(FReplayFileBuilder&)> Edit;
		};
		// The sample has 7 chunks; an appended one is chunk 7.
		const FCase Cases[] = {
			{"wrong magic", [](FReplayFileBuilder& B) { B.MagicWord = 0x1CA2E27E; return FExpected{EKind::NotAReplay, ESeverity::Unreadable, 0, INDEX_NONE, std::nullopt,
				u"not a replay file: it starts with 0x1CA2E27E instead of 0x1CA2E27F", -1}; }},
			{"newer custom version", [](FReplayFileBuilder& B) { B.CustomVersions = {{FReplayFileBuilder::LocalFileReplayGuid(), 8}}; return FExpected{EKind::CustomVersion, ESeverity::Unreadable, 8,
				INDEX_NONE, std::nullopt, u"Replay was saved with a newer custom version than the current. Tag 95A4F03E7E0B49E4BA43D35694FF87D9 Name 'LocalFileReplay' ReplayVersion 8  MaxExpected 7",
				ELogVerbosity::Error}; }},
			{"key longer than the limit", [](FReplayFileBuilder& B) { B.KeyCountOverride = 4097; return FExpected{EKind::EncryptionKeySize, ESeverity::Unreadable, B.BuildHead().Num() - 4,
				INDEX_NONE, std::nullopt, u"ReadReplayInfo: Serialized an invalid encryption key size: 4097", ELogVerbosity::Error}; }},
			{"complete, encrypted, no key", [](FReplayFileBuilder& B) { B.bEncrypted = true; return FExpected{EKind::MissingEncryptionKey, ESeverity::Unreadable, B.BuildHead().Num() - 8,
				INDEX_NONE, std::nullopt, u"ReadReplayInfo: Completed replay is marked encrypted but has no key!", ELogVerbosity::Error}; }},
			{"chunk past the end", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddClearedChunk(4); B.SetLastChunkSizeWord(5);
				// The chunk has a body of 4 bytes but claims 5, one more than the file has left.
				return FExpected{EKind::ChunkSize, ESeverity::Unreadable, At, 7, 0xFFFFFFFFu, u"ReadReplayInfo: Invalid chunk size: 5", ELogVerbosity::Error}; }},
			{"second header chunk", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddHeaderChunk(FReplayFileBuilder::Payload(3));
				// This sample is a complete replay. In a live one a second header chunk with
				// content is accepted and replaces the first, as a test further down shows.
				return FExpected{EKind::MultipleHeaders, ESeverity::Unreadable, At, 7, 0u, u"ReadReplayInfo: Found multiple header chunks", ELogVerbosity::Error}; }},
			{"data stored size past the end", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddDataChunk(9000, 9100, FReplayFileBuilder::Payload(8));
				// A data chunk has 16 bytes of fields before its stored bytes. Cutting the body to
				// 20 and correcting the size word leaves a chunk that fits the file, but with 4
				// bytes where its own field promises 8.
				B.CutLastChunkBody(20); B.SetLastChunkSizeWord(20);
				return FExpected{EKind::DataChunkDiskSize, ESeverity::Unreadable, At, 7, 1u, u"ReadReplayInfo: Invalid stream chunk disk size: 8", ELogVerbosity::Error}; }},
			{"fields run past the end", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddRawChunk(1, FReplayFileBuilder::Payload(5));
				// Five bytes cannot hold the 16 bytes of fields of a data chunk, so the read runs
				// out in the middle of them.
				return FExpected{EKind::ArchiveError, ESeverity::Unreadable, At, 7, 1u, u"ReadReplayInfo: Archive error after parsing chunk", ELogVerbosity::Error}; }},
			{"overlapping data chunks", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddDataChunk(8999, 9500, FReplayFileBuilder::Payload(4));
				// It starts 1 ms before the 9000 ms at which the data so far ends. The cases below
				// start at 9000 and are not reported as overlapping.
				return FExpected{EKind::OverlappingDataChunks, ESeverity::Unreadable, At, 7, 1u, u"ReadReplayInfo: Found overlapping data chunks", ELogVerbosity::Error}; }},
			{"duplicate checkpoint id", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddCheckpointChunk(u"CHECKPOINT0", u"checkpoint", u"2", 9000, 9000, {});
				return FExpected{EKind::DuplicateCheckpointId, ESeverity::Unreadable, At, 7, 2u, u"ReadReplayInfo: Found duplicate checkpoint id: CHECKPOINT0", ELogVerbosity::Error}; }},
			{"unknown chunk kind", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddRawChunk(7, FReplayFileBuilder::Payload(3));
				return FExpected{EKind::UnknownChunkKind, ESeverity::Finding, At, 7, 7u, u"ReadReplayInfo: Unhandled file chunk type: 7", ELogVerbosity::Warning}; }},
			{"reversed data chunk", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddDataChunk(9000, 8990, FReplayFileBuilder::Payload(4));
				// The text counts data chunks alone, and the sample has two, so this is data chunk
				// 2. ChunkIndex counts chunks of all kinds, which makes the same chunk 7.
				return FExpected{EKind::ReversedTimeRange, ESeverity::Finding, At, 7, 1u, u"data chunk 2 starts at 9000 ms, after it ends at 8990 ms", -1}; }},
			{"data chunk past the length", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddDataChunk(9000, 9500, FReplayFileBuilder::Payload(4));
				return FExpected{EKind::TimePastLength, ESeverity::Finding, At, 7, 1u, u"data chunk 2 ends at 9500 ms, after the replay's length of 9000 ms", -1}; }},
			{"event past the length", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddEventChunk(u"Sample_Late", u"Kills", u"", 9001, 9001, {});
				// One millisecond past the length is enough. The checkpoint in the next case lies
				// exactly at 9000 ms and is not late.
				return FExpected{EKind::TimePastLength, ESeverity::Finding, At, 7, 3u, u"event 1 ('Sample_Late') is at 9001 ms, after the replay's length of 9000 ms", -1}; }},
			{"checkpoint metadata names no data chunk", [](FReplayFileBuilder& B) { const int64 At = NextChunkOffset(B); B.AddCheckpointChunk(u"checkpoint2", u"checkpoint", u"x", 9000, 9000, {});
				return FExpected{EKind::CheckpointMetadata, ESeverity::Finding, At, 7, 2u, u"checkpoint 2 ('checkpoint2'): its metadata 'x' names no data chunk", -1}; }},
			{"no header chunk", [](FReplayFileBuilder& B) { B = FReplayFileBuilder(7); B.AddDataChunk(0, 10, FReplayFileBuilder::Payload(2));
				// The builder is replaced by one without a header chunk. That a header is missing
				// is known just when the whole file has been walked, so the offset is the file's
				// end and no chunk is named.
				return FExpected{EKind::MissingHeader, ESeverity::Unreadable, B.Build().Num(), INDEX_NONE, std::nullopt, u"the file has no header chunk", -1}; }},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			FReplayFileBuilder Builder = MakeSampleReplay(7);
			// Edit has to run before Build below, since it changes the builder that the file is
			// made from.
			const FExpected Expected = Case.Edit(Builder);
			Log.Clear();

			const FReportOutcome Outcome = ReadWithReport(Builder.Build());

			const FLocalFileReplayProblem* Problem = Outcome.Report.Find(Expected.Kind);
			ASSERT_NE(Problem, nullptr);
			EXPECT_EQ(Problem->Severity, Expected.Severity);
			EXPECT_EQ(Problem->Offset, Expected.Offset);
			EXPECT_EQ(Problem->ChunkIndex, Expected.ChunkIndex);
			EXPECT_EQ(Problem->ChunkKind, Expected.ChunkKind);
			EXPECT_EQ(Problem->Reason, Expected.Reason);
			if (Expected.LogVerbosity >= 0)
			{
				EXPECT_EQ(Log.Count(Expected.Reason, Expected.LogVerbosity), 1);
			}
			else
			{
				// Problems without a log verbosity must stay out of the log altogether, at
				// whatever level.
				EXPECT_EQ(Log.Count(Expected.Reason), 0);
			}
			// The file reads exactly when the report holds no refusal, and the refusal is this one.
			const bool bRefused = Expected.Severity == ESeverity::Unreadable;
			EXPECT_EQ(Outcome.bResult, !bRefused);
			EXPECT_EQ(Outcome.Report.IsReadable(), !bRefused);
			EXPECT_EQ(Outcome.Report.FindRefusal(), bRefused ? Problem : nullptr);
			EXPECT_EQ(Outcome.Report.FileSize, Builder.Build().Num());
		}
	}

	// Long runs of data chunks are read on a path of their own: a fault among them, well past the
	// first few hundred chunks and in the middle of a read block, is found at its chunk as
	// anywhere else, and what lies around it is indexed in full.
	TEST_F(ReplayReaderReportTest, AFaultInALongRunOfDataChunksIsFoundAtItsChunk)
	{
		constexpr int32 LeadingChunks = 700;
		constexpr int32 Trailing = 60;
		// 7000 ms, where the last leading chunk (6990 to 7000) ends. A fault chunk starting here
		// touches it without overlapping; the overlap case starts at 6995 instead.
		constexpr uint32 FaultTime = LeadingChunks * 10;
		struct FCase
		{
			const char* What;
			EKind Kind;
			ESeverity Severity;
			// A fault that only the file's end can have: nothing is appended after it.
			bool bLast;
			bool bLive;
			// Appends the fault right behind the leading chunks, so all cases share one expected
			// offset and one expected chunk index.
			std::function<void(FReplayFileBuilder&)> Edit;
		};
		const FCase Cases[] = {
			{"negative decoded size", EKind::DataChunkMemorySize, ESeverity::Unreadable, false, false,
				[](FReplayFileBuilder& B) { B.AddDataChunk(FaultTime, FaultTime + 10, FReplayFileBuilder::Payload(8), -1); }},
			{"overlapping the one before", EKind::OverlappingDataChunks, ESeverity::Unreadable, false, false,
				[](FReplayFileBuilder& B) { B.AddDataChunk(FaultTime - 5, FaultTime + 10, FReplayFileBuilder::Payload(8)); }},
			{"reversed", EKind::ReversedTimeRange, ESeverity::Finding, false, false, [](FReplayFileBuilder& B) { B.AddDataChunk(FaultTime + 10, FaultTime, FReplayFileBuilder::Payload(8)); }},
			{"decoded size differs", EKind::DecodedSizeMismatch, ESeverity::Finding, false, false,
				[](FReplayFileBuilder& B) { B.AddDataChunk(FaultTime, FaultTime + 10, FReplayFileBuilder::Payload(8), 9); }},
			{"unknown kind", EKind::UnknownChunkKind, ESeverity::Finding, false, false, [](FReplayFileBuilder& B) { B.AddRawChunk(7, FReplayFileBuilder::Payload(3)); }},
			{"stored size past the end", EKind::DataChunkDiskSize, ESeverity::Unreadable, true, false, [](FReplayFileBuilder& B) {
				 // As in the table of the test above: 16 bytes of fields and 4 stored ones remain,
				 // where the field still says 8. The corrected size word keeps the chunk itself
				 // within the file.
				 B.AddDataChunk(FaultTime, FaultTime + 10, FReplayFileBuilder::Payload(8));
				 B.CutLastChunkBody(20);
				 B.SetLastChunkSizeWord(20);
			 }},
			{"torn live tail", EKind::TornTail, ESeverity::Finding, true, true, [](FReplayFileBuilder& B) {
				 // Here the size word is left as it was, at 80 for 16 bytes of fields and 64
				 // stored ones, while 20 follow. The chunk runs past the end, which a live file
				 // may do.
				 B.AddDataChunk(FaultTime, FaultTime + 10, FReplayFileBuilder::Payload(64));
				 B.CutLastChunkBody(20);
			 }},
		};
		FReplayFileBuilder Leading(7);
		// 7700 ms, beyond the end of the last trailing chunk at 7620, so no chunk adds a finding
		// about the length.
		Leading.LengthInMS = (LeadingChunks + Trailing + 10) * 10;
		Leading.AddHeaderChunk(FReplayFileBuilder::Payload(50));
		for (int32 Index = 0; Index < LeadingChunks; ++Index)
		{
			// Seven checkpoints, at 0 to 600, break up the run of data chunks. With the header and
			// 700 data chunks that makes 708 chunks, so the fault is chunk 708.
			if (Index % 100 == 0)
			{
				Leading.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index), u"checkpoint", FString::Printf(u"%d", Index), Index * 10, Index * 10, FReplayFileBuilder::Payload(8));
			}
			// Stored sizes go from 200 to 212 and round again, so chunks do not start at regular
			// distances and meet the borders of read blocks in different ways.
			Leading.AddDataChunk(Index * 10, Index * 10 + 10, FReplayFileBuilder::Payload(200 + Index % 13));
		}
		const int64 At = NextChunkOffset(Leading);
		// Makes sure that the fault lies more than 128 KiB into the file, should the sizes above
		// be changed.
		ASSERT_GT(At, 2 * 64 * 1024);
		const int32 FaultChunk = Leading.ExpectedInfo().Chunks.Num();
		const FTempDemoFolder Folder;
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			// Works on a copy, so the long run is built once and the fault of one case does not
			// reach the next.
			FReplayFileBuilder Builder = Leading;
			Builder.bIsLive = Case.bLive;
			int32 GoodData = LeadingChunks;
			Case.Edit(Builder);
			// GoodData grows along with the chunks appended: 760 when the trailing chunks follow,
			// 700 when the fault has to stay last.
			for (int32 Index = 0; Index < Trailing && !Case.bLast; ++Index, ++GoodData)
			{
				// Starts at 7020 ms, behind the fault chunk's times, which go up to 7010 even when
				// reversed. The trailing chunks therefore add no overlap of their own.
				const uint32 Time = FaultTime + 20 + Index * 10;
				Builder.AddDataChunk(Time, Time + 10, FReplayFileBuilder::Payload(8 + Index % 13));
			}
			Log.Clear();

			const TArray<uint8> Bytes = Builder.Build();
			const FReportOutcome Outcome = ReadWithReport(Bytes);
			const bool bRefused = Case.Severity == ESeverity::Unreadable;
			const FLocalFileReplayProblem* Problem = Outcome.Report.Find(Case.Kind);
			ASSERT_NE(Problem, nullptr);
			// A refusal is logged once as an error. A finding may be logged at a lower level or
			// not at all, but not as an error.
			EXPECT_EQ(Log.Count(Problem->Reason, ELogVerbosity::Error), bRefused ? 1 : 0);
			{
				// A file reader hands the walk its bytes in blocks of its own, the fault inside one.
				ASSERT_TRUE(FReplayFileBuilder::WriteBytesToFile(Folder.File("long.replay"), Bytes));
				// The reader is closed at the end of this block, before the next case writes
				// another file under the same name.
				const std::unique_ptr<FArchive> File = IFileManager::Get().CreateFileReader(Folder.File("long.replay"));
				ASSERT_NE(File, nullptr);
				FReportOutcome FromFile;
				FLocalFileReplaySerializationInfo Serialization;
				FromFile.bResult = FLocalFileReplayReader(FLocalFileReplayReadOptions()).Read(*File, FromFile.Info, Serialization, &FromFile.Report);
				EXPECT_EQ(FromFile.bResult, Outcome.bResult);
				EXPECT_EQ(FromFile.Info, Outcome.Info);
				// The loop below indexes both lists by the same number, so a difference in length
				// has to stop the test here.
				ASSERT_EQ(FromFile.Report.Problems.Num(), Outcome.Report.Problems.Num());
				for (int32 Index = 0; Index < Outcome.Report.Problems.Num(); ++Index)
				{
					EXPECT_EQ(FromFile.Report.Problems[Index].Kind, Outcome.Report.Problems[Index].Kind);
					EXPECT_EQ(FromFile.Report.Problems[Index].Offset, Outcome.Report.Problems[Index].Offset);
					EXPECT_EQ(FromFile.Report.Problems[Index].Reason, Outcome.Report.Problems[Index].Reason);
				}
			}

			EXPECT_EQ(Problem->Severity, Case.Severity);
			EXPECT_EQ(Problem->Offset, At);
			EXPECT_EQ(Problem->ChunkIndex, FaultChunk);
			EXPECT_EQ(Outcome.bResult, !bRefused);
			EXPECT_EQ(Outcome.Report.FindRefusal(), bRefused ? Problem : nullptr);
			if (!bRefused)
			{
				// Every good chunk, and a data chunk with a mere finding, is in the index.
				const bool bFaultIsData = Case.Kind != EKind::UnknownChunkKind && Case.Kind != EKind::TornTail;
				// With a reversed chunk that is 760 + 1 = 761, with an unknown chunk 760, and with
				// a torn tail 700.
				EXPECT_EQ(Outcome.Info.DataChunks.Num(), GoodData + (bFaultIsData ? 1 : 0));
				EXPECT_EQ(FindReplayInfoFault(Outcome.Info, Bytes.Num(), false), FString());
				// The torn case is left out because the builder still has the cut chunk, which the
				// reader's index must not contain.
				if (Case.Kind != EKind::TornTail)
				{
					EXPECT_EQ(Outcome.Info, Builder.ExpectedInfo());
				}
			}
		}
	}

	TEST_F(ReplayReaderReportTest, AWellFormedFileHasAnEmptyReport)
	{
		for (uint32 Version : {1u, 4u, 5u})
		{
			const FReportOutcome Outcome = ReadWithReport(MakeSampleReplay(Version).Build());
			EXPECT_TRUE(Outcome.bResult) << Version;
			// The first problem is looked up just when the expectation fails, because the message
			// after the macro is not evaluated otherwise. With an empty list, as it should be,
			// there is no element 0 to look at.
			EXPECT_TRUE(Outcome.Report.Problems.IsEmpty()) << Version << ": " << Outcome.Report.Problems[0].Reason.ToUtf8();
		}
		// The version-7 sample stores a decoded size of 75 for 60 plain bytes: played, but noted.
		const FReportOutcome Latest = ReadWithReport(MakeSampleReplay(7).Build());
		EXPECT_TRUE(Latest.bResult);
		ASSERT_EQ(Latest.Report.Problems.Num(), 1);
		EXPECT_EQ(Latest.Report.Problems[0].Kind, EKind::DecodedSizeMismatch);
		// Chunk 5 of the file and data chunk 1 in the text are the same chunk, counted once among
		// all chunks and once among data chunks, both from 0.
		EXPECT_EQ(Latest.Report.Problems[0].ChunkIndex, 5);
		EXPECT_EQ(Latest.Report.Problems[0].Reason, FString(u"data chunk 1: its decoded size 75 differs from its stored size 60 in a replay that is neither compressed nor encrypted"));
		// A file of no bytes has a refusal of its own kind, so it is not mistaken for one with a
		// wrong magic.
		const FReportOutcome Empty = ReadWithReport(TArray<uint8>());
		ASSERT_NE(Empty.Report.FindRefusal(), nullptr);
		EXPECT_EQ(Empty.Report.FindRefusal()->Kind, EKind::EmptyFile);
	}

	// A power cut before the start's sync can keep a new head's first 512-byte sector and lose the
	// rest: its friendly name then ends in zeros, and its live flag, flags, timestamp and key read
	// as zeros, which would pass for a finished plain replay (and the zeros after it for an empty
	// header chunk). A padded name never ends in a zero: the head is refused, whatever follows it.
	TEST_F(ReplayReaderReportTest, AHeadTornAfterItsFirstSectorIsRefused)
	{
		for (const bool bLive : {true, false})
		{
			SCOPED_TRACE(bLive ? "live" : "finished");
			FReplayFileBuilder Builder = MakeSampleReplay(7);
			Builder.bIsLive = bLive;
			TArray<uint8> Bytes = Builder.Build();
			const int64 HeadSize = Builder.BuildHead().Num();
			// The name's count is at offset 44 and its characters start at 48, so the 256
			// characters of 2 bytes end at 560. A cut at 512 leaves 232 of them and turns the last
			// 24 into zeros, along with everything behind the name.
			ASSERT_GT(HeadSize, 512);
			for (int64 Offset = 512; Offset < HeadSize; ++Offset)
			{
				Bytes[static_cast<int32>(Offset)] = 0;
			}
			for (const bool bChunksLanded : {true, false})
			{
				Log.Clear();
				// Read once with the chunks behind the damaged head and once with the file ending
				// there, as neither may change the answer.
				const FReportOutcome Outcome = ReadWithReport(bChunksLanded ? Bytes : TArray<uint8>(Bytes.GetData(), static_cast<int32>(HeadSize)));
				EXPECT_FALSE(Outcome.bResult);
				// The bytes of the name are all there, so the archive itself has not run out. The
				// reader has to raise the error when it rejects the name.
				EXPECT_TRUE(Outcome.bArchiveError);
				const FLocalFileReplayProblem* Refusal = Outcome.Report.FindRefusal();
				ASSERT_NE(Refusal, nullptr);
				EXPECT_EQ(Refusal->Kind, EKind::FriendlyName);
				EXPECT_EQ(Refusal->Offset, 44) << "the name's count word, after the custom versions and three numbers";
				EXPECT_EQ(Log.Count("ReadReplayInfo: Failed to serialize replay friendly name.", ELogVerbosity::Error), 1);
			}
		}
		// A whole head with a name as short as can be still reads.
		FReplayFileBuilder Short = MakeSampleReplay(7);
		Short.FriendlyName = u"";
		EXPECT_TRUE(ReadWithReport(Short.Build()).bResult);
	}

	TEST_F(ReplayReaderReportTest, LiveFileEndsAtItsTornTailAndACompleteOneIsRefused)
	{
		// The sample (7 chunks) followed by one more data chunk of 16 + 20 bytes, cut short, or by the
		// zeros a power cut leaves in its place.
		struct FCut
		{
			const char* What;
			// Bytes of the last chunk that reached the file (its 8-byte head included), or the
			// size word to write instead of the true one.
			int32 WrittenBytes;
			std::optional<int32> SizeWord;
			// The bytes that reached the file are zeros (a power cut), WrittenBytes of them.
			bool bZeros = false;
		};
		// The full chunk has 44 bytes: 8 of head, 16 of fields and 20 stored. So 3 ends inside the
		// head, 14 inside the fields, 30 inside the stored bytes, and 43 lacks just the last byte.
		const FCut Cuts[] = {
			{"inside the chunk head", 3, std::nullopt},
			{"right after the chunk head", 8, std::nullopt},
			{"inside the body's fields", 14, std::nullopt},
			{"inside the stored bytes", 30, std::nullopt},
			{"all but the last byte", 43, std::nullopt},
			{"a size word still 0, fields cut", 12, 0},
			{"zeros in the chunk's place", 44, std::nullopt, true},
			{"zeros past a read's block", 9000, std::nullopt, true},
		};
		for (const bool bLive : {true, false})
		{
			FReplayFileBuilder Base = MakeSampleReplay(7);
			Base.bIsLive = bLive;
			const TArray<uint8> Complete = Base.Build();
			FReplayFileBuilder Grown = Base;
			Grown.AddDataChunk(9000, 9500, FReplayFileBuilder::Payload(20));
			const TArray<uint8> Full = Grown.Build();
			// Guards the numbers in the table. If the layout of a data chunk changes, the cuts
			// above no longer fall where their names say.
			ASSERT_EQ(Full.Num(), Complete.Num() + 8 + 36);

			for (const FCut& Cut : Cuts)
			{
				SCOPED_TRACE(testing::Message() << (bLive ? "live, " : "complete, ") << Cut.What);
				// A cut starts from the file with the extra chunk, which is then shortened. The
				// zero cases start from the file without it and get zeros appended, so for them
				// the SetNum below changes nothing.
				TArray<uint8> Bytes(Cut.bZeros ? Complete : Full);
				if (Cut.bZeros)
				{
					Bytes.AddZeroed(Cut.WrittenBytes);
				}
				Bytes.SetNum(Complete.Num() + Cut.WrittenBytes);
				if (Cut.SizeWord)
				{
					FReplayBytes Patch;
					Patch.Bytes = Bytes;
					// A chunk starts with its kind, and its size word follows 4 bytes later. Zero
					// there stands for a recorder that had not yet filled in the size when the
					// file was cut.
					Patch.PatchU32(Complete.Num() + 4, static_cast<uint32>(*Cut.SizeWord));
					Bytes = Patch.Bytes;
				}
				// The message about a torn tail is logged at Verbose, so it would not be captured
				// at the usual level.
				FScopedReplayLogVerbose Verbose;
				Log.Clear();

				const FReportOutcome Outcome = ReadWithReport(Bytes);

				if (bLive)
				{
					EXPECT_TRUE(Outcome.bResult);
					EXPECT_FALSE(Outcome.bArchiveError);
					// Base does not have the extra chunk, so the index must be that of the file
					// before the chunk was begun, without a partial entry.
					FLocalFileReplayInfo Expected = Base.ExpectedInfo();
					EXPECT_EQ(Outcome.Info, Expected);
					const FLocalFileReplayProblem* Torn = Outcome.Report.Find(EKind::TornTail);
					ASSERT_NE(Torn, nullptr);
					EXPECT_EQ(Torn->Severity, ESeverity::Finding);
					EXPECT_EQ(Torn->Offset, Complete.Num());
					EXPECT_EQ(Torn->ChunkIndex, 7);
					EXPECT_EQ(Outcome.Report.FindRefusal(), nullptr);
					EXPECT_EQ(Log.Count(FString::Printf(u"ReadReplayInfo: Live replay ends in an incomplete chunk at offset %lld; the index ends before it", static_cast<int64>(Complete.Num())),
								  ELogVerbosity::Verbose),
						1);
					EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
				}
				else
				{
					EXPECT_FALSE(Outcome.bResult);
					const FLocalFileReplayProblem* Refusal = Outcome.Report.FindRefusal();
					ASSERT_NE(Refusal, nullptr);
					// The kind of refusal depends on where the cut fell, so just its place is
					// checked. What matters is that a complete file is refused at the torn chunk.
					EXPECT_EQ(Refusal->Offset, Complete.Num());
					EXPECT_EQ(Outcome.Report.Find(EKind::TornTail), nullptr);
					EXPECT_EQ(Log.Count(Refusal->Reason, ELogVerbosity::Error), 1);
				}
			}

			// Nothing torn: the file ends where a chunk ends.
			const FReportOutcome Whole = ReadWithReport(Complete);
			EXPECT_TRUE(Whole.bResult);
			EXPECT_EQ(Whole.Report.Find(EKind::TornTail), nullptr);
		}
	}

	TEST_F(ReplayReaderReportTest, EveryCutOfALiveFileAfterItsHeaderChunkReadsAsTheChunksBeforeIt)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		Builder.bIsLive = true;
		const TArray<uint8> Full = Builder.Build();
		const FLocalFileReplayInfo Expected = Builder.ExpectedInfo();
		const FLocalFileChunkRecord& Header = Expected.Chunks[Expected.HeaderChunkIndex];
		// Starts at the end of the header chunk, because a shorter file has no whole header and is
		// refused. The last round reads the full file, where nothing is torn.
		for (int32 Cut = static_cast<int32>(Header.DataOffset + Header.Size); Cut <= Full.Num(); ++Cut)
		{
			TArray<uint8> Bytes(Full);
			Bytes.SetNum(Cut);
			const FReportOutcome Outcome = ReadWithReport(Bytes);
			ASSERT_TRUE(Outcome.bResult) << "cut at " << Cut;
			int32 WholeChunks = 0;
			// Counts the chunks that end at or before the cut. One that lacks even a single byte
			// must not be in the index.
			while (WholeChunks < Expected.Chunks.Num() && Expected.Chunks[WholeChunks].DataOffset + Expected.Chunks[WholeChunks].Size <= Cut)
			{
				++WholeChunks;
			}
			EXPECT_EQ(Outcome.Info.Chunks.Num(), WholeChunks) << "cut at " << Cut;
			EXPECT_EQ(FindReplayInfoFault(Outcome.Info, Cut, false), FString()) << "cut at " << Cut;
			// The cut is clean if all chunks are whole or the next one would start exactly there.
			// Anywhere else bytes of an unfinished chunk remain, and a torn tail has to be
			// reported.
			const bool bAtBoundary = WholeChunks == Expected.Chunks.Num() || Expected.Chunks[WholeChunks].StartOffset == Cut;
			EXPECT_EQ(Outcome.Report.Find(EKind::TornTail) != nullptr, !bAtBoundary) << "cut at " << Cut;
		}
	}

	TEST_F(ReplayReaderReportTest, LiveFileWithAHeaderReplaceCutBeforeTheRetireTakesTheLaterHeader)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		const int64 LaterAt = NextChunkOffset(Builder);
		Builder.AddHeaderChunk(FReplayFileBuilder::Payload(41, 7));
		Builder.bIsLive = true;
		const FReportOutcome Live = ReadWithReport(Builder.Build());
		ASSERT_TRUE(Live.bResult);
		// The later header is used and the first one is listed as cleared, so the index holds one
		// header chunk although the file has two.
		EXPECT_EQ(Live.Info.HeaderChunkIndex, 7);
		EXPECT_EQ(Live.Info.Chunks[7].StartOffset, LaterAt);
		EXPECT_EQ(Live.Info.Chunks[0].Type, ELocalFileChunkKind::Cleared);
		const FLocalFileReplayProblem* Replaced = Live.Report.Find(EKind::ReplacedHeader);
		ASSERT_NE(Replaced, nullptr);
		EXPECT_EQ(Replaced->Severity, ESeverity::Finding);
		// The finding names the header that was replaced, chunk 0, and not the one that took its
		// place.
		EXPECT_EQ(Replaced->ChunkIndex, 0);
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);

		// The same bytes with the live flag off: a complete file has no excuse for two headers and
		// is refused.
		Builder.bIsLive = false;
		const FReportOutcome Complete = ReadWithReport(Builder.Build());
		EXPECT_FALSE(Complete.bResult);
		EXPECT_EQ(Log.Count("ReadReplayInfo: Found multiple header chunks", ELogVerbosity::Error), 1);

		// Zeros read as an empty header chunk, never a header the recorder wrote: followed by
		// other bytes (the later sectors of a write whose first ones never landed) they are a
		// power cut's tail all the same. A complete file refuses them.
		FReplayFileBuilder Zeroed = MakeSampleReplay(7);
		Zeroed.bIsLive = true;
		TArray<uint8> Bytes = Zeroed.Build();
		// Eight zero bytes read as kind 0, a header chunk, with size 0, so 64 of them look like
		// eight empty headers. The 1 behind them keeps the tail from being zeros to the end.
		Bytes.AddZeroed(64);
		Bytes.Add(1);
		Log.Clear();
		const FReportOutcome Zeros = ReadWithReport(Bytes);
		EXPECT_TRUE(Zeros.bResult);
		EXPECT_EQ(Zeros.Report.FindRefusal(), nullptr);
		const FLocalFileReplayProblem* Torn = Zeros.Report.Find(EKind::TornTail);
		ASSERT_NE(Torn, nullptr);
		EXPECT_EQ(Torn->Offset, Zeroed.Build().Num());
		// Live had the sample's 7 chunks and the later header. Here 7 must remain, so none of the
		// empty headers was taken into the index.
		EXPECT_EQ(Zeros.Info.Chunks.Num(), Live.Info.Chunks.Num() - 1);
		Zeroed.bIsLive = false;
		TArray<uint8> CompleteBytes = Zeroed.Build();
		CompleteBytes.AddZeroed(64);
		CompleteBytes.Add(1);
		const FReportOutcome CompleteZeros = ReadWithReport(CompleteBytes);
		EXPECT_FALSE(CompleteZeros.bResult);
		ASSERT_NE(CompleteZeros.Report.FindRefusal(), nullptr);
		// Without the live flag the zeros are taken for what they look like, a second header
		// chunk, and the file is refused for that.
		EXPECT_EQ(CompleteZeros.Report.FindRefusal()->Kind, EKind::MultipleHeaders);

		// Zeros in place of the first header chunk are a tail too: the file has no header yet.
		FReplayFileBuilder HeadOnly(7);
		HeadOnly.bIsLive = true;
		TArray<uint8> HeadAndZeros = HeadOnly.Build();
		HeadAndZeros.AddZeroed(64);
		const FReportOutcome NoHeader = ReadWithReport(HeadAndZeros);
		EXPECT_FALSE(NoHeader.bResult);
		ASSERT_NE(NoHeader.Report.Find(EKind::TornTail), nullptr);
		EXPECT_EQ(NoHeader.Report.Find(EKind::TornTail)->Offset, HeadOnly.Build().Num());
		// The two reports go together: the zeros are a finding, and the file is still refused
		// because no header chunk remains once they are left out.
		ASSERT_NE(NoHeader.Report.FindRefusal(), nullptr);
		EXPECT_EQ(NoHeader.Report.FindRefusal()->Kind, EKind::MissingHeader);
	}

	TEST_F(ReplayReaderReportTest, HeadAloneReadsTheLiveFlagWhateverTheChunks)
	{
		FReplayFileBuilder Builder(7);
		Builder.bIsLive = true;
		Builder.AddDataChunk(0, 10, FReplayFileBuilder::Payload(2));
		// With a negative size and no header chunk, a full read would have to refuse this file.
		// ReadHead must not get that far, so its report stays empty.
		Builder.SetLastChunkSizeWord(-9);
		const TArray<uint8> Bytes = Builder.Build();
		FMemoryReader Reader(Bytes);
		FLocalFileReplayInfo Info;
		FLocalFileReplaySerializationInfo Serialization;
		FLocalFileReplayReport Report;
		EXPECT_TRUE(FLocalFileReplayReader().ReadHead(Reader, Info, Serialization, &Report));
		EXPECT_TRUE(Info.bIsLive);
		// The index stays empty although a chunk follows the head. A caller that needs chunks has
		// to use Read.
		EXPECT_TRUE(Info.Chunks.IsEmpty());
		EXPECT_TRUE(Report.Problems.IsEmpty());
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
	}
}
