// The chunk writer's operations and the head rewrite: the bytes and the index they leave, and a
// live file that reads after every prefix of their writes (a cut at any byte).
#include "LocalFileReplayReader.h"
#include "LocalFileReplayWriter.h"
#include "LogCapture.h"
#include "ReplayFormatTestHelpers.h"
#include "ReplayInfoInvariants.h"
#include "Serialization/MemoryWriter.h"

#include <functional>
#include <vector>

namespace
{
	// A file in memory that remembers every byte written, in order, so that the file as it stood
	// after any prefix of the writes can be rebuilt.
	class FRecordingFileArchive : public FArchive
	{
	public:
		// One Serialize call that carried data: where it landed and its own copy of the bytes,
		// since the caller's buffer may be gone by the time a cut is rebuilt.
		struct FWrite
		{
			int64 Offset;
			std::vector<uint8> Bytes;
		};

		// The position starts at the end of the initial bytes, so a write without a Seek appends.
		explicit FRecordingFileArchive(const TArray<uint8>& Initial) : Image(Initial), Pos(Initial.Num()) { SetIsSaving(true); }

		void Serialize(void* Data, int64 Num) override
		{
			// Empty writes are dropped so that Writes holds only real ones. The tests count its
			// entries and look at the first and last.
			if (Num <= 0)
			{
				return;
			}
			const uint8* Bytes = static_cast<const uint8*>(Data);
			Writes.push_back({Pos, std::vector<uint8>(Bytes, Bytes + Num)});
			Apply(Image, Pos, Bytes, Num);
			Pos += Num;
		}
		void Seek(int64 InPos) override { Pos = InPos; }
		int64 Tell() override { return Pos; }
		int64 TotalSize() override { return Image.Num(); }
		void Flush() override
		{
			// By now the bytes are already in Image and Writes. The failure shows only in the
			// archive's error state, so an operation has to flush and then look at that state to
			// notice it.
			if (bFailFlush)
			{
				SetError();
			}
		}
		bool Close() override { return !IsError(); }

		// The file after the first Count bytes written.
		TArray<uint8> After(const TArray<uint8>& Initial, int64 Count) const
		{
			// Replays the recorded writes over a fresh copy of Initial until Count is used up.
			// With writes of 4 and 8 bytes and a Count of 6, the first is applied whole, the
			// second gives its first 2 bytes, and later ones give none.
			TArray<uint8> Result(Initial);
			for (const FWrite& Write : Writes)
			{
				const int64 Take = std::min<int64>(Count, static_cast<int64>(Write.Bytes.size()));
				Apply(Result, Write.Offset, Write.Bytes.data(), Take);
				Count -= Take;
			}
			return Result;
		}
		int64 BytesWritten() const
		{
			// Counts bytes written, not growth of the file: a byte that is written over counts
			// again. This is the highest cut that After can tell apart.
			int64 Total = 0;
			for (const FWrite& Write : Writes)
			{
				Total += static_cast<int64>(Write.Bytes.size());
			}
			return Total;
		}

		TArray<uint8> Image;
		std::vector<FWrite> Writes;
		bool bFailFlush = false;

	private:
		int64 Pos;

		static void Apply(TArray<uint8>& Target, int64 Offset, const uint8* Bytes, int64 Num)
		{
			// Overwrites bytes inside the target and appends the ones past its end. Offset must
			// not lie beyond the end, because a gap is not filled: the bytes would land directly
			// behind the last one.
			for (int64 Index = 0; Index < Num; ++Index)
			{
				if (Offset + Index < Target.Num())
				{
					Target[static_cast<int32>(Offset + Index)] = Bytes[Index];
				}
				else
				{
					Target.Add(Bytes[Index]);
				}
			}
		}
	};

	struct FRead
	{
		bool bResult = false;
		FLocalFileReplayInfo Info;
	};

	FRead ReadBytes(const TArray<uint8>& Bytes)
	{
		FRead Out;
		FMemoryReader Reader(Bytes);
		FLocalFileReplaySerializationInfo Serialization;
		Out.bResult = FLocalFileReplayReader().Read(Reader, Out.Info, Serialization);
		return Out;
	}

