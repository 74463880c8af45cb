// The replay library and event queries: listing the demo folder with its version filter, deleting
// (with the live rules), keeping, renaming files and friendly names, the refusals that protect
// files outside the library, and the event queries with every failure code and message.
#include "Async/TaskGraph.h"
#include "FaultInjectingFileManager.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HAL/InMemoryFileManager.h"
#include "LocalFileEventQueries.h"
#include "LocalFileLibrary.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplayWriter.h"
#include "Misc/Paths.h"
#include "ModuleTestHost.h"
#include "ReplayFileBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
	namespace fs = std::filesystem;

	// These three are plain int32 values, so they can be handed straight to the log checks as a
	// verbosity.
	constexpr int32 Warning = ELogVerbosity::Warning;
	constexpr int32 Error = ELogVerbosity::Error;
	// A constant called Log would be hidden inside the tests, where Log is the captured log they
	// ask for lines.
	constexpr int32 LogLevel = ELogVerbosity::Log;

	// A code no operation ever answers: what a helper reports when no answer came at all.
	constexpr EStreamingOperationResult NoAnswer = static_cast<EStreamingOperationResult>(0x7FFF);

	// Lets a payload or a key be written in place, as in Bytes({2, 2, 2}). An empty list gives an
	// empty array, which is what a failed data query is compared with.
	TArray<uint8> Bytes(std::initializer_list<uint8> List)
	{
		TArray<uint8> Out;
		for (uint8 Byte : List)
		{
			Out.Add(Byte);
		}
		return Out;
	}

	// Goes through the standard library and not through IFileManager, so an installed fault
	// injector neither counts nor fails these reads: the numbers of opened files the tests check
	// are those of the code under test. A file that cannot be opened gives nullopt, an empty one
	// an empty vector, so a missing file does not compare equal to an empty one.
	std::optional<std::vector<uint8>> ReadFile(const FString& Path)
	{
		std::ifstream File(Path.ToUtf8(), std::ios::binary);
		if (!File)
		{
			return std::nullopt;
		}
		// The stream buffer iterators hand over the raw bytes, white space and zeros included. The
		// stream must have been opened as binary for that to hold on every platform.
		return std::vector<uint8>((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
	}

	// Creates the parent folders first and replaces whatever the file held. The text is written by
	// its length, not up to a first zero, so the cache tests can pass arbitrary bytes in a
	// std::string. Like ReadFile it bypasses an installed file manager.
	void WriteFile(const FString& Path, const std::string& Text)
	{
		fs::create_directories(fs::path(Path.ToUtf8()).parent_path());
		std::ofstream File(Path.ToUtf8(), std::ios::binary | std::ios::trunc);
		File << Text;
	}

	// Every file below a folder with its bytes: compared before and after an operation that must
	// not change anything.
	using FFolderSnapshot = std::map<std::string, std::vector<uint8>>;

	// The key is the whole path, so a file that was added, removed, moved or changed by one byte
	// makes two snapshots differ. Sub-folders are walked too, which lets a snapshot of the demo
	// folder cover files beside a library that lies below it. Folders themselves are not recorded,
	// just the files in them.
	FFolderSnapshot Snapshot(const FString& Folder)
	{
		FFolderSnapshot Files;
		for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(fs::path(Folder.ToUtf8())))
		{
			if (Entry.is_regular_file())
			{
				Files[Entry.path().string()] = *ReadFile(FString::FromUtf8(Entry.path().string()));
			}
		}
		return Files;
	}

	// Sets a console variable for the life of the object.
	class FScopedConsoleInt
	{
	public:
		// A variable that is not registered fails the test through the EXPECT but does not stop
		// it, so both the constructor and the destructor check the pointer before they use it.
		FScopedConsoleInt(const TCHAR* Name, int32 Value) : Variable(IConsoleManager::Get().FindConsoleVariable(Name))
		{
			EXPECT_NE(Variable, nullptr);
			if (Variable)
			{
				// The old value has to be read before the new one is set, or the destructor would
				// restore the test's own value and the setting would leak into later tests.
				Previous = Variable->GetInt();
				Variable->Set(Value);
			}
		}
		~FScopedConsoleInt()
		{
			if (Variable)
			{
				Variable->Set(Previous);
			}
		}

	private:
		// Found by name and not owned. It stays null when the lookup failed, and then nothing is
		// set or restored.
		IConsoleVariable* Variable;
		int32 Previous = 0;
	};

	// Encrypts by XOR with the key's first byte, so tests can write encrypted replays by hand.
	class FXorEncryptingStreamer : public FLocalFileNetworkReplayStreamer
	{
	public:
		using FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer;

		// A test sets this in the middle of its run, to get a decryption failure from a streamer
		// that decrypted the same replay a moment before.
		bool bFailDecrypt = false;

		// XOR undoes itself, so this one function both makes the stored bytes and describes how to
		// get them back: 1 under the key 0x5A is stored as 0x5B, and 0x5B under 0x5A is 1 again.
		static TArray<uint8> Xor(const TArray<uint8>& In, uint8 Key)
		{
			TArray<uint8> Out;
			for (uint8 Byte : In)
			{
				Out.Add(static_cast<uint8>(Byte ^ Key));
			}
			return Out;
		}

	protected:
		bool SupportsEncryption() const override { return true; }
		// Uses the first byte of the key and ignores the rest, so a key of four equal bytes and a
		// key of one byte both work. The plaintext is appended to what OutPlaintext already holds.
		// An empty key has no first byte to read and is answered as a failure.
		bool DecryptBuffer(TArrayView<const uint8> Ciphertext, TArray<uint8>& OutPlaintext, TArrayView<const uint8> Key) override
		{
			if (bFailDecrypt || Key.IsEmpty())
			{
				return false;
			}
			for (uint8 Byte : Ciphertext)
			{
				OutPlaintext.Add(static_cast<uint8>(Byte ^ Key[0]));
			}
			return true;
		}
	};

	class LibraryTest : public FModuleTestHost
	{
	protected:
		// The host is set up before a streamer is made in it, and TearDown goes the other way
		// round: the streamer is released while the host still stands. A derived fixture that adds
		// files or changes the demo path must call this first, as the two below do.
		void SetUp() override
		{
			FModuleTestHost::SetUp();
			Streamer = CreateStreamer();
		}
		void TearDown() override
		{
			Streamer.Reset();
			FModuleTestHost::TearDown();
		}

		// A finished replay with a header chunk, data chunks and one event.
		// Live files whose index does not read: "headless" (no header chunk yet) and "badchunk" (a
		// chunk of negative size).
		void WriteLiveReplaysWithoutAReadableIndex()
		{
			// No chunk is added, so the file is a head and nothing more, with the live flag set in
			// it.
			FReplayFileBuilder Headless(7);
			Headless.bIsLive = true;
			WriteReplay(FString(u"headless"), Headless);
			FReplayFileBuilder BadChunk = MakeReplay();
			BadChunk.bIsLive = true;
			// The last chunk MakeReplay adds is the event, so the negative size sits behind a
			// whole header chunk and whole data chunks. The head still says live, which is what
			// the live query and the delete rules are tested on.
			BadChunk.SetLastChunkSizeWord(-5);
			WriteReplay(FString(u"badchunk"), BadChunk);
		}

		// The common starting point of the tests: the builder is returned by value, so a test can
		// change a field, damage a chunk or raise a flag in its own copy before it writes the
		// file. Many expectations rest on the values here, such as the length of 4000, the
		// changelist 1234 and the friendly name, so a change here has to be followed there.
		static FReplayFileBuilder MakeReplay(uint32 Version = 7)
		{
			FReplayFileBuilder Builder(Version);
			Builder.LengthInMS = 4000;
			Builder.NetworkVersion = 5;
			Builder.Changelist = 1234;
			Builder.FriendlyName = FString(u"A friendly name");
			Builder.TimestampTicks = FDateTime(2024, 5, 6, 7, 8, 9).GetTicks();
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(40, 3));
			Builder.AddDataChunk(0, 2000, FReplayFileBuilder::Payload(100, 5));
			// Before version 4 a data chunk's times come from the checkpoints: without any, a second
			// chunk would overlap the first.
			if (Version >= 4)
			{
				Builder.AddDataChunk(2000, 4000, FReplayFileBuilder::Payload(60, 9));
			}
			Builder.AddEventChunk(FString(u"x_ev"), FString(u"G"), FString(u"m"), 10, 10, FReplayFileBuilder::Payload(4));
			return Builder;
		}

		// The name may hold a sub-folder, as "nested/inner" does, hence the folders are created
		// first. The ASSERT ends this helper and not its caller: after a failed write the test is
		// marked as failed but its body goes on.
		void WriteReplay(const FString& Name, const FReplayFileBuilder& Builder)
		{
			const FString Path = GetDemoFile(Name);
			fs::create_directories(fs::path(Path.ToUtf8()).parent_path());
			ASSERT_TRUE(Builder.WriteToFile(Path));
		}

		// Runs one operation and frames until its delegate has answered; NoAnswer when it never did.
		template <typename R, typename F>
		R Run(F&& Call)
		{
			// The library answers through a delegate some frames later. The optional tells "not
			// answered yet" from an answer, and R has to be named by the caller since it cannot be
			// deduced from the call.
			std::optional<R> Answer;
			Call(TDelegate<void(const R&)>::CreateLambda([&Answer](const R& Result) {
				// Checked for every answer that comes through here: the delegate must be called on
				// the game thread, wherever the work was done.
				EXPECT_TRUE(IsInGameThread());
				Answer = Result;
			}));
			// When the frames run out, a default result carrying NoAnswer is returned. Its code
			// equals none of the codes the tests expect, so a missing answer shows up as a failed
			// comparison instead of passing for a default value.
			if (!TickUntil([&Answer] { return Answer.has_value(); }))
			{
				R Missing;
				Missing.Result = NoAnswer;
				return Missing;
			}
			return *Answer;
		}

		// The defaults ask for the whole folder: a network version of 0 and a changelist of 0
		// switch the two filters off, and the other arguments do not narrow the list.
		FEnumerateStreamsResult Enumerate(uint32 NetworkVersion = 0, uint32 Changelist = 0, const FString& Meta = FString(), const TArray<FString>& Extra = TArray<FString>())
		{
			const FNetworkReplayVersion Version(FString(u"AnyApp"), NetworkVersion, Changelist);
			return Run<FEnumerateStreamsResult>([&](const FEnumerateStreamsCallback& D) { Streamer->EnumerateStreams(Version, 0, Meta, Extra, D); });
		}
		// This and the two helpers below use the overloads without a user index. Tests of the
		// overloads with one go through Run themselves.
		FDeleteFinishedStreamResult Delete(const FString& Name)
		{
			return Run<FDeleteFinishedStreamResult>([&](const FDeleteFinishedStreamCallback& D) { Streamer->DeleteFinishedStream(Name, D); });
		}
		FRenameReplayResult RenameFriendly(const FString& Name, const FString& NewFriendlyName)
		{
			return Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplayFriendlyName(Name, NewFriendlyName, D); });
		}
		FRenameReplayResult Rename(const FString& Name, const FString& NewName)
		{
			return Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplay(Name, NewName, D); });
		}

		// The index of a replay of the demo folder, read through a streamer of the module.
		std::optional<FLocalFileReplayInfo> ReadIndex(const FString& Name) const
		{
			// Runs at once, with no request queued and no frames ticked, so it shows the file as
			// it is at the moment of the call. A replay whose index is refused gives nullopt, and
			// callers must check for that before they look at a field.
			FLocalFileReplayInfo Info;
			if (!Streamer->ReadReplayInfo(Name, Info, EReadReplayInfoFlags::None))
			{
				return std::nullopt;
			}
			return Info;
		}

		static TArray<FString> Names(const FEnumerateStreamsResult& Result)
		{
			TArray<FString> Out;
			for (const FNetworkReplayStreamInfo& Stream : Result.FoundStreams)
			{
				Out.Add(Stream.Name);
			}
			// The tests do not rely on the order in which a folder is listed. Sorting both here
			// and in Describe makes the comparisons independent of it.
			Out.Sort([](const FString& A, const FString& B) { return A < B; });
			return Out;
		}

		// Lines at Log or above that start with Prefix (the request queue's Verbose lines are not
		// counted, nor the index reader's, whose lines start otherwise).
		int32 CountLines(const char* Prefix) const
		{
			int32 Found = 0;
			for (const FLogLine& Line : Log.GetLines())
			{
				// More severe levels have lower numbers, so "at Log or above" is a comparison with
				// <=. Counting by prefix lets a test show that an operation logged exactly one
				// line of its own, and not a second one with another text.
				if (Line.Verbosity <= ELogVerbosity::Log && Line.Message.StartsWith(FString(Prefix), ESearchCase::CaseSensitive))
				{
					++Found;
				}
			}
			return Found;
		}

		// The plain streamer most tests talk to: it does not decrypt, and its demo path is the
		// host's until a test sets another.
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer;
	};

	// ---------------------------------------------------------------------------------------------
	// Enumerating

	TEST_F(LibraryTest, EnumerateListsEveryReadableReplayWithItsIndexFields)
	{
		FReplayFileBuilder Finished = MakeReplay();
		WriteReplay(FString(u"finished"), Finished);

		FReplayFileBuilder Live = MakeReplay();
		Live.bIsLive = true;
		Live.LengthInMS = 1500;
		Live.FriendlyName = FString(u"Still recording");
		WriteReplay(FString(u"live"), Live);

		// No time stamp in the index: the file's own time stamp is shown.
		FReplayFileBuilder Undated = MakeReplay(2);
		WriteReplay(FString(u"undated"), Undated);
		const FDateTime FileTime(2021, 3, 4, 5, 6, 7);
		ASSERT_TRUE(IFileManager::Get().SetTimeStamp(GetDemoFile(FString(u"undated")), FileTime));

		const FEnumerateStreamsResult Result = Enumerate();
		ASSERT_EQ(Result.Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Result.ReservedNames.IsEmpty());
		ASSERT_EQ(Result.FoundStreams.Num(), 3);

		std::map<std::string, FNetworkReplayStreamInfo> ByName;
		for (const FNetworkReplayStreamInfo& Stream : Result.FoundStreams)
		{
			// A name missing from the list would be created here by operator[] as a default entry,
			// so the checks below then fail on their values.
			ByName[Stream.Name.ToUtf8()] = Stream;
		}
		const FNetworkReplayStreamInfo& F = ByName["finished"];
		EXPECT_EQ(F.FriendlyName, FString(u"A friendly name"));
		EXPECT_EQ(F.Timestamp.GetTicks(), Finished.TimestampTicks);
		// The bodies of the two data chunks, 100 and 60 bytes. The header chunk's 40 bytes and the
		// event's 4 are not part of the size shown.
		EXPECT_EQ(F.SizeInBytes, 160);
		EXPECT_EQ(F.LengthInMS, 4000u);
		EXPECT_EQ(F.Changelist, 1234u);
		EXPECT_FALSE(F.bIsLive);
		EXPECT_EQ(F.NumViewers, 0);
		EXPECT_FALSE(F.bShouldKeep);

		const FNetworkReplayStreamInfo& L = ByName["live"];
		EXPECT_TRUE(L.bIsLive);
		EXPECT_EQ(L.LengthInMS, 1500u);
		EXPECT_EQ(L.FriendlyName, FString(u"Still recording"));

		const FNetworkReplayStreamInfo& U = ByName["undated"];
		EXPECT_EQ(U.Timestamp.GetTicks(), FileTime.GetTicks());
		EXPECT_EQ(U.FriendlyName, FString(u"A friendly name"));
	}

	TEST_F(LibraryTest, EnumerateSkipsDamagedEmptyForeignAndOtherFiles)
	{
		// Two files that must be listed, one of the current kind and one of version 3 with its
		// single data chunk. Everything else below is there to be left out.
		WriteReplay(FString(u"good"), MakeReplay());
		WriteReplay(FString(u"old"), MakeReplay(3));

		FReplayFileBuilder Truncated = MakeReplay();
		// The damage is in the last chunk, the event. The header and data chunks before it are
		// whole, and still the replay is not listed at all.
		Truncated.CutLastChunkBody(2);
		WriteReplay(FString(u"truncated"), Truncated);

		FReplayFileBuilder NoHeader(7);
		NoHeader.AddDataChunk(0, 10, FReplayFileBuilder::Payload(8));
		WriteReplay(FString(u"noheader"), NoHeader);

		FReplayFileBuilder WrongMagic = MakeReplay();
		// All the rest of this file is valid, so its absence from the list is owed to the magic
		// word alone.
		WrongMagic.MagicWord = 0x12345678;
		WriteReplay(FString(u"wrongmagic"), WrongMagic);

		WriteFile(GetDemoFile(FString(u"empty")), "");
		WriteFile(GetDemoFile(FString(u"foreign")), "This is not a replay at all, just some text of a decent length.");
		WriteFile(GetDemoPath() + u"notes.txt", "not listed");
		// A folder with the extension of a replay must not be taken for a file, and must not make
		// the listing fail either.
		fs::create_directories(fs::path((GetDemoPath() + u"folder.replay").ToUtf8()));
		// A sound replay one folder down: it stays out because a listing does not go into
		// sub-folders, not because it could not be read.
		WriteReplay(FString(u"nested/inner"), MakeReplay());

		const FEnumerateStreamsResult Result = Enumerate();
		ASSERT_EQ(Result.Result, EStreamingOperationResult::Success);
		TArray<FString> Expected;
		Expected.Add(FString(u"good"));
		Expected.Add(FString(u"old"));
		// Comparing the whole sorted list checks both directions at once: the two good files are
		// there, and none of the others slipped in.
		EXPECT_EQ(Names(Result), Expected);
	}

	TEST_F(LibraryTest, EnumerateFiltersOnNonZeroNetworkVersionAndChangelistOnly)
	{
		struct FReplay
		{
			const TCHAR* Name;
			uint32 NetworkVersion;
			uint32 Changelist;
		};
		// Each filter value but one is shared by two of the replays, so a filter that looked at
		// the wrong field would give a different set.
		for (const FReplay& Replay : {FReplay{u"a", 1, 100}, FReplay{u"b", 1, 200}, FReplay{u"c", 2, 100}})
		{
			FReplayFileBuilder Builder = MakeReplay();
			Builder.NetworkVersion = Replay.NetworkVersion;
			Builder.Changelist = Replay.Changelist;
			WriteReplay(FString(Replay.Name), Builder);
		}

		struct FCase
		{
			uint32 NetworkVersion;
			uint32 Changelist;
			const char* Expected;
		};
		// A zero means "any", a non-zero value must match, and two of them must both match. 1/200
		// leaves b, since a has another changelist; 2/200 leaves nothing, since c is of network
		// version 2 but of changelist 100.
		const FCase Cases[] = {
			{0, 0, "a,b,c"},
			{1, 0, "a,b"},
			{2, 0, "c"},
			{0, 100, "a,c"},
			{1, 200, "b"},
			{2, 200, ""},
			{3, 0, ""},
		};
		for (const FCase& Case : Cases)
		{
			const FEnumerateStreamsResult Result = Enumerate(Case.NetworkVersion, Case.Changelist);
			EXPECT_EQ(Result.Result, EStreamingOperationResult::Success);
			FString Joined;
			for (const FString& Name : Names(Result))
			{
				// The comma goes before every name but the first: "a", then "a,b". The condition
				// is evaluated before anything is appended.
				Joined += Joined.IsEmpty() ? Name : FString(u",") + Name;
			}
			EXPECT_EQ(Joined, FString(Case.Expected)) << "filter " << Case.NetworkVersion << "/" << Case.Changelist;
		}

		// The meta string and the extra parameters change nothing.
		TArray<FString> Extra;
		Extra.Add(FString(u"c"));
		// The meta string names b and the extra parameter names c. Were either used as a filter
		// the list would shrink, but it stays a and b, as without them.
		EXPECT_EQ(Names(Enumerate(1, 0, FString(u"b"), Extra)), Names(Enumerate(1, 0)));
	}

	TEST_F(LibraryTest, EnumerateOfAMissingFolderSucceedsEmpty)
	{
		// Setting a path does not require the folder to exist. Listing it is then a success with
		// nothing found, so a game that has not recorded yet gets no error.
		ASSERT_EQ(Streamer->SetDemoPath(GetDemoPath() + u"missing/"), EStreamingOperationResult::Success);
		const FEnumerateStreamsResult Result = Enumerate();
		EXPECT_EQ(Result.Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Result.FoundStreams.IsEmpty());
	}

	// What a listing shows of every replay, sorted by name, one line each.
	std::string Describe(const FEnumerateStreamsResult& Result)
	{
		// One line of text for each replay, for example "a 'A friendly name' 4000 ms 160 bytes cl
		// 1234 at" and the ticks. Two listings are compared as strings and a mismatch can be read
		// in the test's output. Several tests search for pieces of this format, such as "b
		// 'Second' 3999 ms", so it cannot be changed here alone.
		std::vector<std::string> Lines;
		for (const FNetworkReplayStreamInfo& Stream : Result.FoundStreams)
		{
			Lines.push_back(Stream.Name.ToUtf8() + " '" + Stream.FriendlyName.ToUtf8() + "' " + std::to_string(Stream.LengthInMS) + " ms " + std::to_string(Stream.SizeInBytes) + " bytes" +
				(Stream.bIsLive ? " live" : "") + " cl " + std::to_string(Stream.Changelist) + " at " + std::to_string(Stream.Timestamp.GetTicks()));
		}
		std::sort(Lines.begin(), Lines.end());
		std::string Out;
		for (const std::string& Line : Lines)
		{
			Out += Line + "\n";
		}
		return Out;
	}

	TEST_F(LibraryTest, EnumerateReadsOnlyChangedFilesAgainAndSeesEveryChange)
	{
		// Installed for the whole test, so that opened files can be counted. Renames, writes and
		// time stamps made through IFileManager go through it too, but just CreateReader calls are
		// looked at, and only those made while listing.
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		// Files written a moment ago are read at every listing (see the next test); moved an hour
		// back they have settled and an unchanged one is not read again.
		Files.SetStampAge(3600);
		WriteReplay(FString(u"a"), MakeReplay());
		FReplayFileBuilder B = MakeReplay();
		B.FriendlyName = FString(u"Second");
		WriteReplay(FString(u"b"), B);
		FReplayFileBuilder Damaged = MakeReplay();
		Damaged.CutLastChunkBody(2);
		WriteReplay(FString(u"c"), Damaged);

		// The listing a fresh streamer of a module with nothing cached would give is what every
		// listing must give; Reads is how many files the listing opened.
		int32 Reads = 0;
		// The count is taken as a difference around the listing, which leaves out what the changes
		// themselves open: the friendly-name rename, for one, has to read the index first.
		const auto List = [&] {
			const int32 Before = Files.GetCallCount(EFileOperation::CreateReader);
			const FEnumerateStreamsResult Result = Enumerate();
			Reads = Files.GetCallCount(EFileOperation::CreateReader) - Before;
			EXPECT_EQ(Result.Result, EStreamingOperationResult::Success);
			return Describe(Result);
		};
		// A new process finds what the last listing read in the folder's cache file: it opens only
		// that file when nothing changed, and every changed file as the first process does.
		const auto ListAsNewProcess = [&] {
			// Dropping what is held in memory leaves the cache file in the folder as the one
			// source of earlier results, which is the state a freshly started process is in.
			FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
			return List();
		};
		const std::string First = List();
		// Three files are opened though two are listed: the damaged one has to be read to find out
		// that it is damaged. No cache file exists yet, so none is counted.
		EXPECT_EQ(Reads, 3);
		EXPECT_NE(First.find("a 'A friendly name' 4000 ms 160 bytes"), std::string::npos) << First;
		EXPECT_NE(First.find("b 'Second'"), std::string::npos) << First;
		EXPECT_EQ(First.find("c '"), std::string::npos) << First;
		EXPECT_EQ(List(), First);
		// Zero includes the damaged file. That it did not read is remembered as well, so a broken
		// replay does not cost a read at every listing.
		EXPECT_EQ(Reads, 0);
		EXPECT_EQ(ListAsNewProcess(), First);
		EXPECT_EQ(Reads, 1) << "the cache file alone";

		const FString PathA = GetDemoFile(FString(u"a"));
		const FString PathB = GetDemoFile(FString(u"b"));
		// Reads is the number of replays the change makes the next listing open, without the cache
		// file. Shows must be found in the listing and Hides must not; a null leaves that check
		// out.
		struct FChange
		{
			const char* What;
			std::function<void()> Make;
			int32 Reads;
			const char* Shows;
			const char* Hides;
		};
		// The order of the rows matters, since each starts from the files the one before left: the
		// third row hides "Renamed", which the first made, and the last still expects
		// "Replacement" from the third. The row that deletes a file expects 0 reads, for there is
		// nothing left to open and the others have not changed.
		const FChange Changes[] = {
			{"the friendly name rewritten in place (same size)", [&] { EXPECT_EQ(RenameFriendly(FString(u"a"), FString(u"Renamed")).Result, EStreamingOperationResult::Success); }, 1, "a 'Renamed'", "'A friendly name'"},
			{"the same size written with the old modification time put back",
				[&] {
					// The modification time is saved before the write and put back after it, and
					// the new content has the old size. Size and time are then the same as before,
					// so a listing that compared just those two would go on showing 4000 ms.
					const FDateTime Old = IFileManager::Get().GetTimeStamp(PathB);
					FReplayFileBuilder Changed = B;
					Changed.LengthInMS = 3999;
					WriteReplay(FString(u"b"), Changed);
					ASSERT_TRUE(IFileManager::Get().SetTimeStamp(PathB, Old));
				},
				1, "b 'Second' 3999 ms", "b 'Second' 4000 ms"},
			{"replaced by another file of the same size and time",
				[&] {
					const FDateTime Old = IFileManager::Get().GetTimeStamp(PathA);
					FReplayFileBuilder Other = MakeReplay();
					Other.FriendlyName = FString(u"Replacement");
					// The replacement is prepared under another extension, so it is no replay of
					// the folder until it is moved into place.
					const FString Temp = GetDemoPath() + u"a.tmp";
					ASSERT_TRUE(Other.WriteToFile(Temp));
					// The time is set on the new file before the move. After it, path, size and
					// modification time all match the file that was listed, and it must be read
					// again all the same.
					ASSERT_TRUE(IFileManager::Get().SetTimeStamp(Temp, Old));
					// Move takes the destination first and the source second.
					ASSERT_TRUE(IFileManager::Get().Move(PathA, Temp));
				},
				1, "a 'Replacement'", "a 'Renamed'"},
			{"a damaged file mended", [&] { WriteReplay(FString(u"c"), MakeReplay()); }, 1, "c 'A friendly name'", nullptr},
			{"a file deleted", [&] { ASSERT_TRUE(IFileManager::Get().Delete(PathB)); }, 0, nullptr, "b '"},
			{"only the time stamp moved", [&] { ASSERT_TRUE(IFileManager::Get().SetTimeStamp(PathA, FDateTime(2022, 1, 1))); }, 1, "a 'Replacement'", nullptr},
		};
		// Every other change is first listed by a new process.
		bool bNewProcess = false;
		for (const FChange& Change : Changes)
		{
			// Flipped before its use, so the first, third and fifth change are first seen by a new
			// process and the others by the running one.
			bNewProcess = !bNewProcess;
			Change.Make();
			const std::string Listed = bNewProcess ? ListAsNewProcess() : List();
			// A new process opens the cache file on top of the changed replays. The running one
			// has its earlier results in memory and opens the changed replays alone.
			EXPECT_EQ(Reads, Change.Reads + (bNewProcess ? 1 : 0)) << Change.What << (bNewProcess ? " (new process)" : "");
			if (Change.Shows)
			{
				EXPECT_NE(Listed.find(Change.Shows), std::string::npos) << Change.What << "\n" << Listed;
			}
			if (Change.Hides)
			{
				EXPECT_EQ(Listed.find(Change.Hides), std::string::npos) << Change.What << "\n" << Listed;
			}
			// Listing again without a change must give the same text, first from memory with no
			// file opened, then as a new process from the cache file. That shows the change
			// reached both places and not just the answer.
			EXPECT_EQ(List(), Listed) << Change.What;
			EXPECT_EQ(Reads, 0) << Change.What;
			EXPECT_EQ(ListAsNewProcess(), Listed) << Change.What;
			EXPECT_EQ(Reads, 1) << Change.What << ": the cache file alone";
		}
	}

	// The 64-bit FNV-1a hash: each byte is XORed in first and the product is taken after, wrapping
	// at 64 bits. It must give the same value as the check the module writes, or the resealed
	// files below would be refused for their check and the tests of their contents would prove
	// nothing.
	uint64 Fnv1a(const std::vector<uint8>& Bytes, size_t Num)
	{
		uint64 Hash = 0xcbf29ce484222325ull;
		for (size_t Index = 0; Index < Num; ++Index)
		{
			Hash = (Hash ^ Bytes[Index]) * 0x100000001b3ull;
		}
		return Hash;
	}

	// The check at the end of a cache file made to fit the bytes before it, as a forger would.
	void Reseal(std::vector<uint8>& Bytes)
	{
		// The last eight bytes are the check and the hash covers all before them: in a file of 200
		// bytes it is taken over the first 192 and stored at 192 to 199. The vector must hold at
		// least eight bytes, or the subtraction would wrap; the callers pass a whole cache file
		// with one value changed.
		const uint64 Check = Fnv1a(Bytes, Bytes.size() - 8);
		std::memcpy(Bytes.data() + Bytes.size() - 8, &Check, 8);
	}

	// A damaged, foreign or forged cache file changes no listing: the files it does not describe
	// exactly as they are now are read, and it is written anew, intact. A cache file that is a
	// link is never followed.
	TEST_F(LibraryTest, ADamagedListingCacheChangesNothingListed)
	{
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		Files.SetStampAge(3600);
		for (const char* Name : {"a", "b", "c"})
		{
			FReplayFileBuilder Builder = MakeReplay();
			// The three names have the same length and differ in their last letter, so one of them
			// can be found in the cache file's bytes and changed without moving anything.
			Builder.FriendlyName = FString::FromUtf8(std::string("Match ") + Name);
			WriteReplay(FString::FromUtf8(Name), Builder);
		}
		int32 Reads = 0;
		const auto ListAsNewProcess = [&] {
			FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
			const int32 Before = Files.GetCallCount(EFileOperation::CreateReader);
			const FEnumerateStreamsResult Result = Enumerate();
			Reads = Files.GetCallCount(EFileOperation::CreateReader) - Before;
			EXPECT_EQ(Result.Result, EStreamingOperationResult::Success);
			return Describe(Result);
		};
		const std::string Truth = ListAsNewProcess();
		// There is no cache file yet, so this listing reads the three replays and writes the cache
		// that the test then damages.
		ASSERT_EQ(Reads, 3);
		const FString CacheFile = LocalFileReplayNames::GetListingCacheFilename(GetDemoPath());
		// The pristine bytes. Every case starts from a copy of these, whatever the listings before
		// have written.
		const std::optional<std::vector<uint8>> Intact = ReadFile(CacheFile);
		ASSERT_TRUE(Intact.has_value());
		// Match "Match a" in the file: a forged friendly name of the same length.
		const std::vector<uint8> NameA = {'M', 0, 'a', 0, 't', 0, 'c', 0, 'h', 0, ' ', 0, 'a', 0};
		// Friendly names are stored with two bytes a character, low byte first, which is why the
		// pattern has a zero after each letter. File names are stored with one byte for such
		// letters, so "a.replay" below is searched for as plain text.
		const auto At = std::search(Intact->begin(), Intact->end(), NameA.begin(), NameA.end());
		ASSERT_NE(At, Intact->end());
		const size_t NameOffset = static_cast<size_t>(At - Intact->begin());
		const std::string FileA = "a.replay";
		const auto EntryA = std::search(Intact->begin(), Intact->end(), FileA.begin(), FileA.end());
		ASSERT_NE(EntryA, Intact->end());
		// The first byte after the file name, where the entry's stamp begins with the file's size.
		const size_t SizeOffset = static_cast<size_t>(EntryA - Intact->begin()) + FileA.size();

		struct FDamage
		{
			const char* What;
			std::function<void(std::vector<uint8>&)> Apply;
			// Files the listing opens: the cache file and every replay it does not describe.
			int32 Reads;
		};
		// The first four damages leave the check wrong or missing. The resealed ones have a check
		// that fits, so they must be refused for what they say. The count starts at byte 8: adding
		// 1 turns 3 into 4, and 0x40 in byte 11 makes it 0x40000003, over a billion, which must
		// not be taken as an amount to read or reserve. Four opened files are the cache file and
		// all three replays; two are the cache file and the one replay whose entry no longer fits.
		const FDamage Damages[] = {
			{"cut by one byte", [](std::vector<uint8>& B) { B.pop_back(); }, 4},
			{"a byte added", [](std::vector<uint8>& B) { B.push_back(0); }, 4},
			{"a byte flipped", [NameOffset](std::vector<uint8>& B) { B[NameOffset] ^= 1; }, 4},
			{"empty", [](std::vector<uint8>& B) { B.clear(); }, 4},
			{"another version", [](std::vector<uint8>& B) { B[4] = 2; Reseal(B); }, 4},
			{"a count beyond its entries", [](std::vector<uint8>& B) { B[8] += 1; Reseal(B); }, 4},
			{"a count of a billion", [](std::vector<uint8>& B) { B[11] = 0x40; Reseal(B); }, 4},
			// The entry's stamp (its size first, right after the name) no longer the file's: the
			// forged name is another file's and the file is read.
			{"a friendly name forged for another size", [NameOffset, &SizeOffset](std::vector<uint8>& B) {
				 // "Match a" becomes "Watch a". Should the entry be believed, the listing would
				 // show that name and differ from the truth.
				 B[NameOffset] = 'W';
				 // Flipping the lowest bit changes the recorded size by one, enough for the entry
				 // not to describe the file any more. The entries of b and c still fit and are
				 // used.
				 B[SizeOffset] ^= 1;
				 Reseal(B);
			 }, 2},
		};
		for (const FDamage& Damage : Damages)
		{
			// A fresh copy each time, so the damages do not add up.
			std::vector<uint8> Bytes = *Intact;
			Damage.Apply(Bytes);
			WriteFile(CacheFile, std::string(Bytes.begin(), Bytes.end()));
			EXPECT_EQ(ListAsNewProcess(), Truth) << Damage.What;
			EXPECT_EQ(Reads, Damage.Reads) << Damage.What;
			EXPECT_EQ(ListAsNewProcess(), Truth) << Damage.What;
			// One opened file is the proof that the listing before replaced the damaged cache: had
			// it stayed, the replays would be read again here.
			EXPECT_EQ(Reads, 1) << Damage.What << ": written anew, intact";
		}

		// A link in the cache file's place, to an intact cache, is refused as it is opened: every
		// replay is read, and the link is replaced by a file of its own; what it named is unchanged.
		ASSERT_TRUE(IFileManager::Get().Delete(CacheFile));
		const FString Elsewhere = GetDemoPath() + u"elsewhere.bin";
		// The link's target holds a cache that would be accepted if it were read. The right
		// listing alone would therefore not show that the link was refused; the four opened files
		// do.
		WriteFile(Elsewhere, std::string(Intact->begin(), Intact->end()));
		fs::create_symlink(fs::path(Elsewhere.ToUtf8()), fs::path(CacheFile.ToUtf8()));
		EXPECT_EQ(ListAsNewProcess(), Truth);
		EXPECT_EQ(Reads, 4);
		EXPECT_FALSE(fs::is_symlink(fs::path(CacheFile.ToUtf8())));
		// Had the new cache been written through the link, the bytes here could have changed. The
		// file is compared whole with what was put there.
		EXPECT_TRUE(ReadFile(Elsewhere) == Intact);
	}

	// What a streamer's hook decides of a file is not kept for other streamers: an older compressed
	// replay's size is what the streamer's back-compat hook gives, so each kind lists its own.
	TEST_F(LibraryTest, ASizeOnlyAStreamersHookGivesIsNeverTakenFromTheCache)
	{
		class FSizingStreamer : public FLocalFileNetworkReplayStreamer
		{
		public:
			using FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer;

		protected:
			// Gives the same size for every compressed chunk it is asked about. The old replay has
			// two data chunks, so this streamer lists it with 2000 bytes, while the plain one
			// lists it with 0.
			int32 GetDecompressedSizeBackCompat(FArchive& /*InCompressed*/) const override { return 1000; }
		};
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		Files.SetStampAge(3600);
		// Version 5 is recent enough for MakeReplay to write two data chunks, and old enough for
		// the size of a compressed one to be asked from the hook.
		FReplayFileBuilder Old = MakeReplay(5);
		Old.bCompressed = true;
		WriteReplay(FString(u"old"), Old);
		WriteReplay(FString(u"new"), MakeReplay());
		TSharedPtr<FSizingStreamer> Sizing = CreateTickedStreamer<FSizingStreamer>();
		// Takes the streamer as an argument, since the fixture's Enumerate is tied to the plain
		// one.
		const auto Sizes = [&](FLocalFileNetworkReplayStreamer& On) {
			const FEnumerateStreamsResult Result = Run<FEnumerateStreamsResult>(
				[&](const FEnumerateStreamsCallback& D) { On.EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(), D); });
			std::map<std::string, int64> Out;
			for (const FNetworkReplayStreamInfo& Stream : Result.FoundStreams)
			{
				Out[Stream.Name.ToUtf8()] = Stream.SizeInBytes;
			}
			return Out;
		};
		const std::map<std::string, int64> Plain = {{"new", 160}, {"old", 0}};
		// The uncompressed replay has the same size for both kinds of streamer. Just the value
		// that comes from the hook may differ.
		const std::map<std::string, int64> Sized = {{"new", 160}, {"old", 2000}};
		// The two streamers list the same folder in turn. In the first round each comes after or
		// before the other with the results still in memory; in the second, memory was emptied and
		// the cache file is what they share. A size taken over from the other kind would show in
		// either.
		for (int32 Round = 0; Round < 2; ++Round)
		{
			EXPECT_EQ(Sizes(*Streamer), Plain) << "round " << Round;
			EXPECT_EQ(Sizes(*Sizing), Sized) << "round " << Round;
			FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
		}
	}

	// A temporary of the cache file that a killed writer left is deleted by a later write; one a
	// writer may still be filling (changed a moment ago) is left alone.
	TEST_F(LibraryTest, ACacheWriteDeletesTheTemporariesKilledWritersLeft)
	{
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		WriteReplay(FString(u"a"), MakeReplay());
		// The cache file's own name with ".tmp-" and a suffix, the form a writer's temporary has.
		// The suffix stands for a writer other than this process.
		const FString Temporary = LocalFileReplayNames::GetListingCacheFilename(GetDemoPath()) + u".tmp-Killed01";
		WriteFile(Temporary, "half a cache file");
		const auto Listing = [&] {
			// With the results gone from memory the listing has to deal with the cache file in the
			// folder, and the clean-up is part of writing that.
			FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
			EXPECT_EQ(Names(Enumerate()), TArray<FString>({FString(u"a")}));
		};
		// Changed less than ten minutes ago: it may be another process's writer at work.
		Files.SetStampAge(599);
		Listing();
		EXPECT_TRUE(FPaths::FileExists(LocalFileReplayNames::GetListingCacheFilename(GetDemoPath()))) << "the cache was written";
		EXPECT_TRUE(FPaths::FileExists(Temporary));
		// An hour old (every stamp moves, so the cache is written again): a writer killed before
		// its move.
		Files.SetStampAge(3600);
		Listing();
		EXPECT_FALSE(FPaths::FileExists(Temporary));
	}

	// Names beyond ASCII (two-, three- and four-byte UTF-8) come back from the cache file as they
	// were, and a new process then opens nothing but that file.
	TEST_F(LibraryTest, EveryKindOfNameComesBackFromTheCacheFile)
	{
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		Files.SetStampAge(3600);
		// By UTF-8 length: U+00E4 takes two bytes, U+20AC three and U+1F600 four. The last is also
		// a pair of units in UTF-16, so a conversion that treats units one by one would spoil it.
		// The array hides the fixture's Names helper within this test.
		const FString Names[] = {FString(u"plain"), FString(u"Spiel-\u00e4\u20ac"), FString(u"clip-\U0001F600")};
		for (const FString& Name : Names)
		{
			FReplayFileBuilder Builder = MakeReplay();
			// The friendly name goes beyond ASCII for every replay, the plainly named one
			// included, so both the file name and the friendly name of an entry are put to the
			// test.
			Builder.FriendlyName = Name + u" \u00fc";
			WriteReplay(Name, Builder);
		}
		int32 Reads = 0;
		const auto ListAsNewProcess = [&] {
			FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
			const int32 Before = Files.GetCallCount(EFileOperation::CreateReader);
			const std::string Listed = Describe(Enumerate());
			Reads = Files.GetCallCount(EFileOperation::CreateReader) - Before;
			return Listed;
		};
		const std::string Truth = ListAsNewProcess();
		ASSERT_EQ(Reads, 3);
		// The narrow literal is compared with UTF-8 text, so it has to be compiled as UTF-8 too.
		EXPECT_NE(Truth.find("Spiel-\u00e4\u20ac 'Spiel-\u00e4\u20ac \u00fc'"), std::string::npos) << Truth;
		EXPECT_NE(Truth.find("clip-\U0001F600 'clip-\U0001F600 \u00fc'"), std::string::npos) << Truth;
		EXPECT_EQ(ListAsNewProcess(), Truth);
		EXPECT_EQ(Reads, 1);
	}

	// The cache file is written whole or not at all: a failure of any call that writes it leaves
	// the listing right and no temporary behind, and once written it survives a power cut, so that
	// the next process opens it alone.
	TEST_F(LibraryTest, TheListingCacheIsWrittenWholeOrNotAtAll)
	{
		// The order of these three matters: the injector wraps the disk and the override installs
		// the injector, and leaving the test undoes them in reverse. The replays written after
		// this go to the disk in memory.
		FInMemoryFileManager Disk;
		FFaultInjectingFileManager Files(Disk);
		FScopedFileManagerOverride Installed(Files);
		Files.SetStampAge(3600);
		for (const char* Name : {"a", "b", "c"})
		{
			WriteReplay(FString::FromUtf8(Name), MakeReplay());
		}
		// The replays are on the disk, the folder and its parents too.
		Disk.StartPowerLossLog(FPaths::GetPath(GetDemoFile(FString(u"a"))));
		const FString CacheFile = LocalFileReplayNames::GetListingCacheFilename(GetDemoPath());
		// Returns the count through its argument, as the calls below want both the listing and the
		// number of opened files.
		const auto ListAsNewProcess = [&](int32& OutReads) {
			FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
			const int32 Before = Files.GetCallCount(EFileOperation::CreateReader);
			const std::string Listed = Describe(Enumerate());
			OutReads = Files.GetCallCount(EFileOperation::CreateReader) - Before;
			return Listed;
		};
		// Matches names that go on with another dot after the cache file's name, as its
		// temporaries do. The cache file itself does not match, so a listing that worked counts 0
		// as well.
		const auto Leftovers = [&] {
			TArray<FString> Found;
			Disk.FindFiles(Found, CacheFile + u".*", true, false);
			return Found.Num();
		};

		// Which calls write the cache file: a listing's last ones, from the first on its path.
		int32 Reads = 0;
		// Calls are noted relative to this point, since the total goes on growing with every run.
		const int32 FirstCall = Files.GetTotalCallCount();
		const std::string Truth = ListAsNewProcess(Reads);
		ASSERT_EQ(Reads, 3);
		TArray<int32> CacheCalls;
		const TArray<FFileCall> Calls = Files.GetCalls();
		for (int32 Call = FirstCall; Call < Calls.Num(); ++Call)
		{
			// From the first call on the cache file's path everything up to the end is taken,
			// whatever its path, which brings in the sync of the folder. If the listing began at
			// call 40 and this call is number 57, 17 is stored; a later listing that begins at 90
			// then has call 107 failed.
			if (!CacheCalls.IsEmpty() || Calls[Call].Path.Contains(FString(u".localreplay-listing")))
			{
				CacheCalls.Add(Call - FirstCall);
			}
		}
		ASSERT_GE(CacheCalls.Num(), 4) << "write, sync, move, folder sync";

		for (const int32 Failed : CacheCalls)
		{
			SCOPED_TRACE(Failed);
			// Without the cache file every run starts as the counted one did, so the stored
			// numbers point to the same calls. Deleting through Disk goes round the injector and
			// adds nothing to its count.
			Disk.Delete(CacheFile);
			Files.FailCalls(Files.GetTotalCallCount() + Failed, 1, EFileFault::IOError);
			EXPECT_EQ(ListAsNewProcess(Reads), Truth);
			// Takes the fault away again, so the next listing runs undisturbed.
			Files.FailCalls(-1, 0, EFileFault::IOError);
			EXPECT_EQ(Leftovers(), 0);
			// Whatever the failed run left, a whole cache file or none, a new process must be able
			// to go on from it.
			EXPECT_EQ(ListAsNewProcess(Reads), Truth) << "what the failed listing left";
		}

		// Written by a listing, then the power is cut: the next process finds it whole.
		Disk.Delete(CacheFile);
		// This run has no fault and must leave the cache file on the disk, with its content and
		// its name in the folder both synced, for the power cut that follows.
		EXPECT_EQ(ListAsNewProcess(Reads), Truth);
		Disk.PowerCut();
		EXPECT_EQ(ListAsNewProcess(Reads), Truth);
		// The right listing could also come from reading three replays. One opened file shows that
		// the cache file itself was still there and whole.
		EXPECT_EQ(Reads, 1) << "the cache file alone";
	}

	// Folders listed since are kept beside one another: a folder left unchanged is not read again
	// after others were listed, in memory while few were, and from its cache file after many.
	TEST_F(LibraryTest, ListingOtherFoldersKeepsWhatAFolderHoldsKnown)
	{
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		Files.SetStampAge(3600);
		const FString Home = GetDemoPath();
		// Writes three replays into a folder of its own, named r0 to r2. Folders made below Home
		// do not change what a listing of Home gives, since sub-folders are not entered.
		const auto Replays = [&](const FString& Folder) {
			fs::create_directories(fs::path(Folder.ToUtf8()));
			for (int32 Index = 0; Index < 3; ++Index)
			{
				ASSERT_TRUE(MakeReplay().WriteToFile(FLocalFileNetworkReplayStreamer::GetDemoFullFilename(Folder, FString::Printf(u"r%d", Index))));
			}
		};
		// Points the one streamer at the folder, lists it and returns how many files that opened.
		// The list must hold all three replays however few were opened.
		const auto ReadsOfListing = [&](const FString& Folder) {
			EXPECT_EQ(Streamer->SetDemoPath(Folder), EStreamingOperationResult::Success);
			const int32 Before = Files.GetCallCount(EFileOperation::CreateReader);
			EXPECT_EQ(Enumerate().FoundStreams.Num(), 3);
			return Files.GetCallCount(EFileOperation::CreateReader) - Before;
		};
		Replays(Home);
		EXPECT_EQ(ReadsOfListing(Home), 3);
		Replays(Home + u"other/");
		EXPECT_EQ(ReadsOfListing(Home + u"other/"), 3);
		EXPECT_EQ(ReadsOfListing(Home), 0) << "still in memory";
		// With Home and "other" these make fourteen folders listed in one process, enough for Home
		// to be dropped from memory. Each is new and costs its three reads.
		for (int32 Folder = 0; Folder < 12; ++Folder)
		{
			const FString Path = Home + FString::Printf(u"many%d/", Folder);
			Replays(Path);
			EXPECT_EQ(ReadsOfListing(Path), 3);
		}
		// Neither 0 nor 3: Home is no longer in memory, yet none of its replays has to be read
		// again.
		EXPECT_EQ(ReadsOfListing(Home), 1) << "its cache file alone";
	}

	// Streamers of one folder list it at the same time, from memory and from the cache file, on
	// their own workers: every listing gives the whole folder.
	TEST_F(LibraryTest, ListingsOfOneFolderAtTheSameTimeEachGiveItAll)
	{
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		Files.SetStampAge(3600);
		for (int32 Index = 0; Index < 20; ++Index)
		{
			WriteReplay(FString::Printf(u"r%02d", Index), MakeReplay());
		}
		// Besides giving the expected text, this listing fills both the memory and the cache file
		// that the rounds below start from.
		const std::string Truth = Describe(Enumerate());
		TSharedPtr<FLocalFileNetworkReplayStreamer> Others[3] = {CreateStreamer(), CreateStreamer(), CreateStreamer()};
		for (int32 Round = 0; Round < 6; ++Round)
		{
			// Rounds 1, 3 and 5 start with nothing in memory, so the three streamers go to the
			// cache file at the same time. The even rounds find the results in memory.
			if (Round % 2 == 1)
			{
				FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
			}
			std::optional<FEnumerateStreamsResult> Answers[3];
			for (int32 Side = 0; Side < 3; ++Side)
			{
				// Three requests are under way before a frame is ticked. Side is captured by
				// value, since the loop has moved on by the time an answer comes, while Answers is
				// captured by reference and outlives the wait below.
				Others[Side]->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(),
					FEnumerateStreamsCallback::CreateLambda([&Answers, Side](const FEnumerateStreamsResult& Result) { Answers[Side] = Result; }));
			}
			// Has to be an ASSERT: the optionals are dereferenced next, and an empty one must end
			// the test first.
			ASSERT_TRUE(TickUntil([&Answers] { return Answers[0] && Answers[1] && Answers[2]; }));
			for (int32 Side = 0; Side < 3; ++Side)
			{
				EXPECT_EQ(Describe(*Answers[Side]), Truth) << "round " << Round << ", streamer " << Side;
			}
		}
	}

	TEST_F(LibraryTest, EnumerateReadsFilesChangedAMomentAgoAtEveryListing)
	{
		// A file system's clock may be too coarse to tell two quick changes apart by their times:
		// what was changed just now is never taken from an earlier listing.
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		WriteReplay(FString(u"a"), MakeReplay());
		WriteReplay(FString(u"b"), MakeReplay());
		for (int32 Listing = 0; Listing < 3; ++Listing)
		{
			const int32 Before = Files.GetCallCount(EFileOperation::CreateReader);
			EXPECT_EQ(Enumerate().FoundStreams.Num(), 2);
			// Both replays are opened at the first listing and at the two after it. The files keep
			// their real time stamps here, unlike in the tests that set an age.
			EXPECT_EQ(Files.GetCallCount(EFileOperation::CreateReader) - Before, 2) << "listing " << Listing;
		}
	}

	TEST_F(LibraryTest, UnsupportedOperationsAnswerBeforeTheyReturn)
	{
		std::optional<FEnumerateStreamsResult> Recent;
		Streamer->EnumerateRecentStreams(FNetworkReplayVersion(), 0, FEnumerateStreamsCallback::CreateLambda([&](const FEnumerateStreamsResult& R) { Recent = R; }));
		// No frame has been ticked since the call, so the answer must have come from within it. A
		// caller may rely on that for the operations that are not supported.
		ASSERT_TRUE(Recent.has_value());
		EXPECT_EQ(Recent->Result, EStreamingOperationResult::Unsupported);
		EXPECT_TRUE(Recent->FoundStreams.IsEmpty());
		// The method's name stands twice in the logged text, and the check compares it as it is
		// logged.
		EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::EnumerateRecentStreamsEnumerateRecentStreams is currently unsupported.", LogLevel));

		std::optional<FSearchEventsResult> Search;
		Streamer->SearchEvents(FString(u"G"), FSearchEventsCallback::CreateLambda([&](const FSearchEventsResult& R) { Search = R; }));
		ASSERT_TRUE(Search.has_value());
		EXPECT_EQ(Search->Result, EStreamingOperationResult::Unsupported);
		EXPECT_TRUE(Search->FoundEvents.IsEmpty());
		EXPECT_TRUE(Search->FoundReplayNames.IsEmpty());
		EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::SearchEvents is currently unsupported.", LogLevel));

		Streamer->AddUserToReplay(FString(u"someone"));
		EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::AddUserToReplay is currently unsupported.", LogLevel));
		// An unsupported operation must not leave a request in the queue, which would keep the
		// streamer busy.
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
	}

	// ---------------------------------------------------------------------------------------------
	// Live query

	TEST_F(LibraryTest, IsNamedStreamLiveReadsTheIndexOffTheGameThread)
	{
		FReplayFileBuilder Live = MakeReplay();
		Live.bIsLive = true;
		WriteReplay(FString(u"live"), Live);
		WriteReplay(FString(u"done"), MakeReplay());
		// The head alone decides: a live file whose last chunk is still being written, or that has
		// no header chunk yet, is live; one whose head cannot be read is not.
		FReplayFileBuilder Torn = MakeReplay();
		Torn.bIsLive = true;
		Torn.CutLastChunkBody(1);
		WriteReplay(FString(u"torn"), Torn);
		WriteLiveReplaysWithoutAReadableIndex();
		FReplayFileBuilder Foreign = MakeReplay();
		Foreign.bIsLive = true;
		Foreign.MagicWord = 0x12345678;
		WriteReplay(FString(u"foreign"), Foreign);
		FReplayFileBuilder Newer = MakeReplay();
		Newer.bIsLive = true;
		// One above the version 7 of the other files here. The live flag in it counts for nothing,
		// since a head of this version is refused.
		Newer.CustomVersions = {{FReplayFileBuilder::LocalFileReplayGuid(), 8}};
		WriteReplay(FString(u"newer"), Newer);

		std::map<std::string, bool> Answers;
		// The query reads the file before it returns, so it has to be made from another thread.
		// The map is filled by the worker alone and read after the join, which is why it needs no
		// lock.
		std::thread Worker([&] {
			for (const char* Name : {"live", "done", "torn", "headless", "badchunk", "foreign", "newer", "missing"})
			{
				Answers[Name] = Streamer->IsNamedStreamLive(FString(Name));
			}
		});
		Worker.join();
		EXPECT_TRUE(Answers["live"]);
		EXPECT_FALSE(Answers["done"]);
		EXPECT_TRUE(Answers["torn"]);
		EXPECT_TRUE(Answers["headless"]);
		EXPECT_TRUE(Answers["badchunk"]);
		EXPECT_FALSE(Answers["foreign"]);
		EXPECT_FALSE(Answers["newer"]);
		EXPECT_FALSE(Answers["missing"]);
		// Checked before the call below, so that the one failure expected there is not mixed up
		// with one from the worker.
		EXPECT_EQ(FAssertionHandler::GetFailureCount(), 0);

		// Announces the one assertion that the same call must raise when it is made on the game
		// thread.
		ExpectAssertionFailures(1);
		Streamer->IsNamedStreamLive(FString(u"live"));
		EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString(u"!IsInGameThread()"));
	}

	// ---------------------------------------------------------------------------------------------
	// Deleting

	TEST_F(LibraryTest, DeleteRemovesOnlyTheNamedReplay)
	{
		WriteReplay(FString(u"gone"), MakeReplay());
		WriteReplay(FString(u"kept"), MakeReplay());
		// The bytes of the replay that must survive. Comparing them afterwards also fails when the
		// file is gone, as ReadFile then gives nullopt.
		const std::vector<uint8> Kept = *ReadFile(GetDemoFile(FString(u"kept")));

		EXPECT_EQ(Delete(FString(u"gone")).Result, EStreamingOperationResult::Success);
		EXPECT_FALSE(FPaths::FileExists(GetDemoFile(FString(u"gone"))));
		EXPECT_EQ(ReadFile(GetDemoFile(FString(u"kept"))), Kept);

		// The overload with a user index does the same.
		const FDeleteFinishedStreamResult Second = Run<FDeleteFinishedStreamResult>([&](const FDeleteFinishedStreamCallback& D) { Streamer->DeleteFinishedStream(FString(u"kept"), 3, D); });
		EXPECT_EQ(Second.Result, EStreamingOperationResult::Success);
		EXPECT_FALSE(FPaths::FileExists(GetDemoFile(FString(u"kept"))));
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
	}

	TEST_F(LibraryTest, DeleteOfALiveReplayFollowsTheSetting)
	{
		FReplayFileBuilder Live = MakeReplay();
		Live.bIsLive = true;
		WriteReplay(FString(u"live"), Live);
		const FFolderSnapshot Before = Snapshot(GetDemoPath());
		{
			// Lives for this block alone. Its destructor puts the default back, and the second
			// delete below is made under that.
			FScopedConsoleInt Disallowed(u"localReplay.AllowLiveStreamDelete", 0);
			EXPECT_EQ(Delete(FString(u"live")).Result, EStreamingOperationResult::Unspecified);
			EXPECT_EQ(Log.Count("Can't delete network replay stream live because it is live!", Warning), 1);
			EXPECT_EQ(Snapshot(GetDemoPath()), Before);
		}

		// The default allows it, with a warning.
		EXPECT_EQ(Delete(FString(u"live")).Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Log.Count("Deleting network replay stream live that is currently live!", Warning), 1);
		EXPECT_FALSE(FPaths::FileExists(GetDemoFile(FString(u"live"))));
	}

	TEST_F(LibraryTest, DeleteOfAnUnreadableReplayDeletesItWithoutLiveWarning)
	{
		// Live replays may not be deleted here, and the file does carry the live flag. With a
		// wrong magic word its head is not readable, so it does not count as live and can be got
		// rid of.
		FScopedConsoleInt Disallowed(u"localReplay.AllowLiveStreamDelete", 0);
		FReplayFileBuilder Damaged = MakeReplay();
		Damaged.bIsLive = true;
		Damaged.MagicWord = 0x12345678;
		WriteReplay(FString(u"damaged"), Damaged);

		EXPECT_EQ(Delete(FString(u"damaged")).Result, EStreamingOperationResult::Success);
		EXPECT_FALSE(FPaths::FileExists(GetDemoFile(FString(u"damaged"))));
		EXPECT_EQ(CountLines("Can't delete"), 0);
		EXPECT_EQ(CountLines("Deleting network"), 0);
	}

	TEST_F(LibraryTest, LiveReplayWithoutHeaderChunkOrWithADamagedChunkStaysProtected)
	{
		FScopedConsoleInt Disallowed(u"localReplay.AllowLiveStreamDelete", 0);
		// The counterpart of the test above: these two files have no readable index, but their
		// heads can be read and say live, and that is enough to protect them.
		WriteLiveReplaysWithoutAReadableIndex();

		for (const char* Name : {"headless", "badchunk"})
		{
			SCOPED_TRACE(Name);
			EXPECT_EQ(Delete(FString(Name)).Result, EStreamingOperationResult::Unspecified);
			EXPECT_TRUE(FPaths::FileExists(GetDemoFile(FString(Name))));
		}
		// One line for each file, with its own name in it.
		EXPECT_EQ(CountLines("Can't delete network replay stream headless because it is live!"), 1);
		EXPECT_EQ(CountLines("Can't delete network replay stream badchunk because it is live!"), 1);
	}

	TEST_F(LibraryTest, DeleteFailuresAnswerTheirCodeAndLeaveEveryFile)
	{
		WriteReplay(FString(u"replay"), MakeReplay());
		const FFolderSnapshot Before = Snapshot(GetDemoPath());

		// No file of that name: code 2, no message.
		EXPECT_EQ(Delete(FString(u"missing")).Result, EStreamingOperationResult::ReplayNotFound);
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);

		// The file manager refuses: code 6, the file stays.
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		Faults.FailOperation(EFileOperation::Delete);
		EXPECT_EQ(Delete(FString(u"replay")).Result, EStreamingOperationResult::Unspecified);
		// The delete was tried once and not repeated. With the count above zero, the unchanged
		// folder is owed to the failed call and not to a refusal before it.
		EXPECT_EQ(Faults.GetCallCount(EFileOperation::Delete), 1);
		EXPECT_EQ(Snapshot(GetDemoPath()), Before);
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
	}

	// ---------------------------------------------------------------------------------------------
	// Names that must not reach files outside the library

	class LibrarySafetyTest : public LibraryTest
	{
	protected:
		void SetUp() override
		{
			// The base makes the streamer whose demo path is changed here.
			LibraryTest::SetUp();
			// The streamer's demo folder is a sub-folder, so that files beside it can be aimed at.
			Library = GetDemoPath() + u"library/";
			ASSERT_EQ(Streamer->SetDemoPath(Library), EStreamingOperationResult::Success);
			// Paths through "sub" resolve only when it exists.
			fs::create_directories(fs::path((Library + u"sub").ToUtf8()));
			// Sound replays on both sides of the border, and two files that are no replays. All of
			// them exist, so a refusal below cannot come from a file simply missing.
			ASSERT_TRUE(MakeReplay().WriteToFile(Library + u"inside.replay"));
			ASSERT_TRUE(MakeReplay().WriteToFile(GetDemoPath() + u"outside.replay"));
			WriteFile(GetDemoPath() + u"victim.txt", "someone else's file");
			WriteFile(Library + u"notes.txt", "not a replay");
		}

		// Names every file-changing operation must answer with code 2 without touching anything.
		TArray<FString> UnsafeNames() const
		{
			// An absolute path to another kind of file, one to such a file in the library itself,
			// an absolute path without the extension although inside.replay exists, and two
			// relative names that lead to outside.replay. The last goes down into "sub" and up
			// twice, so checking just the beginning of a name for ".." would miss it.
			TArray<FString> Out;
			Out.Add(GetDemoPath() + u"victim.txt");
			Out.Add(Library + u"notes.txt");
			Out.Add(Library + u"inside");
			Out.Add(FString(u"../outside"));
			Out.Add(FString(u"sub/../../outside"));
			return Out;
		}

		FString Library;
	};

	TEST_F(LibrarySafetyTest, FileChangingOperationsRefuseNamesOutsideTheReplayFiles)
	{
		// Taken of the folder above the library, so that the files aimed at are in it.
		const FFolderSnapshot Before = Snapshot(GetDemoPath());
		for (const FString& Name : UnsafeNames())
		{
			SCOPED_TRACE(Name.ToUtf8());
			EXPECT_EQ(Delete(Name).Result, EStreamingOperationResult::ReplayNotFound);
			EXPECT_EQ(RenameFriendly(Name, FString(u"Hijacked")).Result, EStreamingOperationResult::ReplayNotFound);
			EXPECT_EQ(Rename(Name, FString(u"moved")).Result, EStreamingOperationResult::ReplayNotFound);
			// Compared after every name, not once at the end, so that a change is reported with
			// the name that caused it.
			EXPECT_EQ(Snapshot(GetDemoPath()), Before);
		}
		// The refusal is logged with the names as the caller gave them, not with the resolved
		// path.
		EXPECT_EQ(Log.Count((FString(u"FLocalFileNetworkReplayStreamer::RenameReplay: Replay does not exist (old ../outside new moved)")), Warning), 1);
		EXPECT_EQ(Log.Count((FString(u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: Replay does not exist ../outside")), Warning), 1);
	}

	TEST_F(LibrarySafetyTest, NamesThatStayInsideAndAbsoluteReplayPathsStillWork)
	{
		// "sub/../inside" stays in the folder.
		EXPECT_EQ(RenameFriendly(FString(u"sub/../inside"), FString(u"Renamed")).Result, EStreamingOperationResult::Success);
		// Read under the plain name: both spellings led to the same file.
		EXPECT_EQ(ReadIndex(FString(u"inside"))->FriendlyName, FString(u"Renamed"));

		// An absolute path to a replay file anywhere is used as it is, whatever the case of its extension.
		const FString Absolute = GetDemoPath() + u"outside.replay";
		EXPECT_EQ(RenameFriendly(Absolute, FString(u"Far away")).Result, EStreamingOperationResult::Success);
		ASSERT_TRUE(MakeReplay().WriteToFile(GetDemoPath() + u"upper.REPLAY"));
		// The new name is resolved in the streamer's own folder, so this rename also brings the
		// file from the folder above into the library, and the extension becomes the usual
		// lower-case one.
		EXPECT_EQ(Rename(GetDemoPath() + u"upper.REPLAY", FString(u"upper")).Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(FPaths::FileExists(Library + u"upper.replay"));
		EXPECT_EQ(Delete(Absolute).Result, EStreamingOperationResult::Success);
		EXPECT_FALSE(FPaths::FileExists(Absolute));
	}

	// ---------------------------------------------------------------------------------------------
	// Keeping

	TEST_F(LibraryTest, KeepConfirmsAnExistingReplayAndTouchesNothing)
	{
		WriteReplay(FString(u"replay"), MakeReplay());
		const FFolderSnapshot Before = Snapshot(GetDemoPath());

		// Asking to keep a replay and asking not to are answered alike, since neither is stored
		// anywhere.
		for (bool bKeep : {true, false})
		{
			const FKeepReplayResult Kept = Run<FKeepReplayResult>([&](const FKeepReplayCallback& D) { Streamer->KeepReplay(FString(u"replay"), bKeep, D); });
			EXPECT_EQ(Kept.Result, EStreamingOperationResult::Success);
			EXPECT_EQ(Kept.ReplayName, FString(u"replay"));
		}
		const FKeepReplayResult WithUser = Run<FKeepReplayResult>([&](const FKeepReplayCallback& D) { Streamer->KeepReplay(FString(u"replay"), true, 2, D); });
		EXPECT_EQ(WithUser.Result, EStreamingOperationResult::Success);

		const FKeepReplayResult Missing = Run<FKeepReplayResult>([&](const FKeepReplayCallback& D) { Streamer->KeepReplay(FString(u"missing"), true, D); });
		EXPECT_EQ(Missing.Result, EStreamingOperationResult::ReplayNotFound);
		// The name is filled in for a replay that exists. For a missing one it stays empty, along
		// with the code.
		EXPECT_TRUE(Missing.ReplayName.IsEmpty());

		EXPECT_EQ(Snapshot(GetDemoPath()), Before);
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
	}

	// ---------------------------------------------------------------------------------------------
	// Renaming the friendly name

	TEST_F(LibraryTest, RenameFriendlyNameRewritesOnlyTheHeadOfEveryVersion)
	{
		// Starts at 1 because a replay of version 0 is refused as too old, which the next test
		// covers.
		for (uint32 Version = 1; Version <= 7; ++Version)
		{
			SCOPED_TRACE(Version);
			const FString Name = FString::Printf(u"v%u", Version);
			FReplayFileBuilder Builder = MakeReplay(Version);
			// Old narrow heads keep their width; a wide name of an old head stays wide.
			Builder.NameWidth = Version == 3 ? EReplayNameWidth::Wide : EReplayNameWidth::Auto;
			WriteReplay(Name, Builder);
			const std::vector<uint8> Before = *ReadFile(GetDemoFile(Name));
			// The length of the head as it was written. What lies behind it is compared byte for
			// byte below, which holds only if the new name takes exactly as much room as the old
			// one did.
			const size_t HeadSize = static_cast<size_t>(Builder.BuildHead().Num());

			ASSERT_EQ(RenameFriendly(Name, FString(u"Brand new name")).Result, EStreamingOperationResult::Success);

			const std::vector<uint8> After = *ReadFile(GetDemoFile(Name));
			ASSERT_EQ(After.size(), Before.size());
			EXPECT_TRUE(std::equal(Before.begin() + HeadSize, Before.end(), After.begin() + HeadSize)) << "the chunks moved or changed";

			// The expected file is the same builder with the other name. Comparing it whole checks
			// the head too: flags, times and width must come out as they went in, not just the
			// name.
			FReplayFileBuilder Renamed = Builder;
			Renamed.FriendlyName = FString(u"Brand new name");
			const TArray<uint8> Expected = Renamed.Build();
			EXPECT_EQ(After, std::vector<uint8>(Expected.begin(), Expected.end()));
			const std::optional<FLocalFileReplayInfo> Info = ReadIndex(Name);
			ASSERT_TRUE(Info.has_value());
			EXPECT_EQ(*Info, Renamed.ExpectedInfo());
		}

		// The overload with a user index does the same, and the list shows the new name.
		const FRenameReplayResult WithUser = Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplayFriendlyName(FString(u"v7"), FString(u"Other"), 1, D); });
		EXPECT_EQ(WithUser.Result, EStreamingOperationResult::Success);
		for (const FNetworkReplayStreamInfo& Stream : Enumerate().FoundStreams)
		{
			if (Stream.Name == FString(u"v7"))
			{
				EXPECT_EQ(Stream.FriendlyName, FString(u"Other"));
			}
		}
	}

	TEST_F(LibraryTest, RenameFriendlyNameFailuresAnswerTheirCodeAndMessageAndWriteNothing)
	{
		WriteReplay(FString(u"good"), MakeReplay());
		WriteReplay(FString(u"ancient"), MakeReplay(0));
		FReplayFileBuilder Damaged = MakeReplay();
		// A size of 1,048,576 bytes, far more than the file has, so the index is refused.
		Damaged.SetLastChunkSizeWord(1 << 20);
		WriteReplay(FString(u"damaged"), Damaged);
		WriteFile(GetDemoFile(FString(u"empty")), "");
		// A foreign writer's head whose name is not padded: a rewrite would change the head's length.
		FReplayFileBuilder Unpadded = MakeReplay();
		Unpadded.bPadName = false;
		WriteReplay(FString(u"unpadded"), Unpadded);
		// Encrypted payloads that this streamer could not mark encrypted again.
		FReplayFileBuilder Encrypted = MakeReplay();
		Encrypted.bEncrypted = true;
		Encrypted.EncryptionKey = Bytes({7, 7, 7, 7});
		WriteReplay(FString(u"encrypted"), Encrypted);
		// Compressed payloads alike.
		FReplayFileBuilder Compressed = MakeReplay();
		Compressed.bCompressed = true;
		WriteReplay(FString(u"compressed"), Compressed);
		const FFolderSnapshot Before = Snapshot(GetDemoPath());

		// Fault names the file operation to fail in a case. Count is no operation and stands for
		// none.
		struct FCase
		{
			const TCHAR* Name;
			EStreamingOperationResult Code;
			const TCHAR* Message;
			EFileOperation Fault = EFileOperation::Count;
		};
		// The three rows for "good" use the same sound file and stop at different steps: opening
		// it to read, opening it to write, and the write itself. The last three rows are refused
		// although their index reads well, because a head written by this streamer would not have
		// the old length or would not describe the payloads any more.
		const FCase Cases[] = {
			{u"missing", EStreamingOperationResult::ReplayNotFound, u"Replay does not exist"},
			{u"damaged", EStreamingOperationResult::Unspecified, u"Failed to read replay info"},
			{u"empty", EStreamingOperationResult::Unspecified, u"Failed to read replay info"},
			{u"good", EStreamingOperationResult::Unspecified, u"Failed to read replay info", EFileOperation::CreateReader},
			{u"ancient", EStreamingOperationResult::Unspecified, u"Replay too old to rename safely"},
			{u"good", EStreamingOperationResult::Unspecified, u"Failed to write replay info", EFileOperation::CreateWriter},
			{u"good", EStreamingOperationResult::Unspecified, u"Failed to write replay info", EFileOperation::Write},
			{u"unpadded", EStreamingOperationResult::Unspecified, u"Failed to write replay info"},
			{u"encrypted", EStreamingOperationResult::Unspecified, u"Failed to write replay info"},
			{u"compressed", EStreamingOperationResult::Unspecified, u"Failed to write replay info"},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(FString(Case.Name).ToUtf8() + " " + FString(Case.Message).ToUtf8());
			Log.Clear();
			FFaultInjectingFileManager Faults;
			// Made anew for each case and gone at its end, so a fault does not reach into the next
			// one.
			FScopedFileManagerOverride Installed(Faults);
			if (Case.Fault != EFileOperation::Count)
			{
				Faults.FailOperation(Case.Fault);
			}

			EXPECT_EQ(RenameFriendly(FString(Case.Name), FString(u"New")).Result, Case.Code);
			const FString Expected = FString(u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: ") + Case.Message + u" " + Case.Name;
			EXPECT_EQ(Log.Count(Expected, Warning), 1);
			// Together with the line above: the expected message once, and no other line from the
			// streamer.
			EXPECT_EQ(CountLines("FLocalFileNetworkReplayStreamer::"), 1);
			EXPECT_EQ(Snapshot(GetDemoPath()), Before);
		}
	}

	TEST_F(LibraryTest, RenameFriendlyNameOfAnEncryptedReplayByAStreamerThatEncrypts)
	{
		// The same file that the plain streamer refuses in the test above. This one can write a
		// head that says encrypted, so the rename goes through.
		TSharedPtr<FXorEncryptingStreamer> Encrypting = CreateTickedStreamer<FXorEncryptingStreamer>();
		FReplayFileBuilder Encrypted = MakeReplay();
		Encrypted.bEncrypted = true;
		Encrypted.EncryptionKey = Bytes({7, 7, 7, 7});
		WriteReplay(FString(u"encrypted"), Encrypted);

		const FRenameReplayResult Result = Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Encrypting->RenameReplayFriendlyName(FString(u"encrypted"), FString(u"Secret"), D); });
		EXPECT_EQ(Result.Result, EStreamingOperationResult::Success);
		// Just the name differs in the expected file. The key and the encrypted flag stay in the
		// head, and the payloads are not touched, so nothing is decrypted for a rename.
		FReplayFileBuilder Renamed = Encrypted;
		Renamed.FriendlyName = FString(u"Secret");
		const TArray<uint8> Expected = Renamed.Build();
		EXPECT_EQ(*ReadFile(GetDemoFile(FString(u"encrypted"))), std::vector<uint8>(Expected.begin(), Expected.end()));
	}

	// ---------------------------------------------------------------------------------------------
	// Renaming the file

	TEST_F(LibraryTest, RenameMovesTheFileAndKeepsItsFriendlyName)
	{
		WriteReplay(FString(u"before"), MakeReplay());
		// The file is moved and not rewritten, so these bytes are expected again under each new
		// name.
		const std::vector<uint8> Contents = *ReadFile(GetDemoFile(FString(u"before")));

		EXPECT_EQ(Rename(FString(u"before"), FString(u"after")).Result, EStreamingOperationResult::Success);
		EXPECT_FALSE(FPaths::FileExists(GetDemoFile(FString(u"before"))));
		EXPECT_EQ(ReadFile(GetDemoFile(FString(u"after"))), Contents);

		const FEnumerateStreamsResult Listed = Enumerate();
		ASSERT_EQ(Listed.FoundStreams.Num(), 1);
		EXPECT_EQ(Listed.FoundStreams[0].Name, FString(u"after"));
		// The friendly name is stored in the file and goes along with it. It does not follow the
		// file's name.
		EXPECT_EQ(Listed.FoundStreams[0].FriendlyName, FString(u"A friendly name"));

		const FRenameReplayResult WithUser = Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplay(FString(u"after"), FString(u"third"), 4, D); });
		EXPECT_EQ(WithUser.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(ReadFile(GetDemoFile(FString(u"third"))), Contents);
	}

	TEST_F(LibraryTest, RenameFailuresAnswerTheirCodeAndMessageAndLoseNothing)
	{
		WriteReplay(FString(u"replay"), MakeReplay());
		FReplayFileBuilder Other = MakeReplay();
		Other.FriendlyName = FString(u"Another replay");
		WriteReplay(FString(u"other"), Other);
		const FFolderSnapshot Before = Snapshot(GetDemoPath());

		struct FCase
		{
			const TCHAR* Name;
			const TCHAR* NewName;
			EStreamingOperationResult Code;
			const TCHAR* Message;
			bool bFailMove = false;
			// Whether the move is tried at all: -1 when either way is fine.
			int32 MoveCalls = 0;
		};
		// The new name is taken as a bare name: slashes of either kind and a dot are refused, all
		// with the same message, and 0 moves show that this happens before the file system is
		// asked. Renaming onto an existing replay may be refused beforehand or by the move, so
		// those rows leave the number of moves open. What counts there is that both files stay.
		const FCase Cases[] = {
			{u"missing", u"new", EStreamingOperationResult::ReplayNotFound, u"Replay does not exist"},
			{u"replay", u"sub/new", EStreamingOperationResult::Unspecified, u"Path separator characters present in replay"},
			{u"replay", u"sub\\new", EStreamingOperationResult::Unspecified, u"Path separator characters present in replay"},
			{u"replay", u"../new", EStreamingOperationResult::Unspecified, u"Path separator characters present in replay"},
			{u"replay", u"/tmp/new", EStreamingOperationResult::Unspecified, u"Path separator characters present in replay"},
			{u"replay", u"new.replay", EStreamingOperationResult::Unspecified, u"Path separator characters present in replay"},
			{u"replay", u"new", EStreamingOperationResult::Unspecified, u"Failed to rename replay", true, 1},
			// Onto an existing replay, itself included.
			{u"replay", u"other", EStreamingOperationResult::Unspecified, u"Failed to rename replay", false, -1},
			{u"replay", u"replay", EStreamingOperationResult::Unspecified, u"Failed to rename replay", false, -1},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(FString(Case.NewName).ToUtf8());
			Log.Clear();
			FFaultInjectingFileManager Faults;
			FScopedFileManagerOverride Installed(Faults);
			if (Case.bFailMove)
			{
				Faults.FailOperation(EFileOperation::Move);
			}

			EXPECT_EQ(Rename(FString(Case.Name), FString(Case.NewName)).Result, Case.Code);
			// Both names are in the message, as they were passed in.
			const FString Expected = FString::Printf(u"FLocalFileNetworkReplayStreamer::RenameReplay: %s (old %s new %s)", Case.Message, Case.Name, Case.NewName);
			EXPECT_EQ(Log.Count(Expected, Warning), 1);
			EXPECT_EQ(CountLines("FLocalFileNetworkReplayStreamer::"), 1);
			// Also covers the replay in the way: "other" must still hold its own bytes.
			EXPECT_EQ(Snapshot(GetDemoPath()), Before);
			if (Case.MoveCalls >= 0)
			{
				EXPECT_EQ(Faults.GetCallCount(EFileOperation::Move), Case.MoveCalls);
			}
		}
	}

	// ---------------------------------------------------------------------------------------------
	// Event queries

	class EventQueryTest : public LibraryTest
	{
	protected:
		// Three replays: "match" with the events the queries look for, "other" with one kill
		// beside the event MakeReplay gives it, and "quiet" with a header chunk and no event at
		// all.
		void SetUp() override
		{
			LibraryTest::SetUp();
			WriteReplay(FString(u"match"), MakeEventReplay(FString(u"match")));
			FReplayFileBuilder Other = MakeReplay();
			Other.AddEventChunk(FString(u"other_kill1"), FString(u"Kills"), FString(u"other"), 1, 1, Bytes({9}));
			WriteReplay(FString(u"other"), Other);
			FReplayFileBuilder Quiet(7);
			Quiet.AddHeaderChunk(Bytes({1}));
			WriteReplay(FString(u"quiet"), Quiet);
		}

		// Events in stored order: two kills (groups differing in case), a chat without group, two
		// events sharing one id, and one whose id has no "_".
		static FReplayFileBuilder MakeEventReplay(const FString& Stream, bool bEncrypted = false)
		{
			// The stream's name goes into the event ids, since the part before the first "_" is
			// what a query without a replay name uses to find the file. The ids must therefore
			// begin with the name the replay is written under.
			FReplayFileBuilder Builder(7);
			Builder.LengthInMS = 9000;
			Builder.AddHeaderChunk(Bytes({1, 2, 3}));
			Builder.bEncrypted = bEncrypted;
			if (bEncrypted)
			{
				Builder.EncryptionKey = Bytes({0x5A});
			}
			// The builder is given the payloads as they are to be stored, so an encrypted replay
			// needs them encrypted here: {1, 1} goes in as {0x5B, 0x5B}. Setting the flag and the
			// key above just describes them in the head.
			auto Stored = [bEncrypted](const TArray<uint8>& Plain) { return bEncrypted ? FXorEncryptingStreamer::Xor(Plain, 0x5A) : Plain; };
			Builder.AddEventChunk(Stream + u"_kill1", FString(u"Kills"), FString(u"first"), 100, 110, Stored(Bytes({1, 1})));
			// Lies between two events, so a query has to skip chunks of other kinds and cannot
			// take the events as one block.
			Builder.AddDataChunk(0, 5000, FReplayFileBuilder::Payload(30));
			Builder.AddEventChunk(Stream + u"_kill2", FString(u"kills"), FString(u"second"), 200, 210, Stored(Bytes({2, 2, 2})));
			Builder.AddEventChunk(Stream + u"_chat", FString(), FString(u"hello"), 300, 300, Stored(Bytes({3})));
			Builder.AddEventChunk(Stream + u"_dup", FString(u"Dup"), FString(u"one"), 400, 400, Stored(Bytes({4, 1})));
			Builder.AddEventChunk(Stream + u"_DUP", FString(u"Dup"), FString(u"two"), 500, 500, Stored(Bytes({4, 2})));
			// Without a "_" this id does not tell which replay it belongs to, and the replay has
			// to come from elsewhere.
			Builder.AddEventChunk(FString(u"plain"), FString(u"Misc"), FString(), 600, 600, Stored(Bytes({6})));
			return Builder;
		}

		// Joins the ids with commas in the order given and without sorting, because here the order
		// is part of what is tested.
		static FString Ids(const TArray<FReplayEventListItem>& Items)
		{
			FString Out;
			for (const FReplayEventListItem& Item : Items)
			{
				Out += Out.IsEmpty() ? Item.ID : FString(u",") + Item.ID;
			}
			return Out;
		}

		// The streamer is a parameter in this and the next two helpers, so the same query can be
		// put to the plain one and to the one that decrypts.
		template <typename S>
		FEnumerateEventsResult Events(S& On, const FString& Replay, const FString& Group)
		{
			return Run<FEnumerateEventsResult>([&](const FEnumerateEventsCallback& D) { On.EnumerateEvents(Replay, Group, D); });
		}
		template <typename S>
		FRequestEventDataResult Data(S& On, const FString& Replay, const FString& Id)
		{
			return Run<FRequestEventDataResult>([&](const FRequestEventDataCallback& D) { On.RequestEventData(Replay, Id, D); });
		}
		template <typename S>
		FRequestEventGroupDataResult GroupData(S& On, const FString& Replay, const FString& Group)
		{
			return Run<FRequestEventGroupDataResult>([&](const FRequestEventGroupDataCallback& D) { On.RequestEventGroupData(Replay, Group, D); });
		}

		// Hooks that read the folder's files as they are, with nothing to decrypt.
		static FLocalFileEventQueryHooks FileHooks()
		{
			FLocalFileEventQueryHooks Hooks;
			// The file is checked first, so a file that cannot be opened answers false and is not
			// passed to the reader. The serialization details are needed for the read but dropped
			// afterwards.
			Hooks.ReadIndex = [](const FString& Filename, FLocalFileReplayInfo& OutInfo) {
				const std::unique_ptr<FArchive> File = IFileManager::Get().CreateFileReader(Filename, FILEREAD_None);
				FLocalFileReplaySerializationInfo Serialization;
				return File && FLocalFileReplayReader().Read(*File, OutInfo, Serialization);
			};
			// Ownership goes from the file manager's unique pointer to a shared one, since the
			// hook returns a TSharedPtr.
			Hooks.OpenReader = [](const FString& Filename) { return TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileReader(Filename, FILEREAD_None))); };
			// Answers success and leaves the bytes alone, which passes stored data through as the
			// result.
			Hooks.DecryptEvent = [](const FLocalFileReplayInfo&, const FLocalFileEventRecord&, TArray<uint8>&) { return EStreamingOperationResult::Success; };
			return Hooks;
		}
	};

	TEST_F(EventQueryTest, EnumerateEventsListsByGroupIgnoringCase)
	{
		const FEnumerateEventsResult All = Events(*Streamer, FString(u"match"), FString());
		ASSERT_EQ(All.Result, EStreamingOperationResult::Success);
		// An empty group asks for every event when listing. In the group data query it means
		// events without a group, so the two must not be mixed up.
		EXPECT_EQ(Ids(All.ReplayEventList.ReplayEvents), FString(u"match_kill1,match_kill2,match_chat,match_dup,match_DUP,plain"));
		const FReplayEventListItem& First = All.ReplayEventList.ReplayEvents[0];
		EXPECT_EQ(First.Group, FString(u"Kills"));
		EXPECT_EQ(First.Metadata, FString(u"first"));
		EXPECT_EQ(First.Time1, 100u);
		EXPECT_EQ(First.Time2, 110u);

		EXPECT_EQ(Ids(Events(*Streamer, FString(u"match"), FString(u"KILLS")).ReplayEventList.ReplayEvents), FString(u"match_kill1,match_kill2"));

		const FEnumerateEventsResult None = Events(*Streamer, FString(u"match"), FString(u"Nothing"));
		// Listing a group nobody used is a success with an empty list, whereas asking for the data
		// of such a group answers EventNotFound.
		EXPECT_EQ(None.Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(None.ReplayEventList.ReplayEvents.IsEmpty());

		// The user index changes nothing.
		const FEnumerateEventsResult WithUser = Run<FEnumerateEventsResult>([&](const FEnumerateEventsCallback& D) { Streamer->EnumerateEvents(FString(u"match"), FString(u"dup"), 7, D); });
		EXPECT_EQ(Ids(WithUser.ReplayEventList.ReplayEvents), FString(u"match_dup,match_DUP"));
	}

	TEST_F(EventQueryTest, RequestEventDataFindsTheReplayAndTheFirstEventOfAnId)
	{
		// Written in capitals while the stored id is "match_kill2": ids are compared without
		// regard to case, and the answer is the second kill's data.
		const FRequestEventDataResult Kill = Data(*Streamer, FString(u"match"), FString(u"MATCH_KILL2"));
		EXPECT_EQ(Kill.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Kill.EventData, Bytes({2, 2, 2}));

		// Two events of one id (ignoring case): the first stored.
		EXPECT_EQ(Data(*Streamer, FString(u"match"), FString(u"match_dup")).EventData, Bytes({4, 1}));

		const FRequestEventDataResult WithUser = Run<FRequestEventDataResult>([&](const FRequestEventDataCallback& D) { Streamer->RequestEventData(FString(u"match"), FString(u"match_kill1"), 2, D); });
		EXPECT_EQ(WithUser.EventData, Bytes({1, 1}));
	}

	TEST_F(EventQueryTest, RequestEventGroupDataReturnsItemsAndDataInStoredOrder)
	{
		// Items and results run in parallel: the result at an index holds the data of the item at
		// the same index. Code that stops half-way leaves them with different lengths, as the
		// decryption tests show.
		const FRequestEventGroupDataResult Kills = GroupData(*Streamer, FString(u"match"), FString(u"kILLs"));
		ASSERT_EQ(Kills.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Ids(Kills.ReplayEventListItems), FString(u"match_kill1,match_kill2"));
		ASSERT_EQ(Kills.ReplayEventListResults.Num(), 2);
		EXPECT_EQ(Kills.ReplayEventListResults[0].Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Kills.ReplayEventListResults[0].EventData, Bytes({1, 1}));
		EXPECT_EQ(Kills.ReplayEventListResults[1].EventData, Bytes({2, 2, 2}));
		EXPECT_EQ(Kills.ReplayEventListItems[1].Metadata, FString(u"second"));

		// An empty group matches only events without one.
		const FRequestEventGroupDataResult Ungrouped = GroupData(*Streamer, FString(u"match"), FString());
		EXPECT_EQ(Ids(Ungrouped.ReplayEventListItems), FString(u"match_chat"));
		EXPECT_EQ(Ungrouped.ReplayEventListResults.Num(), 1);

		const FRequestEventGroupDataResult WithUser = Run<FRequestEventGroupDataResult>([&](const FRequestEventGroupDataCallback& D) { Streamer->RequestEventGroupData(FString(u"other"), FString(u"Kills"), 3, D); });
		ASSERT_EQ(WithUser.ReplayEventListResults.Num(), 1);
		EXPECT_EQ(WithUser.ReplayEventListResults[0].EventData, Bytes({9}));
	}

	// Without a replay name a query asks the open replay, except that an event id's part before
	// its first "_" names the replay of an event-data query, whatever is open.
	TEST_F(EventQueryTest, QueriesWithoutAReplayNameAskTheOpenReplay)
	{
		// Asked directly and without a streamer, so the name of the open replay can be passed in
		// as an argument.
		const FLocalFileEventQueries Queries(FileHooks());
		const FString None;
		FEnumerateEventsResult Listed;
		Queries.ListEvents(GetDemoPath(), None, FString(u"other"), FString(u"kills"), Listed);
		EXPECT_EQ(Ids(Listed.ReplayEventList.ReplayEvents), FString(u"other_kill1"));
		FEnumerateEventsResult Named;
		// The replay that was named wins over the open one.
		Queries.ListEvents(GetDemoPath(), FString(u"match"), FString(u"other"), FString(u"kills"), Named);
		EXPECT_EQ(Ids(Named.ReplayEventList.ReplayEvents), FString(u"match_kill1,match_kill2"));

		struct FDataCase
		{
			const char* Replay;
			const char* Open;
			const char* EventId;
			EStreamingOperationResult Expected;
			TArray<uint8> ExpectedData;
		};
		// Traced row by row: "match_chat" is looked up in match although other is open; "plain"
		// has no "_" and goes to the open match; with nothing open it has no replay at all;
		// "other_kill1" leads to other while match is open; and with match named outright the id's
		// first part is ignored, so other's event is not found there.
		const std::vector<FDataCase> Cases = {
			{"", "other", "match_chat", EStreamingOperationResult::Success, Bytes({3})},
			{"", "match", "plain", EStreamingOperationResult::Success, Bytes({6})},
			{"", "", "plain", EStreamingOperationResult::ReplayNotFound, {}},
			{"", "match", "other_kill1", EStreamingOperationResult::Success, Bytes({9})},
			{"match", "other", "other_kill1", EStreamingOperationResult::EventNotFound, {}},
		};
		for (const FDataCase& Case : Cases)
		{
			FRequestEventDataResult Result;
			Queries.ReadEventData(GetDemoPath(), FString(Case.Replay), FString(Case.Open), FString(Case.EventId), Result);
			EXPECT_EQ(Result.Result, Case.Expected) << Case.Replay << " / " << Case.Open << " / " << Case.EventId;
			EXPECT_EQ(Result.EventData, Case.ExpectedData) << Case.Replay << " / " << Case.Open << " / " << Case.EventId;
		}

		FRequestEventGroupDataResult Group;
		Queries.ReadEventGroupData(GetDemoPath(), None, FString(u"match"), FString(u"dup"), Group);
		EXPECT_EQ(Ids(Group.ReplayEventListItems), FString(u"match_dup,match_DUP"));

		// The streamer asks the replay it plays.
		ASSERT_EQ(Run<FStartStreamingResult>([&](const FStartStreamingCallback& D) {
			// Without further settings this plays the named replay, which makes "other" the open
			// one for the queries below.
			FStartStreamingParameters Params;
			Params.StreamName = FString(u"other");
			Streamer->StartStreaming(Params, D);
		}).Result, EStreamingOperationResult::Success);
		const FEnumerateEventsResult Open = Run<FEnumerateEventsResult>([&](const FEnumerateEventsCallback& D) { Streamer->EnumerateEvents(FString(u"kills"), D); });
		EXPECT_EQ(Ids(Open.ReplayEventList.ReplayEvents), FString(u"other_kill1"));
		const FRequestEventDataResult Plain = Run<FRequestEventDataResult>([&](const FRequestEventDataCallback& D) { Streamer->RequestEventData(FString(u"plain"), D); });
		// EventNotFound and not ReplayNotFound: the id has no "_", so the open replay was asked,
		// and it has no such event.
		EXPECT_EQ(Plain.Result, EStreamingOperationResult::EventNotFound);
	}

	TEST_F(EventQueryTest, QueriesAnswerNotFoundCodes)
	{
		// No file under the resolved name: code 2 from all three, also for names cut from ids.
		EXPECT_EQ(Events(*Streamer, FString(u"missing"), FString()).Result, EStreamingOperationResult::ReplayNotFound);
		// The id begins with the name of a replay that exists and holds it, but the name given
		// decides.
		EXPECT_EQ(Data(*Streamer, FString(u"missing"), FString(u"match_kill1")).Result, EStreamingOperationResult::ReplayNotFound);
		EXPECT_EQ(GroupData(*Streamer, FString(u"missing"), FString(u"Kills")).Result, EStreamingOperationResult::ReplayNotFound);
		// The cut is made at the first "_": "_kill1" gives an empty name and "my_match_kill1"
		// gives "my", not "my_match".
		for (const char* Id : {"_kill1", "my_match_kill1", "nounderscore"})
		{
			SCOPED_TRACE(Id);
			// Nothing open: an id without "_" resolves to the empty name too.
			const FRequestEventDataResult Result = Run<FRequestEventDataResult>([&](const FRequestEventDataCallback& D) { Streamer->RequestEventData(FString(Id), D); });
			EXPECT_EQ(Result.Result, EStreamingOperationResult::ReplayNotFound);
		}
		EXPECT_EQ(Run<FEnumerateEventsResult>([&](const FEnumerateEventsCallback& D) { Streamer->EnumerateEvents(FString(), D); }).Result, EStreamingOperationResult::ReplayNotFound);

		// No matching event.
		EXPECT_EQ(Data(*Streamer, FString(u"match"), FString(u"match_nothing")).Result, EStreamingOperationResult::EventNotFound);
		EXPECT_EQ(Data(*Streamer, FString(u"quiet"), FString(u"quiet_x")).Result, EStreamingOperationResult::EventNotFound);
		const FRequestEventGroupDataResult NoGroup = GroupData(*Streamer, FString(u"match"), FString(u"Nothing"));
		// Unlike a listing, a data query that matches nothing is answered as a failure.
		EXPECT_EQ(NoGroup.Result, EStreamingOperationResult::EventNotFound);
		EXPECT_TRUE(NoGroup.ReplayEventListItems.IsEmpty());
		EXPECT_EQ(GroupData(*Streamer, FString(u"quiet"), FString()).Result, EStreamingOperationResult::EventNotFound);
		// Not finding something is an ordinary answer and is not logged.
		EXPECT_EQ(CountLines("FLocalFileNetworkReplayStreamer::"), 0);
	}

	TEST_F(EventQueryTest, UnreadableReplaysAnswerCode6WithTheirMessages)
	{
		FReplayFileBuilder Damaged = MakeEventReplay(FString(u"damaged"));
		// The damage is in the last event chunk, but it makes the whole index unreadable, so
		// events stored well before it cannot be listed either.
		Damaged.CutLastChunkBody(0);
		WriteReplay(FString(u"damaged"), Damaged);

		// The index cannot be read: listing has no message of its own, the data queries log one.
		EXPECT_EQ(Events(*Streamer, FString(u"damaged"), FString()).Result, EStreamingOperationResult::Unspecified);
		EXPECT_EQ(CountLines("FLocalFileNetworkReplayStreamer::"), 0);
		// The group query logs this text too, with the same method name in it, which is why the
		// count below goes from 1 to 2.
		const char* InfoMessage = "FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay info: damaged";
		EXPECT_EQ(Data(*Streamer, FString(u"damaged"), FString(u"damaged_kill1")).Result, EStreamingOperationResult::Unspecified);
		EXPECT_EQ(Log.Count(InfoMessage, Error), 1);
		EXPECT_EQ(GroupData(*Streamer, FString(u"damaged"), FString(u"Kills")).Result, EStreamingOperationResult::Unspecified);
		EXPECT_EQ(Log.Count(InfoMessage, Error), 2);

		// The index was read but the file cannot be opened again for the data.
		const FString Path = GetDemoFile(FString(u"match"));
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		// Lets one open pass and fails the one after it: the first reads the index, the second is
		// for the event's data.
		Faults.FailOperation(EFileOperation::CreateReader, 1, 1);
		EXPECT_EQ(Data(*Streamer, FString(u"match"), FString(u"match_kill1")).Result, EStreamingOperationResult::Unspecified);
		EXPECT_EQ(Log.Count(FString(u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Unable to read replay file: ") + Path, Error), 1);
		// Set again, because the fault before was used up by the query above and the count of
		// opens to let pass starts anew.
		Faults.FailOperation(EFileOperation::CreateReader, 1, 1);
		const FRequestEventGroupDataResult Group = GroupData(*Streamer, FString(u"match"), FString(u"Kills"));
		EXPECT_EQ(Group.Result, EStreamingOperationResult::Unspecified);
		// The file is opened before the first item is added, so a failure here leaves nothing in
		// the result. A decryption failure comes later and does leave an item.
		EXPECT_TRUE(Group.ReplayEventListItems.IsEmpty());
		// The two queries word this message differently, so each is checked with its own text.
		EXPECT_EQ(Log.Count(FString(u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay file: ") + Path, Error), 1);
	}

	TEST_F(EventQueryTest, EncryptedEventsNeedAStreamerThatDecrypts)
	{
		WriteReplay(FString(u"secret"), MakeEventReplay(FString(u"secret"), true));
		const char* Unsupported = "FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Encrypted event but streamer does not support encryption.";
		const char* Failed = "FLocalFileNetworkReplayStreamer::RequestEventData_Internal. DecryptBuffer failed.";

		// This module's streamer cannot decrypt: the events are still listed, their data is refused.
		EXPECT_EQ(Ids(Events(*Streamer, FString(u"secret"), FString(u"Kills")).ReplayEventList.ReplayEvents), FString(u"secret_kill1,secret_kill2"));
		const FRequestEventDataResult Refused = Data(*Streamer, FString(u"secret"), FString(u"secret_kill1"));
		EXPECT_EQ(Refused.Result, EStreamingOperationResult::Unsupported);
		EXPECT_TRUE(Refused.EventData.IsEmpty());
		EXPECT_EQ(Log.Count(Unsupported, Error), 1);
		const FRequestEventGroupDataResult GroupRefused = GroupData(*Streamer, FString(u"secret"), FString(u"Kills"));
		EXPECT_EQ(GroupRefused.Result, EStreamingOperationResult::Unsupported);
		// The item is added before its data is decrypted. The walk ends at the first refusal, so
		// there is one item and no result beside it, and the second kill is not reached.
		EXPECT_EQ(Ids(GroupRefused.ReplayEventListItems), FString(u"secret_kill1"));
		EXPECT_TRUE(GroupRefused.ReplayEventListResults.IsEmpty());
		EXPECT_EQ(Log.Count(Unsupported, Error), 2);

		// A streamer that decrypts.
		TSharedPtr<FXorEncryptingStreamer> Decrypting = CreateTickedStreamer<FXorEncryptingStreamer>();
		const FRequestEventDataResult Clear = Data(*Decrypting, FString(u"secret"), FString(u"secret_kill2"));
		EXPECT_EQ(Clear.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Clear.EventData, Bytes({2, 2, 2}));
		// Two events of one id belong to this group, and both come back with their own data, which
		// an id query could not give for the second.
		const FRequestEventGroupDataResult GroupClear = GroupData(*Decrypting, FString(u"secret"), FString(u"Dup"));
		ASSERT_EQ(GroupClear.ReplayEventListResults.Num(), 2);
		EXPECT_EQ(GroupClear.ReplayEventListResults[1].EventData, Bytes({4, 2}));

		// Decryption fails: code 9, and the group walk stops at the first event.
		Decrypting->bFailDecrypt = true;
		EXPECT_EQ(Data(*Decrypting, FString(u"secret"), FString(u"secret_kill2")).Result, EStreamingOperationResult::DecryptFailure);
		EXPECT_EQ(Log.Count(Failed, Error), 1);
		const FRequestEventGroupDataResult GroupFailed = GroupData(*Decrypting, FString(u"secret"), FString(u"Dup"));
		EXPECT_EQ(GroupFailed.Result, EStreamingOperationResult::DecryptFailure);
		EXPECT_EQ(Ids(GroupFailed.ReplayEventListItems), FString(u"secret_dup"));
		EXPECT_TRUE(GroupFailed.ReplayEventListResults.IsEmpty());
		EXPECT_EQ(Log.Count(Failed, Error), 2);
	}

	// A rename and a friendly-name change report success only once the change is on the disk: the
	// folder is synced after the move, the file after the new head; when that sync fails, the
	// operation fails.
	TEST_F(LibraryTest, RenamesSucceedOnlyOnceTheChangeIsSynced)
	{
		// Change is the operation that alters the disk and Sync the one that must come after it.
		// The member Run hides the fixture's Run, but the lambdas call the helpers that use that
		// one.
		struct FCase
		{
			const char* Label;
			EFileOperation Change;
			EFileOperation Sync;
			std::function<FRenameReplayResult()> Run;
		};
		const FCase Cases[] = {
			{"rename", EFileOperation::Move, EFileOperation::SyncDirectory, [this] { return Rename(FString(u"one"), FString(u"two")); }},
			{"friendly name", EFileOperation::Write, EFileOperation::Sync, [this] { return RenameFriendly(FString(u"one"), FString(u"New name")); }},
		};
		for (const FCase& Case : Cases)
		{
			for (const bool bSyncFails : {false, true})
			{
				SCOPED_TRACE(testing::Message() << Case.Label << (bSyncFails ? ", sync fails" : ""));
				for (const TCHAR* Name : {u"one", u"two"})
				{
					// Clears both names from the run before, since a rename onto an existing file
					// fails. A file that is not there is fine. This happens before the injector is
					// installed, so it is not among the calls examined.
					IFileManager::Get().Delete(GetDemoFile(FString(Name)), false, false, true);
				}
				WriteReplay(FString(u"one"), MakeReplay());
				FFaultInjectingFileManager Faults;
				FScopedFileManagerOverride Installed(Faults);
				if (bSyncFails)
				{
					Faults.FailOperation(Case.Sync);
				}
				const FRenameReplayResult Result = Case.Run();
				// Both must agree: success when the sync worked, and no success when it did not,
				// even though the move or the write itself was carried out.
				EXPECT_EQ(Result.Result == EStreamingOperationResult::Success, !bSyncFails);
				const TArray<FFileCall> Calls = Faults.GetCalls();
				int32 LastChange = INDEX_NONE;
				int32 LastSync = INDEX_NONE;
				for (int32 Index = 0; Index < Calls.Num(); ++Index)
				{
					// Keeps the index of the last call of its kind. A write of the head may take
					// several calls, and the sync has to follow the last of them.
					LastChange = Calls[Index].Op == Case.Change ? Index : LastChange;
					LastSync = Calls[Index].Op == Case.Sync ? Index : LastSync;
				}
				// Needed before the comparison: INDEX_NONE is -1, so with no change made any sync
				// at all would seem to come after it.
				ASSERT_NE(LastChange, INDEX_NONE);
				EXPECT_GT(LastSync, LastChange) << "the sync follows the change";
			}
		}
	}
}

namespace
{
	// The library as a part of its own, with hooks of the test's making and no streamer: the hooks
	// decide which files list and which heads may be rewritten, and every refusal leaves the files
	// as they were.
	TEST_F(LibraryTest, TheLibraryAnswersThroughItsHooksAlone)
	{
		// This replay has the changelist 1234 and the next one gets 99, and by that number the
		// hook below tells them apart.
		WriteReplay(FString(u"a"), MakeReplay());
		FReplayFileBuilder B = MakeReplay();
		B.Changelist = 99;
		WriteReplay(FString(u"b"), B);
		// The changelist of the replay whose index the hook refuses (0: none).
		uint32 Refused = 0;
		// This flag and the one below are captured by reference, as is Refused, so a test case can
		// change what the hooks answer after the library has taken them over.
		bool bWriterOpens = true;
		bool bWritesEncrypted = false;
		FLocalFileLibraryHooks Hooks;
		Hooks.OpenReader = [](const FString& Filename) { return TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileReader(Filename, FILEREAD_None))); };
		// Append keeps what the file holds: a new head is written over the old one and the chunks
		// must stay. Without it the file would be emptied as it is opened.
		Hooks.OpenWriter = [&bWriterOpens](const FString& Filename) {
			return bWriterOpens ? TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileWriter(Filename, FILEWRITE_Append | FILEWRITE_AllowRead))) : TSharedPtr<FArchive>();
		};
		Hooks.ReadIndex = [&Refused](FArchive& Reader, FLocalFileReplayInfo& OutInfo, FLocalFileReplaySerializationInfo& InOutSerialization) {
			// The reader has succeeded by then, so a refusal here is the hook's own decision and
			// the file is sound. That shows the library goes by the hook's answer.
			return FLocalFileReplayReader().Read(Reader, OutInfo, InOutSerialization) && OutInfo.Changelist != Refused;
		};
		Hooks.WriteHead = [this](FArchive& Writer, const FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& InOutSerialization) {
			return Streamer->WriteReplayInfo(Writer, Info, InOutSerialization);
		};
		Hooks.WritesCompressed = [] { return false; };
		// The library compares this with what the replay is. Answering true for a replay that is
		// not encrypted must stop the rename, because the new head would claim what the payloads
		// are not.
		Hooks.WritesEncrypted = [&bWritesEncrypted] { return bWritesEncrypted; };
		const FLocalFileLibrary Library(GetDemoPath(), std::move(Hooks));

		Refused = 99;
		FEnumerateStreamsResult Listed;
		Library.ListReplays(FNetworkReplayVersion(), Listed);
		EXPECT_EQ(Listed.Result, EStreamingOperationResult::Success);
		// The file of changelist 99 is left out without an error, and the listing as a whole is
		// still a success.
		EXPECT_EQ(Names(Listed), TArray<FString>({FString(u"a")}));

		struct FCase
		{
			const char* What;
			uint32 RefusedChangelist;
			bool bWriterOpens;
			bool bWritesEncrypted;
			EStreamingOperationResult Expected;
			const char* Message;
		};
		// Each of the first three rows blocks the rename at another hook and leaves the rest
		// willing. The last lets everything pass, to show that the refusals came from the hooks.
		const std::vector<FCase> Cases = {
			{"index refused", 1234, true, false, EStreamingOperationResult::Unspecified, "Failed to read replay info a"},
			{"no writer", 0, false, false, EStreamingOperationResult::Unspecified, "Failed to write replay info a"},
			{"the streamer's heads would say encrypted", 0, true, true, EStreamingOperationResult::Unspecified, "Failed to write replay info a"},
			{"written", 0, true, false, EStreamingOperationResult::Success, nullptr},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			Refused = Case.RefusedChangelist;
			bWriterOpens = Case.bWriterOpens;
			bWritesEncrypted = Case.bWritesEncrypted;
			Log.Clear();
			// Taken for each case, so the files are compared with their state right before it.
			const FFolderSnapshot Before = Snapshot(GetDemoPath());
			FRenameReplayResult Result;
			Library.RenameFriendlyName(FString(u"a"), FString(u"New"), Result);
			EXPECT_EQ(Result.Result, Case.Expected);
			if (Case.Message)
			{
				EXPECT_EQ(Log.Count(FString(u"FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName: ") + FString(Case.Message), Warning), 1);
				EXPECT_EQ(Snapshot(GetDemoPath()), Before);
			}
			else
			{
				// An ASSERT, because the line after it dereferences the index.
				ASSERT_TRUE(ReadIndex(FString(u"a")).has_value());
				EXPECT_EQ(ReadIndex(FString(u"a"))->FriendlyName, FString(u"New"));
			}
		}
	}

	// The queries as a part of their own, with hooks of the test's making and no streamer: what the
	// hooks answer decides the codes, the data and the logs.
	TEST_F(EventQueryTest, TheQueriesAnswerThroughTheirHooksAlone)
	{
		// Both are captured by reference and set for each case, after the hooks have been moved
		// into the queries.
		bool bAccept = true;
		EStreamingOperationResult Decrypt = EStreamingOperationResult::Success;
		FLocalFileEventQueryHooks Hooks = FileHooks();
		// The hook that was there is copied into the new one before it is replaced, and the new
		// one calls the copy. Reaching it through Hooks instead would make it call itself.
		Hooks.ReadIndex = [&bAccept, Read = Hooks.ReadIndex](const FString& Filename, FLocalFileReplayInfo& OutInfo) { return bAccept && Read(Filename, OutInfo); };
		// "Decrypting" marks the bytes, so the answer shows it ran.
		Hooks.DecryptEvent = [&Decrypt](const FLocalFileReplayInfo&, const FLocalFileEventRecord&, TArray<uint8>& InOutData) {
			if (Decrypt == EStreamingOperationResult::Success)
			{
				// Decryption works on the buffer in place, so the added byte must appear at the
				// end of the answer: {2, 2, 2} becomes {2, 2, 2, 0xEE}.
				InOutData.Add(0xEE);
			}
			return Decrypt;
		};
		const FLocalFileEventQueries Queries(std::move(Hooks));

		struct FCase
		{
			const char* Replay;
			const char* EventId;
			bool bAccepted;
			EStreamingOperationResult Decrypted;
			EStreamingOperationResult Expected;
			TArray<uint8> ExpectedData;
		};
		// A file that does not exist is told from one that does not read: "nosuch" gives
		// ReplayNotFound though the index hook would accept, and match with the hook refusing
		// gives Unspecified.
		const std::vector<FCase> Cases = {
			{"match", "MATCH_kill2", true, EStreamingOperationResult::Success, EStreamingOperationResult::Success, Bytes({2, 2, 2, 0xEE})},
			{"nosuch", "nosuch_kill1", true, EStreamingOperationResult::Success, EStreamingOperationResult::ReplayNotFound, {}},
			{"match", "match_none", true, EStreamingOperationResult::Success, EStreamingOperationResult::EventNotFound, {}},
			{"match", "match_kill1", false, EStreamingOperationResult::Success, EStreamingOperationResult::Unspecified, {}},
			{"match", "match_kill1", true, EStreamingOperationResult::DecryptFailure, EStreamingOperationResult::DecryptFailure, {}},
		};
		for (const FCase& Case : Cases)
		{
			bAccept = Case.bAccepted;
			Decrypt = Case.Decrypted;
			Log.Clear();
			FRequestEventDataResult Result;
			Queries.ReadEventData(GetDemoPath(), FString(Case.Replay), FString(), FString(Case.EventId), Result);
			EXPECT_EQ(Result.Result, Case.Expected) << Case.Replay << " " << Case.EventId;
			// After a failed decryption the data is empty, so the stored bytes, which were read by
			// then, are not handed out.
			EXPECT_EQ(Result.EventData, Case.ExpectedData) << Case.Replay << " " << Case.EventId;
			// The message must be there exactly when the index was refused. The log is cleared for
			// each case, so a line from an earlier one cannot count.
			EXPECT_EQ(Log.Has("FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay info: match", ELogVerbosity::Error), !Case.bAccepted);
		}

		// The last case leaves the decryption failing, so both answers are set back before the
		// listing.
		bAccept = true;
		Decrypt = EStreamingOperationResult::Success;
		FEnumerateEventsResult Listed;
		Queries.ListEvents(GetDemoPath(), FString(u"match"), FString(), FString(u"KILLS"), Listed);
		EXPECT_EQ(Listed.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Ids(Listed.ReplayEventList.ReplayEvents), FString(u"match_kill1,match_kill2"));

		// A failed decryption ends a group's walk: its item stays, without a data result.
		Decrypt = EStreamingOperationResult::DecryptFailure;
		FRequestEventGroupDataResult Group;
		Queries.ReadEventGroupData(GetDemoPath(), FString(u"match"), FString(), FString(u"dup"), Group);
		EXPECT_EQ(Group.Result, EStreamingOperationResult::DecryptFailure);
		// Two events share this group, and just the first has an item: the walk did not go on to
		// the second.
		EXPECT_EQ(Ids(Group.ReplayEventListItems), FString(u"match_dup"));
		EXPECT_EQ(Group.ReplayEventListResults.Num(), 0);
	}
}
