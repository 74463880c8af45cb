// libFuzzer target for the codec module's decoding path: any byte string is the stored payload of
// one chunk of a compressed and encrypted replay (the first byte says which kind of chunk and how
// it is stored, whether a data chunk stores its decoded size and which cipher the key names, the
// next four its place in the file and, when it does, the low 24 bits of that size). The payload goes through the same decryption
// and decompression the codec streamer's hooks run on a chunk read from a file, and through the
// frame-header size lookup of old files. No input may crash, hang, read outside its bytes or
// allocate without bound; a payload that decodes must round-trip, one that does not must hand
// out no byte.
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "HAL/ConsoleManager.h"
#include "Serialization/LargeMemoryReader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
	// The reader's hook for files older than version 6, reached as the reader reaches it.
	struct FSizeProbe : FLocalFileCodecNetworkReplayStreamer
	{
		using FLocalFileCodecNetworkReplayStreamer::FLocalFileCodecNetworkReplayStreamer;
		int32 DecodedSize(FArchive& Ar) const { return GetDecompressedSizeBackCompat(Ar); }
	};

	const FSizeProbe& GetProbe()
	{
		static TSharedPtr<FSizeProbe>* Probe = [] {
			GLog().SetStandardErrorEnabled(false);
			// A small bound for chunks that store no decoded size, so that a seed of a few KB
			// reaches it without taking the fuzzer's memory.
			IConsoleManager::Get().FindConsoleVariable(u"localReplayCodec.MaxDecodedChunkBytes")->Set(u"1048576");
			return new TSharedPtr<FSizeProbe>(MakeShared<FSizeProbe>(FString(u"/tmp/CodecPayloadFuzzer/")));
		}();
		return **Probe;
	}

	// The key field of a replay of Scheme: the first scheme's raw key, or the 40-byte field that
	// names a later one (2 AES-256-GCM, 3 ChaCha20-Poly1305).
	const TArray<uint8>& GetKey(uint8 Scheme)
	{
		auto Make = [](uint8 Of) {
			TArray<uint8> Bytes;
			if (Of != 1)
			{
				Bytes = TArray<uint8>{'L', 'R', 'K', 'F', 1, Of, 0, 0};
			}
			for (int32 Index = 0; Index < FLocalFileCodecNetworkReplayStreamer::KeyBytes; ++Index)
			{
				Bytes.Add(static_cast<uint8>(0x5B + 31 * Index));
			}
			return Bytes;
		};
		static const TArray<uint8> Keys[3] = {Make(1), Make(2), Make(3)};
		return Keys[Scheme - 1];
	}

	[[noreturn]] void Fail(const char* What)
	{
		std::fprintf(stderr, "codec payload: %s\n", What);
		std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
	if (Size < 5)
	{
		return 0;
	}
	const uint8 Selector = Data[0];
	const ELocalFileChunkKind Kinds[] = {ELocalFileChunkKind::Data, ELocalFileChunkKind::Checkpoint, ELocalFileChunkKind::Event};
	int32 ChunkIndex = 0;
	std::memcpy(&ChunkIndex, Data + 1, 4);
	const ELocalFileChunkKind Kind = Kinds[Selector % 3];
	const int64 StoredDecodedSize = Kind == ELocalFileChunkKind::Data && (Selector / 9) % 2 == 1 ? static_cast<int64>(static_cast<uint32>(ChunkIndex) & 0xFFFFFF) : -1;
	const FLocalFilePayloadChunk Chunk{Kind, ChunkIndex, StoredDecodedSize};
	const TArrayView<const uint8> Stored(Data + 5, static_cast<int32>(Size - 5));
	const TArray<uint8>& Key = GetKey(static_cast<uint8>(1 + (Selector / 18) % 3));

	GetProbe();
	TArray<uint8> Decoded;
	switch ((Selector / 3) % 3)
	{
	case 0:
	{
		// As read from an encrypted and compressed file: random bytes never pass the tag.
		const bool bDecoded = FLocalFileCodecNetworkReplayStreamer::DecodePayload(Chunk, Key, true, true, Stored, Decoded);
		if (!bDecoded && !Decoded.IsEmpty())
		{
			Fail("a failed decode handed out bytes");
		}
		break;
	}
	case 1:
	{
		// Compressed only: arbitrary frames for the decompressor, and their header's size.
		const bool bDecoded = FLocalFileCodecNetworkReplayStreamer::DecodePayload(Chunk, TArrayView<const uint8>(), true, false, Stored, Decoded);
		if (!bDecoded && !Decoded.IsEmpty())
		{
			Fail("a failed decompression handed out bytes");
		}
		FLargeMemoryReader Reader(Stored.GetData(), Stored.Num());
		const int32 SizeFromHeader = GetProbe().DecodedSize(Reader);
		if (SizeFromHeader < 0 || Reader.Tell() != 0 || Reader.IsError())
		{
			Fail("the frame-header size lookup moved or broke the archive");
		}
		if (bDecoded && Chunk.Kind != ELocalFileChunkKind::Event && SizeFromHeader != 0 && SizeFromHeader != Decoded.Num())
		{
			Fail("a frame decoded to another size than its header states");
		}
		if (bDecoded && Chunk.Kind != ELocalFileChunkKind::Event && Decoded.Num() > (StoredDecodedSize >= 0 ? StoredDecodedSize : FLocalFileCodecNetworkReplayStreamer::GetMaxDecodedChunkBytes()))
		{
			Fail("a frame decoded beyond its bound");
		}
		if (bDecoded && Chunk.Kind != ELocalFileChunkKind::Event && StoredDecodedSize >= 0 && Decoded.Num() != StoredDecodedSize)
		{
			Fail("a frame decoded to another size than its chunk stores");
		}
		break;
	}
	default:
	{
		// Sealed by a key holder, so the tag passes and the decompressor meets what was sealed;
		// sealed for another chunk it must not open.
		TArray<uint8> Sealed;
		if (!FLocalFileCodecNetworkReplayStreamer::SealPayload(Chunk, Key, Stored, Sealed))
		{
			Fail("sealing failed");
		}
		TArray<uint8> Opened;
		if (!FLocalFileCodecNetworkReplayStreamer::OpenPayload(Chunk, Key, Sealed, Opened) || !(Opened == TArray<uint8>(Stored.GetData(), Stored.Num())))
		{
			Fail("a sealed payload did not open to itself");
		}
		// Another index, without overflowing at the largest one.
		const FLocalFilePayloadChunk Elsewhere{Chunk.Kind, Chunk.ChunkIndex ^ 1};
		if (FLocalFileCodecNetworkReplayStreamer::OpenPayload(Elsewhere, Key, Sealed, Opened) || !Opened.IsEmpty())
		{
			Fail("a payload opened in another chunk");
		}
		FLocalFileCodecNetworkReplayStreamer::DecodePayload(Chunk, Key, true, true, Sealed, Decoded);
		break;
	}
	}
	return 0;
}