	// Builds the part of an event chunk's body that stands before its payload. StoredSize must be
	// the length of the payload the caller passes along, as the reader reports it as the event's
	// DiskSize. Both time fields get the same value.
	TArray<uint8> EventFields(const FString& Id, const FString& Group, uint32 Time, int32 StoredSize)
	{
		FReplayBytes Fields;
		Fields.String(Id);
		Fields.String(Group);
		Fields.String(FString());
		Fields.U32(Time);
		Fields.U32(Time);
		Fields.I32(StoredSize);
		return Fields.Bytes;
	}

	class ReplayWriterTest : public ::testing::Test
	{
	protected:
		FLogCapture Log;
		// The members from here to File are initialised in the order they are declared, and each
		// builds on an earlier one: Builder gives Initial, which gives Index and File. Reordering
		// them would read members that do not exist yet.
		FReplayFileBuilder Builder = MakeLiveSample();
		TArray<uint8> Initial = Builder.Build();
		// The index as a reader sees the untouched file. The writer operations change it along
		// with the file, and the tests then compare it with a fresh read.
		FLocalFileReplayInfo Index = ReadBytes(Initial).Info;
		TSharedPtr<FRecordingFileArchive> File = MakeShared<FRecordingFileArchive>(Initial);

		static FReplayFileBuilder MakeLiveSample()
		{
			FReplayFileBuilder Sample = MakeSampleReplay(7);
			Sample.bIsLive = true;
			return Sample;
		}

		// Each call gives a new writer bound to the current File, with the end of the initial
		// bytes as the end of the file. A test that replaces File has to make its writer
		// afterwards.
		FLocalFileChunkWriter MakeWriter() { return FLocalFileChunkWriter(*File, Initial.Num()); }

		// The file as written reads back to the index the writer kept, and every cut of the writes
		// reads as a replay that passes Check.
		void ExpectEveryCutReads(const std::function<void(const FLocalFileReplayInfo&, int64 Cut)>& Check)
		{
			const FRead Final = ReadBytes(File->Image);
			// An ASSERT in this helper ends only the helper, not the test that called it.
			ASSERT_TRUE(Final.bResult);
			EXPECT_EQ(Final.Info.Chunks, Index.Chunks);
			// The loop below reads the file once for each byte written, so log output is kept off
			// standard error.
			GLog().SetStandardErrorEnabled(false);
			// Both ends are included: cut 0 is the file before the operation and the last cut is
			// the finished file.
			for (int64 Cut = 0; Cut <= File->BytesWritten(); ++Cut)
			{
				const TArray<uint8> Bytes = File->After(Initial, Cut);
				const FRead Read = ReadBytes(Bytes);
				ASSERT_TRUE(Read.bResult) << "cut after " << Cut << " bytes";
				ASSERT_EQ(FindReplayInfoFault(Read.Info, Bytes.Num(), false), FString()) << "cut after " << Cut << " bytes";
				Check(Read.Info, Cut);
			}
		}
	};

	TEST_F(ReplayWriterTest, AppendWritesTheChunkTheReaderListsNext)
	{
		const TArray<uint8> Fields = {1, 2, 3};
		const TArray<uint8> Payload = FReplayFileBuilder::Payload(9);
		int32 ChunkIndex = INDEX_NONE;
		ASSERT_EQ(MakeWriter().Append(ELocalFileChunkKind::Cleared, FLocalFileChunkBody{Fields, Payload}, Index, ChunkIndex), ELocalFileReplayResult::Success);

		EXPECT_EQ(ChunkIndex, 7);
		FReplayFileBuilder Expected = Builder;
		TArray<uint8> Body = Fields;
		Body.Append(Payload);
		// 0xFFFFFFFF is the kind word of a cleared chunk. Fields and payload are joined because
		// the file keeps no boundary between them.
		Expected.AddRawChunk(0xFFFFFFFF, Body);
		EXPECT_EQ(File->Image, Expected.Build());
		// The size is 3 field bytes plus 9 payload bytes, 12 in all. The body starts 8 bytes after
		// the chunk, behind the 4-byte kind and the 4-byte size.
		EXPECT_EQ(Index.Chunks[7], (FLocalFileChunkRecord{ELocalFileChunkKind::Cleared, 12, Initial.Num(), Initial.Num() + 8}));
		// Kind and final size first, then the body: one pass, no patching.
		ASSERT_EQ(File->Writes.front().Offset, Initial.Num());
		for (size_t Number = 1; Number < File->Writes.size(); ++Number)
		{
			EXPECT_EQ(File->Writes[Number].Offset, File->Writes[Number - 1].Offset + static_cast<int64>(File->Writes[Number - 1].Bytes.size()));
		}
		// The unfinished chunk is not listed until its last byte is there: 7 chunks at each
		// earlier cut, 8 at the final one.
		ExpectEveryCutReads([&](const FLocalFileReplayInfo& Info, int64 Cut) { EXPECT_EQ(Info.Chunks.Num(), Cut == File->BytesWritten() ? 8 : 7); });
	}

