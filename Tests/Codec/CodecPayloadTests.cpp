// The codec module's payload functions linked directly: the bounds of decompression, and (below)
// the key record and the seal that the streamer tests reach only through whole files.

#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LogCapture.h"
#include "ZstdTestFrames.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

class FCodecPayloadTest : public testing::Test
{
protected:
	void TearDown() override
	{
		for (const auto& [Name, Value] : Saved)
		{
			IConsoleManager::Get().FindConsoleVariable(Name)->Set(Value);
		}
	}

	void Set(const TCHAR* Name, const TCHAR* Value)
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Name);
		ASSERT_NE(Variable, nullptr);
		Saved.emplace_back(FString(Name), Variable->GetString());
		ASSERT_TRUE(Variable->Set(Value));
	}

	int32 CountLogContaining(const FString& Text) const
	{
		int32 Found = 0;
		for (const FLogLine& Line : Log.GetLines())
		{
			Found += Line.Message.Contains(Text) ? 1 : 0;
		}
		return Found;
	}

	FLogCapture Log;
	std::vector<std::pair<FString, FString>> Saved;
};

// A payload decodes to exactly the decoded size its chunk stores, and a chunk that stores none to
// at most localReplayCodec.MaxDecodedChunkBytes: a small frame that expands further is refused,
// with its reason logged, before it takes the memory it asks for.
TEST_F(FCodecPayloadTest, DecompressionIsBoundedByTheChunksDecodedSize)
{
	Set(u"localReplayCodec.MaxDecodedChunkBytes", u"65536");
	struct FBoundCase
	{
		const char* Name;
		ELocalFileChunkKind Kind;
		int64 StoredSize;
		int32 FrameSize;
		bool bStateSize;
		bool bDecodes;
	};
	const FBoundCase Cases[] = {
		{"ExactStoredSize", ELocalFileChunkKind::Data, 5000, 5000, true, true},
		{"ExactStoredSizeUnstatedInFrame", ELocalFileChunkKind::Data, 5000, 5000, false, true},
		{"UnsizedFrameBeyondStoredSize", ELocalFileChunkKind::Data, 5000, 1 << 20, false, false},
		{"FrameStatingMoreThanStored", ELocalFileChunkKind::Data, 5000, 5001, true, false},
		{"FrameShorterThanStored", ELocalFileChunkKind::Data, 5000, 4999, false, false},
		{"CheckpointWithinSetting", ELocalFileChunkKind::Checkpoint, -1, 65536, false, true},
		{"CheckpointBeyondSetting", ELocalFileChunkKind::Checkpoint, -1, 65537, false, false},
		{"CheckpointStatingBeyondSetting", ELocalFileChunkKind::Checkpoint, -1, 1 << 20, true, false},
		{"OldDataChunkBeyondSetting", ELocalFileChunkKind::Data, -1, 4 << 20, false, false},
	};
	for (const FBoundCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const TArray<uint8> Frame = ZeroFrame(Case.FrameSize, Case.bStateSize);
		ASSERT_LT(Frame.Num(), 1024);
		TArray<uint8> Decoded;
		const bool bDecoded = FLocalFileCodecNetworkReplayStreamer::DecodePayload(FLocalFilePayloadChunk{Case.Kind, 3, Case.StoredSize}, TArrayView<const uint8>(), true, false, Frame, Decoded);
		EXPECT_EQ(bDecoded, Case.bDecodes);
		EXPECT_EQ(Decoded.Num(), Case.bDecodes ? Case.FrameSize : 0);
	}
	EXPECT_EQ(CountLogContaining(u"decodes to more than the"), 5);
}

namespace
{
	// The recording hook that compresses a payload, in pieces when it is large.
	struct FCompressor : FLocalFileCodecNetworkReplayStreamer
	{
		FCompressor() : FLocalFileCodecNetworkReplayStreamer(FString(u"/tmp/CodecPayloadTests/")) {}
		bool Compress(const TArray<uint8>& In, TArray<uint8>& Out) { return CompressBuffer(In, Out); }
	};
}

