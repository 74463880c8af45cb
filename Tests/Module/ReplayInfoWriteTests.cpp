// Writing replay heads: the new-file layout against the independent builder, rewriting the heads
// of every version in place, the name width rules, live and final keys, and the index hand-over.
#include "HAL/FileManager.h"
#include "LogCapture.h"
#include "ReplayFormatTestHelpers.h"
#include "Serialization/MemoryWriter.h"

namespace
{
	// The GUID of the format's own entry in a replay's custom version container. The tests below
	// use it to tell that entry from one stored under another GUID.
	const FGuid ReplayGuid = FReplayFileBuilder::LocalFileReplayGuid();

	// A saving archive that fails once it has taken Limit bytes.
	class FFailingWriter : public FArchive
	{
	public:
		// An archive starts out neither loading nor saving, so both fake writers mark themselves
		// as saving before they are handed to WriteReplayInfo.
		explicit FFailingWriter(int64 InLimit) : Limit(InLimit) { SetIsSaving(true); }
		void Serialize(void*, int64 Num) override
		{
			// The bytes are dropped and just the position moves. The error comes when the position
			// passes Limit: a write that ends exactly at Limit still succeeds, and with Limit 0
			// the first non-empty write fails.
			Pos += Num;
			if (Pos > Limit)
			{
				SetError();
			}
		}
		void Seek(int64 InPos) override { Pos = InPos; }
		int64 Tell() override { return Pos; }
		int64 TotalSize() override { return Pos; }

	private:
		int64 Limit;
		int64 Pos = 0;
	};

	// Takes every byte and fails only when closed, as a buffered file writer on a full disk does.
	class FFailsOnCloseWriter : public FArchive
	{
	public:
		FFailsOnCloseWriter() { SetIsSaving(true); }
		void Serialize(void*, int64 Num) override
		{
			Pos += Num;
			// Size is the furthest position reached, so seeking back to write over earlier bytes
			// does not shrink what TotalSize reports.
			Size = Pos > Size ? Pos : Size;
		}
		void Seek(int64 InPos) override { Pos = InPos; }
		int64 Tell() override { return Pos; }
		int64 TotalSize() override { return Size; }
		bool Close() override
		{
			// The error flag is set as well as false returned, so a caller that checks either one
			// learns of the failure.
			SetError();
			return false;
		}

	private:
		int64 Pos = 0;
		int64 Size = 0;
	};

	// A disk whose every file writer is an FFailsOnCloseWriter.
	class FFailsOnCloseFileManager : public FFileManagerWrapper
	{
	public:
		// Name and flags are ignored and nothing reaches the disk. Once a
		// FScopedFileManagerOverride installs this manager, the overload of WriteReplayInfo that
		// takes a name gets a writer whose failure shows at Close and not before.
		std::unique_ptr<FArchive> CreateFileWriter(const FString& /*Filename*/, uint32 /*WriteFlags*/) override { return std::make_unique<FFailsOnCloseWriter>(); }
	};

	class ReplayInfoWriteTest : public ::testing::Test
	{
	protected:
		FTempDemoFolder Folder;
		// Folder must stay declared above Streamer: members are initialized in declaration order,
		// and this initializer reads the folder's path. Destruction runs the other way round, so
		// the fixture lets go of the streamer before the folder.
		TSharedPtr<FFormatTestStreamer> Streamer = MakeShared<FFormatTestStreamer>(Folder.Get());
		FLogCapture Log;

		// Rewrites the head of File in place (the writer keeps what lies behind it).
		bool Rewrite(TArray<uint8>& File, const FLocalFileReplayInfo& Info, FSerializationInfo& Serialization)
		{
			// The writer starts at offset 0 of the existing array, so the new head goes over the
			// old one. Serialization should be the one filled in by reading the same file, since
			// it tells WriteReplayInfo which layout and name width to keep.
			FMemoryWriter Writer(File);
			return Streamer->WriteReplayInfo(Writer, Info, Serialization);
		}

		// Copies the bytes from From to the end, so that two files can be compared behind their
		// heads. From must lie within the array; at its very end the result is empty.
		static TArray<uint8> Tail(const TArray<uint8>& Bytes, int64 From)
		{
			TArray<uint8> Result;
			Result.Append(Bytes.GetData() + From, Bytes.Num() - static_cast<int32>(From));
			return Result;
		}
	};

