// The replay-streaming interface: the error state kept by the streamer base, the defaults of the
// records crossing the interface, and the replay naming helpers with and without configuration.
#include "NetworkReplayStreaming.h"

#include "Misc/ConfigCacheIni.h"

#include <gtest/gtest.h>

namespace
{
	// BrokenChunk is 4 although it is second in the list, so a test can tell the stored code from
	// a mere position. Success is 0, the value that a default-made TNetResult is expected to hold.
	enum class ETestReplayResult : int32
	{
		Success = 0,
		BrokenChunk = 4,
	};

	// Implements every operation trivially; the tests exercise what the base provides.
	class FTestReplayStreamer final : public INetworkReplayStreamer
	{
	public:
		// The tests set this field and State directly. The base class reads them only through
		// GetCurrentStreamName and GetStreamerState, which is how they reach the common
		// attributes.
		FString StreamName;
		EReplayStreamerState State = EReplayStreamerState::Idle;

		// Answers at once, before returning, with an untouched result. Its code is still
		// Unspecified, so a caller that asks WasSuccessful is told no.
		void StartStreaming(const FStartStreamingParameters&, const FStartStreamingCallback& Delegate) override
		{
			Delegate.ExecuteIfBound(FStartStreamingResult());
		}
		void StopStreaming() override {}
		// All three archives are null, since this streamer opens nothing; code that is given it
		// must not write or read through them.
		FArchive* GetHeaderArchive() override { return nullptr; }
		FArchive* GetStreamingArchive() override { return nullptr; }
		FArchive* GetCheckpointArchive() override { return nullptr; }
		void FlushCheckpoint(const uint32) override {}
		// From here on, the operations that take a callback drop it without calling it; only
		// StartStreaming above answers. A test that waited for one of these callbacks would wait
		// for ever.
		void GotoCheckpointIndex(const int32, const FGotoCallback&, EReplayCheckpointType) override {}
		void GotoTimeInMS(const uint32, const FGotoCallback&, EReplayCheckpointType) override {}
		bool IsCheckpointTypeSupported(EReplayCheckpointType) const override { return false; }
		void UpdateTotalDemoTime(uint32) override {}
		void UpdatePlaybackTime(uint32) override {}
		uint32 GetTotalDemoTime() override { return 0; }
		bool IsDataAvailable() const override { return false; }
		void SetHighPriorityTimeRange(const uint32, const uint32) override {}
		bool IsDataAvailableForTimeRange(const uint32, const uint32) override { return false; }
		bool IsLoadingCheckpoint() const override { return false; }
		void AddEvent(const uint32, const FString&, const FString&, const TArray<uint8>&) override {}
		void AddOrUpdateEvent(const FString&, const uint32, const FString&, const FString&, const TArray<uint8>&) override {}
		void EnumerateEvents(const FString&, const FEnumerateEventsCallback&) override {}
		void EnumerateEvents(const FString&, const FString&, const FEnumerateEventsCallback&) override {}
		void EnumerateEvents(const FString&, const FString&, const int32, const FEnumerateEventsCallback&) override {}
		void RequestEventData(const FString&, const FRequestEventDataCallback&) override {}
		void RequestEventData(const FString&, const FString&, const FRequestEventDataCallback&) override {}
		void RequestEventData(const FString&, const FString&, const int32, const FRequestEventDataCallback&) override {}
		void RequestEventGroupData(const FString&, const FRequestEventGroupDataCallback&) override {}
		void RequestEventGroupData(const FString&, const FString&, const FRequestEventGroupDataCallback&) override {}
		void RequestEventGroupData(const FString&, const FString&, const int32, const FRequestEventGroupDataCallback&) override {}
		void SearchEvents(const FString&, const FSearchEventsCallback&) override {}
		void RefreshHeader() override {}
		void DownloadHeader(const FDownloadHeaderCallback&) override {}
		void KeepReplay(const FString&, const bool, const FKeepReplayCallback&) override {}
		void KeepReplay(const FString&, const bool, const int32, const FKeepReplayCallback&) override {}
		void RenameReplayFriendlyName(const FString&, const FString&, const FRenameReplayCallback&) override {}
		void RenameReplayFriendlyName(const FString&, const FString&, const int32, const FRenameReplayCallback&) override {}
		void RenameReplay(const FString&, const FString&, const FRenameReplayCallback&) override {}
		void RenameReplay(const FString&, const FString&, const int32, const FRenameReplayCallback&) override {}
		bool IsLive() const override { return false; }
		FString GetCurrentStreamName() override { return StreamName; }
		EReplayStreamerState GetStreamerState() override { return State; }
		void DeleteFinishedStream(const FString&, const FDeleteFinishedStreamCallback&) override {}
		void DeleteFinishedStream(const FString&, const int32, const FDeleteFinishedStreamCallback&) override {}
		void EnumerateStreams(const FNetworkReplayVersion&, const int32, const FString&, const TArray<FString>&, const FEnumerateStreamsCallback&) override {}
		void EnumerateRecentStreams(const FNetworkReplayVersion&, const int32, const FEnumerateStreamsCallback&) override {}
		void AddUserToReplay(const FString&) override {}
		void SetAnalyticsProvider(TSharedPtr<IAnalyticsProvider>&) override {}
		uint32 GetMaxFriendlyNameSize() const override { return 0; }
		// Stores nothing and reports Unspecified, which does not count as success. GetDemoPath
		// likewise leaves its output string as it was.
		EStreamingOperationResult SetDemoPath(const FString&) override { return EStreamingOperationResult::Unspecified; }
		EStreamingOperationResult GetDemoPath(FString&) override { return EStreamingOperationResult::Unspecified; }
		void SetTimeBufferHintSeconds(const float) override {}
		void SetUserIndex(const int32) override {}