// A payload compressed in pieces (a table of frames) is bounded the same way, from the sizes its
// frames state, before anything is decoded.
TEST_F(FCodecPayloadTest, APayloadInPiecesIsBoundedToo)
{
	Set(u"localReplayCodec.MaxDecodedChunkBytes", u"65536");
	TArray<uint8> Plain;
	for (int32 Index = 0; Index < 256 * 1024; ++Index)
	{
		Plain.Add(static_cast<uint8>((Index * 7) ^ (Index >> 9)));
	}
	TSharedPtr<FCompressor> Codec = MakeShared<FCompressor>();
	TArray<uint8> Stored;
	ASSERT_TRUE(Codec->Compress(Plain, Stored));
	// The table is a zstd skippable frame (magic 0x184D2A5C).
	ASSERT_EQ(Stored[0], 0x5C);
	ASSERT_EQ(Stored[3], 0x18);
	const struct
	{
		const char* Name;
		ELocalFileChunkKind Kind;
		int64 StoredSize;
		bool bDecodes;
	} Cases[] = {
		{"ExactStoredSize", ELocalFileChunkKind::Data, Plain.Num(), true},
		{"StoredSizeOneLess", ELocalFileChunkKind::Data, Plain.Num() - 1, false},
		{"StoredSizeOneMore", ELocalFileChunkKind::Data, Plain.Num() + 1, false},
		{"CheckpointBeyondSetting", ELocalFileChunkKind::Checkpoint, -1, false},
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		TArray<uint8> Decoded;
		EXPECT_EQ(FLocalFileCodecNetworkReplayStreamer::DecodePayload(FLocalFilePayloadChunk{Case.Kind, 1, Case.StoredSize}, TArrayView<const uint8>(), true, false, Stored, Decoded), Case.bDecodes);
		EXPECT_TRUE(Case.bDecodes ? Decoded == Plain : Decoded.IsEmpty());
	}
	EXPECT_EQ(CountLogContaining(u"decodes to more than the"), 2);
}

namespace
{
	// Master keys held in memory, as a game that keeps them elsewhere would hand them over.
	class FMemoryKeyProvider : public ILocalFileCodecKeyProvider
	{
	public:
		explicit FMemoryKeyProvider(uint8 Seed)
		{
			for (int32 Index = 0; Index < FLocalFileCodecNetworkReplayStreamer::MasterKeyBytes; ++Index)
			{
				Key.Add(static_cast<uint8>(Seed + 7 * Index));
			}
		}
		virtual bool GetMasterKey(TArray<uint8>& OutKey) override
		{
			++Asked;
			OutKey = Key;
			return true;
		}
		TArray<uint8> Key;
		int32 Asked = 0;
	};

	// The recording-start hook that makes a replay's key field.
	struct FKeyMaker : FLocalFileCodecNetworkReplayStreamer
	{
		FKeyMaker() : FLocalFileCodecNetworkReplayStreamer(FString(u"/tmp/CodecPayloadTests/")) {}
		TArray<uint8> MakeKeyField()
		{
			TArray<uint8> Field;
			MakeEncryptionKey(Field);
			return Field;
		}
	};

	struct FScopedProvider
	{
		explicit FScopedProvider(TSharedPtr<ILocalFileCodecKeyProvider> Provider) { FLocalFileCodecNetworkReplayStreamer::SetKeyProvider(std::move(Provider)); }
		~FScopedProvider() { FLocalFileCodecNetworkReplayStreamer::SetKeyProvider(TSharedPtr<ILocalFileCodecKeyProvider>()); }
	};
}