	TEST_F(ReplayInfoWriteTest, FixupFriendlyNameLengthPadsOrCutsToTheMaximum)
	{
		// 300 characters with the exclamation mark last, so a cut to 256 must lose it. The cases
		// cover a name that is too long, shorter ones, and one of exactly 256 that has to come
		// back unchanged.
		const FString Long = FString(u"L").RightPad(299) + FString(u"!");
		struct FCase
		{
			FString In;
			FString Out;
		};
		const FCase Cases[] = {
			{Long, Long.Left(256)},
			{FString(u"abc"), FString(u"abc").RightPad(256)},
			{FString(), FString().RightPad(256)},
			{Long.Left(256), Long.Left(256)},
			{FString(u"trailing  "), FString(u"trailing").RightPad(256)},
		};
		for (const FCase& Case : Cases)
		{
			// The fixed name is padded with spaces, so blanks at the end of a name cannot be told
			// from padding: "trailing" with and without two blanks gives the same 256 characters.
			FString Fixed;
			Streamer->FixupFriendlyNameLength(Case.In, Fixed);
			EXPECT_EQ(Fixed.Len(), 256);
			EXPECT_EQ(Fixed, Case.Out);
		}
	}

	TEST_F(ReplayInfoWriteTest, NewHeadMatchesTheLayoutByteForByte)
	{
		FLocalFileReplayInfo Info;
		Info.LengthInMS = 61234;
		Info.NetworkVersion = 5;
		Info.Changelist = 998877;
		Info.FriendlyName = u"New \u00e9 file";
		Info.Timestamp = FDateTime(2024, 1, 2, 3, 4, 5);
		Info.bIsLive = false;
		Info.EncryptionKey = FReplayFileBuilder::Payload(16);
		Info.bCompressed = true; // not written: the flags state what the streamer supports
		Info.bEncrypted = true;

		TArray<uint8> Written;
		FMemoryWriter Writer(Written);
		// Without a serialization argument the head is written in the latest format, which is why
		// the builder below is made for version 7.
		ASSERT_TRUE(Streamer->WriteReplayInfo(Writer, Info));

		// The builder gets the values that should reach the file. The two flags set on Info are
		// not copied to it, so the comparison fails if WriteReplayInfo takes them from Info.
		FReplayFileBuilder Expected(7);
		Expected.LengthInMS = Info.LengthInMS;
		Expected.NetworkVersion = Info.NetworkVersion;
		Expected.Changelist = Info.Changelist;
		Expected.FriendlyName = Info.FriendlyName;
		Expected.TimestampTicks = Info.Timestamp.GetTicks();
		Expected.EncryptionKey = Info.EncryptionKey;
		EXPECT_EQ(Written, Expected.BuildHead());
		// magic, version, 1 custom version, three words, name, live, timestamp, two flags, key
		EXPECT_EQ(Written.Num(), 8 + 4 + 20 + 12 + 518 + 4 + 8 + 4 + 4 + 4 + 16);
	}

	TEST_F(ReplayInfoWriteTest, FlagsFollowWhatTheStreamerSupports)
	{
		struct FCase
		{
			bool bCompression;
			bool bEncryption;
		};
		for (const FCase Case : {FCase{false, false}, FCase{true, false}, FCase{false, true}, FCase{true, true}})
		{
			// The flags are changed on the streamer and not on Info, because the head states what
			// the streamer supports at the moment of writing.
			Streamer->bCompression = Case.bCompression;
			Streamer->bEncryption = Case.bEncryption;
			FLocalFileReplayInfo Info;
			Info.EncryptionKey = FReplayFileBuilder::Payload(8);
			TArray<uint8> Written;
			FMemoryWriter Writer(Written);
			ASSERT_TRUE(Streamer->WriteReplayInfo(Writer, Info));

			FReplayFileBuilder Expected(7);
			Expected.bCompressed = Case.bCompression;
			Expected.bEncrypted = Case.bEncryption;
			// The key is expected in all four cases, so it is stored even when the encryption flag
			// is off.
			Expected.EncryptionKey = Info.EncryptionKey;
			EXPECT_EQ(Written, Expected.BuildHead());
			EXPECT_EQ(Streamer->AllowEncryptedWrite(), Case.bEncryption);
		}
	}