		// What a streamer does when a completion breaks its stream.
		void RecordError(ETestReplayResult Code, const TCHAR* Context)
		{
			// The enum's name is passed as text because the record kept by the base holds only a
			// number for the code; without the name, a reader could not tell which enum the number
			// belongs to.
			Vyr::Net::TNetResult<ETestReplayResult> Result(Code, FString(u"ETestReplayResult"), FString(Context));
			// The result is moved because it is not used again. The base replaces any record it
			// already holds, so a second call loses the first error.
			SetExtendedError(std::move(Result));
		}
	};

	// Gives the marker "<absent>" for a missing key, so that a test can tell it from an attribute
	// that is present with an empty value.
	FString FindAttribute(const TArray<FReplayAttribute>& Attributes, const TCHAR* Key)
	{
		// Found points into the array and is null when no key matches. The value is returned as a
		// copy, so it stays valid if the array changes later.
		const FReplayAttribute* Found = Attributes.FindByPredicate([Key](const FReplayAttribute& A) { return A.Key == FString(Key); });
		return Found ? Found->Value : FString(u"<absent>");
	}
}

TEST(ReplayStreamerErrors, ErrorStaysUntilHandledAndLaterErrorReplacesEarlier)
{
	TSharedPtr<INetworkReplayStreamer> Streamer = MakeShared<FTestReplayStreamer>();
	// One object seen in two ways: Streamer is used as a host would use it, and Test reaches
	// RecordError, which the interface does not have. The cast holds because the object was made
	// as an FTestReplayStreamer just above.
	FTestReplayStreamer& Test = static_cast<FTestReplayStreamer&>(*Streamer);

	EXPECT_FALSE(Streamer->HasError());
	// With no error pending, the record returned equals a default-made one. HasError is what says
	// whether an error is pending, since a stored record may also carry the code 0, as shown
	// further down.
	EXPECT_EQ(Streamer->GetLastError(), Vyr::Net::FNetResultError());

	Test.RecordError(ETestReplayResult::BrokenChunk, u"BrokenChunk");
	ASSERT_TRUE(Streamer->HasError());
	EXPECT_TRUE(Streamer->HasError()) << "reading the error must not clear it";
	const Vyr::Net::FNetResultError First = Streamer->GetLastError();
	// The enum value was reduced to its number, 4. GetCodeAs turns the number back into the enum
	// type the caller names, while the enum's name and the context come along as text.
	EXPECT_EQ(First.GetCode(), 4);
	EXPECT_EQ(First.GetCodeAs<ETestReplayResult>(), ETestReplayResult::BrokenChunk);
	EXPECT_EQ(First.GetEnumName(), FString(u"ETestReplayResult"));
	EXPECT_EQ(First.GetErrorContext(), FString(u"BrokenChunk"));

	// A success code is still an error record once stored: only HandleLastError clears it.
	Test.RecordError(ETestReplayResult::Success, u"");
	EXPECT_TRUE(Streamer->HasError());
	// The second record took the place of the first completely: the code went from 4 to 0 and the
	// context "BrokenChunk" is gone.
	EXPECT_EQ(Streamer->GetLastError().GetCode(), 0);
	EXPECT_TRUE(Streamer->GetLastError().GetErrorContext().IsEmpty());

	// Handling drops the record and the pending state together, so both checks below match those
	// at the start of the test.
	Streamer->HandleLastError();
	EXPECT_FALSE(Streamer->HasError());
	EXPECT_EQ(Streamer->GetLastError(), Vyr::Net::FNetResultError());

	// The host may also store an already type-erased record.
	Streamer->SetExtendedError(Vyr::Net::FNetResultError(11, FString(u"EOther"), FString()));
	// The number 11 and the name "EOther" belong to no enum declared in this test, so the base has
	// to keep the record without knowing its type.
	EXPECT_EQ(Streamer->GetLastError(), Vyr::Net::FNetResultError(11, FString(u"EOther"), FString()));
}