// With a master key, a replay's key field is a record that wraps a fresh key: it names the master
// key by an id, opens only with that key, and no part of it is a key that opens a payload.
TEST_F(FCodecPayloadTest, AKeyRecordOpensOnlyWithItsMasterKey)
{
	using FStreamer = FLocalFileCodecNetworkReplayStreamer;
	TSharedPtr<FKeyMaker> Maker = MakeShared<FKeyMaker>();
	const TArray<uint8> KeyInFile = Maker->MakeKeyField();
	ASSERT_EQ(KeyInFile.Num(), FStreamer::KeyInFileBytes) << "without a provider the key is in the field, with its scheme";
	const FLocalFileCodecKeyFieldInfo InFile = FStreamer::DescribeKeyField(KeyInFile);
	EXPECT_EQ(InFile.Protection, ELocalFileCodecProtection::KeyInFile);
	EXPECT_TRUE(InFile.Scheme == 2 || InFile.Scheme == 3) << "a new recording's cipher is AES-256-GCM or ChaCha20-Poly1305";
	Set(u"localReplayCodec.Cipher", u"1");
	const TArray<uint8> RawKey = MakeShared<FKeyMaker>()->MakeKeyField();
	ASSERT_EQ(RawKey.Num(), FStreamer::KeyBytes) << "the first scheme's key is raw, as earlier versions write it";
	EXPECT_EQ(FStreamer::DescribeKeyField(RawKey).Scheme, 1);
	Set(u"localReplayCodec.Cipher", u"0");

	TSharedPtr<FMemoryKeyProvider> Keys = MakeShared<FMemoryKeyProvider>(0x31);
	FScopedProvider Installed(Keys);
	const TArray<uint8> Record = Maker->MakeKeyField();
	const TArray<uint8> Second = Maker->MakeKeyField();
	ASSERT_EQ(Record.Num(), FStreamer::GetKeyRecordBytes());
	const FLocalFileCodecKeyFieldInfo Described = FStreamer::DescribeKeyField(Record);
	EXPECT_EQ(Described.Protection, ELocalFileCodecProtection::MasterKey);
	EXPECT_FALSE(Described.bSealed);
	TArray<uint8> KeyId;
	FStreamer::GetMasterKeyId(Keys->Key, KeyId);
	ASSERT_EQ(KeyId.Num(), FStreamer::KeyIdBytes);
	EXPECT_EQ(Described.KeyId.Len(), 2 * FStreamer::KeyIdBytes);
	EXPECT_EQ(Described.KeyId, FStreamer::DescribeKeyField(Second).KeyId);
	EXPECT_NE(Described.FileId, FStreamer::DescribeKeyField(Second).FileId);
	for (int32 At = 0; At + FStreamer::KeyIdBytes <= Record.Num(); ++At)
	{
		ASSERT_NE(std::memcmp(Record.GetData() + At, Keys->Key.GetData(), FStreamer::KeyIdBytes), 0) << "the master key is in the record at " << At;
	}

	const FLocalFilePayloadChunk Chunk{ELocalFileChunkKind::Data, 4};
	const TArray<uint8> Plain{9, 8, 7, 6, 5, 4, 3, 2, 1};
	TArray<uint8> Stored;
	ASSERT_TRUE(FStreamer::SealPayload(Chunk, Record, Plain, Stored));
	TArray<uint8> Opened;
	ASSERT_TRUE(FStreamer::OpenPayload(Chunk, Record, Stored, Opened));
	EXPECT_TRUE(Opened == Plain);
	EXPECT_FALSE(FStreamer::OpenPayload(Chunk, Second, Stored, Opened)) << "another recording's record";
	EXPECT_TRUE(Opened.IsEmpty());

	// The file alone holds nothing that decrypts it: no window of its key field is the key, taken
	// as a raw key or as a key of the record's own scheme.
	for (int32 At = 0; At + FStreamer::KeyBytes <= Record.Num(); ++At)
	{
		const TArrayView<const uint8> Window(Record.GetData() + At, FStreamer::KeyBytes);
		ASSERT_FALSE(FStreamer::OpenPayload(Chunk, Window, Stored, Opened)) << "the key field at " << At << " opened a payload";
		ASSERT_TRUE(Opened.IsEmpty());
		TArray<uint8> AsKeyInFile{'L', 'R', 'K', 'F', 1, Described.Scheme, 0, 0};
		AsKeyInFile.Append(Window.GetData(), Window.Num());
		ASSERT_FALSE(FStreamer::OpenPayload(Chunk, AsKeyInFile, Stored, Opened)) << "the key field at " << At << " opened a payload";
		ASSERT_TRUE(Opened.IsEmpty());
	}

	struct FRecordCase
	{
		const char* Name;
		TFunction<void(TArray<uint8>&)> Change;
		TSharedPtr<ILocalFileCodecKeyProvider> Provider;
		const TCHAR* Logged;
	};
	const FRecordCase Cases[] = {
		{"WrappedKeyFlipped", [](TArray<uint8>& R) { R[70] ^= 0x01; }, Keys, u"does not open with master key"},
		{"FileIdChanged", [](TArray<uint8>& R) { R[30] ^= 0x01; }, Keys, u"does not open with master key"},
		{"KeyIdChanged", [](TArray<uint8>& R) { R[9] ^= 0x01; }, Keys, u"which is not at hand"},
		{"UnknownScheme", [](TArray<uint8>& R) { R[5] = 9; }, Keys, u"which this codec does not know"},
		{"AnotherMasterKey", [](TArray<uint8>&) {}, MakeShared<FMemoryKeyProvider>(0x32), u"which is not at hand"},
		{"NoProvider", [](TArray<uint8>&) {}, TSharedPtr<ILocalFileCodecKeyProvider>(), u"which is not at hand"},
	};
	for (const FRecordCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		Log.Clear();
		TArray<uint8> Changed = Record;
		Case.Change(Changed);
		FStreamer::SetKeyProvider(Case.Provider);
		EXPECT_FALSE(FStreamer::OpenPayload(Chunk, Changed, Stored, Opened));
		EXPECT_TRUE(Opened.IsEmpty());
		EXPECT_EQ(CountLogContaining(Case.Logged), 1);
		FStreamer::SetKeyProvider(Keys);
	}
	EXPECT_TRUE(FStreamer::OpenPayload(Chunk, Record, Stored, Opened));
}