	TEST_F(ReplayWriterTest, OverwriteKeepsTheSizeWordAndTheChunkList)
	{
		// The sample's event is chunk 6; a shorter body goes where it is.
		const int32 EventChunk = Index.Events[0].ChunkIndex;
		// A copy, not a reference, since Overwrite is handed the same index.
		const FLocalFileChunkRecord Before = Index.Chunks[EventChunk];
		const TArray<uint8> Fields = EventFields(u"Sample_Kill", u"K", 4500, 2);
		const TArray<uint8> Payload = {0xAB, 0xCD};
		ASSERT_EQ(MakeWriter().Overwrite(EventChunk, FLocalFileChunkBody{Fields, Payload}, Index), ELocalFileReplayResult::Success);

		// The chunk keeps its old size although the new body is shorter, so the chunk list and the
		// file length stay the same. The stored size of 2 in the fields tells the reader where the
		// payload ends, and the rest of the old body is ignored.
		EXPECT_EQ(Index.Chunks[EventChunk], Before);
		EXPECT_EQ(File->Image.Num(), Initial.Num());
		const FRead Final = ReadBytes(File->Image);
		ASSERT_TRUE(Final.bResult);
		EXPECT_EQ(Final.Info.Events[0].Group, FString(u"K"));
		EXPECT_EQ(Final.Info.Events[0].Time1, 4500u);
		EXPECT_EQ(Final.Info.Events[0].DiskSize, 2);
		// While the last chunk of a live file is rewritten, its fields may read as a torn tail.
		ExpectEveryCutReads([&](const FLocalFileReplayInfo& Info, int64 Cut) {
			// Before the final cut this compares the count with itself, so only the finished file
			// has to show 7 chunks. The next line sets the lower limit for the cuts: the event
			// chunk may drop out, the six before it may not.
			EXPECT_EQ(Info.Chunks.Num(), Cut == File->BytesWritten() ? 7 : Info.Chunks.Num());
			EXPECT_GE(Info.Chunks.Num(), 6);
		});

		// A larger body does not fit: refused, nothing written.
		TSharedPtr<FRecordingFileArchive> Other = MakeShared<FRecordingFileArchive>(Initial);
		// One byte more than the chunk's body holds, the smallest size that has to be refused.
		const TArray<uint8> Large = FReplayFileBuilder::Payload(Before.Size + 1);
		EXPECT_EQ(FLocalFileChunkWriter(*Other, Initial.Num()).Overwrite(EventChunk, FLocalFileChunkBody{TArrayView<const uint8>(), Large}, Index), ELocalFileReplayResult::FileWriter);
		EXPECT_TRUE(Other->Writes.empty());
	}

	TEST_F(ReplayWriterTest, ReplacingTheHeaderLeavesExactlyOneHeaderAtEveryCut)
	{
		const TArray<uint8> NewHeader = FReplayFileBuilder::Payload(55, 21);
		int32 NewIndex = INDEX_NONE;
		ASSERT_EQ(MakeWriter().Replace(Index.HeaderChunkIndex, ELocalFileChunkKind::Header, FLocalFileChunkBody{TArrayView<const uint8>(), NewHeader}, Index, NewIndex), ELocalFileReplayResult::Success);
		EXPECT_EQ(NewIndex, 7);
		EXPECT_EQ(Index.Chunks[0].Type, ELocalFileChunkKind::Cleared);
		// Replace hands back the new position in NewIndex, and the test enters it as the header's.
		Index.HeaderChunkIndex = NewIndex;
		// The new chunk is written whole before the old kind word changes.
		EXPECT_EQ(File->Writes.back().Offset, Index.Chunks[0].StartOffset);
		// Four bytes are the kind word alone. As this is the last write, a complete new header is
		// already in the file when the old one is given up.
		EXPECT_EQ(File->Writes.back().Bytes.size(), 4u);

		// Taken from the initial bytes, because Index already lists chunk 0 as cleared.
		const FLocalFileChunkRecord OldHeader = ReadBytes(Initial).Info.Chunks[0];
		ExpectEveryCutReads([&](const FLocalFileReplayInfo& Info, int64) {
			ASSERT_TRUE(Info.Chunks.IsValidIndex(Info.HeaderChunkIndex));
			const FLocalFileChunkRecord& Header = Info.Chunks[Info.HeaderChunkIndex];
			// Once the new chunk is complete and before the old kind word changes, two header
			// chunks stand in the file. The reader has to settle on one whole header, old or new,
			// and the count below checks that it lists just that one as a header.
			EXPECT_TRUE(Header == OldHeader || Header == Index.Chunks[7]);
			int32 Headers = 0;
			for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
			{
				Headers += Chunk.Type == ELocalFileChunkKind::Header ? 1 : 0;
			}
			EXPECT_EQ(Headers, 1);
		});
	}