	TEST_F(ReplayInfoWriteTest, LiveHeadHidesTheKeyAndKeepsTheLength)
	{
		FLocalFileReplayInfo Info;
		Info.FriendlyName = u"Live";
		Info.EncryptionKey = FReplayFileBuilder::Payload(32, 77);
		Info.bIsLive = true;

		TArray<uint8> File;
		FMemoryWriter Writer(File);
		ASSERT_TRUE(Streamer->WriteReplayInfo(Writer, Info));
		const int32 LiveLength = File.Num();
		// While the replay is live, the expected head has a key of the same 32 bytes with its
		// content zeroed. Keeping the count lets the final head, with the real key, fit into the
		// same place without moving chunks behind it.
		FReplayFileBuilder Builder(7);
		Builder.FriendlyName = Info.FriendlyName;
		Builder.bIsLive = true;
		Builder.EncryptionKey.SetNumZeroed(32);
		EXPECT_EQ(File, Builder.BuildHead());

		Info.bIsLive = false;
		// The same Writer is used again although it has already written one head. The size stays
		// at LiveLength just because WriteReplayInfo puts the second head over the first;
		// appending it would double the file.
		ASSERT_TRUE(Streamer->WriteReplayInfo(Writer, Info));
		EXPECT_EQ(File.Num(), LiveLength);
		Builder.bIsLive = false;
		Builder.EncryptionKey = Info.EncryptionKey;
		EXPECT_EQ(File, Builder.BuildHead());
	}