TEST(ReplayStreamerErrors, TypedResultKeepsItsParts)
{
	// Made without arguments, the result holds enum value 0, here Success, and no enum name. It
	// therefore reads as "no error" until a code is given.
	const Vyr::Net::TNetResult<ETestReplayResult> Empty;
	EXPECT_EQ(Empty.GetCode(), ETestReplayResult::Success);
	EXPECT_TRUE(Empty.GetEnumName().IsEmpty());

	const Vyr::Net::TNetResult<ETestReplayResult> Typed(ETestReplayResult::BrokenChunk, FString(u"ETestReplayResult"), FString(u"ctx"));
	// Typed is const, so this conversion has to copy its strings and cannot take them. RecordError
	// is the other case, where the result is given away with std::move.
	const Vyr::Net::FNetResultError Erased = Typed;
	EXPECT_EQ(Erased, Vyr::Net::FNetResultError(4, FString(u"ETestReplayResult"), FString(u"ctx")));
	EXPECT_EQ(Typed.GetErrorContext(), FString(u"ctx")) << "erasing a copy leaves the typed result intact";
}

TEST(ReplayStreamerErrors, CommonAttributesDescribeStreamAndPendingError)
{
	FTestReplayStreamer Streamer;
	Streamer.StreamName = FString(u"MyReplay");
	Streamer.State = EReplayStreamerState::Playback;

	TArray<FReplayAttribute> Attributes;
	Streamer.AppendCommonReplayAttributes(Attributes);
	// Exactly two attributes, the stream's name and its state. With no error pending, the error
	// attributes are left out and not added with empty values, which the "<absent>" check below
	// confirms.
	EXPECT_EQ(Attributes.Num(), 2);
	EXPECT_EQ(FindAttribute(Attributes, u"StreamName"), FString(u"MyReplay"));
	EXPECT_EQ(FindAttribute(Attributes, u"StreamerState"), FString(u"Playback"));
	EXPECT_EQ(FindAttribute(Attributes, u"LastErrorCode"), FString(u"<absent>"));

	Streamer.RecordError(ETestReplayResult::BrokenChunk, u"BrokenChunk");
	TArray<FReplayAttribute> WithError;
	// An entry placed beforehand shows what happens to an array that is not empty: it must keep
	// its contents and its order.
	WithError.Add(FReplayAttribute{FString(u"Existing"), FString(u"kept")});
	Streamer.AppendCommonReplayAttributes(WithError);
	// 1 existing entry, plus 2 for the stream, plus 3 for the pending error (enum, code and
	// context) makes 6.
	EXPECT_EQ(WithError.Num(), 6);
	EXPECT_EQ(WithError[0].Key, FString(u"Existing")) << "attributes are appended, not replaced";
	EXPECT_EQ(FindAttribute(WithError, u"LastErrorEnum"), FString(u"ETestReplayResult"));
	// Attribute values are strings, so the code 4 arrives as the text "4".
	EXPECT_EQ(FindAttribute(WithError, u"LastErrorCode"), FString(u"4"));
	EXPECT_EQ(FindAttribute(WithError, u"LastErrorContext"), FString(u"BrokenChunk"));
}

namespace
{
	// Every result record must start with its code and start out at 6.
	template <typename TRecord>
	void ExpectFreshRecord(const char* Name)
	{
		// Made without arguments, so the checks see just what the record's own defaults give.
		const TRecord Record;
		const FStreamingResultBase& Base = Record;
		// Compares bare addresses: the base must lie at the very start of the record, and Result
		// at the very start of the base, so the code can be found at offset 0 whatever the record
		// type. A virtual function added to the base would typically put a table pointer in front
		// of Result and fail the second check.
		EXPECT_EQ(static_cast<const void*>(&Base), static_cast<const void*>(&Record)) << Name;
		EXPECT_EQ(static_cast<const void*>(&Base.Result), static_cast<const void*>(&Record)) << Name;
		// Starting at Unspecified and not at 0 means that a record nobody filled in is never taken
		// for a success.
		EXPECT_EQ(static_cast<int32>(Record.Result), 6) << Name;
		EXPECT_FALSE(Record.WasSuccessful()) << Name;
	}
}