	TEST_F(ReplayWriterTest, ReplacingAnEventKeepsAReadableEventAtEveryCut)
	{
		const int32 EventChunk = Index.Events[0].ChunkIndex;
		const TArray<uint8> Payload = FReplayFileBuilder::Payload(90);
		const TArray<uint8> Fields = EventFields(u"Sample_Kill", u"Kills", 4000, Payload.Num());
		int32 NewIndex = INDEX_NONE;
		ASSERT_EQ(MakeWriter().Replace(EventChunk, ELocalFileChunkKind::Event, FLocalFileChunkBody{Fields, Payload}, Index, NewIndex), ELocalFileReplayResult::Success);
		EXPECT_EQ(Index.Chunks[EventChunk].Type, ELocalFileChunkKind::Cleared);
		// The new event has the same Id as the old one, so the check holds whichever copy the
		// reader finds first. At least one is required because the new chunk is complete before
		// the old one is retired.
		ExpectEveryCutReads([&](const FLocalFileReplayInfo& Info, int64) {
			ASSERT_GE(Info.Events.Num(), 1);
			EXPECT_EQ(Info.Events[0].Id, FString(u"Sample_Kill"));
		});
	}

	TEST_F(ReplayWriterTest, RetireWritesTheKindWordAlone)
	{
		ASSERT_EQ(MakeWriter().Retire(Index.Events[0].ChunkIndex, Index), ELocalFileReplayResult::Success);
		ASSERT_EQ(File->Writes.size(), 1u);
		EXPECT_EQ(File->Writes[0].Bytes, (std::vector<uint8>{0xFF, 0xFF, 0xFF, 0xFF}));
		EXPECT_EQ(ReadBytes(File->Image).Info.Events.Num(), 0);
		// The chunk stays in the list as cleared, so the indices of other chunks do not shift.
		EXPECT_EQ(Index.Chunks[6].Type, ELocalFileChunkKind::Cleared);
	}

	TEST_F(ReplayWriterTest, AFailedWriteLeavesTheIndexAsItWasAndSaysWhatToRetire)
	{
		const FLocalFileReplayInfo Before = Index;
		const TArray<uint8> Payload = FReplayFileBuilder::Payload(4);
		struct FCase
		{
			const char* What;
			std::function<ELocalFileReplayResult(FLocalFileChunkWriter&, FLocalFileReplayInfo&)> Operation;
			// True for the operations that start a chunk at the end of the file. A failure there
			// can leave a torn chunk behind, while the others only touch bytes inside existing
			// chunks.
			bool bNewChunk;
		};
		const FCase Cases[] = {
			{"append", [&](FLocalFileChunkWriter& W, FLocalFileReplayInfo& I) { int32 C = 0; return W.Append(ELocalFileChunkKind::Data, FLocalFileChunkBody{TArrayView<const uint8>(), Payload}, I, C); }, true},
			{"replace", [&](FLocalFileChunkWriter& W, FLocalFileReplayInfo& I) { int32 C = 0; return W.Replace(0, ELocalFileChunkKind::Header, FLocalFileChunkBody{TArrayView<const uint8>(), Payload}, I, C); }, true},
			{"overwrite", [&](FLocalFileChunkWriter& W, FLocalFileReplayInfo& I) { return W.Overwrite(0, FLocalFileChunkBody{TArrayView<const uint8>(), Payload}, I); }, false},
			{"retire", [&](FLocalFileChunkWriter& W, FLocalFileReplayInfo& I) { return W.Retire(6, I); }, false},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			// A fresh file for each case, as the one before has already taken the bytes of its
			// failed operation.
			File = MakeShared<FRecordingFileArchive>(Initial);
			File->bFailFlush = true;
			FLocalFileChunkWriter Writer = MakeWriter();
			EXPECT_EQ(Case.Operation(Writer, Index), ELocalFileReplayResult::FileWriter);
			// Index is shared by the cases, so this also makes sure that the next one starts from
			// the same state.
			EXPECT_EQ(Index, Before);
			// After a failed append or replace the writer gives the offset where the new chunk
			// began, which is the old end of the file. It gives -1 when there is nothing to
			// retire.
			EXPECT_EQ(Writer.GetTornChunkStart(), Case.bNewChunk ? Initial.Num() : -1);
		}
	}