	TEST_F(ReplayInfoWriteTest, RewritingEveryVersionKeepsTheFile)
	{
		struct FCase
		{
			uint32 Version;
			EReplayNameWidth Width;
		};
		TArray<FCase> Cases;
		for (uint32 Version = 1; Version <= 7; ++Version)
		{
			Cases.Add({Version, EReplayNameWidth::Wide});
			// Versions 1 to 4 are tried with both name widths and 5 to 7 with the wide one, which
			// makes 11 cases.
			if (Version < 5)
			{
				Cases.Add({Version, EReplayNameWidth::Narrow});
			}
		}
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(testing::Message() << "version " << Case.Version << " wide " << (Case.Width == EReplayNameWidth::Wide));
			FReplayFileBuilder Builder = MakeSampleReplay(Case.Version, Case.Width);
			Builder.EncryptionKey = FReplayFileBuilder::Payload(12);
			TArray<uint8> File = Builder.Build();
			const TArray<uint8> Original = File;
			// Taken from the builder and not from the code under test: the offset where the chunks
			// begin, and so the border between what a rewrite may change and what it must leave
			// alone.
			const int64 HeadLength = Builder.BuildHead().Num();

			FReadOutcome First = ReadFromBytes(*Streamer, File);
			ASSERT_TRUE(First.bResult);
			// Info and Serialization go back exactly as they were read, so the rewrite has to
			// reproduce the file bit for bit, whatever its version.
			ASSERT_TRUE(Rewrite(File, First.Info, First.Serialization));

			EXPECT_EQ(File, Original);
			// Reading again checks that the serialization data also survives the round trip:
			// version, stored name, its width and the custom versions. A later rewrite of the same
			// file depends on them.
			const FReadOutcome Second = ReadFromBytes(*Streamer, File);
			ASSERT_TRUE(Second.bResult);
			EXPECT_EQ(Second.Info, First.Info);
			EXPECT_EQ(Second.Serialization.FileVersion, First.Serialization.FileVersion);
			EXPECT_EQ(Second.Serialization.FileFriendlyName, First.Serialization.FileFriendlyName);
			EXPECT_EQ(Second.Serialization.FileFriendlyNameWidth, First.Serialization.FileFriendlyNameWidth);
			EXPECT_EQ(Second.Serialization.FileCustomVersions, First.Serialization.FileCustomVersions);

			// A new name and length change the head's bytes but not its size or the chunks.
			First.Info.FriendlyName = u"Renamed";
			First.Info.LengthInMS = 123456;
			ASSERT_TRUE(Rewrite(File, First.Info, First.Serialization));
			EXPECT_EQ(File.Num(), Original.Num());
			EXPECT_EQ(Tail(File, HeadLength), Tail(Original, HeadLength));
			const FReadOutcome Third = ReadFromBytes(*Streamer, File);
			ASSERT_TRUE(Third.bResult);
			EXPECT_EQ(Third.Info.FriendlyName, FString(u"Renamed"));
			EXPECT_EQ(Third.Info.LengthInMS, 123456u);
			EXPECT_EQ(Third.Info.Chunks, First.Info.Chunks);
			// The log is not cleared between the cases, so this count also covers the cases before
			// this one.
			EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
		}
	}

	TEST_F(ReplayInfoWriteTest, OldHeadsKeepTheWidthOfTheirStoredName)
	{
		// StoredName is what the file holds at first, NewName what the rewrite asks for, and
		// ReadBack what a later read finds. The last two differ when the stored width cannot hold
		// the new name.
		struct FCase
		{
			const char* What;
			EReplayNameWidth StoredWidth;
			FString StoredName;
			FString NewName;
			FString ReadBack;
			bool bWarning;
		};
		// In the first case the characters above 0x7F become question marks: "Café Ω" is read back
		// as "Caf? ?". The é is replaced too, although it would fit into one byte. A name already
		// stored with such a byte causes no warning when its replacement is ASCII.
		const FCase Cases[] = {
			{"8-bit name given a character above 0x7F", EReplayNameWidth::Narrow, FString(u"Old"), FString(u"Caf\u00e9 \u03a9"), FString(u"Caf? ?"), true},
			{"UTF-16 name given an ASCII name", EReplayNameWidth::Wide, FString(u"\u03a9mega"), FString(u"Plain"), FString(u"Plain"), false},
			{"UTF-16 name of ASCII characters", EReplayNameWidth::Wide, FString(u"Ascii but wide"), FString(u"Plain"), FString(u"Plain"), false},
			{"8-bit name holding a Latin-1 byte", EReplayNameWidth::Narrow, FString(u"Caf\u00e9"), FString(u"Plain"), FString(u"Plain"), false},
			{"8-bit name given an ASCII name", EReplayNameWidth::Narrow, FString(u"Old"), FString(u"Plain"), FString(u"Plain"), false},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			FReplayFileBuilder Builder = MakeSampleReplay(3, Case.StoredWidth, Case.StoredName);
			TArray<uint8> File = Builder.Build();
			const TArray<uint8> Original = File;
			const int64 HeadLength = Builder.BuildHead().Num();
			FReadOutcome Read = ReadFromBytes(*Streamer, File);
			ASSERT_TRUE(Read.bResult);
			// Drops whatever the read logged, so the warning counted below can come just from the
			// rewrite.
			Log.Clear();

			Read.Info.FriendlyName = Case.NewName;
			ASSERT_TRUE(Rewrite(File, Read.Info, Read.Serialization));

			EXPECT_EQ(Log.Count("FLocalFileNetworkRepalyStreamer::WriteReplayInfo: Forcing friendly name to ANSI to avoid corrupting file", ELogVerbosity::Warning), Case.bWarning ? 1 : 0);
			EXPECT_EQ(File.Num(), Original.Num());
			EXPECT_EQ(Tail(File, HeadLength), Tail(Original, HeadLength));
			// The name's count word follows magic, version and three words: its sign is the width.
			const int32 Count = static_cast<int32>(File[20] | (File[21] << 8) | (File[22] << 16) | (File[23] << 24));
			// 257 is the 256 padded characters and the terminator. A negative count marks UTF-16,
			// a positive one 8-bit characters. Changing the width would change the head's size and
			// push it into the chunks behind it.
			EXPECT_EQ(Count, Case.StoredWidth == EReplayNameWidth::Wide ? -257 : 257);
			const FReadOutcome Again = ReadFromBytes(*Streamer, File);
			ASSERT_TRUE(Again.bResult);
			// The stored name has its padding, yet the name read back is the short one: reading
			// strips the spaces that writing added.
			EXPECT_EQ(Again.Info.FriendlyName, Case.ReadBack);
		}
	}

	TEST_F(ReplayInfoWriteTest, OlderFormatEntryUnderVersionWord7KeepsTheContainer)
	{
		// The version word promises a container; the format entry in it gives the layout (6).
		FReplayFileBuilder Builder(7);
		Builder.CustomVersions = {{ReplayGuid, 6}};
		Builder.FriendlyName = u"Entry six";
		Builder.AddHeaderChunk(FReplayFileBuilder::Payload(24));
		Builder.AddDataChunk(0, 2000, FReplayFileBuilder::Payload(50, 3));
		TArray<uint8> File = Builder.Build();
		const TArray<uint8> Original = File;
		const int64 HeadLength = Builder.BuildHead().Num();
		FReadOutcome Read = ReadFromBytes(*Streamer, File);
		ASSERT_TRUE(Read.bResult);
		// Guards the premise of the test: the entry's 6 has to win over the version word's 7, or
		// the rewrites below would exercise the latest layout instead.
		ASSERT_EQ(Read.Serialization.GetFormatVersion(), 6u);

		ASSERT_TRUE(Rewrite(File, Read.Info, Read.Serialization));
		// An unchanged file also shows that the rewrite leaves the entry at 6 and does not raise
		// it to the current version.
		EXPECT_EQ(File, Original);

		Read.Info.FriendlyName = u"Renamed";
		ASSERT_TRUE(Rewrite(File, Read.Info, Read.Serialization));
		EXPECT_EQ(File.Num(), Original.Num());
		EXPECT_EQ(Tail(File, HeadLength), Tail(Original, HeadLength));
		const FReadOutcome Again = ReadFromBytes(*Streamer, File);
		ASSERT_TRUE(Again.bResult);
		EXPECT_EQ(Again.Info.FriendlyName, FString(u"Renamed"));
		EXPECT_EQ(Again.Info.Chunks, Read.Info.Chunks);
	}

	TEST_F(ReplayInfoWriteTest, VersionZeroHeadIsNeverRewritten)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(0);
		TArray<uint8> File = Builder.Build();
		const TArray<uint8> Original = File;
		FReadOutcome Read = ReadFromBytes(*Streamer, File);
		ASSERT_TRUE(Read.bResult);
		Log.Clear();

		Read.Info.FriendlyName = u"New";
		// Such a file can be read but not rewritten. The refusal has to come before the first byte
		// is written, which the comparison with Original checks.
		EXPECT_FALSE(Rewrite(File, Read.Info, Read.Serialization));
		EXPECT_EQ(File, Original);
		EXPECT_EQ(Log.Count("FLocalFileNetworkRepalyStreamer::WriteReplayInfo: Unable to safely rewrite old replay info", ELogVerbosity::Warning), 1);
	}

	TEST_F(ReplayInfoWriteTest, ArchiveErrorIsReportedAsFailure)
	{
		FLocalFileReplayInfo Info;
		// With the default Info the key is empty, so the head is the 602 bytes of the layout test
		// less 16, or 586. The limits fail the first write, one inside the head, and the last
		// byte.
		for (const int64 Limit : {int64(0), int64(40), int64(585)})
		{
			FFailingWriter Writer(Limit);
			EXPECT_FALSE(Streamer->WriteReplayInfo(Writer, Info)) << Limit;
		}
		// The same Info succeeds with ample room, so the failures above come from the limit and
		// not from the Info.
		FFailingWriter Roomy(1 << 20);
		EXPECT_TRUE(Streamer->WriteReplayInfo(Roomy, Info));

		// By name the writer is closed before the answer: a buffered write fails only then.
		FFailsOnCloseFileManager FullDisk;
		// FullDisk has to be declared before Installed, so that the override is undone before the
		// manager it points to is destroyed.
		FScopedFileManagerOverride Installed(FullDisk);
		EXPECT_FALSE(Streamer->WriteReplayInfo(FString(u"Full"), Info));
	}

	TEST_F(ReplayInfoWriteTest, ByNameRewritesTheHeadOfTheReplayFile)
	{
		// A live file in the layout recording uses: head of the latest version, then chunks.
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		// The builder writes to the full path, while the streamer is given the name "Match". Both
		// must lead to the same file for the read below to succeed.
		Builder.bIsLive = true;
		const FString Filename = Streamer->GetDemoFullFilename(FString(u"Match"));
		ASSERT_TRUE(Builder.WriteToFile(Filename));

		FLocalFileReplayInfo Info;
		ASSERT_TRUE(Streamer->ReadReplayInfo(FString(u"Match"), Info, EReadReplayInfoFlags::None));
		Info.bIsLive = false;
		Info.LengthInMS = 10000;
		ASSERT_TRUE(Streamer->WriteReplayInfo(FString(u"Match"), Info));

		FLocalFileReplayInfo Again;
		ASSERT_TRUE(Streamer->ReadReplayInfo(FString(u"Match"), Again, EReadReplayInfoFlags::None));
		EXPECT_FALSE(Again.bIsLive);
		EXPECT_EQ(Again.LengthInMS, 10000u);
		EXPECT_EQ(Again.Chunks, Info.Chunks);
		// The size is that of the builder's file: opening by name for a rewrite neither cuts off
		// the chunks nor adds to them.
		EXPECT_EQ(std::filesystem::file_size(Filename.ToUtf8()), static_cast<uintmax_t>(Builder.Build().Num()));

		// A new file is created holding just the head.
		FLocalFileReplayInfo Fresh;
		Fresh.bIsLive = true;
		ASSERT_TRUE(Streamer->WriteReplayInfo(FString(u"New"), Fresh));
		FLocalFileReplayInfo Read;
		// A file that is just a head has no header chunk, and a read with the flag None refuses
		// that. AllowMissingHeader is needed to look at a replay this early.
		EXPECT_TRUE(Streamer->ReadReplayInfo(FString(u"New"), Read, EReadReplayInfoFlags::AllowMissingHeader));
		EXPECT_TRUE(Read.bIsLive);
	}

	TEST(ReplaySerializationInfo, FormatVersionComesFromTheCustomVersionsOrTheVersionWord)
	{
		FSerializationInfo Fresh;
		EXPECT_EQ(Fresh.FileVersion, 7u);
		EXPECT_EQ(Fresh.GetFormatVersion(), 7u);

		FSerializationInfo Old;
		Old.FileVersion = 4;
		// With the container emptied, the version word 4 is all that is left to give the format.
		Old.FileCustomVersions.Empty();
		EXPECT_EQ(Old.GetFormatVersion(), 4u);
		// An entry under a foreign GUID does not count, so the answer stays 4. Once the replay's
		// own GUID has an entry, its 6 wins over the version word.
		Old.FileCustomVersions.SetVersion(FGuid(9, 9, 9, 9), 1, FString(u"Other"));
		EXPECT_EQ(Old.GetFormatVersion(), 4u);
		Old.FileCustomVersions.SetVersion(ReplayGuid, 6, FString(u"LocalFileReplay"));
		EXPECT_EQ(Old.GetFormatVersion(), 6u);
	}

	TEST_F(ReplayInfoWriteTest, UpdateCurrentReplayInfoKeepsTheGameThreadsLengthAndKey)
	{
		FLocalFileReplayInfo Current;
		Current.LengthInMS = 5000;
		Current.EncryptionKey = FReplayFileBuilder::Payload(4, 1);
		Current.FriendlyName = u"current";
		Streamer->CurrentReplayInfo = Current;

		FLocalFileReplayInfo Task = MakeSampleReplay(7).ExpectedInfo();
		Task.LengthInMS = 9999;
		Task.EncryptionKey = FReplayFileBuilder::Payload(4, 2);

		// An invalid info must be ignored as a whole, even with the flag that asks for length and
		// key.
		Task.bIsValid = false;
		Streamer->UpdateCurrentReplayInfo(Task, EUpdateReplayInfoFlags::IncludeLengthAndKey);
		EXPECT_EQ(Streamer->CurrentReplayInfo, Current);

		Task.bIsValid = true;
		Streamer->UpdateCurrentReplayInfo(Task, EUpdateReplayInfoFlags::None);
		// With the flag None everything comes from the task's info except the length and the key:
		// 5000 ms and the old key stay, where the task had 9999 ms and another key.
		FLocalFileReplayInfo Expected = Task;
		Expected.LengthInMS = Current.LengthInMS;
		Expected.EncryptionKey = Current.EncryptionKey;
		EXPECT_EQ(Streamer->CurrentReplayInfo, Expected);
		// Checks that the index itself was handed over: Current had no data chunks, the sample has
		// two.
		EXPECT_EQ(Streamer->CurrentReplayInfo.DataChunks.Num(), 2);

		Streamer->UpdateCurrentReplayInfo(Task, EUpdateReplayInfoFlags::IncludeLengthAndKey);
		EXPECT_EQ(Streamer->CurrentReplayInfo, Task);
	}
}