TEST(ReplayStreamingRecords, ResultRecordsStartWithUnspecifiedCode)
{
	// The types are listed by hand, so a new result record is not covered until it gets its own
	// line here.
	ExpectFreshRecord<FStreamingResultBase>("FStreamingResultBase");
	ExpectFreshRecord<FStartStreamingResult>("FStartStreamingResult");
	ExpectFreshRecord<FGotoResult>("FGotoResult");
	ExpectFreshRecord<FDownloadHeaderResult>("FDownloadHeaderResult");
	ExpectFreshRecord<FEnumerateStreamsResult>("FEnumerateStreamsResult");
	ExpectFreshRecord<FEnumerateEventsResult>("FEnumerateEventsResult");
	ExpectFreshRecord<FRequestEventDataResult>("FRequestEventDataResult");
	ExpectFreshRecord<FRequestEventGroupDataResult>("FRequestEventGroupDataResult");
	ExpectFreshRecord<FSearchEventsResult>("FSearchEventsResult");
	ExpectFreshRecord<FDeleteFinishedStreamResult>("FDeleteFinishedStreamResult");
	ExpectFreshRecord<FKeepReplayResult>("FKeepReplayResult");
	ExpectFreshRecord<FRenameReplayResult>("FRenameReplayResult");

	FStartStreamingResult Started;
	Started.Result = EStreamingOperationResult::Success;
	// Setting the code alone turns WasSuccessful to true; the other fields, such as bRecording,
	// keep their defaults.
	EXPECT_TRUE(Started.WasSuccessful());
	EXPECT_FALSE(Started.bRecording);

	const FGotoResult Goto;
	// These defaults are negative, so a field that was never filled in cannot be mistaken for a
	// time of 0 or for the first checkpoint.
	EXPECT_EQ(Goto.ExtraTimeMS, -1);
	EXPECT_EQ(Goto.CheckpointStartTime, -2);
	EXPECT_EQ(Goto.CheckpointIndex, -2);

	const FNetworkReplayStreamInfo Info;
	EXPECT_EQ(Info.Timestamp.GetTicks(), 0);
	EXPECT_EQ(Info.SizeInBytes, 0);
	// Covers both flags at once: the check fails if either of them starts out true.
	EXPECT_FALSE(Info.bIsLive || Info.bShouldKeep);

	const FStartStreamingParameters Params;
	EXPECT_FALSE(Params.bRecord);
	EXPECT_EQ(Params.ReplayVersion.NetworkVersion, 0u);
	EXPECT_EQ(Params.ReplayVersion.Changelist, 0u);
}

TEST(ReplayStreamingRecords, CodeValuesAndNames)
{
	struct FCase
	{
		EStreamingOperationResult Value;
		// Written out as a literal and not derived from the enum, so that inserting or reordering
		// a code fails the test even though everything still compiles.
		int32 Number;
		const TCHAR* Name;
	};
	const FCase Cases[] = {
		{EStreamingOperationResult::Success, 0, u"Success"},
		{EStreamingOperationResult::Unsupported, 1, u"Unsupported"},
		{EStreamingOperationResult::ReplayNotFound, 2, u"ReplayNotFound"},
		{EStreamingOperationResult::ReplayCorrupt, 3, u"ReplayCorrupt"},
		{EStreamingOperationResult::NotEnoughSpace, 4, u"NotEnoughSpace"},
		{EStreamingOperationResult::Busy, 5, u"Busy"},
		{EStreamingOperationResult::Unspecified, 6, u"Unspecified"},
		{EStreamingOperationResult::UnfinishedTask, 7, u"UnfinishedTask"},
		{EStreamingOperationResult::EventNotFound, 8, u"EventNotFound"},
		{EStreamingOperationResult::DecryptFailure, 9, u"DecryptFailure"},
	};
	for (const FCase& Case : Cases)
	{
		EXPECT_EQ(static_cast<int32>(Case.Value), Case.Number);
		EXPECT_EQ(FString(LexToString(Case.Value)), FString(Case.Name)) << Case.Number;
	}
	// 10 is one past DecryptFailure, the last code in the table. A number that names no code gives
	// the text "Invalid", so a damaged or newer value can still be logged.
	EXPECT_EQ(FString(LexToString(static_cast<EStreamingOperationResult>(10))), FString(u"Invalid"));

	EXPECT_EQ(static_cast<int32>(EReplayCheckpointType::Full), 0);
	EXPECT_EQ(static_cast<int32>(EReplayCheckpointType::Delta), 1);
	EXPECT_EQ(static_cast<int32>(EReplayStreamerState::Recording), 1);
	EXPECT_EQ(FString(LexToString(EReplayStreamerState::Idle)), FString(u"Idle"));
	EXPECT_EQ(FString(LexToString(static_cast<EReplayStreamerState>(3))), FString(u"Invalid"));
}