	TEST_F(ReplayWriterTest, RetireTailTurnsWhatAFailedAppendLeftIntoOneClearedChunk)
	{
		const TArray<uint8> Complete = MakeSampleReplay(7).Build();
		// The lengths lie around the 8 bytes of kind and size: 1 and 7 are too short to hold them,
		// so the file has to grow, 8 holds them with an empty body, and 30 leaves a body behind
		// them.
		for (int32 Left : {1, 7, 8, 30})
		{
			SCOPED_TRACE(Left);
			TArray<uint8> Torn(Complete);
			Torn.Append(FReplayFileBuilder::Payload(Left));
			TSharedPtr<FRecordingFileArchive> Reopened = MakeShared<FRecordingFileArchive>(Torn);
			// The writer opens the file through the callback, which ignores the path and hands
			// back the archive in memory. Complete.Num() is where the failed chunk began.
			FLocalFileChunkWriter::RetireTail(FString(u"x.replay"), Complete.Num(), [&](const FString&) { return Reopened; });
			const FRead Read = ReadBytes(Reopened->Image);
			ASSERT_TRUE(Read.bResult);
			EXPECT_EQ(Read.Info.Chunks.Num(), 8);
			EXPECT_EQ(Read.Info.Chunks.Last().Type, ELocalFileChunkKind::Cleared);
			EXPECT_EQ(Read.Info.Chunks.Last().StartOffset, Complete.Num());
		}
	}

	TEST_F(ReplayWriterTest, HeadRewriteInPlaceNeedsTheSameLength)
	{
		FLocalFileReplayInfo Info = Index;
		Info.FriendlyName = u"Renamed";
		FLocalFileReplaySerializationInfo Serialization;
		TArray<uint8> NewHead;
		FMemoryWriter HeadWriter(NewHead);
		// The name is padded to a fixed width so that a new name does not change the length of the
		// head.
		FString Fixed = Info.FriendlyName.RightPad(256);
		ASSERT_TRUE(FLocalFileReplayHeadWriter::Write(HeadWriter, Info, Serialization, Fixed, FLocalFileReplayHeadFlags{}));
		const int64 HeadSize = Builder.BuildHead().Num();
		ASSERT_EQ(NewHead.Num(), HeadSize);

		TArray<uint8> Shorter(NewHead);
		Shorter.SetNum(Shorter.Num() - 1);
		// Chunks follow directly behind the head, so a head even one byte shorter cannot replace
		// it in place. It has to be refused before anything is written.
		EXPECT_FALSE(FLocalFileReplayHeadWriter::RewriteInPlace(*File, Shorter, HeadSize));
		EXPECT_TRUE(File->Writes.empty());

		ASSERT_TRUE(FLocalFileReplayHeadWriter::RewriteInPlace(*File, NewHead, HeadSize));
		ASSERT_EQ(File->Writes.size(), 1u);
		EXPECT_EQ(File->Writes[0].Offset, 0);
		FReplayFileBuilder Expected = Builder;
		Expected.FriendlyName = u"Renamed";
		EXPECT_EQ(File->Image, Expected.Build());
		// A cut here leaves the start of the new head joined to the rest of the old one. Both have
		// the same length, so the reader still finds all seven chunks.
		ExpectEveryCutReads([](const FLocalFileReplayInfo& Info, int64) { EXPECT_EQ(Info.Chunks.Num(), 7); });
	}
}