// A master key file is made new, private and whole; an existing file is never replaced.
TEST_F(FCodecPayloadTest, MasterKeyFilesAreNewAndPrivate)
{
	using FStreamer = FLocalFileCodecNetworkReplayStreamer;
	const std::string Folder = testing::TempDir() + "codec-master-key-" + std::to_string(getpid());
	mkdir(Folder.c_str(), 0700);
	const FString File = FString::FromUtf8(Folder + "/replays.key");
	unlink((Folder + "/replays.key").c_str());
	FString Error;
	ASSERT_TRUE(FStreamer::WriteNewMasterKeyFile(File, Error)) << Error.ToUtf8();
	struct stat Info;
	ASSERT_EQ(stat((Folder + "/replays.key").c_str(), &Info), 0);
	EXPECT_EQ(Info.st_mode & 0777, 0600u);
	TArray<uint8> Key;
	ASSERT_TRUE(FStreamer::ReadMasterKeyFile(File, Key, Error));
	EXPECT_EQ(Key.Num(), FStreamer::MasterKeyBytes);
	EXPECT_FALSE(FStreamer::WriteNewMasterKeyFile(File, Error));
	TArray<uint8> Again;
	ASSERT_TRUE(FStreamer::ReadMasterKeyFile(File, Again, Error));
	EXPECT_TRUE(Again == Key) << "an existing key file was replaced";
	TArray<uint8> Provided;
	ASSERT_TRUE(FStreamer::MakeKeyFileProvider(File)->GetMasterKey(Provided));
	EXPECT_TRUE(Provided == Key);
	EXPECT_FALSE(FStreamer::ReadMasterKeyFile(File + u".missing", Key, Error));
	EXPECT_TRUE(Key.IsEmpty());

	// As ssh does with a private key: a key file that other users may read or write is refused.
	struct FModeCase
	{
		mode_t Mode;
		bool bUsed;
	};
	for (const FModeCase& Case : {FModeCase{0400, true}, FModeCase{0700, true}, FModeCase{0640, false}, FModeCase{0604, false}, FModeCase{0620, false}, FModeCase{0602, false}, FModeCase{0644, false}})
	{
		SCOPED_TRACE(Case.Mode);
		ASSERT_EQ(chmod((Folder + "/replays.key").c_str(), Case.Mode), 0);
		Error.Empty();
		EXPECT_EQ(FStreamer::ReadMasterKeyFile(File, Key, Error), Case.bUsed);
		EXPECT_EQ(Key.IsEmpty(), !Case.bUsed);
		FString KeyId;
		EXPECT_EQ(FStreamer::CheckMasterKeyFile(File, KeyId, Error), Case.bUsed);
		if (!Case.bUsed)
		{
			char Octal[8];
			std::snprintf(Octal, sizeof(Octal), "%03o", static_cast<unsigned>(Case.Mode));
			EXPECT_TRUE(Error.Contains(FString::Printf(u"is open to other users (mode %s)", *FString::FromUtf8(Octal)))) << Error.ToUtf8();
			EXPECT_FALSE(FStreamer::MakeKeyFileProvider(File)->GetMasterKey(Provided));
		}
	}
	unlink((Folder + "/replays.key").c_str());
	rmdir(Folder.c_str());
}

