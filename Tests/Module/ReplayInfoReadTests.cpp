// Reading replay info: every format version from files made byte by byte, every rejection with
// its message, the overlap rule, and the inputs the fuzzer once found.
#include "LogCapture.h"
#include "ReadCountingFileManager.h"
#include "ReplayFormatTestHelpers.h"
#include "ReplayInfoInvariants.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace
{
	// The key under which a file's replay format version sits among its custom versions. The tests
	// look the version up with it, and put other numbers under it to pose as older, newer or
	// invalid files.
	const FGuid ReplayGuid = FReplayFileBuilder::LocalFileReplayGuid();

	// GoogleTest constructs this fixture anew for every test, so no replay files or log lines
	// carry over. Folder has to stay declared before Streamer: Streamer's initializer calls
	// Folder.Get(), and destruction in reverse order lets go of the streamer before the folder is
	// removed.
	class ReplayInfoReadTest : public ::testing::Test
	{
	protected:
		FTempDemoFolder Folder;
		TSharedPtr<FFormatTestStreamer> Streamer = MakeShared<FFormatTestStreamer>(Folder.Get());
		FLogCapture Log;

		// The bytes are built again on every call, so a test can change the builder between two
		// reads and the second one sees the change. Nothing is written to the demo folder here.
		FReadOutcome Read(const FReplayFileBuilder& Builder, EReadReplayInfoFlags Flags = EReadReplayInfoFlags::None) { return ReadFromBytes(*Streamer, Builder.Build(), Flags); }

		// Counts what has been logged since the last Log.Clear(), over however many reads that
		// was. Paired with a count of one exact message, a total of 1 proves that nothing else was
		// reported.
		int32 ErrorsAndWarnings() const { return Log.CountAtOrAbove(ELogVerbosity::Warning); }
	};

	TEST_F(ReplayInfoReadTest, EveryVersionAndNameWidthGivesTheIndexOfTheFile)
	{
		struct FCase
		{
			uint32 Version;
			EReplayNameWidth Width;
			const TCHAR* Name;
		};
		// Versions 0 to 4 appear with narrow names, versions 5 to 7 with wide ones only. Letters
		// outside ASCII are kept to the wide cases.
		const FCase Cases[] = {
			{0, EReplayNameWidth::Narrow, u"v0 names keep whatever length they had"},
			{0, EReplayNameWidth::Wide, u"v0 wide \u00e9"},
			{1, EReplayNameWidth::Narrow, u"Padded"},
			{1, EReplayNameWidth::Wide, u"Padded wide"},
			{2, EReplayNameWidth::Narrow, u"Compression flag"},
			{3, EReplayNameWidth::Narrow, u"Timestamp"},
			{3, EReplayNameWidth::Wide, u"Timestamp \u03a9"},
			{4, EReplayNameWidth::Narrow, u"Chunk times"},
			{4, EReplayNameWidth::Wide, u"Chunk times wide"},
			{5, EReplayNameWidth::Wide, u"Wide name"},
			{6, EReplayNameWidth::Wide, u"Encryption"},
			{7, EReplayNameWidth::Wide, u"Custom versions \u00fc"},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(testing::Message() << "version " << Case.Version << " wide " << (Case.Width == EReplayNameWidth::Wide));
			FReplayFileBuilder Builder = MakeSampleReplay(Case.Version, Case.Width, Case.Name);
			if (Case.Version == 0)
			{
				// A version-0 name is stored at its own length, however long.
				Builder.FriendlyName = FString(Case.Name) + FString(u"x").RightPad(600);
			}
			Builder.bCompressed = Case.Version == 2;
			// The log is shared by all cases, so without this the version-0 warning would be
			// counted again in the later ones.
			Log.Clear();

			const FReadOutcome Outcome = Read(Builder);

			EXPECT_TRUE(Outcome.bResult);
			EXPECT_FALSE(Outcome.bArchiveError);
			EXPECT_EQ(Outcome.Info, Builder.ExpectedInfo());
			EXPECT_EQ(Outcome.Serialization.FileVersion, Case.Version);
			EXPECT_EQ(Outcome.Serialization.GetFormatVersion(), Case.Version);
			EXPECT_EQ(Outcome.Serialization.FileFriendlyName, Builder.StoredName());
			EXPECT_EQ(Outcome.Serialization.FileFriendlyNameWidth, Case.Width == EReplayNameWidth::Wide ? ELocalFileFriendlyNameWidth::Wide : ELocalFileFriendlyNameWidth::Narrow);
			// An entry for the format is expected whatever the file's version, so code that asks
			// the custom versions gets an answer for old files too. The assertion stops the test
			// before a null entry is dereferenced.
			const FCustomVersion* Entry = Outcome.Serialization.FileCustomVersions.GetVersion(ReplayGuid);
			ASSERT_NE(Entry, nullptr);
			EXPECT_EQ(Entry->Version, static_cast<int32>(Case.Version));
			if (Case.Version == 0)
			{
				// The name of a version-0 file is reported through the serialization info alone,
				// checked above against StoredName(). The replay info leaves it empty, and the one
				// warning tells the user why its length matters.
				EXPECT_TRUE(Outcome.Info.FriendlyName.IsEmpty());
				EXPECT_EQ(Log.Count("ReadReplayInfo - Loading an old replay, friendly name length **must not** be changed.", ELogVerbosity::Warning), 1);
				EXPECT_EQ(ErrorsAndWarnings(), 1);
			}
			else
			{
				EXPECT_EQ(Outcome.Info.FriendlyName, FString(Case.Name));
				EXPECT_EQ(ErrorsAndWarnings(), 0);
			}
		}
	}

	// A data record refers to its chunk by position in Chunks. If the cleared chunk at 3 were
	// dropped from that list, the data chunk at 5 would move to 4 and its ChunkIndex would point
	// at the wrong entry.
	TEST_F(ReplayInfoReadTest, ClearedChunkIsSkippedAndKeepsItsPlaceInTheChunkList)
	{
		const FReadOutcome Outcome = Read(MakeSampleReplay(7));
		ASSERT_TRUE(Outcome.bResult);
		ASSERT_EQ(Outcome.Info.DataChunks.Num(), 2);
		EXPECT_EQ(Outcome.Info.DataChunks[0].ChunkIndex, 2);
		EXPECT_EQ(Outcome.Info.Chunks[3].Type, ELocalFileChunkKind::Cleared);
		EXPECT_EQ(Outcome.Info.DataChunks[1].ChunkIndex, 5);
		// Stream offsets add up the data chunks alone: the first takes 100 bytes, so the second
		// starts at 100, and with its 75 bytes the total is 175. The chunks between them add
		// nothing.
		EXPECT_EQ(Outcome.Info.DataChunks[1].StreamOffset, 100);
		EXPECT_EQ(Outcome.Info.TotalStreamSize, 175);
		// Version 6 and up: size = 16 + stored size.
		EXPECT_EQ(Outcome.Info.Chunks[2].Size, 16 + 100);
	}

	// The data chunks are added with times 0 and 0, so the times found in the index can only come
	// from the checkpoints and the replay's length.
	TEST_F(ReplayInfoReadTest, Version3TakesChunkTimesFromCheckpointsAndReadsNoKey)
	{
		FReplayFileBuilder Builder(3);
		Builder.LengthInMS = 7000;
		Builder.bEncrypted = true; // not stored before version 6
		Builder.AddHeaderChunk(FReplayFileBuilder::Payload(4));
		Builder.AddDataChunk(0, 0, FReplayFileBuilder::Payload(10));
		Builder.AddCheckpointChunk(u"a", u"checkpoint", u"1", 2000, 2000, {});
		Builder.AddDataChunk(0, 0, FReplayFileBuilder::Payload(11));
		Builder.AddCheckpointChunk(u"b", u"checkpoint", u"2", 5000, 5000, {});
		Builder.AddDataChunk(0, 0, FReplayFileBuilder::Payload(12));

		const FReadOutcome Outcome = Read(Builder);

		ASSERT_TRUE(Outcome.bResult);
		EXPECT_FALSE(Outcome.Info.bEncrypted);
		EXPECT_TRUE(Outcome.Info.EncryptionKey.IsEmpty());
		ASSERT_EQ(Outcome.Info.DataChunks.Num(), 3);
		// Each data chunk runs from the checkpoint before it to the one after it. The first has
		// none before it and starts at 0; the last has none after it and ends at LengthInMS, 7000.
		const uint32 Expected[3][2] = {{0, 2000}, {2000, 5000}, {5000, 7000}};
		for (int32 Index = 0; Index < 3; ++Index)
		{
			EXPECT_EQ(Outcome.Info.DataChunks[Index].Time1, Expected[Index][0]);
			EXPECT_EQ(Outcome.Info.DataChunks[Index].Time2, Expected[Index][1]);
			// The payloads are 10, 11 and 12 bytes long, so a size taken from a neighbouring chunk
			// would show. The size on disk and the size in memory are the same here.
			EXPECT_EQ(Outcome.Info.DataChunks[Index].DiskSize, 10 + Index);
			EXPECT_EQ(Outcome.Info.DataChunks[Index].MemorySize, 10 + Index);
		}
	}

	// The file's version word says 7 but its custom version says 6. FileVersion keeps the word as
	// stored, while GetFormatVersion() follows the custom version, and the fields are read by the
	// latter.
	TEST_F(ReplayInfoReadTest, OlderCustomVersionIsAcceptedAndDecidesTheLayout)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		Builder.CustomVersions = {{ReplayGuid, 6}};
		const FReadOutcome Outcome = Read(Builder);
		EXPECT_TRUE(Outcome.bResult);
		EXPECT_EQ(Outcome.Serialization.FileVersion, 7u);
		EXPECT_EQ(Outcome.Serialization.GetFormatVersion(), 6u);
		EXPECT_EQ(Outcome.Info, Builder.ExpectedInfo());
		EXPECT_EQ(ErrorsAndWarnings(), 0);
	}

	// A replay that has just been started can look like this, so a missing header is a plain false
	// result: the archive stays free of errors and nothing is logged at Warning or above.
	TEST_F(ReplayInfoReadTest, HeadWithoutChunksIsInvalidWithoutAnError)
	{
		FReplayFileBuilder Builder(7);
		Builder.FriendlyName = u"Empty";
		EXPECT_FALSE(Read(Builder).bResult);
		EXPECT_FALSE(Read(Builder).bArchiveError);
		EXPECT_EQ(ErrorsAndWarnings(), 0);

		const FReadOutcome Allowed = Read(Builder, EReadReplayInfoFlags::AllowMissingHeader);
		EXPECT_TRUE(Allowed.bResult);
		EXPECT_TRUE(Allowed.Info.bIsValid);
		// -1 stands for no header chunk. With AllowMissingHeader the index is valid all the same,
		// so code that uses this flag must check the index before it looks into Chunks.
		EXPECT_EQ(Allowed.Info.HeaderChunkIndex, -1);
	}

	TEST_F(ReplayInfoReadTest, EmptyArchiveAndWrongMagicGiveAFreshIndexQuietly)
	{
		const TArray<uint8> Empty;
		FReadOutcome Outcome = ReadFromBytes(*Streamer, Empty);
		EXPECT_FALSE(Outcome.bResult);
		EXPECT_FALSE(Outcome.bArchiveError);
		EXPECT_EQ(Outcome.Info, FLocalFileReplayInfo());

		FReplayFileBuilder Builder = MakeSampleReplay(7);
		// Only the magic word differs from a readable sample, so the refusal can have no other
		// cause. The outcome must equal a default record, which shows that none of the later
		// fields were taken over.
		Builder.MagicWord = 0x1CA2E27E;
		Outcome = Read(Builder);
		EXPECT_FALSE(Outcome.bResult);
		EXPECT_FALSE(Outcome.bArchiveError);
		EXPECT_EQ(Outcome.Info, FLocalFileReplayInfo());

		// With a missing header allowed, a file that is not a replay reads as an empty index.
		Outcome = Read(Builder, EReadReplayInfoFlags::AllowMissingHeader);
		EXPECT_TRUE(Outcome.bResult);
		EXPECT_TRUE(Outcome.Info.Chunks.IsEmpty());
		// The log was not cleared in this test, so the zero covers all three reads: the empty
		// archive and both tries at the wrong magic word.
		EXPECT_EQ(ErrorsAndWarnings(), 0);
	}

	TEST_F(ReplayInfoReadTest, RejectionsLogTheirErrorAndSetTheErrorState)
	{
		using FEdit = std::function<void(FReplayFileBuilder&)>;
		// Builds a data chunk's body by hand: two times, the size on disk, the size in memory,
		// then Available bytes of payload. With 9 and 8 the chunk claims one byte more than it
		// has, which the builder's own AddDataChunk would not produce.
		auto RawDataBody = [](int32 StoredSizeField, int32 Available)
		{
			FReplayBytes Body;
			Body.U32(0);
			Body.U32(10);
			Body.I32(StoredSizeField);
			Body.I32(StoredSizeField);
			Body.Zeros(Available);
			return Body.Bytes;
		};
		// The layout shared by checkpoints and events: three strings, two times and the stored
		// size. No payload follows, so even a stored size of 1 runs past the end.
		auto RawEventBody = [](int32 StoredSizeField)
		{
			FReplayBytes Body;
			Body.String(FString(u"id"));
			Body.String(FString(u"group"));
			Body.String(FString());
			Body.U32(1);
			Body.U32(1);
			Body.I32(StoredSizeField);
			return Body.Bytes;
		};
		// An id the host's string reader refuses: the two strings after it read as empty from their
		// counts alone, and the times and stored size from the bytes after those.
		auto RefusedIdBody = [](int32 IdCount, int32 StoredSizeField)
		{
			// The body is six 4-byte words. If either count of 7 were followed as a real length,
			// the reader would eat the times and the size after it. The expected message quotes
			// the exact stored size, which proves that the fields still line up.
			FReplayBytes Body;
			Body.I32(IdCount);
			Body.I32(7);
			Body.I32(7);
			Body.U32(1);
			Body.U32(1);
			Body.I32(StoredSizeField);
			return Body.Bytes;
		};
		struct FCase
		{
			const char* What;
			// Puts a single fault into a sample that would otherwise read well, so the message can
			// be tied to that fault.
			FEdit Edit;
			const char* Error;
		};
		// Several cases sit one step beyond a limit. A key count of 4097 is one over 4096, and a
		// size word of 5 on a last chunk of 4 bytes ends one byte past the file. A data chunk
		// starting at 8999 overlaps the sample by one millisecond, while other tests add one at
		// 9000 and it is accepted. Raw chunk kinds 1, 2 and 3 are data, checkpoint and event.
		const FCase Cases[] = {
			{"custom version unknown to the host", [](FReplayFileBuilder& B) { B.CustomVersions.push_back({FGuid(0x11, 0x22, 0x33, 0x44), 3}); },
				"Replay was saved with a custom version that is not present. Tag 00000011000000220000003300000044 Version 3"},
			{"newer custom version", [](FReplayFileBuilder& B) { B.CustomVersions = {{ReplayGuid, 8}}; },
				"Replay was saved with a newer custom version than the current. Tag 95A4F03E7E0B49E4BA43D35694FF87D9 Name 'LocalFileReplay' ReplayVersion 8  MaxExpected 7"},
			{"negative custom version", [](FReplayFileBuilder& B) { B.CustomVersions = {{ReplayGuid, -2}}; },
				"Replay was saved with an invalid custom version. Tag 95A4F03E7E0B49E4BA43D35694FF87D9 Version -2"},
			{"key longer than 4096", [](FReplayFileBuilder& B) { B.KeyCountOverride = 4097; }, "ReadReplayInfo: Serialized an invalid encryption key size: 4097"},
			{"negative key length", [](FReplayFileBuilder& B) { B.KeyCountOverride = -1; }, "ReadReplayInfo: Serialized an invalid encryption key size: -1"},
			{"complete, encrypted, no key", [](FReplayFileBuilder& B) { B.bEncrypted = true; }, "ReadReplayInfo: Completed replay is marked encrypted but has no key!"},
			{"negative chunk size", [](FReplayFileBuilder& B) { B.AddClearedChunk(4); B.SetLastChunkSizeWord(-4); }, "ReadReplayInfo: Invalid chunk size: -4"},
			{"chunk past the end", [](FReplayFileBuilder& B) { B.AddClearedChunk(4); B.SetLastChunkSizeWord(5); }, "ReadReplayInfo: Invalid chunk size: 5"},
			{"second header chunk", [](FReplayFileBuilder& B) { B.AddHeaderChunk(FReplayFileBuilder::Payload(3)); }, "ReadReplayInfo: Found multiple header chunks"},
			{"data stored size negative", [&](FReplayFileBuilder& B) { B.AddRawChunk(1, RawDataBody(-1, 0)); }, "ReadReplayInfo: Invalid stream chunk disk size: -1"},
			{"data stored size past the end", [&](FReplayFileBuilder& B) { B.AddRawChunk(1, RawDataBody(9, 8)); }, "ReadReplayInfo: Invalid stream chunk disk size: 9"},
			{"data decoded size negative", [](FReplayFileBuilder& B) { B.AddDataChunk(9000, 9500, FReplayFileBuilder::Payload(4), -7); }, "ReadReplayInfo: Invalid stream chunk memory size: -7"},
			{"checkpoint stored size past the end", [&](FReplayFileBuilder& B) { B.AddRawChunk(2, RawEventBody(1)); }, "ReadReplayInfo: Invalid checkpoint disk size: 1"},
			{"event stored size negative", [&](FReplayFileBuilder& B) { B.AddRawChunk(3, RawEventBody(-3)); }, "ReadReplayInfo: Invalid event disk size: -3"},
			{"checkpoint id longer than the file", [&](FReplayFileBuilder& B) { B.AddRawChunk(2, RefusedIdBody(100000, -5)); }, "ReadReplayInfo: Invalid checkpoint disk size: -5"},
			{"event id of a count no archive writes", [&](FReplayFileBuilder& B) { B.AddRawChunk(3, RefusedIdBody(INT32_MIN, 1 << 20)); }, "ReadReplayInfo: Invalid event disk size: 1048576"},
			{"fields run past the end of the file", [](FReplayFileBuilder& B) { B.AddRawChunk(1, FReplayFileBuilder::Payload(5)); }, "ReadReplayInfo: Archive error after parsing chunk"},
			{"overlapping data chunks", [](FReplayFileBuilder& B) { B.AddDataChunk(8999, 9500, FReplayFileBuilder::Payload(4)); }, "ReadReplayInfo: Found overlapping data chunks"},
			{"checkpoint ids equal ignoring case", [](FReplayFileBuilder& B) { B.AddCheckpointChunk(u"CheckPoint1", u"checkpoint", u"2", 9000, 9000, {}); },
				"ReadReplayInfo: Found duplicate checkpoint id: CheckPoint1"},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			// Every case starts from a new sample, since the edits add chunks and change fields
			// that would otherwise pile up from case to case.
			FReplayFileBuilder Builder = MakeSampleReplay(7);
			Case.Edit(Builder);
			Log.Clear();

			const FReadOutcome Outcome = Read(Builder);

			// A rejection has to show in all three places a caller might look: the returned value,
			// the archive's error state and the record's own bIsValid.
			EXPECT_FALSE(Outcome.bResult);
			EXPECT_TRUE(Outcome.bArchiveError);
			EXPECT_FALSE(Outcome.Info.bIsValid);
			EXPECT_EQ(Log.Count(Case.Error, ELogVerbosity::Error), 1);
			EXPECT_EQ(ErrorsAndWarnings(), 1);
		}
	}

	// Among many checkpoints, two ids are one exactly when they match ignoring case: ASCII and
	// Latin-1 capitals fold, neighbours of theirs that differ in the same bit do not.
	TEST_F(ReplayInfoReadTest, CheckpointIdsAreOneExactlyWhenTheyMatchIgnoringCase)
	{
		struct FCase
		{
			const TCHAR* First;
			const TCHAR* Second;
			bool bSame;
		};
		// The capital and small forms of ASCII and Latin-1 letters differ by 0x20, but so do @
		// (0x40) and ` (0x60), U+00D7 and U+00F7, and U+00DF and U+00FF. A comparison that just
		// ignored that bit would wrongly join these pairs. The last case guards against matching a
		// mere prefix.
		const FCase Cases[] = {
			{u"Kill", u"kILL", true},
			{u"\u00c9tape", u"\u00e9tape", true},
			{u"solo", u"CP17", true},
			{u"a@", u"a`", false},
			{u"x\u00d7", u"x\u00f7", false},
			{u"\u00df", u"\u00ff", false},
			{u"cp1", u"cp10", false},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(FString(Case.Second).ToUtf8());
			FReplayFileBuilder Builder(7);
			Builder.LengthInMS = 100000;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(4));
			// The other ids run from cp1000 to cp1499, so none of them can meet cp1, cp10 or the
			// pair under test by chance. Index 17 gives cp17 in every case, which is what CP17
			// must collide with.
			for (int32 Index = 0; Index < 500; ++Index)
			{
				// The first of the pair sits among the others; cp17 is one of them.
				const FString Id = Index == 250 ? FString(Case.First) : FString::Printf(u"cp%d", Index == 17 ? 17 : Index + 1000);
				Builder.AddCheckpointChunk(Id, u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, {});
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, FReplayFileBuilder::Payload(2));
			}
			// The data chunks end at 499 * 100 + 100 = 50000, where this checkpoint lies. Times
			// are in order and nothing overlaps, so its id is the one thing that can be refused.
			Builder.AddCheckpointChunk(Case.Second, u"checkpoint", u"500", 50000, 50000, {});
			Log.Clear();

			const FReadOutcome Outcome = Read(Builder);

			EXPECT_EQ(Outcome.bResult, !Case.bSame);
			EXPECT_EQ(Log.Count(FString(u"ReadReplayInfo: Found duplicate checkpoint id: ") + Case.Second, ELogVerbosity::Error), Case.bSame ? 1 : 0);
			EXPECT_EQ(ErrorsAndWarnings(), Case.bSame ? 1 : 0);
		}
	}

	TEST_F(ReplayInfoReadTest, FriendlyNameAboveTheSerializeLimitIsRefused)
	{
		// A version-0 name may be any length; 70000 bytes exceed the default limit of 65536.
		FReplayFileBuilder Builder = MakeSampleReplay(0);
		Builder.FriendlyName = FString(u"n").RightPad(70000);
		FReadOutcome Outcome = Read(Builder);
		EXPECT_FALSE(Outcome.bResult);
		EXPECT_TRUE(Outcome.bArchiveError);
		EXPECT_EQ(Log.Count("ReadReplayInfo: Failed to serialize replay friendly name.", ELogVerbosity::Error), 1);

		// The limit is the variable's current value: a version-7 name takes 514 bytes.
		FScopedConsoleValue Limit(u"localReplay.MaxFriendlySerializeBytes", 513);
		// FScopedConsoleValue does nothing when the variable isn't found. Without this check a
		// renamed variable would leave the default limit in force and the failure below would be
		// hard to explain.
		ASSERT_TRUE(Limit.IsValid());
		Log.Clear();
		Outcome = Read(MakeSampleReplay(7));
		EXPECT_FALSE(Outcome.bResult);
		EXPECT_EQ(Log.Count("ReadReplayInfo: Failed to serialize replay friendly name.", ELogVerbosity::Error), 1);

		// This scope lies inside the one above and ends first: it puts back 513, then Limit puts
		// back the value from before the test. One more byte than the refused limit is enough, so
		// the limit itself is still allowed.
		FScopedConsoleValue Enough(u"localReplay.MaxFriendlySerializeBytes", 514);
		EXPECT_TRUE(Read(MakeSampleReplay(7)).bResult);
	}

	TEST_F(ReplayInfoReadTest, DataChunksThatOnlyTouchAreAccepted)
	{
		struct FCase
		{
			std::vector<std::pair<uint32, uint32>> Ranges;
			bool bAccepted;
		};
		// Two ranges overlap when the later start is below the earlier end. {0, 100} and {99, 200}
		// give 99 < 100 and are refused; {0, 100} and {100, 200} give 100 < 100 and pass. Empty
		// and reversed ranges cover no time, so they overlap nothing even when they lie inside
		// another range.
		const FCase Cases[] = {
			{{{0, 100}, {100, 200}}, true},
			{{{0, 100}, {99, 200}}, false},
			{{{0, 100}, {50, 50}}, true},    // empty
			{{{0, 100}, {200, 10}}, true},   // reversed
			{{{0, 100}, {0, 100}}, false},   // equal
			{{{0, 100}, {20, 30}}, false},   // nested
			{{{100, 200}, {0, 100}}, true},  // out of order, touching
			{{{100, 200}, {0, 101}}, false}, // out of order, overlapping
		};
		for (const FCase& Case : Cases)
		{
			FReplayFileBuilder Builder(7);
			Builder.AddHeaderChunk({});
			for (const auto& Range : Case.Ranges)
			{
				Builder.AddDataChunk(Range.first, Range.second, FReplayFileBuilder::Payload(2));
			}
			EXPECT_EQ(Read(Builder).bResult, Case.bAccepted) << Case.Ranges[1].first << ".." << Case.Ranges[1].second;
		}
	}

	// Long replays size their lists from the density of their first chunks: whatever the shape
	// (even, dense then sparse, sparse then dense, an old version, a torn live tail), the index is
	// exactly the file's.
	TEST_F(ReplayInfoReadTest, LongReplaysOfEveryShapeGiveTheIndexOfTheFile)
	{
		enum class EShape
		{
			Even,
			DenseThenSparse,
			SparseThenDense,
			OldVersion,
			TornLiveTail,
		};
		for (const EShape Shape : {EShape::Even, EShape::DenseThenSparse, EShape::SparseThenDense, EShape::OldVersion, EShape::TornLiveTail})
		{
			SCOPED_TRACE(static_cast<int32>(Shape));
			FReplayFileBuilder Builder(Shape == EShape::OldVersion ? 3 : 7);
			Builder.FriendlyName = u"Long";
			// A last chunk that is cut short is tolerated in a live replay, which may still be
			// being written. The same cut in a finished replay is an error, as the test with cut
			// files shows.
			Builder.bIsLive = Shape == EShape::TornLiveTail;
			Builder.LengthInMS = 1000000;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(100));
			const int32 NumData = 600;
			for (int32 Index = 0; Index < NumData; ++Index)
			{
				const bool bFirstPart = Index < NumData / 2;
				// Large chunks hold 3000 bytes and the rest 8. The density changes after 300 data
				// chunks, so an estimate made from the start of the file is far too high in one
				// shape and far too low in the other.
				const bool bLarge = (Shape == EShape::DenseThenSparse && !bFirstPart) || (Shape == EShape::SparseThenDense && bFirstPart);
				// An old file's data chunks take their times from the checkpoints around them.
				if (Index % 100 == 0 || Shape == EShape::OldVersion)
				{
					Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index), u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, FReplayFileBuilder::Payload(8));
				}
				if (Index % 7 == 0)
				{
					Builder.AddEventChunk(FString::Printf(u"event%d", Index), u"Kills", u"", Index * 100, Index * 100, FReplayFileBuilder::Payload(4));
				}
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, FReplayFileBuilder::Payload(bLarge ? 3000 : 8));
			}
			// Taken before the torn chunk is added, because that chunk must leave no trace in the
			// index.
			const FLocalFileReplayInfo Expected = Builder.ExpectedInfo();
			if (Shape == EShape::TornLiveTail)
			{
				Builder.AddDataChunk(NumData * 100, NumData * 100 + 100, FReplayFileBuilder::Payload(64));
				Builder.CutLastChunkBody(20);
			}

			const FReadOutcome Outcome = Read(Builder);
			// From a file too, whose reader hands the walk its blocks differently.
			ASSERT_TRUE(Builder.WriteToFile(Streamer->GetDemoFullFilename(u"long")));
			FLocalFileReplayInfo FromFile;
			EXPECT_TRUE(Streamer->ReadReplayInfo(FString(u"long"), FromFile, EReadReplayInfoFlags::None));
			EXPECT_EQ(FromFile, Expected);

			EXPECT_TRUE(Outcome.bResult);
			EXPECT_EQ(Outcome.Info, Expected);
			EXPECT_EQ(Outcome.Info.DataChunks.Num(), NumData);
			// Room beyond what the lists hold stays bounded.
			EXPECT_LE(Outcome.Info.Chunks.Max(), Outcome.Info.Chunks.Num() * 3 / 2 + 256);
			// For 600 data chunks the list may have room for at most 600 * 3 / 2 + 256 = 1156.
			// This catches an estimate from a dense beginning that is kept for the whole file.
			EXPECT_LE(Outcome.Info.DataChunks.Max(), Outcome.Info.DataChunks.Num() * 3 / 2 + 256);
		}
	}

	// An index read again over a longer one keeps the lists' memory and nothing of what they held.
	TEST_F(ReplayInfoReadTest, IndexReadAgainHoldsOnlyTheNewFile)
	{
		FReplayFileBuilder Long(7);
		Long.bIsLive = true;
		Long.FriendlyName = u"Long";
		Long.AddHeaderChunk(FReplayFileBuilder::Payload(100));
		for (int32 Index = 0; Index < 600; ++Index)
		{
			if (Index % 100 == 0)
			{
				Long.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index), u"checkpoint", u"", Index * 100, Index * 100, FReplayFileBuilder::Payload(8));
				Long.AddEventChunk(FString::Printf(u"event%d", Index), u"Kills", u"", Index * 100, Index * 100, FReplayFileBuilder::Payload(4));
			}
			Long.AddDataChunk(Index * 100, Index * 100 + 100, FReplayFileBuilder::Payload(8));
		}
		// Differs from the long replay in more than length: another version, another name and not
		// live. A field the second read failed to reset would therefore show in the comparison.
		const FReplayFileBuilder Short = MakeSampleReplay(6, EReplayNameWidth::Wide, u"Short");

		// One record goes through all three reads below; the fixture's Read() can't be used for
		// them, as it starts from a new record each time.
		FLocalFileReplayInfo Info;
		// The reader works on this array without a copy of its own, so the array needs a name and
		// must outlive the reader.
		const TArray<uint8> LongBytes = Long.Build();
		FMemoryReader LongReader(LongBytes);
		ASSERT_TRUE(Streamer->ReadReplayInfo(LongReader, Info, EReadReplayInfoFlags::None));
		ASSERT_EQ(Info.DataChunks.Num(), 600);
		const TArray<uint8> ShortBytes = Short.Build();
		FMemoryReader ShortReader(ShortBytes);
		EXPECT_TRUE(Streamer->ReadReplayInfo(ShortReader, Info, EReadReplayInfoFlags::None));
		EXPECT_EQ(Info, Read(Short).Info);
		// The short replay has far fewer data chunks, so room for 600 can only be left from the
		// first read. The lists were emptied without giving their memory back.
		EXPECT_GE(Info.DataChunks.Max(), 600);
		// And a file that is no replay leaves a fresh index, as into a new one.
		const TArray<uint8> NotAReplay = FReplayFileBuilder::Payload(64);
		FMemoryReader Garbage(NotAReplay);
		EXPECT_FALSE(Streamer->ReadReplayInfo(Garbage, Info, EReadReplayInfoFlags::None));
		EXPECT_EQ(Info, ReadFromBytes(*Streamer, NotAReplay).Info);
	}

	TEST_F(ReplayInfoReadTest, OverlapTestAgreesWithThePairwiseRule)
	{
		// The fixed seed makes a failing round repeatable with the same standard library. The
		// distributions may give other numbers in another library, so the checks at the end allow
		// a wide range.
		std::mt19937 Random(20240611);
		int32 Rejected = 0;
		for (int32 Round = 0; Round < 3000; ++Round)
		{
			FReplayFileBuilder Builder(7);
			Builder.AddHeaderChunk({});
			const int32 Count = std::uniform_int_distribution<int32>(0, 9)(Random);
			// A short span crowds the ranges together and a long one spreads them out. Start and
			// end are drawn independently, so empty and reversed ranges turn up as well.
			const uint32 Span = std::uniform_int_distribution<uint32>(1, 40)(Random);
			std::vector<std::pair<uint32, uint32>> Ranges;
			for (int32 Index = 0; Index < Count; ++Index)
			{
				uint32 Start = std::uniform_int_distribution<uint32>(0, Span)(Random);
				uint32 End = std::uniform_int_distribution<uint32>(0, Span)(Random);
				if (Random() % 8 == 0)
				{
					// Both ends move by the same amount, so the range keeps its length. With a
					// span of at most 40 the highest value is 0xFFFFFF28 and nothing wraps around,
					// but a comparison on signed numbers would go wrong here.
					Start += 0xFFFFFF00u; // near the top of the range
					End += 0xFFFFFF00u;
				}
				Ranges.push_back({Start, End});
				Builder.AddDataChunk(Start, End, {});
			}
			// The reference answer compares every range with every other one, straight from the
			// rule. With nine ranges at most the cost doesn't matter, and it shares no code with
			// the reader's own test.
			bool bOverlap = false;
			for (size_t A = 0; A < Ranges.size(); ++A)
			{
				for (size_t B = 0; B < Ranges.size(); ++B)
				{
					const auto& First = Ranges[A];
					const auto& Second = Ranges[B];
					bOverlap = bOverlap || (A != B && First.first <= First.second && Second.first <= Second.second && std::max(First.first, Second.first) < std::min(First.second, Second.second));
				}
			}
			Rejected += bOverlap ? 1 : 0;
			ASSERT_EQ(Read(Builder).bResult, !bOverlap) << "round " << Round;
		}
		// The sets must exercise both answers.
		EXPECT_GT(Rejected, 300);
		EXPECT_LT(Rejected, 2700);
	}

	TEST_F(ReplayInfoReadTest, UnknownChunkKindIsSkippedWithAWarning)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		Builder.AddRawChunk(7, FReplayFileBuilder::Payload(9));
		// A data chunk after the unknown one shows that the walk goes on behind it, and does not
		// merely stop without an error.
		Builder.AddDataChunk(9000, 9100, FReplayFileBuilder::Payload(3));
		const FReadOutcome Outcome = Read(Builder);
		EXPECT_TRUE(Outcome.bResult);
		EXPECT_EQ(Outcome.Info, Builder.ExpectedInfo());
		EXPECT_EQ(Log.Count("ReadReplayInfo: Unhandled file chunk type: 7", ELogVerbosity::Warning), 1);
		EXPECT_EQ(ErrorsAndWarnings(), 1);
	}

	TEST_F(ReplayInfoReadTest, BodyLongerThanItsFieldsIsSkippedBySize)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		Builder.AddEventChunk(u"Sample_Short", u"Kills", u"", 5000, 5000, FReplayFileBuilder::Payload(3));
		// The next chunk must be found from the size word. A reader that carried on where the
		// event's fields end would take the 37 bytes of padding for a chunk head.
		Builder.PadLastChunk(37);
		Builder.AddDataChunk(9000, 9900, FReplayFileBuilder::Payload(6));
		const FReadOutcome Outcome = Read(Builder);
		ASSERT_TRUE(Outcome.bResult);
		EXPECT_EQ(Outcome.Info, Builder.ExpectedInfo());
		// The payload's own size counts, without the padding. The data chunk added behind the
		// event makes three with the two of the sample.
		EXPECT_EQ(Outcome.Info.Events.Last().DiskSize, 3);
		EXPECT_EQ(Outcome.Info.DataChunks.Num(), 3);
	}

	TEST_F(ReplayInfoReadTest, LiveEncryptedWithZeroKeyIsValidButCompleteWithoutKeyIsNot)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		Builder.bEncrypted = true;
		Builder.bIsLive = true;
		Builder.EncryptionKey.SetNumZeroed(32);
		FReadOutcome Outcome = Read(Builder);
		EXPECT_TRUE(Outcome.bResult);
		EXPECT_TRUE(Outcome.Info.bEncrypted);
		EXPECT_EQ(Outcome.Info.EncryptionKey.Num(), 32);

		Builder.bIsLive = false;
		EXPECT_TRUE(Read(Builder).bResult) << "a complete file with its key";

		Builder.EncryptionKey.Empty();
		Outcome = Read(Builder);
		EXPECT_FALSE(Outcome.bResult);
		// Three reads have been logged by now, and this one alone has raised the error: being live
		// excused the first, and having a key excused the second.
		EXPECT_EQ(Log.Count("ReadReplayInfo: Completed replay is marked encrypted but has no key!", ELogVerbosity::Error), 1);

		Builder.bIsLive = true;
		EXPECT_TRUE(Read(Builder).bResult) << "a live file may lack its key";
	}

	TEST_F(ReplayInfoReadTest, CutFilesReadOnlyAtChunkBoundariesAfterTheHeader)
	{
		const FReplayFileBuilder Builder = MakeSampleReplay(7);
		const TArray<uint8> Full = Builder.Build();
		const FLocalFileReplayInfo Expected = Builder.ExpectedInfo();
		// Nearly every cut is refused and may log an error, which would flood the test's output.
		GLog().SetStandardErrorEnabled(false);
		for (int32 Cut = 0; Cut < Full.Num(); ++Cut)
		{
			TArray<uint8> Bytes(Full);
			Bytes.SetNum(Cut);
			const FReadOutcome Outcome = ReadFromBytes(*Streamer, Bytes);

			int32 WholeChunks = 0;
			// Counts the chunks that lie entirely before the cut, going by the index of the uncut
			// file. A chunk that ends exactly at the cut is whole.
			while (WholeChunks < Expected.Chunks.Num() && Expected.Chunks[WholeChunks].DataOffset + Expected.Chunks[WholeChunks].Size <= Cut)
			{
				++WholeChunks;
			}
			// The cut is on a boundary when it falls right behind the last whole chunk, or right
			// behind the file's head if there is none. At a cut of 0 the head itself is missing,
			// so that is no boundary.
			const bool bAtBoundary = (WholeChunks == 0 ? Builder.BuildHead().Num() : Expected.Chunks[WholeChunks - 1].DataOffset + Expected.Chunks[WholeChunks - 1].Size) == Cut;
			// A count is compared with an index here: a header chunk at index 0 is present once
			// WholeChunks is at least 1. Up to then the file is a head without a header, which
			// reads as invalid.
			const bool bReadable = bAtBoundary && WholeChunks > Expected.HeaderChunkIndex;
			ASSERT_EQ(Outcome.bResult, bReadable) << "cut at " << Cut;
			if (bReadable)
			{
				EXPECT_EQ(Outcome.Info.Chunks.Num(), WholeChunks);
				// An empty string means that no fault was found. The second argument is the length
				// of the cut file, so no chunk may reach beyond what was really there.
				EXPECT_EQ(FindReplayInfoFault(Outcome.Info, Cut, false), FString()) << "cut at " << Cut;
			}
		}
	}

	TEST_F(ReplayInfoReadTest, VerboseSummaryLine)
	{
		// The lines looked for below are logged at Verbose, so the category must let them through
		// before the read starts. The old level returns at the end of the test.
		FScopedReplayLogVerbose Verbose;
		const FReadOutcome Outcome = Read(MakeSampleReplay(7));
		ASSERT_TRUE(Outcome.bResult);
		EXPECT_EQ(Log.Count("ReadReplayInfo: Skipping unknown (cleared) chunk", ELogVerbosity::Verbose), 1);

		FString Summary;
		for (const FLogLine& Line : Log.GetLines())
		{
			if (Line.Message.StartsWith(FString(u"ReadReplayInfo: IsValid: "), ESearchCase::CaseSensitive))
			{
				EXPECT_EQ(Line.Verbosity, ELogVerbosity::Verbose);
				Summary = Line.Message;
			}
		}
		// The index's own record plus its heap blocks: several lists and strings.
		const FString Prefix(u"ReadReplayInfo: IsValid: true MemSize: ");
		ASSERT_TRUE(Summary.StartsWith(Prefix, ESearchCase::CaseSensitive)) << Summary.ToUtf8();
		ASSERT_TRUE(Summary.EndsWith(FString(u" bytes"), ESearchCase::CaseSensitive));
		// What is left after the prefix is a number followed by " bytes"; the conversion stops at
		// the blank.
		const int64 MemSize = FCString::Atoi64(*Summary.Mid(Prefix.Len()));
		// The record's own size alone would not pass. The sample has at least six chunks, so their
		// records on the heap must be counted too.
		EXPECT_GT(MemSize, static_cast<int64>(sizeof(FLocalFileReplayInfo) + 6 * sizeof(FLocalFileChunkRecord)));

		Log.Clear();
		// The summary is also written for a file that turns out invalid, with false in it. The
		// size is left out of the comparison.
		FReplayFileBuilder NoHeader(7);
		EXPECT_FALSE(Read(NoHeader).bResult);
		bool bFound = false;
		for (const FLogLine& Line : Log.GetLines())
		{
			bFound = bFound || Line.Message.StartsWith(FString(u"ReadReplayInfo: IsValid: false MemSize: "), ESearchCase::CaseSensitive);
		}
		EXPECT_TRUE(bFound);
	}

	TEST_F(ReplayInfoReadTest, ByNameReadsTheReplayFileOfTheDemoFolder)
	{
		const FReplayFileBuilder Builder = MakeSampleReplay(5);
		ASSERT_TRUE(Builder.WriteToFile(Streamer->GetDemoFullFilename(FString(u"Match"))));
		FLocalFileReplayInfo Info;
		EXPECT_TRUE(Streamer->ReadReplayInfo(FString(u"Match"), Info, EReadReplayInfoFlags::None));
		EXPECT_EQ(Info, Builder.ExpectedInfo());

		// A missing file leaves the caller's record alone.
		FLocalFileReplayInfo Untouched;
		// Values a default record would not have, so a reset of the caller's record would be
		// noticed. This differs from a file that exists but is no replay, which does leave a fresh
		// index.
		Untouched.LengthInMS = 1234;
		Untouched.FriendlyName = u"keep";
		const FLocalFileReplayInfo Before = Untouched;
		EXPECT_FALSE(Streamer->ReadReplayInfo(FString(u"Missing"), Untouched, EReadReplayInfoFlags::None));
		EXPECT_EQ(Untouched, Before);

		FReplayFileBuilder NoHeader(7);
		ASSERT_TRUE(NoHeader.WriteToFile(Streamer->GetDemoFullFilename(FString(u"Live"))));
		// The same file is refused and then accepted, which shows that reading by name passes the
		// flags on to the reading of the contents.
		EXPECT_FALSE(Streamer->ReadReplayInfo(FString(u"Live"), Info, EReadReplayInfoFlags::None));
		EXPECT_TRUE(Streamer->ReadReplayInfo(FString(u"Live"), Info, EReadReplayInfoFlags::AllowMissingHeader));
	}

	// The chunk walk reads the file in 64 KiB blocks: chunks, narrow and wide strings and the
	// fields after them that straddle a block's end at every few bytes read as any others do.
	TEST_F(ReplayInfoReadTest, ChunksAcrossTheReadBlocksGiveTheIndexOfTheFile)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		uint32 Time = 10000;
		for (int32 Index = 0; Index < 900; ++Index, Time += 10)
		{
			// Every third id holds a letter outside ASCII and is therefore stored as a wide
			// string, so both kinds come to lie across block ends.
			const FString Id = FString::Printf(Index % 3 == 0 ? u"kill \u00e9%d" : u"kill%d", Index);
			// Group names, event payloads and data payloads vary with periods of 37, 29 and 53.
			// These share no factor, so the chunks keep shifting against the 64 KiB blocks and the
			// block ends fall on many different fields.
			const FString Group = FString(u"g").RightPad(Index % 37);
			Builder.AddEventChunk(Id, Group, FString::Printf(u"%d", Index), Time, Time, FReplayFileBuilder::Payload(Index % 29));
			Builder.AddDataChunk(Time, Time + 10, FReplayFileBuilder::Payload(100 + Index % 53));
		}
		Builder.LengthInMS = Time;
		// Makes sure the file spans more than three blocks. If the chunks above were made smaller,
		// the test could pass without ever crossing a block end.
		ASSERT_GT(Builder.Build().Num(), 3 * 64 * 1024);
		const FReadOutcome Outcome = Read(Builder);
		ASSERT_TRUE(Outcome.bResult);
		EXPECT_EQ(Outcome.Info, Builder.ExpectedInfo());

		ASSERT_TRUE(Builder.WriteToFile(Streamer->GetDemoFullFilename(FString(u"Blocks"))));
		FLocalFileReplayInfo Info;
		ASSERT_TRUE(Streamer->ReadReplayInfo(FString(u"Blocks"), Info, EReadReplayInfoFlags::None));
		EXPECT_EQ(Info, Builder.ExpectedInfo());
		EXPECT_EQ(ErrorsAndWarnings(), 0);
	}

	// Chunks that lie 4 KiB apart or more have their heads read alone: the index is the file's
	// whatever lies between them (small chunks again, events with long strings, a torn live tail),
	// and a replay of 16 KiB chunks is indexed reading little more than its chunk heads (counted
	// through the file seam, as the host's reader would fetch them).
	TEST_F(ReplayInfoReadTest, FarApartChunksHaveTheirHeadsReadAlone)
	{
		enum class EShape
		{
			Even,
			LargeAndSmall,
			LongStrings,
			TornLiveTail,
		};
		for (const EShape Shape : {EShape::Even, EShape::LargeAndSmall, EShape::LongStrings, EShape::TornLiveTail})
		{
			SCOPED_TRACE(static_cast<int32>(Shape));
			FReplayFileBuilder Builder(7);
			Builder.FriendlyName = u"Far apart";
			Builder.bIsLive = Shape == EShape::TornLiveTail;
			Builder.LengthInMS = 1000000;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(100));
			const int32 NumData = 200;
			for (int32 Index = 0; Index < NumData; ++Index)
			{
				if (Index % 10 == 0)
				{
					// Ids of 900 characters, and groups of 300 and more below, make a chunk's
					// fields longer than a small read of its head would bring in, so the reader
					// has to fetch the rest.
					const FString Id = Shape == EShape::LongStrings ? FString::Printf(u"checkpoint%d", Index).RightPad(900) : FString::Printf(u"checkpoint%d", Index);
					Builder.AddCheckpointChunk(Id, u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, FReplayFileBuilder::Payload(2000));
				}
				if (Shape == EShape::LongStrings && Index % 7 == 0)
				{
					Builder.AddEventChunk(FString::Printf(u"event%d", Index), FString(u"Kills").RightPad(300 + Index), u"", Index * 100, Index * 100, FReplayFileBuilder::Payload(4));
				}
				// Runs of ten large chunks and ten small ones take turns, so the walk has to
				// change between reading heads alone and reading whole blocks several times.
				const bool bSmall = Shape == EShape::LargeAndSmall && (Index / 10) % 2 == 1;
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, FReplayFileBuilder::Payload(bSmall ? 100 : 16 * 1024, static_cast<uint8>(Index)));
			}
			const FLocalFileReplayInfo Expected = Builder.ExpectedInfo();
			if (Shape == EShape::TornLiveTail)
			{
				Builder.AddDataChunk(NumData * 100, NumData * 100 + 100, FReplayFileBuilder::Payload(16 * 1024));
				Builder.CutLastChunkBody(2000);
			}
			const FString Filename = Streamer->GetDemoFullFilename(u"far");
			ASSERT_TRUE(Builder.WriteToFile(Filename));
			const int64 FileSize = static_cast<int64>(std::filesystem::file_size(Filename.ToUtf8()));

			FLocalFileReplayInfo FromFile;
			FReadCountingFileManager Counting;
			{
				// The counting manager is installed for this read alone. Writing the file and
				// asking for its size lie outside the scope and don't add to the count.
				FScopedFileManagerOverride Installed(Counting);
				EXPECT_TRUE(Streamer->ReadReplayInfo(FString(u"far"), FromFile, EReadReplayInfoFlags::None));
			}
			// This local hides the fixture's Read() for the rest of the loop body.
			const int64 Read = Counting.BytesRead();
			EXPECT_EQ(FromFile, Expected);
			EXPECT_EQ(ErrorsAndWarnings(), 0);
			// The other two shapes are checked for their index only: small chunks and long strings
			// rightly cost more reading.
			if (Shape == EShape::Even || Shape == EShape::TornLiveTail)
			{
				// The first block, then no more than a small block per chunk: a walk that read
				// the payloads between the heads would take nearly the whole file.
				EXPECT_LE(Read, 64 * 1024 + Expected.Chunks.Num() * 1024) << Read << " of " << FileSize << " bytes read";
				// The even shape has 1 header, 20 checkpoints and 200 data chunks, so the bound
				// above is 65536 + 221 * 1024 = 291840 bytes. The file is over 3.2 million bytes
				// long, and this second check holds the reading below a tenth of it.
				EXPECT_LT(Read * 10, FileSize) << Read << " of " << FileSize << " bytes read";
			}
		}
	}

	// Inputs the fuzzer has found, and the seed corpus: none may crash, and whatever is accepted
	// must be a sound index.
	TEST_F(ReplayInfoReadTest, FuzzRegressionsAndSeedsReadSafely)
	{
		GLog().SetStandardErrorEnabled(false);
		int32 Files = 0;
		for (const char* Folder : {LOCALREPLAY_FUZZ_REGRESSIONS_DIR, LOCALREPLAY_FUZZ_CORPUS_DIR})
		{
			// Either folder may be absent, and is then passed over. The count at the end still
			// fails the test if no file was read at all, so a wrong path can't look like success.
			if (!std::filesystem::is_directory(Folder))
			{
				continue;
			}
			for (const auto& Entry : std::filesystem::directory_iterator(Folder))
			{
				if (!Entry.is_regular_file() || Entry.path().extension() == ".md")
				{
					continue;
				}
				std::ifstream File(Entry.path(), std::ios::binary);
				// The extra parentheses around the first argument are needed: without them the
				// line would declare a function instead of a string.
				const std::string Content((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
				TArray<uint8> Bytes;
				Bytes.Append(reinterpret_cast<const uint8*>(Content.data()), static_cast<int32>(Content.size()));
				// Each input is read both ways, because allowing a missing header lets through
				// files that are otherwise refused. The check for faults is told which of the two
				// applied.
				for (EReadReplayInfoFlags Flags : {EReadReplayInfoFlags::None, EReadReplayInfoFlags::AllowMissingHeader})
				{
					const FReadOutcome Outcome = ReadFromBytes(*Streamer, Bytes, Flags);
					// A refusal is a fine answer for these inputs, so there is no expectation on
					// the result. Only an accepted file has its index checked.
					if (Outcome.bResult)
					{
						EXPECT_EQ(FindReplayInfoFault(Outcome.Info, Bytes.Num(), Flags == EReadReplayInfoFlags::AllowMissingHeader), FString()) << Entry.path();
					}
				}
				++Files;
			}
		}
		EXPECT_GT(Files, 0);
	}
}