namespace
{
	// Leaves the engine configuration as it found the helpers' section: empty.
	class ReplayNamingHelpers : public ::testing::Test
	{
	protected:
		// The engine configuration belongs to the whole process, so a prefix such as "match" left
		// here would be seen by whatever runs next.
		void TearDown() override { ClearSection(); }
		static void ClearSection()
		{
			// These are the keys that the tests of this fixture set. A test that sets another one
			// has to add it here, or the value leaks into later tests.
			for (const TCHAR* Key : {u"AutomaticReplayPrefix", u"MaxNumberOfAutomaticReplays", u"bUseDateTimeAsAutomaticReplayPostfix"})
			{
				FConfigCacheIni::Get().RemoveKey(u"NetworkReplayStreaming", Key, GEngineIni);
			}
		}
	};
}

TEST_F(ReplayNamingHelpers, DefaultsWithoutConfiguration)
{
	// TearDown only cleans up after tests of this fixture, so the section is also cleared here, in
	// case something else in the process filled it earlier.
	ClearSection();
	EXPECT_EQ(FNetworkReplayStreaming::GetReplayFileExtension(), FString(u".replay"));
	EXPECT_EQ(FNetworkReplayStreaming::GetAutomaticReplayPrefix(), FString(u"demo"));
	EXPECT_EQ(FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays(), 10);
	EXPECT_FALSE(FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix());
}

TEST_F(ReplayNamingHelpers, ConfiguredValuesAreReadOnEveryCall)
{
	FConfigCacheIni::Get().LoadFromText(GEngineIni, FString(u"[NetworkReplayStreaming]\n"
		u"AutomaticReplayPrefix=match\n"
		u"MaxNumberOfAutomaticReplays=0\n"
		u"bUseDateTimeAsAutomaticReplayPostfix=True\n"));
	EXPECT_EQ(FNetworkReplayStreaming::GetAutomaticReplayPrefix(), FString(u"match"));
	// 0 is a real setting and is handed on, not treated as unset. The -3 further down is handed on
	// too, so callers must cope with zero and negative limits themselves.
	EXPECT_EQ(FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays(), 0);
	EXPECT_TRUE(FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix());
	EXPECT_EQ(FNetworkReplayStreaming::GetReplayFileExtension(), FString(u".replay")) << "the extension is not configurable";

	// Changed at run time, seen at once.
	FConfigCacheIni::Get().SetInt(u"NetworkReplayStreaming", u"MaxNumberOfAutomaticReplays", -3, GEngineIni);
	FConfigCacheIni::Get().SetBool(u"NetworkReplayStreaming", u"bUseDateTimeAsAutomaticReplayPostfix", false, GEngineIni);
	// The new values show without any reload, so the helpers keep no copy from the calls above.
	EXPECT_EQ(FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays(), -3);
	EXPECT_FALSE(FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix());

	FConfigCacheIni::Get().RemoveKey(u"NetworkReplayStreaming", u"AutomaticReplayPrefix", GEngineIni);
	// With the key gone the built-in prefix is back; the earlier "match" is not remembered.
	EXPECT_EQ(FNetworkReplayStreaming::GetAutomaticReplayPrefix(), FString(u"demo"));
}

TEST_F(ReplayNamingHelpers, UnusableConfiguredValuesFallBackToDefaults)
{
	// An empty prefix would make every replay look automatic, so it counts as unset.
	FConfigCacheIni::Get().LoadFromText(GEngineIni, FString(u"[NetworkReplayStreaming]\n"
		u"AutomaticReplayPrefix=\n"
		u"MaxNumberOfAutomaticReplays=many\n"
		u"bUseDateTimeAsAutomaticReplayPostfix=perhaps\n"));
	EXPECT_EQ(FNetworkReplayStreaming::GetAutomaticReplayPrefix(), FString(u"demo"));
	// "many" is not a number, and the answer is the default 10. A plain text-to-number conversion
	// would give 0, which could not be told from a configured 0.
	EXPECT_EQ(FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays(), 10);
	// "perhaps" is not a recognised yes or no, so the default of false stands.
	EXPECT_FALSE(FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix());
}
