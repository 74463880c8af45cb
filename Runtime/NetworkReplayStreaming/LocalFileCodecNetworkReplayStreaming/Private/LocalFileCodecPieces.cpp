// Several zstd frames per payload, made and decoded side by side on the host's workers.

#include "LocalFileCodecPieces.h"

#include "Async/TaskGraph.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace LocalFileCodecPieces
{
	namespace
	{
		constexpr size_t MaxDecodedBytes = static_cast<size_t>(std::numeric_limits<int32>::max());

		uint32 LoadLE32(const uint8* Bytes)
		{
			return static_cast<uint32>(Bytes[0]) | (static_cast<uint32>(Bytes[1]) << 8) | (static_cast<uint32>(Bytes[2]) << 16) | (static_cast<uint32>(Bytes[3]) << 24);
		}

		void StoreLE32(uint8* Bytes, uint32 Value)
		{
			for (int32 Byte = 0; Byte < 4; ++Byte)
			{
				Bytes[Byte] = static_cast<uint8>(Value >> (8 * Byte));
			}
		}

		// Contexts of the pieces that run on workers, kept between payloads: making one costs more
		// than compressing a small piece.
		template <typename ContextType, ContextType* (*Create)(), size_t (*Free)(ContextType*)>
		class TContextPool
		{
		public:
			~TContextPool()
			{
				for (ContextType* Context : Free_)
				{
					Free(Context);
				}
			}
			ContextType* Take()
			{
				{
					std::lock_guard Lock(Mutex);
					if (!Free_.empty())
					{
						ContextType* Context = Free_.back();
						Free_.pop_back();
						return Context;
					}
				}
				return Create();
			}
			void Give(ContextType* Context)
			{
				if (Context)
				{
					std::lock_guard Lock(Mutex);
					Free_.push_back(Context);
				}
			}

		private:
			std::mutex Mutex;
			std::vector<ContextType*> Free_;
		};

		TContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>& CompressionContexts()
		{
			static TContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx> Pool;
			return Pool;
		}

		TContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>& DecompressionContexts()
		{
			static TContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx> Pool;
			return Pool;
		}

		// Decodes one whole frame of In, of the size it states when it states one, appended to Out
		// from Start, Out never beyond Limit bytes (bOutBeyondLimit set when the frame goes
		// further). The output grows with what really decodes, not with what the frame claims, so
		// a damaged size cannot make it allocate more than the data fills; one byte past the limit
		// shows a frame that goes beyond it.
		bool DecompressFrameAt(ZSTD_DCtx* Context, TArrayView<const uint8> In, TArray<uint8>& Out, size_t Start, size_t Limit, bool& bOutBeyondLimit)
		{
			Limit = std::min(Limit, MaxDecodedBytes - 1);
			if (Start > Limit)
			{
				bOutBeyondLimit = true;
				return false;
			}
			const size_t InSize = static_cast<size_t>(In.Num());
			const unsigned long long Declared = ZSTD_getFrameContentSize(In.GetData(), InSize);
			if (Declared == ZSTD_CONTENTSIZE_ERROR)
			{
				return false;
			}
			if (Declared != ZSTD_CONTENTSIZE_UNKNOWN && Declared > Limit - Start)
			{
				bOutBeyondLimit = true;
				return false;
			}
			ZSTD_DCtx_reset(Context, ZSTD_reset_session_only);

			const size_t Room = Limit - Start + 1;
			size_t Capacity = Declared != ZSTD_CONTENTSIZE_UNKNOWN ? std::min<size_t>(static_cast<size_t>(Declared) + 1, InSize * 16 + 4096) : InSize * 4 + 4096;
			Capacity = std::min(std::max<size_t>(Capacity, 1), Room);
			// Decoded straight into the caller's buffer: no second buffer and no copy of the bytes.
			Out.SetNumUninitialized(static_cast<int32>(Start + Capacity));
			ZSTD_inBuffer Input{In.GetData(), InSize, 0};
			ZSTD_outBuffer Output{Out.GetData() + Start, Capacity, 0};
			size_t Remaining = 1;
			while (Remaining != 0)
			{
				Remaining = ZSTD_decompressStream(Context, &Output, &Input);
				if (ZSTD_isError(Remaining))
				{
					// A content checksum that does not match ends here too.
					return false;
				}
				if (Output.pos > Limit - Start)
				{
					bOutBeyondLimit = true;
					return false;
				}
				if (Remaining == 0)
				{
					break;
				}
				if (Output.pos == Output.size)
				{
					Out.SetNumUninitialized(static_cast<int32>(Start + std::min<size_t>(Output.size * 2, Room)));
					Output.dst = Out.GetData() + Start;
					Output.size = static_cast<size_t>(Out.Num()) - Start;
				}
				else if (Input.pos == Input.size)
				{
					// The frame ends before it is complete.
					return false;
				}
			}

			// Exactly one whole frame, of the size it states.
			if (Input.pos != Input.size || (Declared != ZSTD_CONTENTSIZE_UNKNOWN && Output.pos != Declared))
			{
				return false;
			}
			Out.SetNum(static_cast<int32>(Start + Output.pos));
			return true;
		}

		struct FTableEntry
		{
			size_t StoredOffset = 0;
			size_t Stored = 0;
			size_t DecodedOffset = 0;
			size_t Decoded = 0;
			uint32 Checksum = 0;
		};

		// The layout a table's tag names: its entries' bytes and most frames; false for another tag.
		bool GetTableLayout(const uint8* Tag, int32& OutEntryBytes, uint32& OutMaxCount)
		{
			if (std::memcmp(Tag, ChecksumTableTag, 4) == 0)
			{
				OutEntryBytes = ChecksumEntryBytes;
				OutMaxCount = MaxPieces;
				return true;
			}
			if (std::memcmp(Tag, SizesTableTag, 4) == 0)
			{
				OutEntryBytes = SizesEntryBytes;
				OutMaxCount = MaxSizesTablePieces;
				return true;
			}
			return false;
		}

		// Whether the Bytes of a whole zstd frame carry the content checksum Expected, as their last
		// four bytes and as their header's descriptor (the byte after the magic, bit 2) says.
		bool HasChecksum(const uint8* Bytes, size_t Size, uint32 Expected)
		{
			return Size >= 9 && LoadLE32(Bytes) == ZSTD_MAGICNUMBER && (Bytes[4] & 0x04) != 0 && LoadLE32(Bytes + Size - 4) == Expected;
		}

		// The table of Stored, checked against the frames behind it: the entries cover exactly the
		// rest of the payload, each frame is one whole zstd frame of the stored size stating the
		// decoded size (and, in the checksum layout, carrying the entry's checksum). False for
		// anything else.
		bool ReadTable(TArrayView<const uint8> Stored, std::vector<FTableEntry>& OutEntries, size_t& OutDecoded)
		{
			const uint8* Bytes = Stored.GetData();
			const size_t Size = static_cast<size_t>(Stored.Num());
			int32 EntryBytes = 0;
			uint32 MaxCount = 0;
			if (Size < TableHeadBytes || !GetTableLayout(Bytes + 8, EntryBytes, MaxCount))
			{
				return false;
			}
			const uint32 Count = LoadLE32(Bytes + 12);
			if (Count < 1 || Count > MaxCount || LoadLE32(Bytes + 4) != 8 + static_cast<uint32>(EntryBytes) * Count)
			{
				return false;
			}
			size_t Offset = TableHeadBytes + static_cast<size_t>(EntryBytes) * Count;
			if (Offset > Size)
			{
				return false;
			}
			OutEntries.resize(Count);
			OutDecoded = 0;
			for (uint32 Index = 0; Index < Count; ++Index)
			{
				const uint8* Entry = Bytes + TableHeadBytes + static_cast<size_t>(EntryBytes) * Index;
				FTableEntry& Piece = OutEntries[Index];
				Piece.Stored = LoadLE32(Entry);
				Piece.Decoded = LoadLE32(Entry + 4);
				Piece.StoredOffset = Offset;
				Piece.DecodedOffset = OutDecoded;
				if (Piece.Stored > Size - Offset || Piece.Decoded > MaxDecodedBytes - OutDecoded ||
					ZSTD_findFrameCompressedSize(Bytes + Offset, Piece.Stored) != Piece.Stored || ZSTD_getFrameContentSize(Bytes + Offset, Piece.Stored) != Piece.Decoded ||
					(EntryBytes == ChecksumEntryBytes && !HasChecksum(Bytes + Offset, Piece.Stored, LoadLE32(Entry + 8))))
				{
					return false;
				}
				Offset += Piece.Stored;
				OutDecoded += Piece.Decoded;
			}
			return Offset == Size;
		}

		// One frame of In at Level, stating its decoded size and carrying its content checksum.
		size_t CompressFrame(ZSTD_CCtx* Context, uint8* Out, size_t Bound, const uint8* In, size_t InSize, int32 Level)
		{
			size_t Result = ZSTD_CCtx_setParameter(Context, ZSTD_c_compressionLevel, Level);
			if (!ZSTD_isError(Result))
			{
				Result = ZSTD_CCtx_setParameter(Context, ZSTD_c_checksumFlag, 1);
			}
			return ZSTD_isError(Result) ? Result : ZSTD_compress2(Context, Out, Bound, In, InSize);
		}

		bool CompressOneFrame(ZSTD_CCtx* Context, TArrayView<const uint8> In, const int32 Level, TArray<uint8>& Out)
		{
			const size_t Bound = ZSTD_compressBound(static_cast<size_t>(In.Num()));
			if (Bound > MaxDecodedBytes)
			{
				return false;
			}
			Out.SetNumUninitialized(static_cast<int32>(Bound));
			// One frame, its header stating the decoded size.
			const size_t Written = CompressFrame(Context, Out.GetData(), Bound, In.GetData(), static_cast<size_t>(In.Num()), Level);
			if (ZSTD_isError(Written))
			{
				Out.Reset();
				return false;
			}
			Out.SetNum(static_cast<int32>(Written));
			return true;
		}

		// The table of the checksum layout for Entries at Base, each frame moved from where it was
		// compressed (its StoredOffset) to its place behind the table; the bytes written.
		size_t WriteTableAndFrames(uint8* Base, const std::vector<FTableEntry>& Entries)
		{
			const int32 Count = static_cast<int32>(Entries.size());
			StoreLE32(Base, TableMagic);
			StoreLE32(Base + 4, static_cast<uint32>(8 + ChecksumEntryBytes * Count));
			std::memcpy(Base + 8, ChecksumTableTag, 4);
			StoreLE32(Base + 12, static_cast<uint32>(Count));
			size_t End = TableHeadBytes + static_cast<size_t>(ChecksumEntryBytes) * Count;
			for (int32 Index = 0; Index < Count; ++Index)
			{
				const FTableEntry& Entry = Entries[static_cast<size_t>(Index)];
				uint8* Slot = Base + TableHeadBytes + static_cast<size_t>(ChecksumEntryBytes) * Index;
				StoreLE32(Slot, static_cast<uint32>(Entry.Stored));
				StoreLE32(Slot + 4, static_cast<uint32>(Entry.Decoded));
				// The frame's own checksum, its last four bytes (every frame here carries one).
				StoreLE32(Slot + 8, LoadLE32(Base + Entry.StoredOffset + Entry.Stored - 4));
				std::memmove(Base + End, Base + Entry.StoredOffset, Entry.Stored);
				End += Entry.Stored;
			}
			return End;
		}
	}

	int32 CountPieces(const int64 Bytes, const int32 MaxWorkers)
	{
		if (MaxWorkers <= 1 || Bytes < 2 * static_cast<int64>(PieceBytes))
		{
			return 1;
		}
		return static_cast<int32>(std::min<int64>((Bytes + PieceBytes - 1) / PieceBytes, MaxPieces));
	}

	bool Compress(ZSTD_CCtx* Context, TArrayView<const uint8> In, const int32 Level, const int32 Pieces, const int32 MaxWorkers, TArray<uint8>& Out)
	{
		if (Pieces <= 1)
		{
			return CompressOneFrame(Context, In, Level, Out);
		}

		// Each piece compresses into its own stretch of Out (its bound), then the frames are moved
		// together behind the table.
		const size_t InSize = static_cast<size_t>(In.Num());
		const int32 Count = std::min(Pieces, MaxPieces);
		const size_t TableBytes = TableHeadBytes + static_cast<size_t>(ChecksumEntryBytes) * Count;
		std::vector<FTableEntry> Entries(static_cast<size_t>(Count));
		size_t Total = TableBytes;
		for (int32 Index = 0; Index < Count; ++Index)
		{
			// Evenly cut: piece i holds bytes [InSize * i / Count, InSize * (i + 1) / Count).
			FTableEntry& Entry = Entries[static_cast<size_t>(Index)];
			Entry.DecodedOffset = static_cast<size_t>(static_cast<uint64>(InSize) * static_cast<uint64>(Index) / static_cast<uint64>(Count));
			Entry.Decoded = static_cast<size_t>(static_cast<uint64>(InSize) * static_cast<uint64>(Index + 1) / static_cast<uint64>(Count)) - Entry.DecodedOffset;
			Entry.StoredOffset = Total;
			Total += ZSTD_compressBound(Entry.Decoded);
		}
		if (Total > MaxDecodedBytes)
		{
			return false;
		}
		Out.SetNumUninitialized(static_cast<int32>(Total));
		uint8* Base = Out.GetData();
		auto Work = [&](const int32 Index, const bool bOnCaller) {
			FTableEntry& Entry = Entries[static_cast<size_t>(Index)];
			ZSTD_CCtx* PieceContext = bOnCaller ? Context : CompressionContexts().Take();
			const size_t Bound = ZSTD_compressBound(Entry.Decoded);
			const size_t Written = PieceContext ? CompressFrame(PieceContext, Base + Entry.StoredOffset, Bound, In.GetData() + Entry.DecodedOffset, Entry.Decoded, Level) : 1;
			Entry.Stored = PieceContext && !ZSTD_isError(Written) ? Written : std::numeric_limits<size_t>::max();
			if (!bOnCaller)
			{
				CompressionContexts().Give(PieceContext);
			}
		};
		RunPieces(Count, MaxWorkers, Work);
		for (const FTableEntry& Entry : Entries)
		{
			if (Entry.Stored == std::numeric_limits<size_t>::max())
			{
				Out.Reset();
				return false;
			}
		}
		Out.SetNum(static_cast<int32>(WriteTableAndFrames(Base, Entries)));
		return true;
	}

	bool HasTable(TArrayView<const uint8> Stored)
	{
		int32 EntryBytes = 0;
		uint32 MaxCount = 0;
		return Stored.Num() >= 12 && LoadLE32(Stored.GetData()) == TableMagic && GetTableLayout(Stored.GetData() + 8, EntryBytes, MaxCount);
	}

	bool Decompress(ZSTD_DCtx* Context, TArrayView<const uint8> Stored, const size_t Limit, const int32 MaxWorkers, TArray<uint8>& Out, bool& bOutBeyondLimit)
	{
		Out.Reset();
		bOutBeyondLimit = false;
		if (!HasTable(Stored))
		{
			if (!DecompressFrameAt(Context, Stored, Out, 0, Limit, bOutBeyondLimit))
			{
				Out.Reset();
				return false;
			}
			return true;
		}

		std::vector<FTableEntry> Entries;
		size_t Decoded = 0;
		if (!ReadTable(Stored, Entries, Decoded))
		{
			return false;
		}
		// The frames state their sizes (ReadTable checked each against its entry).
		if (Decoded > Limit)
		{
			bOutBeyondLimit = true;
			return false;
		}
		const int32 Count = static_cast<int32>(Entries.size());
		// Sizes far beyond what the frames could fill from real data are taken frame by frame,
		// the output growing with what decodes, so that a damaged table cannot make it allocate
		// more than the data fills.
		if (Decoded > static_cast<size_t>(Stored.Num()) * 64 + (1u << 20))
		{
			for (const FTableEntry& Entry : Entries)
			{
				const size_t Start = static_cast<size_t>(Out.Num());
				if (!DecompressFrameAt(Context, TArrayView<const uint8>(Stored.GetData() + Entry.StoredOffset, static_cast<int32>(Entry.Stored)), Out, Start, Limit, bOutBeyondLimit) ||
					static_cast<size_t>(Out.Num()) - Start != Entry.Decoded)
				{
					Out.Reset();
					return false;
				}
			}
			return true;
		}

		Out.SetNumUninitialized(static_cast<int32>(Decoded));
		uint8* Base = Out.GetData();
		std::atomic<bool> bFailed{false};
		auto Work = [&](const int32 Index, const bool bOnCaller) {
			const FTableEntry& Entry = Entries[static_cast<size_t>(Index)];
			ZSTD_DCtx* PieceContext = bOnCaller ? Context : DecompressionContexts().Take();
			const size_t Written = PieceContext ? ZSTD_decompressDCtx(PieceContext, Base + Entry.DecodedOffset, Entry.Decoded, Stored.GetData() + Entry.StoredOffset, Entry.Stored) : 0;
			if (!PieceContext || ZSTD_isError(Written) || Written != Entry.Decoded)
			{
				bFailed = true;
			}
			if (!bOnCaller)
			{
				DecompressionContexts().Give(PieceContext);
			}
		};
		RunPieces(Count, MaxWorkers, Work);
		if (bFailed)
		{
			Out.Reset();
			return false;
		}
		return true;
	}
}