// A payload of the later schemes is sealed in segments of 64 KiB, each with its own nonce and tag,
// the large ones on several workers at once: every size round-trips whichever number of workers
// sealed or opens it, and a segment moved, dropped, repeated, cut or taken from another payload
// fails the whole payload, which then hands out nothing.
TEST_F(FCodecPayloadTest, SegmentedPayloadsRoundTripAndRefuseEveryRearrangement)
{
	using FStreamer = FLocalFileCodecNetworkReplayStreamer;
	constexpr int32 Segment = 64 * 1024;
	constexpr int32 SegmentStored = Segment + 28;
	for (const char* Cipher : {"2", "3"})
	{
		SCOPED_TRACE(Cipher);
		Set(u"localReplayCodec.Cipher", *FString::FromUtf8(Cipher));
		const TArray<uint8> Key = MakeShared<FKeyMaker>()->MakeKeyField();
		ASSERT_EQ(Key.Num(), FStreamer::KeyInFileBytes);
		ASSERT_EQ(FStreamer::DescribeKeyField(Key).Scheme, std::atoi(Cipher));
		const FLocalFilePayloadChunk Chunk{ELocalFileChunkKind::Data, 5};

		for (const int32 Size : {0, 1, Segment - 1, Segment, Segment + 1, 3 * Segment + 5, 16 * Segment, 16 * Segment + 7})
		{
			SCOPED_TRACE(Size);
			TArray<uint8> Plain;
			for (int32 Index = 0; Index < Size; ++Index)
			{
				Plain.Add(static_cast<uint8>(Index * 31 + Index / 251));
			}
			const int32 Segments = std::max(1, (Size + Segment - 1) / Segment);
			for (const auto& [SealWorkers, OpenWorkers] : {std::pair{u"1", u"4"}, std::pair{u"4", u"1"}, std::pair{u"4", u"4"}})
			{
				Set(u"localReplayCodec.Workers", SealWorkers);
				TArray<uint8> Stored;
				ASSERT_TRUE(FStreamer::SealPayload(Chunk, Key, Plain, Stored));
				EXPECT_EQ(Stored.Num(), Size + 28 * Segments);
				Set(u"localReplayCodec.Workers", OpenWorkers);
				TArray<uint8> Opened;
				ASSERT_TRUE(FStreamer::OpenPayload(Chunk, Key, Stored, Opened));
				EXPECT_TRUE(Opened == Plain);
			}
		}

		// Four segments, the last one short.
		TArray<uint8> Plain;
		for (int32 Index = 0; Index < 3 * Segment + 100; ++Index)
		{
			Plain.Add(static_cast<uint8>(Index ^ (Index >> 9)));
		}
		TArray<uint8> Stored;
		ASSERT_TRUE(FStreamer::SealPayload(Chunk, Key, Plain, Stored));
		TArray<uint8> OtherStored;
		ASSERT_TRUE(FStreamer::SealPayload(Chunk, Key, Plain, OtherStored));
		ASSERT_FALSE(OtherStored == Stored) << "every seal takes fresh nonces";
		auto SegmentBytes = [](const TArray<uint8>& Bytes, int32 Index, int32 Count = 1) {
			const int32 At = Index * SegmentStored;
			return TArray<uint8>(Bytes.GetData() + At, std::min(Count * SegmentStored, Bytes.Num() - At));
		};
		struct FRearrangement
		{
			const char* Name;
			TFunction<TArray<uint8>()> Make;
			FLocalFilePayloadChunk OpenedAs;
		};
		const FLocalFilePayloadChunk Elsewhere{ELocalFileChunkKind::Data, 6};
		const FLocalFilePayloadChunk Checkpoint{ELocalFileChunkKind::Checkpoint, 5};
		const FRearrangement Cases[] = {
			{"FirstTwoSwapped", [&] { TArray<uint8> B = SegmentBytes(Stored, 1); B.Append(SegmentBytes(Stored, 0)); B.Append(SegmentBytes(Stored, 2, 2)); return B; }, Chunk},
			{"LastDropped", [&] { return SegmentBytes(Stored, 0, 3); }, Chunk},
			{"FirstDropped", [&] { return SegmentBytes(Stored, 1, 3); }, Chunk},
			{"FirstRepeated", [&] { TArray<uint8> B = SegmentBytes(Stored, 0); B.Append(SegmentBytes(Stored, 0, 4)); return B; }, Chunk},
			{"SegmentFromAnotherSeal", [&] { TArray<uint8> B = SegmentBytes(Stored, 0); B.Append(SegmentBytes(OtherStored, 1)); B.Append(SegmentBytes(Stored, 2, 2)); return B; }, Chunk},
			{"CutByOneByte", [&] { TArray<uint8> B = Stored; B.Pop(); return B; }, Chunk},
			{"OneByteMore", [&] { TArray<uint8> B = Stored; B.Add(0); return B; }, Chunk},
			{"LastTagFlipped", [&] { TArray<uint8> B = Stored; B.Last() ^= 0x40; return B; }, Chunk},
			{"SecondNonceFlipped", [&] { TArray<uint8> B = Stored; B[SegmentStored + 2] ^= 0x01; return B; }, Chunk},
			{"ThirdCiphertextFlipped", [&] { TArray<uint8> B = Stored; B[2 * SegmentStored + 500] ^= 0x08; return B; }, Chunk},
			{"AnotherChunkIndex", [&] { return Stored; }, Elsewhere},
			{"AnotherKind", [&] { return Stored; }, Checkpoint},
			{"ASegmentsOverheadMore", [&] { TArray<uint8> B = Stored; B.AddZeroed(28); return B; }, Chunk},
		};
		for (const FRearrangement& Case : Cases)
		{
			SCOPED_TRACE(Case.Name);
			const TArray<uint8> Changed = Case.Make();
			TArray<uint8> Opened{1, 2, 3};
			EXPECT_FALSE(FStreamer::OpenPayload(Case.OpenedAs, Key, Changed, Opened));
			EXPECT_TRUE(Opened.IsEmpty());
		}
		TArray<uint8> Opened;
		EXPECT_TRUE(FStreamer::OpenPayload(Chunk, Key, Stored, Opened));
		EXPECT_TRUE(Opened == Plain);
	}
}