namespace
{
	// A recording's head rewritten after each step: every rewrite is one write at offset 0 and
	// leaves exactly the head a full write of the new state gives, whether only the length moved
	// (the kept bytes patched) or anything else did (the head built again).
	TEST_F(ReplayWriterTest, RecordingHeadRewritesAreTheFullHeadOfEachState)
	{
		struct FStep
		{
			const char* What;
			// Makes the same change to the info and flags given to the writer and to the builder
			// that says what the file should then be.
			std::function<void(FLocalFileReplayInfo&, FReplayFileBuilder&, FLocalFileReplayHeadFlags&)> Change;
		};
		const TArray<uint8> Key = {1, 2, 3, 4};
		const std::vector<FStep> Steps = {
			{"as it is", [](FLocalFileReplayInfo&, FReplayFileBuilder&, FLocalFileReplayHeadFlags&) {}},
			{"length", [](FLocalFileReplayInfo& I, FReplayFileBuilder& B, FLocalFileReplayHeadFlags&) { I.LengthInMS = B.LengthInMS = 12345; }},
			{"length again", [](FLocalFileReplayInfo& I, FReplayFileBuilder& B, FLocalFileReplayHeadFlags&) { I.LengthInMS = B.LengthInMS = 20000; }},
			{"name", [](FLocalFileReplayInfo& I, FReplayFileBuilder& B, FLocalFileReplayHeadFlags&) { I.FriendlyName = B.FriendlyName = u"Renamed"; }},
			{"compressed", [](FLocalFileReplayInfo&, FReplayFileBuilder& B, FLocalFileReplayHeadFlags& F) { F.bCompressed = B.bCompressed = true; }},
			{"finished", [&](FLocalFileReplayInfo& I, FReplayFileBuilder& B, FLocalFileReplayHeadFlags&) {
				 // The builder gets the key in the same step that ends the live state, and the
				 // length changes too, so this step cannot be done by patching the length alone.
				 I.bIsLive = B.bIsLive = false;
				 B.EncryptionKey = Key;
				 I.LengthInMS = B.LengthInMS = 20500;
			 }},
		};

		// A live encrypted recording: zeros in place of its key until it is finished.
		FReplayFileBuilder Expected = Builder;
		Expected.bEncrypted = true;
		Expected.EncryptionKey = {0, 0, 0, 0};
		const TArray<uint8> Start = Expected.Build();
		File = MakeShared<FRecordingFileArchive>(Start);
		FLocalFileReplayInfo Info = ReadBytes(Start).Info;
		// Info carries the real key from the first step on, while Expected gets it only in the
		// last. The comparisons before that show that the writer keeps the key out of a live file.
		Info.EncryptionKey = Key;
		FLocalFileReplayHeadFlags Flags{false, true};
		// One head writer serves all the steps, since it keeps the bytes of the last head and
		// patches them when only the length has moved. A new one for each step would never take
		// that path.
		FLocalFileRecordingHeadWriter Head;
		for (const FStep& Step : Steps)
		{
			Step.Change(Info, Expected, Flags);
			// Cleared so that the checks below see the writes of this step alone.
			File->Writes.clear();
			int64 HeadEnd = -1;
			ASSERT_TRUE(Head.Rewrite(*File, Info, Flags, FReplayFileBuilder::NameLength, HeadEnd)) << Step.What;
			ASSERT_EQ(File->Writes.size(), 1u) << Step.What;
			EXPECT_EQ(File->Writes[0].Offset, 0) << Step.What;
			EXPECT_EQ(HeadEnd, Expected.BuildHead().Num()) << Step.What;
			// Compares the whole file, so a rewrite that ran into the chunks behind the head would
			// show up too.
			EXPECT_EQ(File->Image, Expected.Build()) << Step.What;
		}
	}

	TEST_F(ReplayWriterTest, RecordingHeadRewriteFailsOnAFileError)
	{
		FLocalFileRecordingHeadWriter Head;
		// The head itself is written, only the flush fails, and Rewrite must still report it.
		File->bFailFlush = true;
		int64 HeadEnd = -1;
		EXPECT_FALSE(Head.Rewrite(*File, Index, FLocalFileReplayHeadFlags{}, FReplayFileBuilder::NameLength, HeadEnd));
	}
}
